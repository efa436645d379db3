/*
 * Drives the browser connector against scripted Safari and Chrome extensions, on a loop whose
 * clock the tests move by hand. A typical test connects a browser, sets the app's rules or the
 * extension's next answer, makes a tool call through the fixture and compares the error code and
 * exact text, or looks at the commands the extension received. A browser has to be connected
 * before a call that should reach it, and a call begun with start makes progress only as the loop
 * runs. The policy test at the end needs no connector and checks how several rule sets in one
 * policy combine.
 */
#include "connectors/browser/BrowserConnector.hpp"

#include <gtest/gtest.h>

#include "tests/connectors/browser/BrowserTesting.hpp"

namespace orvell::browser::testing {
namespace {

using Code = ConnectorErrorCode;

// Valid arguments of each tool, for a Safari tab the app may use.
const std::pair<std::string, std::string> kEveryTool[] = {
    {"list_tabs", "{}"},
    {"open_page", R"({"url":"https://example.com/"})"},
    {"navigate", R"({"tabId":"tab_safari_1","action":"RELOAD"})"},
    {"read_page", R"({"tabId":"tab_safari_1"})"},
    {"screenshot_tab", R"({"tabId":"tab_safari_1"})"},
    {"click", R"({"tabId":"tab_safari_1","ref":"e1"})"},
    {"type_text", R"({"tabId":"tab_safari_1","ref":"e1","text":"hi"})"},
    {"close_tab", R"({"tabId":"tab_safari_1"})"},
};

// Safari gets a tab here but isn't connected, so each test decides which browsers are present and
// in what order they appear.
class ConnectorCoreTest : public BrowserConnectorTest {
protected:
    ConnectorCoreTest() { safari.tabs[1] = FakeBrowser::tab(1, "https://example.com/a"); }
};

// Several cases break more than one rule, and the error shows which check ran first. A call with
// no app and an unknown tool is refused for the tool. The stranger's tabId of 5 is malformed too,
// yet the answer is about access, while the reader gets past the gate with the same arguments and
// is refused for them.
TEST_F(ConnectorCoreTest, ChecksComeInOrderToolAgentGateArguments) {
    setRules(AccessLevel::read, allowingRules(), "reader");
    struct Case {
        std::string connector, tool, arguments;
        std::optional<std::string> agent;
        Code code;
        std::string message;
    };
    const Case cases[] = {
        {"files", "list_tabs", "{}", std::nullopt, Code::invalidArgument,
         "The browser connector has no tool named list_tabs."},
        {"browser", "List_Tabs", "{}", std::nullopt, Code::invalidArgument,
         "The browser connector has no tool named List_Tabs."},
        {"browser", "read_page", "{}", std::nullopt, Code::invalidArgument,
         "read_page needs an app."},
        {"browser", "read_page", R"({"tabId":5})", "stranger", Code::hiddenByRules,
         "This app may not use the browser."},
        {"browser", "click", "{}", "reader", Code::changeNotAllowed,
         "This app may read pages but not click or type."},
        {"browser", "read_page", R"({"tabId":5})", "reader", Code::invalidArgument,
         "The arguments don't match read_page."},
        {"browser", "click", R"({"tabId":"tab_safari_1"})", "app", Code::invalidArgument,
         "The arguments don't match click."},
    };
    // No browser is connected in this test, so these refusals can't depend on an extension
    // answering.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool + " " + c.arguments);
        const ConnectorFailure failed = failure(call(c.tool, c.arguments, c.agent, c.connector));
        EXPECT_EQ(failed.code, c.code);
        EXPECT_EQ(failed.message, c.message);
    }
}

// The stranger has no policy and "off" has one with access turned off. Both get the same code and
// text. The arguments are valid for each tool, so they can't be the cause of a refusal.
TEST_F(ConnectorCoreTest, AppsWithoutAUsablePolicyAreRefusedEveryTool) {
    connect(safari);
    setRules(AccessLevel::off, allowingRules(), "off");
    // The loop variable is a std::string because the trace below joins it with a literal, and two
    // plain character pointers can't be added.
    for (const std::string agent : {"stranger", "off"}) {
        for (const auto& [tool, arguments] : kEveryTool) {
            SCOPED_TRACE(agent + " " + tool);
            const ConnectorFailure failed = failure(call(tool, arguments, agent));
            EXPECT_EQ(failed.code, Code::hiddenByRules);
            EXPECT_EQ(failed.message, "This app may not use the browser.");
        }
    }
    // The gate has to refuse before anything is sent, even to look up a tab.
    EXPECT_TRUE(safari.extension.commands().empty());
}

TEST_F(ConnectorCoreTest, ReadersReachEveryToolButClickAndTypeText) {
    connect(safari);
    // With no app named, the rules go to the same app that call uses by default.
    setRules(AccessLevel::read, allowingRules());
    for (const auto& [tool, arguments] : kEveryTool) {
        SCOPED_TRACE(tool);
        const ResultFrame result = call(tool, arguments);
        const ConnectorFailure* failed = result.outcome.ifFailure();
        if (tool == "click" || tool == "type_text") {
            // The next line dereferences the pointer, so a call that wrongly succeeds must end the
            // test here.
            ASSERT_TRUE(failed);
            EXPECT_EQ(failed->code, Code::changeNotAllowed);
        } else if (failed) {
            // close_tab refuses a tab the app did not open; that is the tool speaking.
            EXPECT_EQ(tool, "close_tab");
            EXPECT_EQ(failed->message, "This app may close only tabs it opened.");
        }
    }
}

// Codes are matched exactly, case included, so "not_found" and the empty code both end as
// internalError. PAGE_CHANGED, NO_SITE_ACCESS and TIMEOUT get the connector's own wording, and the
// other rows keep the extension's message.
TEST_F(ConnectorCoreTest, ExtensionFailureCodesMapToConnectorErrors) {
    struct Case {
        std::string code;
        Code expected;
        std::string message;  // "$" stands for the browser's name
    };
    const Case cases[] = {
        {"NOT_FOUND", Code::notFound, "ext says"},
        {"PAGE_CHANGED", Code::invalidArgument,
         "The page changed before Orvell could act on it. Read it again with read_page."},
        {"NO_SITE_ACCESS", Code::needsPermission,
         "$ hasn't let the Orvell extension use this site. The user can allow it from the Orvell "
         "button in $'s toolbar."},
        {"NOT_VISIBLE", Code::invalidArgument, "ext says"},
        {"SUBMIT_NOT_ALLOWED", Code::changeNotAllowed, "ext says"},
        {"PURCHASE_NOT_ALLOWED", Code::changeNotAllowed, "ext says"},
        {"FIELD_NOT_ALLOWED", Code::changeNotAllowed, "ext says"},
        {"INVALID_ARGUMENT", Code::invalidArgument, "ext says"},
        {"TIMEOUT", Code::internalError,
         "$ didn't answer in time. Is it open, with the Orvell extension turned on?"},
        {"INTERNAL", Code::internalError, "ext says"},
        {"not_found", Code::internalError, "ext says"},
        {"", Code::internalError, "ext says"},
    };
    connect(safari);
    connect(chrome);
    for (FakeBrowser* browser : {&safari, &chrome}) {
        const std::string kind(
            rawValue(browser == &safari ? BrowserKind::safari : BrowserKind::chrome));
        const std::string name = browser == &safari ? "Safari" : "Chrome";
        for (const Case& c : cases) {
            SCOPED_TRACE(name + " " + c.code);
            browser->extension.answer("list_tabs",
                                      FakeBrowserExtension::failure(c.code, "ext says"));
            // Both browsers are connected, so the call names the one whose answer was just
            // scripted.
            const ConnectorFailure failed =
                failure(call("list_tabs", R"({"browser":")" + kind + R"("})"));
            std::string message = c.message;
            // Each pass replaces the first "$" left. The loop ends because neither browser name
            // contains one. NO_SITE_ACCESS takes two passes.
            for (std::size_t at; (at = message.find('$')) != std::string::npos;) {
                message.replace(at, 1, name);
            }
            EXPECT_EQ(failed.code, c.expected);
            EXPECT_EQ(failed.message, message);
        }
    }
}

// The ok flag decides the outcome. The second reply carries the value 1 and still fails, because
// ok is false.
TEST_F(ConnectorCoreTest, ResultsWithoutValueOrFailure) {
    connect(safari);
    // ok without a value: the handler gets an empty object, which is no tab.
    safari.extension.answer("open_page",
                            FakeBrowserExtension::raw({"", true, std::nullopt, std::nullopt}));
    ConnectorFailure failed = failure(call("open_page", R"({"url":"https://example.com/"})"));
    EXPECT_EQ(failed.code, Code::internalError);
    EXPECT_EQ(failed.message,
              "The extension's answer didn't match what Orvell expects. Update the extension.");
    // ok false without a failure.
    safari.extension.answer("open_page",
                            FakeBrowserExtension::raw({"", false, JSONValue(1), std::nullopt}));
    failed = failure(call("open_page", R"({"url":"https://example.com/"})"));
    EXPECT_EQ(failed.code, Code::internalError);
    EXPECT_EQ(failed.message, "The extension failed.");
}

TEST_F(ConnectorCoreTest, ASilentExtensionTimesOutAfter18Seconds) {
    connect(chrome);
    chrome.extension.answer("list_tabs", FakeBrowserExtension::silence());
    auto out = start("list_tabs", R"({"browser":"CHROME"})");
    // The call has to send its command and begin waiting before the clock moves, or the 18 seconds
    // would be measured from a later moment.
    loop.runUntilIdle();
    loop.advance(17'999ms);
    // At 17,999 ms the call is still open, and one more millisecond reaches the limit of 18,000.
    EXPECT_FALSE(*out);
    loop.advance(1ms);
    ASSERT_TRUE(*out);
    const ConnectorFailure failed = failure(**out);
    EXPECT_EQ(failed.code, Code::internalError);
    EXPECT_EQ(failed.message,
              "Chrome didn't answer in time. Is it open, with the Orvell extension turned on?");
}

// The answer comes after 17 seconds, one second inside the limit, and an empty tab list is a valid
// result.
TEST_F(ConnectorCoreTest, ADelayedAnswerInsideTheTimeOutArrives) {
    connect(safari);
    safari.extension.answer("list_tabs",
                            FakeBrowserExtension::value(JSONObject{{"tabs", JSONArray{}}}, 17s));
    auto out = start("list_tabs");
    loop.runUntilIdle();
    loop.advance(17s);
    ASSERT_TRUE(*out);
    EXPECT_TRUE((*out)->outcome.isSuccess());
}

TEST_F(ConnectorCoreTest, TheManifestReportsEachBrowsersExtension) {
    auto manifestNow = [&] {
        auto out = std::make_shared<std::optional<ConnectorManifest>>();
        // The task and the result holder are passed as parameters because a coroutine keeps its
        // parameters in its own frame. Captures would live in the temporary lambda, which is gone
        // once this statement ends.
        spawn(loop,
              [](Task<ConnectorManifest> task,
                 std::shared_ptr<std::optional<ConnectorManifest>> out) -> Task<void> {
                  *out = co_await std::move(task);
              }(connector.manifest(), out));
        loop.runUntilIdle();
        // value() throws if the manifest task hasn't finished by now, so a stuck task fails the
        // test instead of returning an empty manifest.
        return out->value();
    };
    ConnectorManifest manifest = manifestNow();
    EXPECT_EQ(manifest.id, ConnectorID::browser);
    EXPECT_EQ(manifest.name, "Browser");
    EXPECT_EQ(manifest.version, "1");
    EXPECT_EQ(manifest.state, ConnectorState::needsPermission);
    // Vector equality makes the order of the tools part of the check, not just their presence.
    EXPECT_EQ(manifest.tools,
              (std::vector<std::string>{"list_tabs", "open_page", "navigate", "read_page",
                                        "screenshot_tab", "click", "type_text", "close_tab"}));
    EXPECT_TRUE(manifest.events.empty());

    connect(safari);
    manifest = manifestNow();
    // One connected browser is enough for ready, although Chrome's permission is still
    // undetermined below.
    EXPECT_EQ(manifest.state, ConnectorState::ready);
    // The size must be right before the two entries are indexed. Safari comes first, then Chrome.
    ASSERT_EQ(manifest.permissions.size(), 2u);
    const ConnectorPermission expected[] = {
        {PermissionKind::browserExtension, std::nullopt, "com.apple.Safari",
         PermissionStatus::granted},
        {PermissionKind::browserExtension, std::nullopt, "com.google.Chrome",
         PermissionStatus::notDetermined},
    };
    EXPECT_EQ(manifest.permissions[0], expected[0]);
    EXPECT_EQ(manifest.permissions[1], expected[1]);
}

// Counts the notifications, so a test can tell a call that changed nothing from one that reported
// a change.
class CountingDelegate : public BrowserConnectorDelegate {
public:
    void connectorDidChange() override { ++changes; }
    int changes = 0;
};

TEST_F(ConnectorCoreTest, PoliciesForAnotherConnectorChangeNothing) {
    auto delegate = std::make_shared<CountingDelegate>();
    connector.setDelegate(delegate);
    const BrowserConnectorState before = store->state();
    connector.setPolicies({ConnectorID::files, {}});
    // Comparing the whole state catches a side effect in any part of it, not only in the policies.
    EXPECT_EQ(store->state(), before);
    EXPECT_EQ(delegate->changes, 0);
    connector.setPolicies({ConnectorID::browser, {}});
    // An empty list for the browser connector is a real update: it removes the policies the
    // fixture set, and the delegate hears of it once.
    EXPECT_TRUE(store->state().policies.empty());
    EXPECT_EQ(delegate->changes, 1);
    // The test gives up its own reference here, so the count can't be read afterwards. The last
    // call only has to finish without touching the destroyed delegate.
    delegate.reset();
    connector.setPolicies({ConnectorID::browser, {}});  // a gone delegate is not called
}

TEST_F(ConnectorCoreTest, TheSweepForgetsOnlyTheTabsOfBrowsersThatWentAway) {
    connect(safari);
    connect(chrome);
    const std::string safariTab = openTab("https://example.com/s", "SAFARI");
    const std::string chromeTab = openTab("https://example.com/c", "CHROME");
    EXPECT_EQ(connector.openedTabs().at("app").size(), 2u);

    // Safari stops polling; Chrome's polls go on and notice Safari's departure before the
    // sweep does.
    safari.extension.stop();
    // The clock moves 65 seconds in all after Safari stops.
    loop.advance(25s + 40s);
    // The connector comes in as a parameter, not a capture, so the coroutine doesn't depend on the
    // lambda's lifetime. The fixture owns the connector and outlives the task.
    auto swept = [](BrowserConnector& c) -> Task<void> { co_await c.sweep(); };
    spawn(loop, swept(connector));
    loop.runUntilIdle();
    // This refers to the connector's own set, so it is taken after the sweep has finished. The
    // entry for the app must still exist, because at() throws on a missing key.
    const std::set<BrowserTabID>& left = connector.openedTabs().at("app");
    EXPECT_EQ(left, (std::set{*BrowserTabID::parse(chromeTab)}));
    EXPECT_FALSE(left.contains(*BrowserTabID::parse(safariTab)));
}

TEST_F(ConnectorCoreTest, WithoutANamedBrowserTheOneSeenLastIsUsed) {
    connect(safari);
    // The second between the two connections makes Chrome clearly the later one. Without it both
    // would be seen at the same clock time.
    loop.advance(1s);
    connect(chrome);
    success(call("open_page", R"({"url":"https://example.com/"})"));
    EXPECT_EQ(chrome.extension.commands("open_page").size(), 1u);
    EXPECT_TRUE(safari.extension.commands("open_page").empty());
}

TEST(BrowserPolicyTest, SeveralRuleSetsCombineStrictly) {
    BrowserRules loose;
    loose.tabs = BrowserTabsMode::all;
    loose.allowFormSubmit = true;
    loose.allowPurchases = true;
    loose.actionsPerDay = 100;
    // Copying first leaves form submission allowed in both sets, so only the tabs mode, purchases
    // and the daily cap differ.
    BrowserRules strict = loose;
    strict.tabs = BrowserTabsMode::opened;
    strict.allowPurchases = false;
    strict.actionsPerDay = 50;

    // A permission holds only if both sets grant it, and the lower cap wins: 100 and 50 give 50.
    const BrowserPolicy both{"a", "A", AccessLevel::write, {loose, strict}};
    EXPECT_FALSE(seesAllTabs(both));
    EXPECT_TRUE(allowsFormSubmit(both));
    EXPECT_FALSE(allowsPurchases(both));
    EXPECT_EQ(actionsPerDay(both), 50);

    // Read access switches off submitting and purchases even though the rule set allows them, but
    // it doesn't narrow which tabs are seen.
    const BrowserPolicy reader{"a", "A", AccessLevel::read, {loose}};
    EXPECT_TRUE(seesAllTabs(reader));
    EXPECT_FALSE(allowsFormSubmit(reader));
    EXPECT_FALSE(allowsPurchases(reader));

    // With no rule sets, a plain "every set allows it" test would come out true. The policy must
    // grant nothing instead, with a cap of 0.
    const BrowserPolicy none{"a", "A", AccessLevel::write, {}};
    EXPECT_FALSE(seesAllTabs(none));
    EXPECT_FALSE(allowsFormSubmit(none));
    EXPECT_EQ(actionsPerDay(none), 0);
}

}  // namespace
}  // namespace orvell::browser::testing
