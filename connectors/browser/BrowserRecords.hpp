#pragma once

// The records the Browser tools exchange with the extensions and return to apps. An extension
// reports tabs as ExtensionTab (the reply of "open_page", "tab_info", "navigate", "click",
// "type_text", and each tab of "list_tabs"); apps see BrowserTabView. Optional keys are left out
// when absent; every other key is always written and required when read.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/protocol/connector/BrowserKind.hpp"
#include "kit/protocol/json/JSONValue.hpp"
#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell::browser {

struct ExtensionTab {
    std::int64_t tabId = 0;  // the browser's own tab number
    std::int64_t windowId = 0;
    std::optional<std::string> url;
    std::optional<std::string> title;
    bool active = false;
    bool incognito = false;  // in a private window

    bool operator==(const ExtensionTab&) const = default;
    static constexpr auto jsonFields() {
        using T = ExtensionTab;
        return std::tuple{field("tabId", &T::tabId),   field("windowId", &T::windowId),
                          field("url", &T::url),       field("title", &T::title),
                          field("active", &T::active), field("incognito", &T::incognito)};
    }
};

// The reply of "list_tabs".
struct Tabs {
    std::vector<ExtensionTab> tabs;

    bool operator==(const Tabs&) const = default;
    static constexpr auto jsonFields() { return std::tuple{field("tabs", &Tabs::tabs)}; }
};

struct BrowserTabView {
    // Limit of `title`, in characters.
    static constexpr std::size_t maximumTitleCharacters = 300;

    std::string tabId;  // BrowserTabID text form
    BrowserKind browser = BrowserKind::safari;
    std::string url;
    std::string host;
    std::string title;  // empty when the tab has none
    bool active = false;
    bool openedByThisApp = false;

    bool operator==(const BrowserTabView&) const = default;
    static constexpr auto jsonFields() {
        using T = BrowserTabView;
        return std::tuple{field("tabId", &T::tabId),
                          field("browser", &T::browser),
                          field("url", &T::url),
                          field("host", &T::host),
                          field("title", &T::title),
                          field("active", &T::active),
                          field("openedByThisApp", &T::openedByThisApp)};
    }
};

struct BrowserStatusView {
    BrowserKind browser = BrowserKind::safari;
    bool connected = false;

    bool operator==(const BrowserStatusView&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{field("browser", &BrowserStatusView::browser),
                          field("connected", &BrowserStatusView::connected)};
    }
};

struct ListTabsResult {
    std::vector<BrowserTabView> tabs;
    std::int64_t hiddenTabs = 0;              // reported tabs the app may not see
    std::vector<BrowserStatusView> browsers;  // Safari, then Chrome

    bool operator==(const ListTabsResult&) const = default;
    static constexpr auto jsonFields() {
        using T = ListTabsResult;
        return std::tuple{field("tabs", &T::tabs), field("hiddenTabs", &T::hiddenTabs),
                          field("browsers", &T::browsers)};
    }
};

// open_page, navigate, click and type_text: where the tab landed.
struct PageActionResult {
    std::optional<BrowserTabView> tab;
    std::string tabId;
    std::optional<std::string> host;
    bool leftAllowedSites = false;
    std::optional<std::string> message;

    bool operator==(const PageActionResult&) const = default;
    static constexpr auto jsonFields() {
        using T = PageActionResult;
        return std::tuple{field("tab", &T::tab), field("tabId", &T::tabId), field("host", &T::host),
                          field("leftAllowedSites", &T::leftAllowedSites),
                          field("message", &T::message)};
    }
};

struct CloseTabResult {
    std::string tabId;
    bool closed = false;

    bool operator==(const CloseTabResult&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{field("tabId", &CloseTabResult::tabId),
                          field("closed", &CloseTabResult::closed)};
    }
};

// read_page: `page` is the extension's reply without its "url".
struct ReadPageResult {
    BrowserTabView tab;
    std::string host;
    std::string notice;
    JSONValue page;

    bool operator==(const ReadPageResult&) const = default;
    static constexpr auto jsonFields() {
        using T = ReadPageResult;
        return std::tuple{field("tab", &T::tab), field("host", &T::host),
                          field("notice", &T::notice), field("page", &T::page)};
    }
};

// screenshot_tab: `image` is the extension's reply without its "url"; it holds "data".
struct ScreenshotResult {
    BrowserTabView tab;
    std::string host;
    std::string notice;
    JSONValue image;

    bool operator==(const ScreenshotResult&) const = default;
    static constexpr auto jsonFields() {
        using T = ScreenshotResult;
        return std::tuple{field("tab", &T::tab), field("host", &T::host),
                          field("notice", &T::notice), field("image", &T::image)};
    }
};

}  // namespace orvell::browser
