/*
 * Checks the tools that read, picture, click and type in a page, using a connected Safari with one
 * open tab. A call has its arguments checked, then its tab looked up through the extension, and
 * only then is the page command sent with the URL the connector expects. Tests change the tab, the
 * rules or the scripted reply and compare the refusal, the arguments sent or the number of actions
 * counted. Clicks and typing share one daily cap: an action holds a reservation while it is under
 * way and is counted once the extension has accepted it.
 */
#include <gtest/gtest.h>

#include "tests/connectors/browser/BrowserTesting.hpp"

namespace orvell::browser::testing {
namespace {

using Code = ConnectorErrorCode;

const std::string kNotice(BrowserConnector::untrustedNotice);

// Safari is connected in the constructor, so tests can call tools at once. The fake's command log
// keeps growing, so a test that sends the same command twice clears it before using sent.
class PageToolsTest : public BrowserConnectorTest {
protected:
    PageToolsTest() {
        safari.tabs[1] = FakeBrowser::tab(1, "https://example.com/a");
        connect(safari);
    }

    // The one command of `action` the extension received since the last clear.
    JSONObject sent(const std::string& action) {
        // A fatal assertion can't be used in a function that returns a value, so a wrong count is
        // recorded here and an empty object returned when there is no last element to read.
        const std::vector<ExtensionCommand> commands = safari.extension.commands(action);
        EXPECT_EQ(commands.size(), 1u) << action;
        return commands.empty() ? JSONObject{} : commands.back().arguments;
    }

    // The count is taken for a given moment, because an action stops counting a day after it was
    // made.
    std::int64_t actionsCounted(std::int64_t at) const {
        return store->state().actions.count("app", at);
    }
    // Wall time in whole milliseconds, the unit the action log is counted in.
    std::int64_t nowMs() const { return wholeMilliseconds(loop.wallNow()); }
};

// With no value the budget is 20000, otherwise it is held between 500 and 100000. So 0 and -5
// become 500, 501 stays as it is, and a huge number becomes 100000 instead of being refused.
TEST_F(PageToolsTest, ReadPageAsksForABoundedNumberOfCharacters) {
    const std::pair<std::string, std::int64_t> cases[] = {
        {"", 20000},
        {R"(,"maxCharacters":0)", 500},
        {R"(,"maxCharacters":-5)", 500},
        {R"(,"maxCharacters":500)", 500},
        {R"(,"maxCharacters":501)", 501},
        {R"(,"maxCharacters":100000)", 100000},
        {R"(,"maxCharacters":9007199254740991)", 100000},
    };
    for (const auto& [extra, budget] : cases) {
        SCOPED_TRACE(extra);
        safari.extension.clearCommands();
        success(call("read_page", R"({"tabId":"tab_safari_1")" + extra + "}"));
        // The full text is compared, so an extra or missing argument fails too.
        EXPECT_EQ(writeJson(JSONValue(sent("read_page"))),
                  R"({"expectUrl":"https://example.com/a","maxCharacters":)" +
                      std::to_string(budget) + R"(,"tabId":1})");
    }
}

TEST_F(PageToolsTest, ReadPagePassesThePageOnWithoutItsUrl) {
    const JSONObject result = success(call("read_page", R"({"tabId":"tab_safari_1"})"));
    // The page's URL serves to check the reply and is then dropped, leaving just the refs and the
    // text.
    EXPECT_EQ(writeJson(*result.find("page")), R"({"refs":["e1"],"text":"Hello"})");
    EXPECT_EQ(*result.find("host"), JSONValue("example.com"));
    EXPECT_EQ(*result.find("notice"), JSONValue(kNotice));
    EXPECT_EQ(*result.find("tab")->find("tabId"), JSONValue("tab_safari_1"));
    // Pins the length of the notice in bytes, so an accidental edit of its text shows up here.
    EXPECT_EQ(kNotice.size(), 278u);
}

// A malformed id and a browser that isn't connected are refused without sending anything. The
// other cases need exactly one command, the tab lookup, and stop before the page command. Tab 9
// isn't set up in the fake, and the reply to its lookup can't be read as a tab.
TEST_F(PageToolsTest, TheUsableTabCheckRefusesInOrder) {
    safari.tabs[2] = FakeBrowser::tab(2, std::nullopt);
    safari.tabs[3] = FakeBrowser::tab(3, "file:///Users/me/notes.txt");
    // The last argument makes the tab private. The app is told there is no such tab, not that it
    // is private.
    safari.tabs[4] = FakeBrowser::tab(4, "https://example.com/", "P", true);
    safari.tabs[5] = FakeBrowser::tab(5, "https://lastpass.com/");
    struct Case {
        std::string tabId;
        Code code;
        std::string message;
        bool sendsTabInfo;
    };
    const Case cases[] = {
        {"tab_safari", Code::invalidArgument,
         "That isn't a tab id. Use one from list_tabs or open_page.", false},
        {"tab_chrome_1", Code::needsPermission, "The Orvell extension isn't connected in Chrome.",
         false},
        {"tab_safari_2", Code::hiddenByRules, "That tab isn't on a web page.", true},
        {"tab_safari_3", Code::hiddenByRules,
         "Orvell only uses web pages (http and https), never browser or file pages.", true},
        {"tab_safari_4", Code::notFound, "There's no tab with that id that this app may use.",
         true},
        {"tab_safari_5", Code::hiddenByRules,
         "Lastpass.com looks like a password manager, which Orvell keeps every app away from "
         "unless the user allows that site by name.",
         true},
        {"tab_safari_9", Code::internalError,
         "The extension's answer didn't match what Orvell expects. Update the extension.", true},
    };
    for (const std::string tool : {"read_page", "screenshot_tab"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(tool + " " + c.tabId);
            // The count below covers a single call, so commands from the case before must go
            // first.
            safari.extension.clearCommands();
            const ConnectorFailure failed =
                failure(call(tool, R"({"tabId":")" + c.tabId + R"("})"));
            EXPECT_EQ(failed.code, c.code);
            EXPECT_EQ(failed.message, c.message);
            EXPECT_EQ(safari.extension.commands().size(), c.sendsTabInfo ? 1u : 0u);
        }
    }
}

// Tab 1 is on an allowed site but the app didn't open it, so in this mode it is reported as not
// found. A tab that came from openTab passes the same check.
TEST_F(PageToolsTest, OnlyOpenedTabsWithoutAllTabs) {
    BrowserRules rules = allowingRules();
    rules.tabs = BrowserTabsMode::opened;
    setRules(AccessLevel::write, rules);
    EXPECT_EQ(failure(call("read_page", R"({"tabId":"tab_safari_1"})")).code, Code::notFound);
    const std::string mine = openTab("https://example.com/mine");
    success(call("read_page", R"({"tabId":")" + mine + R"("})"));
    // An opened tab that went private is refused too.
    const std::int64_t id = BrowserTabID::parse(mine)->nativeId;
    safari.tabs[id] = FakeBrowser::tab(id, "https://example.com/mine", "P", true);
    EXPECT_EQ(failure(call("read_page", R"({"tabId":")" + mine + R"("})")).code, Code::notFound);
}

// The reply must be an object whose url equals the expected one exactly, so /A doesn't match /a. A
// screenshot also needs data that is a string: with the right url, missing data or the number 1 is
// still refused. Replies of the wrong shape get the same message as a changed page.
TEST_F(PageToolsTest, RepliesThatDoNotMatchThePageAreRefused) {
    const std::string readChanged = "The page changed while Orvell read it. Read it again.";
    const std::string pictureChanged = "The page changed while Orvell took the picture. Try again.";
    struct Case {
        std::string action;
        JSONValue reply;
        std::string message;
    };
    const Case cases[] = {
        {"read_page", JSONArray{"x"}, readChanged},
        {"read_page", JSONValue("text"), readChanged},
        {"read_page", JSONObject{{"text", "t"}}, readChanged},
        {"read_page", JSONObject{{"url", 5}}, readChanged},
        {"read_page", JSONObject{{"url", "https://example.com/b"}}, readChanged},
        {"screenshot", JSONObject{{"url", "https://example.com/a"}}, pictureChanged},
        {"screenshot", JSONObject{{"url", "https://example.com/a"}, {"data", 1}}, pictureChanged},
        {"screenshot", JSONObject{{"url", "https://example.com/A"}, {"data", "x"}}, pictureChanged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action + " " + writeJson(c.reply));
        safari.extension.answer(c.action, FakeBrowserExtension::value(c.reply));
        // The extension's command is called screenshot while the tool is screenshot_tab, so the
        // name has to be translated for the call.
        const std::string tool = c.action == "read_page" ? "read_page" : "screenshot_tab";
        const ConnectorFailure failed = failure(call(tool, R"({"tabId":"tab_safari_1"})"));
        EXPECT_EQ(failed.code, Code::invalidArgument);
        EXPECT_EQ(failed.message, c.message);
    }
}

// Activating a tab changes what the user sees, so permission for it depends on whether the app
// opened the tab itself.
TEST_F(PageToolsTest, ScreenshotsMayActivateOnlyTabsTheAppOpened) {
    JSONObject result = success(call("screenshot_tab", R"({"tabId":"tab_safari_1"})"));
    EXPECT_EQ(writeJson(*result.find("image")), R"({"data":"iVBOR","mimeType":"image/png"})");
    EXPECT_EQ(*sent("screenshot").find("mayActivate"), JSONValue(false));
    const std::string mine = openTab("https://example.com/mine");
    // The first screenshot is still in the log, and sent expects exactly one.
    safari.extension.clearCommands();
    success(call("screenshot_tab", R"({"tabId":")" + mine + R"("})"));
    EXPECT_EQ(*sent("screenshot").find("mayActivate"), JSONValue(true));
}

// A ref is a lowercase e, an optional sign and at least one ASCII digit. Fifteen digits pass and
// sixteen don't. Spaces, trailing letters and bytes outside ASCII are refused.
TEST_F(PageToolsTest, RefsAreCheckedBeforeTheTab) {
    const std::pair<std::string, bool> cases[] = {
        {"e12", true},
        {"e0", true},
        {"e+7", true},
        {"e-3", true},
        {"e123456789012345", true},
        {"e", false},
        {"E12", false},
        {"12", false},
        {"e1x", false},
        {"e-", false},
        {"e+", false},
        {" e1", false},
        {"e1234567890123456", false},
        {"e\xD9\xA3", false},
    };
    for (const auto& [ref, valid] : cases) {
        SCOPED_TRACE(ref);
        for (const std::string tool : {"click", "type_text"}) {
            const std::string extra = tool == "type_text" ? R"(,"text":"hi")" : "";
            const ResultFrame good =
                call(tool, R"({"tabId":"tab_safari_1","ref":")" + ref + "\"" + extra + "}");
            // The same ref is tried with a bad tab id to show the order. A valid ref lets the
            // complaint about the tab through, while an invalid one is reported first and hides
            // it.
            const ResultFrame badTab =
                call(tool, R"({"tabId":"nonsense","ref":")" + ref + "\"" + extra + "}");
            if (valid) {
                success(good);
                EXPECT_EQ(failure(badTab).message,
                          "That isn't a tab id. Use one from list_tabs or open_page.");
            } else {
                EXPECT_EQ(failure(good).message,
                          "ref must be an element ref from read_page, like e12.");
                EXPECT_EQ(failure(badTab).message,
                          "ref must be an element ref from read_page, like e12.");
            }
        }
    }
}

// The connector passes the submit and purchase permissions along with each action, so the
// extension can apply them to the element it acts on.
TEST_F(PageToolsTest, ActionsCarryThePermissionsOfEveryRuleSet) {
    success(call("click", R"({"tabId":"tab_safari_1","ref":"e1"})"));
    EXPECT_EQ(writeJson(JSONValue(sent("click"))),
              R"({"allowPurchase":true,"allowSubmit":true,"expectUrl":"https://example.com/a",)"
              R"("ref":"e1","tabId":1})");

    BrowserRules noForms = allowingRules();
    noForms.allowFormSubmit = false;
    noForms.allowPurchases = false;
    setRules(AccessLevel::write, noForms);
    safari.extension.clearCommands();
    success(call("type_text", R"({"tabId":"tab_safari_1","ref":"e2","text":"héllo"})"));
    // Leaving submit out of the call sends it as false, so typing alone still works when forms
    // aren't allowed.
    EXPECT_EQ(writeJson(JSONValue(sent("type_text"))),
              R"({"allowPurchase":false,"allowSubmit":false,"expectUrl":"https://example.com/a",)"
              R"("ref":"e2","submit":false,"tabId":1,"text":"héllo"})");
    // Asking for submit outright is refused with the connector's own message.
    const ConnectorFailure failed = failure(
        call("type_text", R"({"tabId":"tab_safari_1","ref":"e2","text":"x","submit":true})"));
    EXPECT_EQ(failed.code, Code::changeNotAllowed);
    EXPECT_EQ(failed.message,
              "This app may type but not submit forms. Leave submit off, or ask the user.");
}

TEST_F(PageToolsTest, TypedTextHoldsAtMost5000Characters) {
    const std::string accent = "e\xCC\x81";  // one character, two code points
    std::string text;
    // The text has 5000 characters but 10,000 code points and 15,000 bytes, so it passes only if
    // the limit counts whole characters. The extra x below makes 5001.
    for (int i = 0; i < 5000; ++i) {
        text += accent;
    }
    success(call("type_text", R"({"tabId":"tab_safari_1","ref":"e1","text":")" + text + "\"}"));
    const ConnectorFailure failed = failure(
        call("type_text", R"({"tabId":"tab_safari_1","ref":"e1","text":")" + text + "x\"}"));
    EXPECT_EQ(failed.code, Code::invalidArgument);
    EXPECT_EQ(failed.message, "text can be at most 5000 characters.");
}

TEST_F(PageToolsTest, AClickThatLeavesTheAllowedSitesCountsAndSaysSo) {
    // The reply to a click is the tab as it stands afterwards, here on a site the app's rules
    // don't cover.
    safari.extension.answer(
        "click", FakeBrowserExtension::value(FakeBrowser::tab(1, "https://paypal.com/")));
    const JSONObject result = success(call("click", R"({"tabId":"tab_safari_1","ref":"e1"})"));
    EXPECT_EQ(*result.find("leftAllowedSites"), JSONValue(true));
    EXPECT_EQ(*result.find("tabId"), JSONValue("tab_safari_1"));
    // The click did happen, so it uses up one of the day's actions wherever it led.
    EXPECT_EQ(actionsCounted(nowMs()), 1);
}

TEST_F(PageToolsTest, TheDailyCapCountsAcceptedActions) {
    BrowserRules rules = allowingRules();
    rules.actionsPerDay = 3;
    setRules(AccessLevel::write, rules);
    const std::string click = R"({"tabId":"tab_safari_1","ref":"e1"})";
    // Remembered so the test can work out when the first counted action leaves the window. The
    // clock doesn't move until that action has been made.
    const std::int64_t first = nowMs();

    // A failed send is not counted; an undecodable reply is.
    safari.extension.answer("click", FakeBrowserExtension::failure("PAGE_CHANGED", "x"));
    EXPECT_EQ(failure(call("click", click)).code, Code::invalidArgument);
    EXPECT_EQ(actionsCounted(nowMs()), 0);
    safari.extension.answer("click", FakeBrowserExtension::value(JSONValue("?")));
    // The extension reported success, so the click may have taken effect. It is counted even
    // though the call itself fails.
    EXPECT_EQ(failure(call("click", click)).code, Code::internalError);
    EXPECT_EQ(actionsCounted(nowMs()), 1);

    safari.extension.answer("click", FakeBrowserExtension::valueFrom(
                                         [this](const JSONObject&) { return safari.tabs[1]; }));
    // Puts an hour between the first counted action and the next two, so only the first expires
    // later on.
    loop.advance(1h);
    success(call("click", click));
    // Typing draws on the same cap as clicking. This is the third counted action and fills it.
    success(call("type_text", R"({"tabId":"tab_safari_1","ref":"e1","text":"a"})"));
    safari.extension.clearCommands();
    ConnectorFailure failed = failure(call("click", click));
    EXPECT_EQ(failed.code, Code::rateLimited);
    EXPECT_EQ(failed.message,
              "The user lets this app click or type 3 times a day, and it reached that.");
    // The cap is checked before the tab lookup, so a refused action sends nothing.
    EXPECT_TRUE(safari.extension.commands().empty());

    // The first action leaves the window 86,400,000 ms after it was taken.
    loop.advance(std::chrono::milliseconds(first + 86'400'000 - nowMs() - 1));
    // One millisecond before the first action expires, all three still count. With the hour
    // already gone, the step was 86,400,000 - 3,600,000 - 1 = 82,799,999 ms.
    EXPECT_EQ(failure(call("click", click)).code, Code::rateLimited);
    loop.advance(1ms);
    success(call("click", click));
    // Four actions were accepted in all, but the log holds three, because the expired one is
    // removed and not merely skipped in the count.
    EXPECT_EQ(store->state().actions.actions.at("app").size(), 3u);
}

TEST_F(PageToolsTest, ActionsUnderWayShareTheCap) {
    BrowserRules rules = allowingRules();
    rules.actionsPerDay = 2;
    setRules(AccessLevel::write, rules);
    // The one-second delay keeps the clicks open together. Had each finished before the next
    // began, the counted actions alone would enforce the cap and reservations wouldn't be tested.
    safari.extension.answer("click", FakeBrowserExtension::value(safari.tabs[1], 1s));
    const std::string click = R"({"tabId":"tab_safari_1","ref":"e1"})";
    auto a = start("click", click);
    auto b = start("click", click);
    auto c = start("click", click);
    loop.runUntilIdle();
    loop.advance(1s);
    int refused = 0;
    for (const auto& out : {a, b, c}) {
        // A call that hasn't finished has no outcome to read, so the test must stop here in that
        // case.
        ASSERT_TRUE(*out);
        if (const ConnectorFailure* failed = (*out)->outcome.ifFailure()) {
            EXPECT_EQ(failed->code, Code::rateLimited);
            ++refused;
        }
    }
    // Two reservations fill the cap of 2, so one of the three calls is refused while nothing has
    // been counted yet.
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(actionsCounted(nowMs()), 2);
    // Finished actions are counted and their reservations given back. A reservation left behind
    // would take up a place in the cap a second time.
    EXPECT_EQ(connector.reservedActions("app"), 0);

    // A cap of 0 refuses the first action.
    rules.actionsPerDay = 0;
    setRules(AccessLevel::write, rules, "none");
    EXPECT_EQ(failure(call("click", click, "none")).code, Code::rateLimited);
}

TEST_F(PageToolsTest, AnAbandonedCallLeavesNoActionReserved) {
    // Neither command gets an answer, so each call is still waiting when it is cancelled.
    safari.extension.answer("click", FakeBrowserExtension::silence());
    safari.extension.answer("read_page", FakeBrowserExtension::silence());
    for (const auto& [tool, arguments] :
         {std::pair<std::string, std::string>{"click", R"({"tabId":"tab_safari_1","ref":"e1"})"},
          {"read_page", R"({"tabId":"tab_safari_1"})"}}) {
        SCOPED_TRACE(tool);
        auto out = start(tool, arguments);
        loop.runUntilIdle();
        // Shows the call got past the tab lookup and sent its page command, which for a click
        // means the reservation had been made.
        EXPECT_EQ(safari.extension.commands(tool == "click" ? "click" : "read_page").size(), 1u);
        lastCall.cancel();  // the agent going away mid-call
        loop.runUntilIdle();
        EXPECT_FALSE(*out);
        // Cancelling must release the reservation. Otherwise each abandoned click would lower the
        // app's cap for good.
        EXPECT_EQ(connector.reservedActions("app"), 0);
        safari.extension.clearCommands();
    }
    // The click was sent but never answered, so it isn't counted. Reading a page uses no action at
    // all.
    EXPECT_EQ(actionsCounted(nowMs()), 0);
}

}  // namespace
}  // namespace orvell::browser::testing
