/*
 * Drives the tab tools (list, open, navigate, close) through the connector and checks both sides:
 * the result the app gets and the commands that reach the fake extension. Each test sets the app's
 * rules, connects a browser, fills its table of tabs or scripts a reply, then makes calls. The
 * connector remembers which tabs an app opened, so most tests open a tab first and then change
 * what the fake reports under the same id. Refusals are checked by exact code and message, and by
 * the command that must not have been sent.
 */
#include <gtest/gtest.h>

#include "tests/connectors/browser/BrowserTesting.hpp"

namespace orvell::browser::testing {
namespace {

using Code = ConnectorErrorCode;

// Three emoji held together by two zero-width joiners: 18 bytes and five code points, yet one
// visible character. A limit that counted bytes or code points would cut it elsewhere.
const std::string kFamily =
    "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // one character

std::string repeated(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// Keeps the order of the result, so comparisons also check the order of the tabs. It dereferences
// without checks: the result must hold a tabs array whose entries have a tabId.
std::vector<std::string> tabIds(const JSONObject& result) {
    std::vector<std::string> ids;
    for (const JSONValue& tab : *result.find("tabs")->ifArray()) {
        ids.push_back(*tab.find("tabId")->ifString());
    }
    return ids;
}

using TabToolsTest = BrowserConnectorTest;

TEST_F(TabToolsTest, ListingWithoutAConnectedBrowser) {
    // Without a browser argument, a missing connection is reported inside a successful result.
    // Naming a browser that isn't connected turns the same situation into a needsPermission
    // failure.
    const JSONObject result = success(call("list_tabs"));
    EXPECT_EQ(writeJson(JSONValue(result)),
              R"({"browsers":[{"browser":"SAFARI","connected":false},)"
              R"({"browser":"CHROME","connected":false}],"hiddenTabs":0,"tabs":[]})");
    const ConnectorFailure failed = failure(call("list_tabs", R"({"browser":"CHROME"})"));
    EXPECT_EQ(failed.code, Code::needsPermission);
    EXPECT_EQ(failed.message, "The Orvell extension isn't connected in Chrome.");
}

TEST_F(TabToolsTest, ListingShowsOnlyTabsTheAppMayUse) {
    BrowserRules rules = allowingRules();
    rules.tabs = BrowserTabsMode::opened;
    rules.blockedHosts = {"blocked.example"};
    setRules(AccessLevel::write, rules);
    connect(safari);
    connect(chrome);
    // The fake hands out ids 100, 101 and 102. All three open on an allowed page, because
    // open_page would refuse the blocked host; the table is then rewritten under those ids to make
    // one tab private and move another to the blocked site.
    const std::string opened = openTab("https://example.com/mine");
    const std::string openedIncognito = openTab("https://example.com/private");
    const std::string openedBlocked = openTab("https://example.com/moved");
    const std::int64_t incognitoId = BrowserTabID::parse(openedIncognito)->nativeId;
    const std::int64_t blockedId = BrowserTabID::parse(openedBlocked)->nativeId;
    safari.tabs[incognitoId] =
        FakeBrowser::tab(incognitoId, "https://example.com/private", "P", true);
    safari.tabs[blockedId] = FakeBrowser::tab(blockedId, "https://blocked.example/");
    safari.tabs[1] = FakeBrowser::tab(1, "https://example.com/not-mine");
    chrome.tabs[2] = FakeBrowser::tab(2, "https://example.com/chrome");

    JSONObject result = success(call("list_tabs"));
    EXPECT_EQ(tabIds(result), std::vector<std::string>{opened});
    // Hidden are 101 (private), 102 (blocked host), Safari's tab 1 and Chrome's tab 2, the last
    // two because this app did not open them.
    EXPECT_EQ(*result.find("hiddenTabs"), JSONValue(4));

    // Seeing all tabs: the other tabs appear; the private and blocked ones never do, nor pages
    // that are not web pages.
    setRules(AccessLevel::read, allowingRules());
    safari.tabs[3] = FakeBrowser::tab(3, "file:///etc/hosts");
    safari.tabs[4] = FakeBrowser::tab(4, "chrome://settings");
    safari.tabs[5] = FakeBrowser::tab(5, std::nullopt);
    safari.tabs[6] = FakeBrowser::tab(6, "https://www.paypal.com/");
    result = success(call("list_tabs", R"({"browser":"SAFARI"})"));
    // The new rules carry no blocked hosts, so 102 on blocked.example is listed now. The order 1,
    // 100, 102 is that of the fake's table.
    EXPECT_EQ(tabIds(result), (std::vector<std::string>{"tab_safari_1", opened, openedBlocked}));
    // Private tab 101 and tabs 3 to 6 are hidden. Chrome's tab 2 lies outside the browser asked
    // for and is not counted.
    EXPECT_EQ(*result.find("hiddenTabs"), JSONValue(5));
    const JSONValue& first = (*result.find("tabs")->ifArray())[0];
    EXPECT_EQ(writeJson(first),
              R"({"active":true,"browser":"SAFARI","host":"example.com","openedByThisApp":false,)"
              R"("tabId":"tab_safari_1","title":"Page","url":"https://example.com/not-mine"})");
    // Index 1 is tab 100. Its mark as the app's own tab outlives the change of rules.
    EXPECT_EQ(*(*result.find("tabs")->ifArray())[1].find("openedByThisApp"), JSONValue(true));
}

TEST_F(TabToolsTest, TitlesAreCutAt300Characters) {
    connect(safari);
    // 301 family emoji are 5,418 bytes; the cut must fall between whole characters and leave 300
    // of them. The second tab has no title at all, which comes out as empty text.
    safari.tabs[1] = FakeBrowser::tab(1, "https://example.com/", repeated(kFamily, 301));
    safari.tabs[2] = FakeBrowser::tab(2, "https://example.com/", std::nullopt);
    const JSONObject result = success(call("list_tabs"));
    const JSONArray& tabs = *result.find("tabs")->ifArray();
    ASSERT_EQ(tabs.size(), 2u);
    EXPECT_EQ(*tabs[0].find("title")->ifString(), repeated(kFamily, 300));
    EXPECT_EQ(*tabs[1].find("title")->ifString(), "");
}

TEST_F(TabToolsTest, OpenPageChecksTheAddressBeforeAnythingIsSent) {
    connect(safari);
    // The part before the path is 20 bytes long, so this address is exactly at the 4,096 limit.
    const std::string longPath = "https://example.com/" + repeated("a", 4096 - 20);
    ASSERT_EQ(longPath.size(), 4096u);
    struct Case {
        std::string url;
        std::optional<Code> code;  // none: opened
        std::string message;
    };
    const std::string webOnly =
        "Orvell only uses web pages (http and https), never browser or file pages.";
    // The first address is padded with a space, a tab, a newline and an ideographic space, written
    // as JSON escapes. It passes because the padding is trimmed before the length is measured, and
    // one more letter makes it fail. An address with a host but another scheme is refused by the
    // rules, while about:blank has no host and is an invalid argument. The host is lowercased and
    // loses its www before it is judged and named.
    const Case cases[] = {
        {" \\t" + longPath + "\\n\\u3000", std::nullopt, ""},
        {longPath + "a", Code::invalidArgument,
         "url must be a full web address, like https://example.com/page."},
        {"example.com", Code::invalidArgument,
         "url must be a full web address, like https://example.com/page."},
        {"https://exa mple.com/", Code::invalidArgument,
         "url must be a full web address, like https://example.com/page."},
        {"javascript://example.com/%0Aalert(1)", Code::hiddenByRules, webOnly},
        {"data://example.com/text", Code::hiddenByRules, webOnly},
        {"file://localhost/etc/passwd", Code::hiddenByRules, webOnly},
        {"about:blank", Code::invalidArgument,
         "url must be a full web address, like https://example.com/page."},
        {"chrome://settings/", Code::hiddenByRules, webOnly},
        {"https://docs.orvell.app/", Code::hiddenByRules,
         "Orvell never lets an app use Orvell's own site, where the user sets its rules."},
        {"https://www.PayPal.com/", Code::hiddenByRules,
         "Paypal.com looks like a bank, payment or money site, which Orvell keeps every app away "
         "from unless the user allows that site by name."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // Commands of earlier cases would otherwise be counted against this one.
        safari.extension.clearCommands();
        const ResultFrame result = call("open_page", R"({"url":")" + c.url + R"("})");
        if (!c.code) {
            const JSONObject opened = success(result);
            ASSERT_EQ(safari.extension.commands("open_page").size(), 1u);
            EXPECT_EQ(*safari.extension.commands("open_page")[0].arguments.find("url"),
                      JSONValue(longPath));
            EXPECT_EQ(*opened.find("leftAllowedSites"), JSONValue(false));
            continue;
        }
        const ConnectorFailure failed = failure(result);
        EXPECT_EQ(failed.code, *c.code);
        EXPECT_EQ(failed.message, c.message);
        // Not one command of any kind may go out, so the refusal rests on the address alone.
        EXPECT_TRUE(safari.extension.commands().empty());
    }
}

TEST_F(TabToolsTest, APageThatLandsOutsideTheAllowedSitesStaysTheAppsTab) {
    connect(safari);
    // The scripted reply stands in for a redirect: the app asks for an allowed page and the tab
    // ends on a bank site. The result then holds only the tab id and a warning, without address,
    // host or title.
    safari.extension.answer("open_page", FakeBrowserExtension::value(
                                             FakeBrowser::tab(7, "https://mybank.example/login")));
    const JSONObject result = success(call("open_page", R"({"url":"https://example.com/"})"));
    EXPECT_EQ(
        writeJson(JSONValue(result)),
        R"({"leftAllowedSites":true,"message":"The tab went to a page this app may not use, )"
        R"(so Orvell won't show or touch it. Tell the user, or go back with navigate (BACK).",)"
        R"("tabId":"tab_safari_7"})");
    // The tab is recorded as the app's own although its page is off limits. Without that, the app
    // could not close the tab it caused.
    EXPECT_TRUE(connector.isOpenedTab("app", {BrowserKind::safari, 7}));
    EXPECT_EQ(*success(call("close_tab", R"({"tabId":"tab_safari_7"})")).find("closed"),
              JSONValue(true));
}

TEST_F(TabToolsTest, NavigateReadsItsActionAndChecksTheTab) {
    connect(safari);
    const std::string tab = openTab("https://example.com/start");
    const std::int64_t id = BrowserTabID::parse(tab)->nativeId;
    struct Case {
        std::string arguments;
        std::optional<std::string> sentAction;  // none: refused before "navigate"
        std::optional<std::string> sentUrl;
        std::string failure;
    };
    // A url without an action means GO. With BACK the url is neither judged nor passed on, which
    // is why the paypal.com address does no harm there. A file address with three slashes has no
    // host, so it fails as an incomplete address and not as a forbidden page.
    const Case cases[] = {
        {R"({"tabId":")" + tab + R"(","url":"https://example.com/next"})", "GO",
         "https://example.com/next", ""},
        {R"({"tabId":")" + tab + R"(","action":"BACK","url":"https://paypal.com/"})", "BACK",
         std::nullopt, ""},
        {R"({"tabId":")" + tab + R"(","action":"RELOAD"})", "RELOAD", std::nullopt, ""},
        {R"({"tabId":")" + tab + R"("})", std::nullopt, std::nullopt,
         "Give a url to go to, or an action: BACK, FORWARD or RELOAD."},
        {R"({"tabId":")" + tab + R"(","action":"GO"})", std::nullopt, std::nullopt,
         "GO needs a url."},
        {R"({"tabId":")" + tab + R"(","url":"file:///etc/passwd"})", std::nullopt, std::nullopt,
         "url must be a full web address, like https://example.com/page."},
        {R"({"tabId":"tab_opera_1","action":"BACK"})", std::nullopt, std::nullopt,
         "That isn't a tab id. Use one from list_tabs or open_page."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        safari.extension.clearCommands();
        const ResultFrame result = call("navigate", c.arguments);
        // Filtered by name because an accepted navigate also asks for tab_info first. The refused
        // cases must send nothing, not even that.
        const std::vector<ExtensionCommand> sent = safari.extension.commands("navigate");
        if (!c.sentAction) {
            EXPECT_EQ(failure(result).message, c.failure);
            EXPECT_TRUE(safari.extension.commands().empty());
            continue;
        }
        success(result);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(*sent[0].arguments.find("tabId"), JSONValue(id));
        EXPECT_EQ(*sent[0].arguments.find("action"), JSONValue(*c.sentAction));
        // A missing url becomes nullopt, so the comparison also proves that BACK and RELOAD go out
        // without one.
        const JSONValue* url = sent[0].arguments.find("url");
        EXPECT_EQ(url ? std::optional(*url->ifString()) : std::nullopt, c.sentUrl);
    }
}

TEST_F(TabToolsTest, NavigateRefusesTabsTheAppMayNotUse) {
    BrowserRules rules = allowingRules();
    rules.tabs = BrowserTabsMode::opened;
    setRules(AccessLevel::write, rules);
    connect(safari);
    safari.tabs[1] = FakeBrowser::tab(1, "https://example.com/");
    safari.tabs[2] = FakeBrowser::tab(2, "https://example.com/", "x", true);
    const std::string tab = openTab("https://example.com/start");
    const std::int64_t id = BrowserTabID::parse(tab)->nativeId;
    // Same id, new address: the app still owns the tab, but its page is now one the rules forbid.
    safari.tabs[id] = FakeBrowser::tab(id, "https://mybank.example/");

    struct Case {
        std::string arguments;
        Code code;
        std::string message;
    };
    // A tab the app did not open and a private tab get the same notFound answer as an unknown id
    // would, so the app can't tell that they exist. Its own tab on a forbidden page is named
    // openly as hiddenByRules.
    const Case cases[] = {
        {R"({"tabId":"tab_safari_1","action":"BACK"})", Code::notFound,
         "There's no tab with that id that this app may use."},
        {R"({"tabId":"tab_safari_2","action":"BACK"})", Code::notFound,
         "There's no tab with that id that this app may use."},
        {R"({"tabId":")" + tab + R"(","action":"RELOAD"})", Code::hiddenByRules,
         "Mybank.example looks like a bank, payment or money site, which Orvell keeps every app "
         "away from unless the user allows that site by name."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        safari.extension.clearCommands();
        const ConnectorFailure failed = failure(call("navigate", c.arguments));
        EXPECT_EQ(failed.code, c.code);
        EXPECT_EQ(failed.message, c.message);
        // Only navigate must be absent here. Unlike a bad address, these refusals depend on the
        // tab's current state, so tab_info may have been asked.
        EXPECT_TRUE(safari.extension.commands("navigate").empty());
    }
    // BACK from the refused page is allowed and reports where the tab landed.
    safari.extension.answer(
        "navigate", FakeBrowserExtension::value(FakeBrowser::tab(id, "https://example.com/start")));
    // The reply has to be scripted because the fake keeps no history; from its table, BACK would
    // answer with the bank page again. leftAllowedSites is judged on the page where the tab
    // landed.
    const JSONObject back =
        success(call("navigate", R"({"tabId":")" + tab + R"(","action":"BACK"})"));
    EXPECT_EQ(*back.find("host"), JSONValue("example.com"));
    EXPECT_EQ(*back.find("leftAllowedSites"), JSONValue(false));

    // A tab_info reply without windowId does not decode.
    safari.extension.answer("tab_info",
                            FakeBrowserExtension::value(
                                JSONObject{{"tabId", id}, {"active", true}, {"incognito", false}}));
    // BACK was accepted a moment ago with the same arguments, so the failure comes from the
    // tab_info reply alone.
    const ConnectorFailure failed =
        failure(call("navigate", R"({"tabId":")" + tab + R"(","action":"BACK"})"));
    EXPECT_EQ(failed.code, Code::internalError);
    EXPECT_EQ(failed.message,
              "The extension's answer didn't match what Orvell expects. Update the extension.");
}

TEST_F(TabToolsTest, AppsCloseOnlyTabsTheyOpened) {
    connect(safari);
    const std::string tab = openTab("https://example.com/");
    // The second app may see all tabs and has write access. It is refused all the same, because
    // the right to close depends on who opened the tab.
    setRules(AccessLevel::write, allowingRules(), "other");
    ConnectorFailure failed = failure(call("close_tab", R"({"tabId":")" + tab + R"("})", "other"));
    EXPECT_EQ(failed.code, Code::changeNotAllowed);
    EXPECT_EQ(failed.message, "This app may close only tabs it opened.");

    // A failed close keeps the tab; a closed one is gone.
    safari.extension.answer("close_tab", FakeBrowserExtension::failure("INTERNAL", "busy"));
    // The extension's own message reaches the app unchanged. The successful close that follows
    // proves the app still owned the tab after this failure.
    EXPECT_EQ(failure(call("close_tab", R"({"tabId":")" + tab + R"("})")).message, "busy");
    safari.extension.answer("close_tab", FakeBrowserExtension::value(JSONObject{}));
    EXPECT_EQ(writeJson(JSONValue(success(call("close_tab", R"({"tabId":")" + tab + R"("})")))),
              R"({"closed":true,"tabId":")" + tab + R"("})");
    failed = failure(call("close_tab", R"({"tabId":")" + tab + R"("})"));
    EXPECT_EQ(failed.code, Code::changeNotAllowed);
    // Of four close calls only two reached the extension: the one that failed and the one that
    // worked. The other app's try and the repeat after closing were stopped in the connector.
    EXPECT_EQ(safari.extension.commands("close_tab").size(), 2u);
}

}  // namespace
}  // namespace orvell::browser::testing
