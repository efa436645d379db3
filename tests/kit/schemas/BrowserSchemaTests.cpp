/*
 * Checks the names and argument records of the browser tools as they travel in JSON. The first
 * test fixes the wire name, the order and the action flag of each tool; the others run the
 * argument records through exact round trips and through a table of refused inputs. Round-trip
 * fixtures have their keys in alphabetical order with absent values left out, so one text can
 * serve as both input and expected output. Inputs that would be written back differently are only
 * decoded.
 */
#include "kit/schemas/BrowserSchema.hpp"

#include <gtest/gtest.h>

#include "tests/support/JsonFixtures.hpp"

namespace orvell {
namespace {

TEST(BrowserToolTest, WireNamesOrderAndActions) {
    // Each row gives the case, its wire name and whether it counts as an action. Only clicking and
    // typing do; opening, navigating and closing a tab do not. The rows follow the declaration
    // order of the cases.
    expectWireCases<BrowserTool>(
        {
            {BrowserTool::listTabs, "list_tabs", false},
            {BrowserTool::openPage, "open_page", false},
            {BrowserTool::navigate, "navigate", false},
            {BrowserTool::readPage, "read_page", false},
            {BrowserTool::screenshotTab, "screenshot_tab", false},
            {BrowserTool::click, "click", true},
            {BrowserTool::typeText, "type_text", true},
            {BrowserTool::closeTab, "close_tab", false},
        },
        [](const BrowserTool tool) { return isAction(tool); });
    // Wire names are matched exactly: a different case, a hyphen or space for the underscore, or
    // one trailing space finds no tool.
    for (const char* text : {"CLICK", "Click", "type-text", "list_tabs ", "close tab", ""}) {
        EXPECT_EQ(fromRawValue<BrowserTool>(text), std::nullopt) << text;
    }
    // Navigation actions travel in upper case, unlike the tool names, so "back" is not read as
    // BACK.
    EXPECT_EQ(fromRawValue<NavigateAction>("FORWARD"), NavigateAction::forward);
    EXPECT_EQ(rawValue(NavigateAction::reload), "RELOAD");
    EXPECT_EQ(fromRawValue<NavigateAction>("back"), std::nullopt);
}

TEST(BrowserArgumentsTest, FullAndRequiredOnlyFixtures) {
    expectExactRoundTrip(R"({"browser":"SAFARI"})", ListTabsArguments{BrowserKind::safari});
    expectExactRoundTrip(R"({})", ListTabsArguments{});
    // Only decoded, because the null is not written back and the text would come out as an empty
    // object.
    EXPECT_EQ(decodeJson<ListTabsArguments>(R"({"browser":null})"), ListTabsArguments{});

    // The record takes the url first, but the JSON has "browser" first: keys are ordered by name,
    // not by field.
    expectExactRoundTrip(R"({"browser":"CHROME","url":"https://example.com/a?b=c"})",
                         OpenPageArguments{"https://example.com/a?b=c", BrowserKind::chrome});
    // The address is not judged here.
    expectExactRoundTrip(R"({"url":"not a url"})", OpenPageArguments{"not a url", std::nullopt});

    // The next three fixtures show that url and action are independent when read. Even a tab with
    // neither decodes, so a rule about which combinations make sense has to be applied after
    // decoding.
    expectExactRoundTrip(
        R"({"action":"GO","tabId":"tab_safari_12","url":"https://example.com"})",
        NavigateArguments{"tab_safari_12", "https://example.com", NavigateAction::go});
    expectExactRoundTrip(R"({"action":"BACK","tabId":"tab_chrome_3"})",
                         NavigateArguments{"tab_chrome_3", std::nullopt, NavigateAction::back});
    expectExactRoundTrip(R"({"tabId":"tab_chrome_3"})",
                         NavigateArguments{"tab_chrome_3", std::nullopt, std::nullopt});

    expectExactRoundTrip(R"({"maxCharacters":500,"tabId":"tab_chrome_3"})",
                         ReadPageArguments{"tab_chrome_3", 500});
    expectExactRoundTrip(R"({"tabId":"tab_chrome_3"})",
                         ReadPageArguments{"tab_chrome_3", std::nullopt});
    // A whole number written as 500.0 reads as the integer 500, and the unknown key "depth" is
    // ignored. Neither would survive writing, so this is no round trip.
    EXPECT_EQ(decodeJson<ReadPageArguments>(R"({"tabId":"t","maxCharacters":500.0,"depth":2})"),
              (ReadPageArguments{"t", 500}));

    expectExactRoundTrip(R"({"tabId":"tab_safari_1"})", TabArguments{"tab_safari_1"});
    expectExactRoundTrip(R"({"ref":"e12","tabId":"tab_safari_1"})",
                         ClickArguments{"tab_safari_1", "e12"});

    // The three texts in a row are tab, ref and typed text. They have the same type, so the
    // compiler would not notice a swap; the different values here do.
    expectExactRoundTrip(R"({"ref":"e4","submit":true,"tabId":"tab_safari_1","text":"hello"})",
                         TypeTextArguments{"tab_safari_1", "e4", "hello", true});
    // Without "submit" it stays absent and is not written back.
    expectExactRoundTrip(R"({"ref":"e4","tabId":"tab_safari_1","text":""})",
                         TypeTextArguments{"tab_safari_1", "e4", "", std::nullopt});
}

TEST(BrowserArgumentsTest, RefusedInputs) {
    // Values are not converted between JSON types: the number 12 is no tab text, "500" is no
    // integer and "true" is no Boolean. Each label names the single thing that is wrong with its
    // input, which keeps a failure easy to place.
    runJsonCases({
        readFails<ListTabsArguments>("browser in lower case", R"({"browser":"safari"})"),
        readFails<ListTabsArguments>("unknown browser", R"({"browser":"FIREFOX"})"),
        readFails<ListTabsArguments>("not an object", R"("SAFARI")"),
        readFails<OpenPageArguments>("no url", R"({"browser":"CHROME"})"),
        readFails<OpenPageArguments>("null url", R"({"url":null})"),
        readFails<NavigateArguments>("action in lower case", R"({"tabId":"t","action":"back"})"),
        readFails<NavigateArguments>("no tabId", R"({"url":"https://example.com"})"),
        readFails<NavigateArguments>("number for the tab text", R"({"tabId":12})"),
        readFails<ReadPageArguments>("fraction", R"({"tabId":"t","maxCharacters":500.5})"),
        readFails<ReadPageArguments>("text for integer", R"({"tabId":"t","maxCharacters":"500"})"),
        readFails<TabArguments>("no tabId", R"({})"),
        readFails<ClickArguments>("no ref", R"({"tabId":"t"})"),
        readFails<TypeTextArguments>("no text", R"({"tabId":"t","ref":"r"})"),
        readFails<TypeTextArguments>("text for a Boolean",
                                     R"({"tabId":"t","ref":"r","text":"x","submit":"true"})"),
    });
}

}  // namespace
}  // namespace orvell
