/*
 * Checks the model behind the app's web window: which navigations it allows, how it opens a
 * signed-in session, and what links from the page make the app do. Real model, client and settings
 * objects run over fakes for network, web view, browser sign-in and agent, with a hand-moved loop
 * as the clock. A session starts with a request for a one-time code, which goes into a URL that
 * the view then loads. Links go to the host, which notes each call as text, so a test can check
 * the calls and their order. Delayed work happens only when a test advances the loop.
 */
#include "app/model/WebWindowViewModel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/AccountViewModels.hpp"
#include "app/model/ConnectorSlot.hpp"
#include "kit/protocol/setup/URLParts.hpp"
#include "platform/files/UserDefaults.hpp"
#include "platform/logging/Logger.hpp"
#include "platform/runtime/ManualLoop.hpp"
#include "tests/support/FakeAgent.hpp"
#include "tests/support/FakeApplications.hpp"
#include "tests/support/FakeHttpClient.hpp"
#include "tests/support/FakeLoginItems.hpp"
#include "tests/support/FakeWebAuthSession.hpp"
#include "tests/support/FakeWebView.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::app {
namespace {

using namespace std::chrono_literals;
using Kind = WebWindowViewModel::Load::Kind;
using testing::FakeWebView;

constexpr std::string_view kBase = "https://app.orvell.example";
// The expected log texts are fixed sentences with no URL in them, as the last test requires of the
// whole log.
const std::string kIgnoredLink = "Ignored a orvell-mac link from the window";
const std::string kIgnoredScheme = "Ignored a link with an unexpected scheme";
const std::string kIgnoredWindow = "Ignored a new-window link with an unexpected scheme";

using testing::NoApplications;

class RecordingWorkspace final : public Workspace {
public:
    std::vector<std::string> opened;
    bool openURL(std::string_view url) override {
        // Recorded before the check, so an entry means the model asked for the URL, not that it
        // could be opened.
        opened.push_back(std::string(url));
        return isOpenableURL(url);
    }
    bool openFolder(const std::filesystem::path& folder) override {
        // Notes just the last part of the path, since the folders before it differ from run to
        // run.
        opened.push_back("folder " + folder.filename().string());
        return true;
    }
    bool reveal(const std::filesystem::path&) override { return true; }
    bool openApplication(std::string_view) override { return false; }
};

// The model's side, recording each call as "<what> <connector>".
class FakeHost final : public WebWindowHost {
public:
    // The account setup is the real class on the same client and token source as the window's
    // model, so a finished connection causes a real request that a test can find in the fake HTTP
    // client.
    FakeHost(OrvellAccountClient& client, std::function<std::optional<std::string>()> token)
        : account(client, std::move(token)) {}

    bool needsSetup() const override { return setupNeeded; }
    void turnOn(ConnectorID id) override { calls.push_back("turnOn " + std::string(rawValue(id))); }
    void turnOff(ConnectorID id) override {
        calls.push_back("turnOff " + std::string(rawValue(id)));
    }
    // The answer tells whether the set-up was completed. With false, the model goes on to turn the
    // connector on and show its sheet, so both outcomes can be chosen through setUpAnswer.
    Task<bool> setUpConnector(ConnectorID id) override {
        calls.push_back("setUpConnector " + std::string(rawValue(id)));
        co_return setUpAnswer;
    }
    void finishTurningOn(ConnectorID id) override {
        calls.push_back("finishTurningOn " + std::string(rawValue(id)));
    }
    void sendHello() override { calls.push_back("sendHello"); }
    // A null slot is a normal answer: Files links then do nothing.
    std::shared_ptr<ConnectorSlot> slot(ConnectorID id) override {
        auto found = slots.find(id);
        return found == slots.end() ? nullptr : found->second;
    }
    Task<void> signOut() override {
        calls.push_back("signOut");
        co_return;
    }
    AccountSetupViewModel& accountSetup() override { return account; }
    void activate() override { calls.push_back("activate"); }

    // With true the window opens on /setup when no path is given, with false on /.
    bool setupNeeded = true;
    bool setUpAnswer = false;
    std::map<ConnectorID, std::shared_ptr<ConnectorSlot>> slots;
    std::vector<std::string> calls;
    AccountSetupViewModel account;
};

// Members are built from top to bottom, and many take references to those above them, so they
// can't be reordered freely. The settings file, for one, needs the folder, and the client needs
// the server, the HTTP fake and the sessions.
struct Fixture {
    testing::TemporaryFolder folder;
    ManualLoop loop;
    UserDefaults defaults{folder / "defaults.json"};
    // The address is written to the defaults first, because the constructor reads it once. This
    // runs while the fixture is being built, so defaults must be declared above.
    ServerConfiguration server = [this] {
        defaults.set(std::string(ServerConfiguration::kBaseURLDefaultsKey),
                     JSONValue(std::string(kBase)));
        return ServerConfiguration({}, defaults);
    }();
    FakeHttpClient http;
    FakeWebAuthSessions sessions;
    OrvellAccountClient client{server, http, sessions, SignInDeviceInfo{}};
    std::optional<std::string> token = "device-token";
    // Reads the token at the moment of the call, so a test can sign out by resetting token after
    // the model has been made.
    std::function<std::optional<std::string>()> tokenSource = [this] { return token; };
    RecordingWorkspace workspace;
    std::shared_ptr<FakeWebView> view = std::make_shared<FakeWebView>();
    std::shared_ptr<WebWindowViewModel> model =
        WebWindowViewModel::make(loop, server, client, tokenSource, view, workspace, "1.2");
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>(client, tokenSource);

    // For the Files connector's slot.
    testing::FakeLoginItems loginItems;
    NoApplications applications;
    MemoryPasteboard pasteboard;
    CancellingFolderPicker picker;
    NoSystemSettings systemSettings;
    // The support and bin folders lie inside the temporary folder, so the test leaves the user's
    // own folders alone.
    SetupEnvironment environment{defaults,      applications,   workspace,    pasteboard,
                                 picker,        systemSettings, std::nullopt, folder / "support",
                                 folder / "bin"};
    std::shared_ptr<testing::FakeAgent> agent = std::make_shared<testing::FakeAgent>(loop);

    // Gives each test a working one-time code. Tests of failures replace this answer or clear it.
    Fixture() {
        http.answer("devices/web-session", 200, R"({"code":"one-time-code"})");
        model->setHost(host);
    }

    // Builds a real slot and connector client over the fake agent, so Files links can be followed
    // down to the selectors sent. It must run before the link is handled, since the host otherwise
    // answers with no slot.
    void addFilesSlot() {
        const ConnectorDescriptor descriptor = ConnectorDescriptor::files();
        auto endpoint =
            std::make_shared<ConnectorClientEndpoint>(nullptr, nullptr, nullptr, nullptr);
        auto connectorClient = std::make_shared<ConnectorClient>(descriptor, endpoint, loop, agent);
        host->slots[ConnectorID::files] =
            std::make_shared<ConnectorSlot>(descriptor, connectorClient, loginItems, environment);
    }

    // The page finished loading a page of the service.
    void openPage() {
        // Reports a finished page without loading one, so the view's list of loads stays empty and
        // later shows just what the model asked for.
        view->finish(std::string(kBase) + "/setup");
        // A failed ASSERT returns from this helper but not from the test that called it.
        ASSERT_EQ(model->load.get(), WebWindowViewModel::Load::open());
    }

    // The "return_to" of each session URL loaded so far; other loads as "-".
    std::vector<std::string> sessionPages() const {
        std::vector<std::string> pages;
        for (const std::string& url : view->loadedURLs()) {
            const std::optional<URLParts> parts = URLParts::absolute(url);
            // The item pointer leads into parts, so it must not be used after this turn of the
            // loop. It is null for a URL without the parameter, and the item may still lack a
            // value, so both are checked.
            const URLQueryItem* item = parts ? parts->firstItem("return_to") : nullptr;
            pages.push_back(item && item->value ? *item->value : "-");
        }
        return pages;
    }

    std::vector<std::string> selectorsSent() const {
        std::vector<std::string> selectors;
        for (const auto& sent : agent->sent()) {
            selectors.push_back(sent.selector);
        }
        return selectors;
    }
};

bool sentTo(const std::vector<std::string>& selectors, std::string_view selector) {
    return std::find(selectors.begin(), selectors.end(), selector) != selectors.end();
}

TEST(WebWindowViewModelTest, NavigationPolicy) {
    const std::string page = std::string(kBase) + "/setup";
    struct Case {
        std::string name;
        // Holds the URL, then where it would open, then the page that asked for it. The last is
        // missing when no page is known.
        NavigationAction action;
        NavigationPolicy policy;
        std::vector<std::string> hostCalls;
        std::vector<std::string> opened;
        std::optional<std::string> logged;
    };
    const auto main = NavigationTarget::mainFrame;
    const auto sub = NavigationTarget::subFrame;
    const auto window = NavigationTarget::newWindow;
    const auto cancel = NavigationPolicy::cancel;
    const auto allow = NavigationPolicy::allow;
    // An orvell-mac link never becomes a navigation. It is acted on just when it parses and comes
    // from the main frame of a page of the service; otherwise it is logged. Other sites may load
    // inside a sub-frame, but in the main frame https and mail addresses go to the workspace
    // instead. Remaining schemes are refused and logged. The look-alike host begins with the
    // service's whole host name, so comparing the start of the text would let it in.
    const std::vector<Case> cases{
        {"no URL", {std::nullopt, main, page}, cancel, {}, {}, {}},
        {"link from the service's page",
         {"orvell-mac://open", main, page},
         cancel,
         {"activate"},
         {},
         {}},
        {"link from a sub-frame", {"orvell-mac://open", sub, page}, cancel, {}, {}, kIgnoredLink},
        {"link from another site",
         {"orvell-mac://open", main, "https://evil.example/"},
         cancel,
         {},
         {},
         kIgnoredLink},
        {"link from a look-alike host",
         {"orvell-mac://open", main, "https://app.orvell.example.evil.example/"},
         cancel,
         {},
         {},
         kIgnoredLink},
        {"link for a new window",
         {"orvell-mac://open", window, page},
         cancel,
         {},
         {},
         kIgnoredLink},
        {"link without a page",
         {"orvell-mac://open", main, std::nullopt},
         cancel,
         {},
         {},
         kIgnoredLink},
        {"link that does not parse",
         {"orvell-mac://frobnicate/now", main, page},
         cancel,
         {},
         {},
         kIgnoredLink},
        {"about page", {"about:blank", main, page}, allow, {}, {}, {}},
        {"same origin", {std::string(kBase) + "/activity?x=1", main, page}, allow, {}, {}, {}},
        {"sub-frame of another site",
         {"https://video.example/embed", sub, page},
         allow,
         {},
         {},
         {}},
        {"another site over https",
         {"https://docs.example/help", main, page},
         cancel,
         {},
         {"https://docs.example/help"},
         {}},
        {"another port is another site",
         {"https://app.orvell.example:8443/", main, page},
         cancel,
         {},
         {"https://app.orvell.example:8443/"},
         {}},
        {"mail link",
         {"mailto:help@orvell.example", main, page},
         cancel,
         {},
         {"mailto:help@orvell.example"},
         {}},
        {"file", {"file:///etc/passwd", main, page}, cancel, {}, {}, kIgnoredScheme},
        {"script", {"javascript:alert(1)", main, page}, cancel, {}, {}, kIgnoredScheme},
        {"settings page",
         {"x-apple.systempreferences:com.apple.preference.security", main, page},
         cancel,
         {},
         {},
         kIgnoredScheme},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Made anew for each case, so a message left by one case can't satisfy the next.
        ScopedLogCapture log;
        EXPECT_EQ(f.model->decidePolicy(c.action), c.policy);
        // The policy is returned at once, but what a link does may run later on the loop. Ten
        // seconds also give an unwanted action time to show itself.
        f.loop.advance(10s);
        EXPECT_EQ(f.host->calls, c.hostCalls);
        EXPECT_EQ(f.workspace.opened, c.opened);
        if (c.logged) {
            EXPECT_EQ(log.messages(), std::vector<std::string>{*c.logged});
        } else {
            EXPECT_TRUE(log.messages().empty());
        }
    }
}

TEST(WebWindowViewModelTest, DelegateAnswersForTheViewModelAndCancelsWithoutIt) {
    Fixture f;
    EXPECT_EQ(f.view->applicationName, "OrvellMac/1.2");
    auto delegate = f.view->delegate();
    ASSERT_TRUE(delegate);

    // Starts as true so that the false below proves the callback was called.
    bool confirmed = true;
    delegate->runConfirm("Leave?", [&](bool ok) { confirmed = ok; });
    EXPECT_FALSE(confirmed);  // nobody to ask: Cancel
    // The model passes the question on once something is set to show it, and hands back that
    // answer unchanged.
    f.model->presentConfirm = [](const std::string&, UniqueFunction<void(bool)> done) {
        done(true);
    };
    delegate->runConfirm("Leave?", [&](bool ok) { confirmed = ok; });
    EXPECT_TRUE(confirmed);
    bool dismissed = false;
    delegate->runAlert("Saved", [&] { dismissed = true; });
    // No one is set to show the alert, and still the callback must run, because the page waits for
    // it.
    EXPECT_TRUE(dismissed);

    EXPECT_EQ(delegate->decidePolicy({std::string(kBase) + "/", NavigationTarget::mainFrame, {}}),
              NavigationPolicy::allow);
    // The delegate must not keep the model alive. With the model gone it refuses a URL that it
    // allowed a moment ago.
    f.model.reset();
    EXPECT_EQ(delegate->decidePolicy({std::string(kBase) + "/", NavigationTarget::mainFrame, {}}),
              NavigationPolicy::cancel);
    delegate->didFinish();  // nothing left to tell
}

TEST(WebWindowViewModelTest, ShowOpensTheRightPage) {
    {
        Fixture f;  // signed out: nothing, whatever the state
        f.token.reset();
        f.model->show();
        f.model->show("/activity");
        f.loop.advance(1s);
        EXPECT_TRUE(f.http.requests.empty());
        EXPECT_EQ(f.model->load.get().kind(), Kind::idle);
    }
    for (const bool setupNeeded : {true, false}) {
        SCOPED_TRACE(setupNeeded);
        Fixture f;
        f.host->setupNeeded = setupNeeded;
        f.model->show();
        // The state changes before the loop moves, and the session's start is the time of the
        // request, not of the answer. The automatic restart measures its wait from that moment.
        EXPECT_EQ(f.model->load.get().kind(), Kind::opening);
        EXPECT_EQ(f.model->lastSessionStart(), f.loop.now());
        f.loop.advance(1s);
        EXPECT_EQ(f.sessionPages(), std::vector<std::string>{setupNeeded ? "/setup" : "/"});
        EXPECT_EQ(f.view->loads.at(0).timeout, 60s);
        EXPECT_EQ(f.http.requests.at(0).headers,
                  (HttpHeaders{{"Authorization", "Bearer device-token"}}));
        f.openPage();

        f.model->show();  // already open: the page stays
        f.loop.advance(1s);
        EXPECT_EQ(f.view->loads.size(), 1u);
        // A path given explicitly starts a new session even though a page is open; without one, an
        // open page is left alone.
        f.model->show("/activity");
        EXPECT_EQ(f.model->load.get().kind(), Kind::opening);
        f.loop.advance(1s);
        EXPECT_EQ(f.sessionPages().back(), "/activity");
    }
    {
        Fixture f;  // without the model, setup counts as still needed
        // With no host there is nobody to ask whether setup is done, and the model takes the
        // careful reading, which is /setup.
        f.model->setHost({});
        f.model->show();
        f.loop.advance(1s);
        EXPECT_EQ(f.sessionPages(), std::vector<std::string>{"/setup"});
    }
}

TEST(WebWindowViewModelTest, SessionFailures) {
    {
        Fixture f;
        // Replaces the fixture's good answer for the same request. The text shown is built from
        // the server's status and message.
        f.http.answer("devices/web-session", 401, R"({"message":"Device revoked"})");
        f.model->open("/");
        f.loop.advance(1s);
        EXPECT_EQ(f.model->load.get(),
                  WebWindowViewModel::Load::failed(
                      SignInError::server(401, "Device revoked").description()));
        EXPECT_TRUE(f.view->loads.empty());
    }
    {
        Fixture f;
        f.http.failAll("The network connection was lost.");
        f.model->open("/");
        f.loop.advance(1s);
        // The wording for a lost connection isn't fixed here, only that the user gets some text.
        EXPECT_EQ(f.model->load.get().kind(), Kind::failed);
        EXPECT_FALSE(f.model->load.get().text().empty());
    }
    {
        // The client cannot compose a session URL on this base.
        Fixture f;
        // The client gets a base that can't carry a URL while the model keeps the good one. The
        // code therefore arrives, but no session URL can be made from it, which has a message of
        // its own.
        ServerConfiguration broken = f.server;
        broken.baseURL = "no url at all";
        OrvellAccountClient client(broken, f.http, f.sessions, SignInDeviceInfo{});
        f.http.answer("", 200, R"({"code":"c"})");
        auto model = WebWindowViewModel::make(f.loop, f.server, client, f.tokenSource, f.view,
                                              f.workspace, "1");
        model->open("/");
        f.loop.advance(1s);
        EXPECT_EQ(model->load.get(),
                  WebWindowViewModel::Load::failed(std::string(WebWindowViewModel::kCouldNotOpen)));
    }
}

TEST(WebWindowViewModelTest, LoadResults) {
    struct Case {
        std::string name;
        WebLoadError error;
        Kind after;
    };
    // A load that was replaced, or stopped by the policy, is no failure to the user: the page
    // already shown stays, and so does the open state. Any other error replaces the page with its
    // description.
    const std::vector<Case> cases{
        {"cancelled by a newer load", {WebLoadError::Kind::cancelled, "cancelled"}, Kind::open},
        {"interrupted by the policy", {WebLoadError::Kind::interrupted, "interrupted"}, Kind::open},
        {"any other failure", {WebLoadError::Kind::other, "The server is down."}, Kind::failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.openPage();
        f.model->didFail(c.error);
        EXPECT_EQ(f.model->load.get().kind(), c.after);
        if (c.after == Kind::failed) {
            EXPECT_EQ(f.model->load.get().text(), c.error.description);
        }
    }
    Fixture f;
    // A finish without a URL still counts as an open page.
    f.view->finish(std::nullopt);
    EXPECT_EQ(f.model->load.get().kind(), Kind::open);
}

TEST(WebWindowViewModelTest, AutomaticSessionRestart) {
    struct Case {
        std::string name;
        std::string url;
        MainLoop::Duration sinceStart;
        std::optional<std::string> opened;
    };
    const std::string base(kBase);
    // Landing on a sign-in page means the session has run out, so a new one is opened on the page
    // named by return_to, here %2Factivity decoded to /activity. A missing or empty value gives /.
    // At least 15 s must have passed since the last session began; without that wait, a new
    // session that ends on the sign-in page again would restart without end.
    const std::vector<Case> cases{
        {"sign-in page, 20 s on", base + "/sign-in?return_to=%2Factivity", 20s, "/activity"},
        {"sign-in page, 5 s on", base + "/sign-in?return_to=%2Factivity", 5s, std::nullopt},
        {"sign-in page, exactly 15 s on", base + "/sign-in", 15s, "/"},
        {"auth page without return_to", base + "/auth/x", 20s, "/"},
        {"auth page with an empty return_to", base + "/auth/x?return_to=", 20s, "/"},
        {"path only like the sign-in page", base + "/signin", 20s, std::nullopt},
        {"below the sign-in page", base + "/sign-in/more", 20s, std::nullopt},
        {"another site's sign-in page", "https://other.example/sign-in", 20s, std::nullopt},
        {"the auth prefix without its slash", base + "/auth", 20s, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Begins the session whose age is tested. The loop then moves by exactly sinceStart before
        // the view changes page, so the 15 s row sits right on the limit.
        f.model->open("/setup");
        f.loop.advance(c.sinceStart);
        f.view->moveTo(c.url);
        // One millisecond is enough for the code request and the load to run, yet too short to
        // change the outcome of a row.
        f.loop.advance(1ms);
        const std::vector<std::string> pages = f.sessionPages();
        if (c.opened) {
            EXPECT_EQ(pages, (std::vector<std::string>{"/setup", *c.opened}));
        } else {
            EXPECT_EQ(pages, std::vector<std::string>{"/setup"});
        }
    }
    {
        Fixture f;  // no session started yet: restarts at once
        // No earlier session means no wait to respect.
        f.view->moveTo(base + "/sign-in");
        f.loop.advance(1ms);
        EXPECT_EQ(f.sessionPages(), std::vector<std::string>{"/"});
    }
    {
        Fixture f;  // signed out: never
        f.token.reset();
        f.view->moveTo(base + "/sign-in");
        f.view->moveTo(std::nullopt);
        f.loop.advance(1ms);
        EXPECT_TRUE(f.http.requests.empty());
    }
}

TEST(WebWindowViewModelTest, NewWindowRequests) {
    struct Case {
        std::optional<std::string> url;
        bool opened;
    };
    const std::vector<Case> cases{
        {"mailto:help@orvell.example", true}, {"https://docs.example/", true},
        {"HTTP://docs.example/", true},       {"ftp://files.example/x", false},
        {"orvell-mac://open", false},         {std::nullopt, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.value_or("(none)"));
        Fixture f;
        ScopedLogCapture log;
        f.view->delegate()->openNewWindow({c.url, NavigationTarget::newWindow, std::nullopt});
        EXPECT_EQ(f.workspace.opened.size(), c.opened ? 1u : 0u);
        EXPECT_EQ(log.contains(kIgnoredWindow), !c.opened);
        EXPECT_TRUE(f.host->calls.empty());
    }
}

TEST(WebWindowViewModelTest, ResetForgetsTheServicesWebData) {
    Fixture f;
    // A record goes if it names the service's host or a parent domain of it, which is why
    // orvell.example is removed for app.orvell.example. The match has to fall on a dot:
    // ell.example is also an ending of the host's text, but it is another domain and must keep its
    // data.
    f.view->store.records = {{"app.orvell.example"},
                             {"orvell.example"},
                             {"ell.example"},
                             {"other.example"},
                             {"orvell.example.net"}};
    f.model->open("/setup");
    f.loop.advance(1s);
    f.openPage();
    // An open sheet makes reset do its closing work too, which is the finishTurningOn call
    // expected below.
    f.model->setupSheet.set(ConnectorSheet{ConnectorID::photos});
    f.model->reset();
    EXPECT_EQ(f.model->load.get().kind(), Kind::idle);
    EXPECT_EQ(f.model->setupSheet.get(), std::nullopt);
    EXPECT_EQ(f.model->lastSessionStart(), std::nullopt);
    EXPECT_EQ(f.view->loads.back().url, "about:blank");
    EXPECT_EQ(f.view->store.removed,
              (std::vector<WebsiteDataRecord>{{"app.orvell.example"}, {"orvell.example"}}));
    EXPECT_EQ(f.view->store.records,
              (std::vector<WebsiteDataRecord>{
                  {"ell.example"}, {"other.example"}, {"orvell.example.net"}}));
    EXPECT_EQ(f.host->calls, std::vector<std::string>{"finishTurningOn photos"});
    // The blank page's finish keeps the signed-out state.
    f.view->finish("about:blank");
    EXPECT_EQ(f.model->load.get().kind(), Kind::idle);
}

// What a link does at once, and what is there 0.9 seconds later.
TEST(WebWindowViewModelTest, Links) {
    const std::string filesTools = std::string(kBase) + "/tools/mac_files";
    struct Case {
        std::string name;
        OrvellMacLink link;
        bool pageOpen;
        bool setUpAnswer;
        std::vector<std::string> hostCalls;
        std::optional<ConnectorID> sheet;
        std::vector<std::string> loads;
        int reloads;
    };
    // A completed switch-on or a turn-off needs the page reloaded, to show the new state, but only
    // when a page is open. Setting up Files loads its own tools page, while Photos shows a sheet
    // instead. A switch-on with more to do calls turnOn after the failed set-up and then shows the
    // sheet.
    const std::vector<Case> cases{
        {"set up Files",
         OrvellMacLink::setUp(ConnectorID::files),
         true,
         false,
         {"turnOn files"},
         std::nullopt,
         {filesTools},
         0},
        {"set up Photos",
         OrvellMacLink::setUp(ConnectorID::photos),
         true,
         false,
         {"turnOn photos"},
         ConnectorID::photos,
         {},
         0},
        {"switch on, completed, page open",
         OrvellMacLink::switchOn(ConnectorID::photos),
         true,
         true,
         {"setUpConnector photos"},
         std::nullopt,
         {},
         1},
        {"switch on, completed, page not open",
         OrvellMacLink::switchOn(ConnectorID::photos),
         false,
         true,
         {"setUpConnector photos"},
         std::nullopt,
         {},
         0},
        {"switch on, more to do",
         OrvellMacLink::switchOn(ConnectorID::reminders),
         true,
         false,
         {"setUpConnector reminders", "turnOn reminders"},
         ConnectorID::reminders,
         {},
         0},
        {"turn off",
         OrvellMacLink::turnOff(ConnectorID::notes),
         true,
         false,
         {"turnOff notes"},
         std::nullopt,
         {},
         1},
        {"open", OrvellMacLink::open(), true, false, {"activate"}, std::nullopt, {}, 0},
        {"signed out", OrvellMacLink::signedOut(), true, false, {"signOut"}, std::nullopt, {}, 0},
        {"files without a Files slot",
         OrvellMacLink::files(FilesLinkAction::add()),
         true,
         false,
         {},
         std::nullopt,
         {},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        if (c.pageOpen) {
            f.openPage();
        }
        f.host->setUpAnswer = c.setUpAnswer;
        f.model->handle(c.link);
        // Stops 1 ms before the reload is due. With the step after it, this pins the delay at 900
        // ms from the link.
        f.loop.advance(899ms);
        EXPECT_EQ(f.view->reloads, 0);
        f.loop.advance(1ms);
        EXPECT_EQ(f.host->calls, c.hostCalls);
        EXPECT_EQ(f.model->setupSheet.get(),
                  c.sheet ? std::optional<ConnectorSheet>(ConnectorSheet{*c.sheet}) : std::nullopt);
        EXPECT_EQ(f.view->loadedURLs(), c.loads);
        EXPECT_EQ(f.view->reloads, c.reloads);
    }
    {
        Fixture f;  // without the model only the sheet is shown
        f.model->setHost({});
        f.model->handle(OrvellMacLink::switchOn(ConnectorID::messages));
        f.loop.advance(1s);
        EXPECT_EQ(f.model->setupSheet.get(), ConnectorSheet{ConnectorID::messages});
    }
}

TEST(WebWindowViewModelTest, FilesLinks) {
    // A manifest with its permission granted, so the slot has something to read back after an
    // action.
    const std::string manifest =
        R"({"events":[],"id":"files","name":"Files","permissions":[{"kind":"FILES_AND_FOLDERS","status":"GRANTED"}],"state":"READY","tools":[],"version":"1"})";
    struct Case {
        std::string name;
        OrvellMacLink link;
        bool activates;
        // Left empty where the test expects no particular selector; that check is then skipped.
        std::string asked;  // the selector that carries the action out
        bool refreshes;
    };
    const std::vector<Case> cases{
        {"switch on", OrvellMacLink::switchOn(ConnectorID::files), true,
         "requestPermission:reply:", true},
        {"allow", OrvellMacLink::files(FilesLinkAction::allow()), true,
         "requestPermission:reply:", true},
        {"share a folder", OrvellMacLink::files(FilesLinkAction::setFolder("f1", true)), true,
         "localSettings:reply:", true},
        {"stop sharing a folder", OrvellMacLink::files(FilesLinkAction::setFolder("f1", false)),
         false, "localSettings:reply:", true},
        {"add", OrvellMacLink::files(FilesLinkAction::add()), true, "", true},
        {"previous versions", OrvellMacLink::files(FilesLinkAction::previousVersions()), false, "",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.addFilesSlot();
        f.agent->answer("manifestWithReply:", manifest);
        f.openPage();
        f.model->handle(c.link);
        // Long in loop time on purpose: the test sets an answer for the manifest alone, so the
        // other requests need time to come to an end before the refresh is judged.
        f.loop.advance(200s);
        const bool activated = std::find(f.host->calls.begin(), f.host->calls.end(), "activate") !=
                               f.host->calls.end();
        EXPECT_EQ(activated, c.activates);
        const std::vector<std::string> selectors = f.selectorsSent();
        if (!c.asked.empty()) {
            EXPECT_TRUE(sentTo(selectors, c.asked));
        }
        EXPECT_EQ(sentTo(selectors, "manifestWithReply:"), c.refreshes);
        // A manifest that appeared counts as a change: hello goes out again.
        EXPECT_EQ(std::count(f.host->calls.begin(), f.host->calls.end(), "sendHello"),
                  c.refreshes ? 1 : 0);
        EXPECT_EQ(f.view->reloads, c.refreshes ? 1 : 0);
        if (c.name == "previous versions") {
            EXPECT_EQ(f.workspace.opened, std::vector<std::string>{"folder Previous Versions"});
        }
    }
    {
        Fixture f;  // the folder request names the folder and the wish, and no path
        f.addFilesSlot();
        // Needs no open page. The agent may get other settings requests as well, so the loop below
        // looks for the one with SET_WANTED.
        f.model->handle(OrvellMacLink::files(FilesLinkAction::setFolder("f1", false)));
        f.loop.advance(200s);
        bool found = false;
        for (const auto& sent : f.agent->sent()) {
            if (sent.selector == "localSettings:reply:" && sent.argument &&
                sent.argument->find("SET_WANTED") != std::string::npos) {
                found = true;
                EXPECT_NE(sent.argument->find(R"("folderId":"f1")"), std::string::npos);
                EXPECT_NE(sent.argument->find(R"("wanted":false)"), std::string::npos);
                EXPECT_EQ(sent.argument->find("path"), std::string::npos);
            }
        }
        // The checks on the argument stand inside the loop, so without this the test would pass
        // when no such request was sent.
        EXPECT_TRUE(found);
    }
}

TEST(WebWindowViewModelTest, ClosingASetupSheet) {
    Fixture f;
    f.openPage();
    f.model->setupSheet.set(ConnectorSheet{ConnectorID::messages});
    // Setting the same sheet again is not a close, so nothing may be finished and nothing
    // reloaded.
    f.model->setupSheet.set(ConnectorSheet{ConnectorID::messages});
    f.loop.advance(1s);
    EXPECT_TRUE(f.host->calls.empty());
    f.model->setupSheet.set(std::nullopt);
    // The host is told at once, before the loop moves; the reload follows 900 ms later.
    EXPECT_EQ(f.host->calls, std::vector<std::string>{"finishTurningOn messages"});
    f.loop.advance(900ms);
    EXPECT_EQ(f.view->reloads, 1);

    // A link that replaces the sheet closes the one shown.
    f.model->handle(OrvellMacLink::setUp(ConnectorID::photos));
    f.model->handle(OrvellMacLink::setUp(ConnectorID::notes));
    // The order is part of the check: notes is turned on before the sheet for photos counts as
    // closed. A replaced sheet must still be finished, or its connector would be left half set up.
    EXPECT_EQ(f.host->calls, (std::vector<std::string>{"finishTurningOn messages", "turnOn photos",
                                                       "turnOn notes", "finishTurningOn photos"}));
    // The first call closes the sheet; the second finds none, so finishTurningOn must not be
    // called again.
    f.model->setupSheet.set(std::nullopt);
    f.model->setupSheet.set(std::nullopt);
    EXPECT_EQ(std::count(f.host->calls.begin(), f.host->calls.end(), "finishTurningOn notes"), 1);
}

// Plays the provider's reply to the URL that started the session. It copies the state value from
// that URL, which is how the model knows its own request, so url must carry a state item. An empty
// error means success. The item points into parts, which therefore has to live as long as it is
// used.
std::string callbackFor(const std::string& url, std::string_view error) {
    const std::optional<URLParts> parts = URLParts::absolute(url);
    const URLQueryItem* state = parts ? parts->firstItem("state") : nullptr;
    std::string callback = "orvell-mac://connected?state=" + state->value.value_or("");
    if (!error.empty()) {
        callback += "&error=" + std::string(error);
    }
    return callback;
}

TEST(WebWindowViewModelTest, AccountConnection) {
    const AccountConnectRequest request{"google", "mail", std::nullopt, "/apps/email"};
    using Answer = FakeWebAuthSessions::Answer;
    struct Case {
        std::string name;
        Answer answer;
        std::optional<std::string> notice;
        bool loadsReturnPage;
    };
    // Giving up is not an error: a cancel at the provider and a closed window both leave no
    // notice. A refusal, a state from another request and a session error each show their own
    // text. The return page is loaded after success alone.
    const std::vector<Case> cases{
        {"connected", [](const std::string& url) { return WebAuthResult(callbackFor(url, "")); },
         std::nullopt, true},
        {"cancelled by the provider",
         [](const std::string& url) { return WebAuthResult(callbackFor(url, "cancelled")); },
         std::nullopt, false},
        {"failed", [](const std::string& url) { return WebAuthResult(callbackFor(url, "denied")); },
         std::string(WebWindowViewModel::kConnectFailed), false},
        {"another request's answer",
         [](const std::string&) { return WebAuthResult("orvell-mac://connected?state=zzz"); },
         std::string(WebWindowViewModel::kConnectMismatch), false},
        {"window closed",
         [](const std::string&) {
             return WebAuthResult(WebAuthError{WebAuthFailure::cancelled, {}});
         },
         std::nullopt, false},
        {"session error",
         [](const std::string&) {
             return WebAuthResult(WebAuthError{WebAuthFailure::other, "The browser crashed."});
         },
         "The browser crashed.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.sessions.answer = c.answer;
        f.model->handle(OrvellMacLink::connect(request));
        // Set before handle returns, so a second link that follows at once already finds the
        // connection busy.
        EXPECT_TRUE(f.model->isConnecting.get());
        f.loop.advance(1s);
        EXPECT_FALSE(f.model->isConnecting.get());
        EXPECT_EQ(f.model->notice.get(), c.notice);
        EXPECT_EQ(f.host->calls, std::vector<std::string>{"activate"});
        // ASSERT, because the next line takes the first URL of the list.
        ASSERT_EQ(f.sessions.urls.size(), 1u);
        const std::optional<URLParts> started = URLParts::absolute(f.sessions.urls[0]);
        EXPECT_TRUE(started->hasItem("code", "one-time-code"));
        EXPECT_TRUE(started->hasItem("provider", "google"));
        if (c.loadsReturnPage) {
            EXPECT_EQ(f.view->loadedURLs(),
                      std::vector<std::string>{std::string(kBase) + "/apps/email"});
            // The account's setup document is read again.
            EXPECT_TRUE(f.http.requests.back().url.ends_with("devices/setup"));
        } else {
            EXPECT_TRUE(f.view->loads.empty());
        }
    }
    {
        Fixture f;  // without a code the connection goes on
        // The code is helpful but not required: if its request fails, the browser session still
        // starts, with a URL that has no code item.
        f.http.answer("devices/web-session", 500, "{}");
        f.model->handle(OrvellMacLink::connect(request));
        f.loop.advance(1s);
        ASSERT_EQ(f.sessions.urls.size(), 1u);
        EXPECT_EQ(URLParts::absolute(f.sessions.urls[0])->firstItem("code"), nullptr);
        EXPECT_FALSE(f.model->isConnecting.get());
    }
    {
        Fixture f;  // one at a time
        // Removes the fixture's answer so that the code request stays open and the first
        // connection can't finish. The second link then has to be dropped: one request held and
        // one activate call.
        f.http.clearAnswers();
        f.http.holdUnanswered(true);
        f.model->handle(OrvellMacLink::connect(request));
        f.loop.advance(1s);
        f.model->handle(OrvellMacLink::connect(request));
        f.loop.advance(1s);
        EXPECT_EQ(f.http.held.size(), 1u);
        EXPECT_EQ(f.host->calls, std::vector<std::string>{"activate"});
        EXPECT_TRUE(f.model->isConnecting.get());
    }
    {
        Fixture f;  // signed out
        // Without a token nothing starts: no browser session, no activation, and the busy mark
        // stays off.
        f.token.reset();
        f.model->handle(OrvellMacLink::connect(request));
        f.loop.advance(1s);
        EXPECT_FALSE(f.model->isConnecting.get());
        EXPECT_TRUE(f.sessions.urls.empty());
        EXPECT_TRUE(f.host->calls.empty());
    }
}

// Takes one model through the paths that handle private values: a session, its restart, a refused
// connection and three rejected links with a code in them. Then it searches the whole log for any
// trace of those values.
TEST(WebWindowViewModelTest, NoURLOrCodeReachesTheLog) {
    Fixture f;
    ScopedLogCapture log;
    f.sessions.answer = [](const std::string& url) {
        return WebAuthResult(callbackFor(url, "denied"));
    };
    f.model->show();
    f.loop.advance(1s);
    f.openPage();
    // Longer than the 15 s wait, so the move to the sign-in page below really starts a second
    // session.
    f.loop.advance(20s);
    f.view->moveTo(std::string(kBase) + "/sign-in?return_to=%2Factivity");
    f.loop.advance(1s);
    f.model->handle(OrvellMacLink::connect({"google", std::nullopt, "me@mail.example", "/"}));
    f.loop.advance(1s);
    f.model->decidePolicy(
        {"orvell-mac://open?code=one-time-code", NavigationTarget::subFrame, std::string(kBase)});
    f.model->decidePolicy({"file:///home/me/secret?code=one-time-code", NavigationTarget::mainFrame,
                           std::string(kBase)});
    f.model->openNewWindow(
        {"ftp://files.example/?code=one-time-code", NavigationTarget::newWindow, std::nullopt});
    // Two sessions prove that the restart took place, and a log with entries proves that there is
    // something to search. Without these checks the loop below could pass on an empty log.
    EXPECT_EQ(f.sessionPages().size(), 2u);
    EXPECT_FALSE(log.messages().empty());
    for (const std::string& line : log.messages()) {
        // The first text catches a full URL of any scheme; the rest catch the code, the token, the
        // mail address and the host when written on their own.
        for (const std::string_view secret :
             {std::string_view("://"), std::string_view("one-time-code"),
              std::string_view("device-token"), std::string_view("me@mail.example"),
              std::string_view("orvell.example")}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
}

}  // namespace
}  // namespace orvell::app
