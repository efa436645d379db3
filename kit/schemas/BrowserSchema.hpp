#pragma once

// The Browser connector's tools as AI apps see them: the eight tool names in manifest order,
// which of them act on a page, the argument records with their JSON keys and their limits. Tabs
// travel as the text form of a BrowserTabID in every "tabId"; the connector parses it. The result
// records belong to the Browser connector.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "kit/protocol/connector/BrowserKind.hpp"
#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell {

// ---- tools ----

enum class BrowserTool {
    listTabs,
    openPage,
    navigate,
    readPage,
    screenshotTab,
    click,
    typeText,
    closeTab,
};

// Wire names in the order the connector's manifest lists them, matched exactly.
template <>
struct JsonEnum<BrowserTool> {
    static constexpr std::array<EnumCase<BrowserTool>, 8> cases{{
        {BrowserTool::listTabs, "list_tabs"},
        {BrowserTool::openPage, "open_page"},
        {BrowserTool::navigate, "navigate"},
        {BrowserTool::readPage, "read_page"},
        {BrowserTool::screenshotTab, "screenshot_tab"},
        {BrowserTool::click, "click"},
        {BrowserTool::typeText, "type_text"},
        {BrowserTool::closeTab, "close_tab"},
    }};
};

// True for the two tools that act on a page (click, type_text) rather than open, read or close it.
bool isAction(BrowserTool tool);

// ---- enumerations with a JSON form ----

// What "navigate" does in a tab.
enum class NavigateAction { go, back, forward, reload };

template <>
struct JsonEnum<NavigateAction> {
    static constexpr std::array<EnumCase<NavigateAction>, 4> cases{{
        {NavigateAction::go, "GO"},
        {NavigateAction::back, "BACK"},
        {NavigateAction::forward, "FORWARD"},
        {NavigateAction::reload, "RELOAD"},
    }};
};

// ---- arguments ----

// list_tabs.
struct ListTabsArguments {
    std::optional<BrowserKind> browser;  // none: every connected browser

    bool operator==(const ListTabsArguments&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{field("browser", &ListTabsArguments::browser)};
    }
};

// open_page. The connector judges the address.
struct OpenPageArguments {
    std::string url;
    std::optional<BrowserKind> browser;  // none: the connector chooses

    bool operator==(const OpenPageArguments&) const = default;
    static constexpr auto jsonFields() {
        using T = OpenPageArguments;
        return std::tuple{field("url", &T::url), field("browser", &T::browser)};
    }
};

// navigate. The connector decides how a missing action or url reads.
struct NavigateArguments {
    std::string tabId;
    std::optional<std::string> url;
    std::optional<NavigateAction> action;

    bool operator==(const NavigateArguments&) const = default;
    static constexpr auto jsonFields() {
        using T = NavigateArguments;
        return std::tuple{field("tabId", &T::tabId), field("url", &T::url),
                          field("action", &T::action)};
    }
};

// read_page.
struct ReadPageArguments {
    // Characters of page text returned when maxCharacters is absent.
    static constexpr std::int64_t defaultCharacters = 20000;
    // Largest accepted maxCharacters.
    static constexpr std::int64_t maximumCharacters = 100000;

    std::string tabId;
    std::optional<std::int64_t> maxCharacters;

    bool operator==(const ReadPageArguments&) const = default;
    static constexpr auto jsonFields() {
        using T = ReadPageArguments;
        return std::tuple{field("tabId", &T::tabId), field("maxCharacters", &T::maxCharacters)};
    }
};

// screenshot_tab and close_tab.
struct TabArguments {
    std::string tabId;

    bool operator==(const TabArguments&) const = default;
    static constexpr auto jsonFields() { return std::tuple{field("tabId", &TabArguments::tabId)}; }
};

// click: `ref` names an element as read_page reported it.
struct ClickArguments {
    std::string tabId;
    std::string ref;

    bool operator==(const ClickArguments&) const = default;
    static constexpr auto jsonFields() {
        using T = ClickArguments;
        return std::tuple{field("tabId", &T::tabId), field("ref", &T::ref)};
    }
};

// type_text: types into the field `ref`, then submits its form when `submit` is true.
struct TypeTextArguments {
    // Longest accepted text, in characters.
    static constexpr std::int64_t maximumCharacters = 5000;

    std::string tabId;
    std::string ref;
    std::string text;
    std::optional<bool> submit;

    bool operator==(const TypeTextArguments&) const = default;
    static constexpr auto jsonFields() {
        using T = TypeTextArguments;
        return std::tuple{field("tabId", &T::tabId), field("ref", &T::ref), field("text", &T::text),
                          field("submit", &T::submit)};
    }
};

}  // namespace orvell
