#include "kit/schemas/BrowserSchema.hpp"

#include <gtest/gtest.h>

#include "tests/kit/schemas/ToolRecordChecks.hpp"

namespace orvell {
namespace {

using record_checks::expectReadsAndWrites;
using record_checks::expectRefused;
using record_checks::reader;

TEST(BrowserToolTest, WireNamesOrderAndActions) {
    struct Row {
        BrowserTool tool;
        std::string_view wire;
        bool action;
    };
    const Row rows[] = {
        {BrowserTool::listTabs, "list_tabs", false},
        {BrowserTool::openPage, "open_page", false},
        {BrowserTool::navigate, "navigate", false},
        {BrowserTool::readPage, "read_page", false},
        {BrowserTool::screenshotTab, "screenshot_tab", false},
        {BrowserTool::click, "click", true},
        {BrowserTool::typeText, "type_text", true},
        {BrowserTool::closeTab, "close_tab", false},
    };
    const auto all = allCases<BrowserTool>();
    ASSERT_EQ(all.size(), std::size(rows));
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i], rows[i].tool) << i;
        EXPECT_EQ(rawValue(rows[i].tool), rows[i].wire);
        EXPECT_EQ(fromRawValue<BrowserTool>(rows[i].wire), rows[i].tool);
        EXPECT_EQ(isAction(rows[i].tool), rows[i].action) << rows[i].wire;
    }
    for (const char* text : {"CLICK", "Click", "type-text", "list_tabs ", "close tab", ""}) {
        EXPECT_EQ(fromRawValue<BrowserTool>(text), std::nullopt) << text;
    }
    EXPECT_EQ(fromRawValue<NavigateAction>("FORWARD"), NavigateAction::forward);
    EXPECT_EQ(rawValue(NavigateAction::reload), "RELOAD");
    EXPECT_EQ(fromRawValue<NavigateAction>("back"), std::nullopt);
}

TEST(BrowserArgumentsTest, FullAndRequiredOnlyFixtures) {
    expectReadsAndWrites(R"({"browser":"SAFARI"})", ListTabsArguments{BrowserKind::safari});
    expectReadsAndWrites(R"({})", ListTabsArguments{});
    EXPECT_EQ(decodeJson<ListTabsArguments>(R"({"browser":null})"), ListTabsArguments{});

    expectReadsAndWrites(R"({"browser":"CHROME","url":"https://example.com/a?b=c"})",
                         OpenPageArguments{"https://example.com/a?b=c", BrowserKind::chrome});
    // The address is not judged here.
    expectReadsAndWrites(R"({"url":"not a url"})", OpenPageArguments{"not a url", std::nullopt});

    expectReadsAndWrites(
        R"({"action":"GO","tabId":"tab_safari_12","url":"https://example.com"})",
        NavigateArguments{"tab_safari_12", "https://example.com", NavigateAction::go});
    expectReadsAndWrites(R"({"action":"BACK","tabId":"tab_chrome_3"})",
                         NavigateArguments{"tab_chrome_3", std::nullopt, NavigateAction::back});
    expectReadsAndWrites(R"({"tabId":"tab_chrome_3"})",
                         NavigateArguments{"tab_chrome_3", std::nullopt, std::nullopt});

    expectReadsAndWrites(R"({"maxCharacters":500,"tabId":"tab_chrome_3"})",
                         ReadPageArguments{"tab_chrome_3", 500});
    expectReadsAndWrites(R"({"tabId":"tab_chrome_3"})",
                         ReadPageArguments{"tab_chrome_3", std::nullopt});
    EXPECT_EQ(decodeJson<ReadPageArguments>(R"({"tabId":"t","maxCharacters":500.0,"depth":2})"),
              (ReadPageArguments{"t", 500}));

    expectReadsAndWrites(R"({"tabId":"tab_safari_1"})", TabArguments{"tab_safari_1"});
    expectReadsAndWrites(R"({"ref":"e12","tabId":"tab_safari_1"})",
                         ClickArguments{"tab_safari_1", "e12"});

    expectReadsAndWrites(R"({"ref":"e4","submit":true,"tabId":"tab_safari_1","text":"hello"})",
                         TypeTextArguments{"tab_safari_1", "e4", "hello", true});
    // Without "submit" it stays absent and is not written back.
    expectReadsAndWrites(R"({"ref":"e4","tabId":"tab_safari_1","text":""})",
                         TypeTextArguments{"tab_safari_1", "e4", "", std::nullopt});
}

TEST(BrowserArgumentsTest, RefusedInputs) {
    expectRefused({
        {reader<ListTabsArguments>(), R"({"browser":"safari"})", "browser in lower case"},
        {reader<ListTabsArguments>(), R"({"browser":"FIREFOX"})", "unknown browser"},
        {reader<ListTabsArguments>(), R"("SAFARI")", "not an object"},
        {reader<OpenPageArguments>(), R"({"browser":"CHROME"})", "no url"},
        {reader<OpenPageArguments>(), R"({"url":null})", "null url"},
        {reader<NavigateArguments>(), R"({"tabId":"t","action":"back"})", "action in lower case"},
        {reader<NavigateArguments>(), R"({"url":"https://example.com"})", "no tabId"},
        {reader<NavigateArguments>(), R"({"tabId":12})", "number for the tab text"},
        {reader<ReadPageArguments>(), R"({"tabId":"t","maxCharacters":500.5})", "fraction"},
        {reader<ReadPageArguments>(), R"({"tabId":"t","maxCharacters":"500"})", "text for integer"},
        {reader<TabArguments>(), R"({})", "no tabId"},
        {reader<ClickArguments>(), R"({"tabId":"t"})", "no ref"},
        {reader<TypeTextArguments>(), R"({"tabId":"t","ref":"r"})", "no text"},
        {reader<TypeTextArguments>(), R"({"tabId":"t","ref":"r","text":"x","submit":"true"})",
         "text for a Boolean"},
    });
}

}  // namespace
}  // namespace orvell
