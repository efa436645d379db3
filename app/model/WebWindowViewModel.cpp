/*
 * Drives the account web window: it trades the computer's token for a session code, loads the page
 * opened with that code, and follows the load through the view's callbacks. Navigations pass
 * through one decision, which keeps the service's pages in the view, turns the application's own
 * links into actions and hands other openable links to the desktop. Actions that wait run as tasks
 * that end with the view model. They lock the weakly held host only for short steps and look it up
 * again after a wait, since it may be gone by then.
 */
#include "app/model/WebWindowViewModel.hpp"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>

#include "app/model/AccountViewModels.hpp"
#include "app/model/ConnectorSlot.hpp"
#include "kit/protocol/setup/URLParts.hpp"
#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "platform/logging/Logger.hpp"

namespace orvell::app {

namespace {

// Built on first use, so it doesn't depend on the order in which static objects are set up.
const Logger& logger() {
    static const Logger logger(std::string(OrvellIdentity::appBundleIdentifier), "window");
    return logger;
}

// The URL's scheme in lower case; empty when the text has none.
std::string schemeOf(std::string_view url) {
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return {};
    }
    std::string scheme(url.substr(0, colon));
    for (char& c : scheme) {
        // The character functions are undefined for negative values, which a plain char can have
        // for non-ASCII bytes.
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') {
            return {};
        }
        c = static_cast<char>(std::tolower(u));
    }
    return scheme;
}

// The path of an absolute URL as written (percent-encoded); none when the text is no URL.
std::optional<std::string> encodedPathOf(std::string_view url) {
    // This parser wants a scheme, so a relative reference such as "/home" gives none.
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed) {
        return std::nullopt;
    }
    return std::string(parsed->encoded_path());
}

// The host of the service's base URL as written; empty when it has none.
std::string encodedHostOf(std::string_view url) {
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !parsed->has_authority()) {
        return {};
    }
    return std::string(parsed->encoded_host());
}

// The record belongs to the service: it is named after the service's host or a parent domain
// of it (a whole label, so "ell.com" never counts for "orvell.com").
bool belongsToHost(const std::string& name, const std::string& host) {
    if (name == host) {
        return true;
    }
    // For the host "app.orvell.com" (14 characters) and the name "orvell.com" (10), the ends match
    // and the character at index 3 is a dot, so the record counts. The host must be strictly
    // longer, or the index before the match would wrap below zero.
    return !name.empty() && host.size() > name.size() &&
           host.compare(host.size() - name.size(), name.size(), name) == 0 &&
           host[host.size() - name.size() - 1] == '.';
}

}  // namespace

// Passes the web view's callbacks on while the view model exists. It holds the view model weakly
// because the view model keeps the delegate, and strong pointers both ways would keep both alive
// forever.
class WebWindowViewModel::Delegate final : public WebViewDelegate {
public:
    explicit Delegate(std::weak_ptr<WebWindowViewModel> viewModel)
        : viewModel_(std::move(viewModel)) {}

    NavigationPolicy decidePolicy(const NavigationAction& action) override {
        auto viewModel = viewModel_.lock();
        // With no view model left to judge the link, nothing may load.
        return viewModel ? viewModel->decidePolicy(action) : NavigationPolicy::cancel;
    }
    void didFinish() override {
        if (auto viewModel = viewModel_.lock()) {
            viewModel->didFinish();
        }
    }
    void didFail(const WebLoadError& error) override {
        if (auto viewModel = viewModel_.lock()) {
            viewModel->didFail(error);
        }
    }
    void openNewWindow(const NavigationAction& action) override {
        if (auto viewModel = viewModel_.lock()) {
            viewModel->openNewWindow(action);
        }
    }
    void urlDidChange(const std::optional<std::string>& url) override {
        if (auto viewModel = viewModel_.lock()) {
            viewModel->urlDidChange(url);
        }
    }
    void runAlert(const std::string& message, UniqueFunction<void()> done) override {
        auto viewModel = viewModel_.lock();
        if (viewModel && viewModel->presentAlert) {
            viewModel->presentAlert(message, std::move(done));
        } else {
            // Called even when nobody can show the alert, since the page waits for its end.
            done();
        }
    }
    void runConfirm(const std::string& message, UniqueFunction<void(bool)> done) override {
        auto viewModel = viewModel_.lock();
        if (viewModel && viewModel->presentConfirm) {
            viewModel->presentConfirm(message, std::move(done));
        } else {
            // A question that can't be shown counts as declined.
            done(false);
        }
    }

private:
    std::weak_ptr<WebWindowViewModel> viewModel_;
};

// Construction has two steps because the delegate needs a weak pointer to the view model, and none
// can be had until a shared pointer owns the object. The delegate is set before the view is given
// any page by this class, so no callback of those loads is missed.
std::shared_ptr<WebWindowViewModel> WebWindowViewModel::make(
    MainLoop& loop, ServerConfiguration server, OrvellAccountClient& client, Token token,
    std::shared_ptr<WebView> webView, Workspace& workspace, std::string appVersion) {
    std::shared_ptr<WebWindowViewModel> viewModel(new WebWindowViewModel(
        loop, std::move(server), client, std::move(token), std::move(webView), workspace));
    viewModel->webView_->setApplicationNameForUserAgent("OrvellMac/" + appVersion);
    viewModel->delegate_ = std::make_shared<Delegate>(viewModel);
    viewModel->webView_->setDelegate(viewModel->delegate_);
    return viewModel;
}

WebWindowViewModel::WebWindowViewModel(MainLoop& loop, ServerConfiguration server,
                                       OrvellAccountClient& client, Token token,
                                       std::shared_ptr<WebView> webView, Workspace& workspace)
    : loop_(loop),
      server_(std::move(server)),
      client_(client),
      token_(std::move(token)),
      webView_(std::move(webView)),
      workspace_(workspace),
      tasks_(loop) {
    // Watches the sheet from here, so that closing it has the same effect whether the person or
    // the code clears it.
    sheetObservation_ = setupSheet.observe(
        [this](const std::optional<ConnectorSheet>& sheet) { sheetChanged(sheet); });
}

WebWindowViewModel::~WebWindowViewModel() {
    // The tasks use this object's members after their waits, so none may resume once it is
    // destroyed.
    tasks_.cancelAll();
}

// Brings up a page without disturbing one already there: while a page is opening or open, a call
// without a path changes nothing. A given path always starts a new session. From idle or failed, a
// call without a path picks the setup page or the home page.
void WebWindowViewModel::show(std::optional<std::string> path) {
    if (!token_()) {
        return;
    }
    const Load::Kind kind = load.get().kind();
    if (kind == Load::Kind::opening || kind == Load::Kind::open) {
        if (path) {
            open(std::move(*path));
        }
        return;
    }
    if (path) {
        open(std::move(*path));
        return;
    }
    const std::shared_ptr<WebWindowHost> host = host_.lock();
    // A host that is gone counts as needing setup.
    const bool needsSetup = !host || host->needsSetup();
    open(std::string(needsSetup ? kSetupPage : kHomePage));
}

void WebWindowViewModel::open(std::string path) {
    std::optional<std::string> token = token_();
    if (!token) {
        return;
    }
    load.set(Load::opening());
    // The start of the interval in which urlDidChange won't open another session.
    lastSessionStart_ = loop_.now();
    tasks_.spawn(openSession(std::move(*token), std::move(path)));
}

// Gets the session code, then loads the URL made from it and the path. The state stays at opening
// when this ends; didFinish or didFail settles it later.
Task<void> WebWindowViewModel::openSession(std::string token, std::string path) {
    std::optional<std::string> code;
    std::optional<std::string> failure;
    try {
        code = co_await client_.webSessionCode(std::move(token));
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (!code) {
        // Reached both when the request threw, with the error's own text, and when it returned no
        // code, with the general text.
        load.set(Load::failed(failure.value_or(std::string(kCouldNotOpen))));
        co_return;
    }
    const std::optional<std::string> url = client_.sessionURL(*code, path);
    if (!url) {
        load.set(Load::failed(std::string(kCouldNotOpen)));
        co_return;
    }
    webView_->load(*url, kPageTimeout);
}

// Notices that the service's page has moved to sign-in while this computer still has a token, and
// opens a new session in its place. Addresses of other origins and other paths of the service are
// left alone.
void WebWindowViewModel::urlDidChange(const std::optional<std::string>& url) {
    if (!url || !server_.isSameOrigin(*url) || !token_()) {
        return;
    }
    const std::optional<std::string> path = encodedPathOf(*url);
    if (!path || (*path != kSignInPath && !path->starts_with(kAuthPathPrefix))) {
        return;
    }
    // Without this limit, a new session that lands on sign-in again would start the next one at
    // once, round and round.
    if (lastSessionStart_ && loop_.now() - *lastSessionStart_ < kLeastRestartInterval) {
        return;
    }
    // The home page is used when the address names no page to return to, or an empty one.
    std::string returnTo(kHomePage);
    if (const std::optional<URLParts> parts = URLParts::absolute(*url)) {
        const URLQueryItem* item = parts->firstItem(kReturnToItem);
        if (item && item->value && !item->value->empty()) {
            returnTo = *item->value;
        }
    }
    open(std::move(returnTo));
}

// The order of the tests matters. The application's own scheme comes first, because the subframe
// rule further down would otherwise let such a link through to the view.
NavigationPolicy WebWindowViewModel::decidePolicy(const NavigationAction& action) {
    if (!action.url) {
        return NavigationPolicy::cancel;
    }
    const std::string& url = *action.url;
    const std::string scheme = schemeOf(url);
    if (scheme == OrvellAccountClient::kCallbackScheme) {
        // Only the service's own page, in the main frame, may ask the application for something.
        const bool fromServicePage = action.target == NavigationTarget::mainFrame &&
                                     action.sourceURL && server_.isSameOrigin(*action.sourceURL);
        const std::optional<OrvellMacLink> link =
            fromServicePage ? OrvellMacLink::fromURL(url) : std::nullopt;
        if (link) {
            handle(*link);
        } else {
            logger().info("Ignored a orvell-mac link from the window");
        }
        // Cancelled whether or not it was carried out: the link is a message to the application,
        // not a page.
        return NavigationPolicy::cancel;
    }
    // Subframes may show other sites inside a page of the service; only links that would replace
    // the page or open a window go on to the desktop.
    if (scheme == "about" || server_.isSameOrigin(url) ||
        action.target == NavigationTarget::subFrame) {
        return NavigationPolicy::allow;
    }
    if (Workspace::isOpenableURL(url)) {
        workspace_.openURL(url);
    } else {
        logger().info("Ignored a link with an unexpected scheme");
    }
    return NavigationPolicy::cancel;
}

void WebWindowViewModel::didFinish() {
    const std::optional<std::string> url = webView_->url();
    // After reset the state is idle. Marking a blank page as open would make the next show without
    // a path keep it on screen.
    if (url && schemeOf(*url) == "about") {
        return;
    }
    load.set(Load::open());
}

void WebWindowViewModel::didFail(const WebLoadError& error) {
    // These end a load without an error to show, so the page on screen, or the load that took
    // over, keeps its state.
    if (error.kind == WebLoadError::Kind::cancelled ||
        error.kind == WebLoadError::Kind::interrupted) {
        return;
    }
    load.set(Load::failed(error.description));
}

// New windows never open in this view, not even for the service's own pages; the desktop gets the
// URL.
void WebWindowViewModel::openNewWindow(const NavigationAction& action) {
    if (action.url && Workspace::isOpenableURL(*action.url)) {
        workspace_.openURL(*action.url);
        return;
    }
    logger().info("Ignored a new-window link with an unexpected scheme");
}

void WebWindowViewModel::reset() {
    // Set before the sheet is cleared: closing an open sheet asks for a delayed reload, which does
    // nothing while the state is idle.
    load.set(Load::idle());
    setupSheet.set(std::nullopt);
    // Lets the next session be replaced without waiting out the interval of the last one.
    lastSessionStart_.reset();
    webView_->load(std::string(kBlankPage), kPageTimeout);
    // The records arrive later, perhaps after this object is gone, so the callback takes a weak
    // view and its own copy of the host and doesn't touch the view model.
    std::weak_ptr<WebView> weakView = webView_;
    webView_->dataStore().fetchRecords(
        [weakView, host = encodedHostOf(server_.baseURL)](std::vector<WebsiteDataRecord> records) {
            const std::shared_ptr<WebView> view = weakView.lock();
            if (!view) {
                return;
            }
            // Drops the records of other sites from the list, so that only the service's data is
            // removed.
            std::erase_if(records, [&host](const WebsiteDataRecord& record) {
                return !belongsToHost(record.displayName, host);
            });
            if (!records.empty()) {
                view->dataStore().removeData(std::move(records), [] {});
            }
        });
}

void WebWindowViewModel::activate() {
    if (const std::shared_ptr<WebWindowHost> host = host_.lock()) {
        host->activate();
    }
}

// Carries out one link from the service's page. Quick steps happen here and anything that waits is
// spawned, so the navigation decision returns at once. The dereferenced payloads rely on the link
// holding what its kind needs.
void WebWindowViewModel::handle(const OrvellMacLink& link) {
    switch (link.kind()) {
        case OrvellMacLink::Kind::setUp: {
            const ConnectorID id = *link.connector();
            if (const std::shared_ptr<WebWindowHost> host = host_.lock()) {
                host->turnOn(id);
            }
            // Files is set up on a page of the service; the other connectors get a sheet in the
            // application.
            if (id == ConnectorID::files) {
                webView_->load(server_.url(kFilesToolsPage), kPageTimeout);
            } else {
                setupSheet.set(ConnectorSheet{id});
            }
            return;
        }
        case OrvellMacLink::Kind::switchOn: {
            const ConnectorID id = *link.connector();
            tasks_.spawn(id == ConnectorID::files ? switchOnFiles() : switchOn(id));
            return;
        }
        case OrvellMacLink::Kind::turnOff:
            if (const std::shared_ptr<WebWindowHost> host = host_.lock()) {
                host->turnOff(*link.connector());
            }
            reloadSoon();
            return;
        case OrvellMacLink::Kind::connect:
            // One connection at a time, and only for a signed-in computer.
            if (isConnecting.get() || !token_()) {
                return;
            }
            // Set before the task is spawned, so a second connect link that arrives before the
            // task runs is refused.
            isConnecting.set(true);
            tasks_.spawn(connectAccount(*link.connectRequest()));
            return;
        case OrvellMacLink::Kind::files:
            tasks_.spawn(filesAction(*link.filesAction()));
            return;
        case OrvellMacLink::Kind::open:
            activate();
            return;
        case OrvellMacLink::Kind::signedOut:
            tasks_.spawn(signOutTask());
            return;
    }
}

// Turns Files on and asks for its permission at once, without a sheet. The local slot pointer
// keeps the slot alive during the wait, while the host is let go before it.
Task<void> WebWindowViewModel::switchOnFiles() {
    std::shared_ptr<ConnectorSlot> slot;
    if (const std::shared_ptr<WebWindowHost> host = host_.lock()) {
        host->turnOn(ConnectorID::files);
        slot = host->slot(ConnectorID::files);
    }
    if (slot) {
        activate();
        co_await slot->setup().requestPermission(PermissionKind::filesAndFolders);
        co_await refreshFilesAndReload();
        co_return;
    }
    reloadSoon();
}

// After a change to the Files connector: reads its manifest anew (saying hello again when it
// changed) while the model and the slot are still there, then reloads the page.
Task<void> WebWindowViewModel::refreshFilesAndReload() {
    std::shared_ptr<ConnectorSlot> slot;
    if (const std::shared_ptr<WebWindowHost> host = host_.lock()) {
        slot = host->slot(ConnectorID::files);
    }
    if (slot) {
        const bool changed = co_await slot->refresh();
        // Locked again because the host may have gone during the refresh.
        if (const std::shared_ptr<WebWindowHost> host = host_.lock(); host && changed) {
            host->sendHello();
        }
    }
    reloadSoon();
}

// Tries to finish the setup with one permission request, and shows the sheet only when something
// is still missing.
Task<void> WebWindowViewModel::switchOn(ConnectorID id) {
    // The task is made while the host is locked but awaited after the lock is released, so this
    // wait doesn't hold the host. The same pattern serves connectAccount and signOutTask.
    std::optional<Task<bool>> setUp;
    if (const std::shared_ptr<WebWindowHost> host = host_.lock()) {
        setUp.emplace(host->setUpConnector(id));
    }
    // No host counts as not complete, so the sheet is shown.
    const bool complete = setUp ? co_await std::move(*setUp) : false;
    if (complete) {
        reloadSoon();
        co_return;
    }
    if (const std::shared_ptr<WebWindowHost> host = host_.lock()) {
        host->turnOn(id);
    }
    setupSheet.set(ConnectorSheet{id});
}

// Connects an online account and tells the person of a failure through the notice. The session
// code is optional: without a token, or when the request throws, the connection is tried all the
// same.
Task<void> WebWindowViewModel::connectAccount(AccountConnectRequest request) {
    activate();
    std::optional<std::string> code;
    if (std::optional<std::string> token = token_()) {
        try {
            code = co_await client_.webSessionCode(std::move(*token));
        } catch (const std::exception&) {
            // The connection goes on without a code.
        }
    }
    std::optional<AccountConnectOutcome> outcome;
    std::optional<std::string> failure;
    try {
        outcome = co_await client_.connectAccount(request, std::move(code));
    } catch (const SignInError& error) {
        // The person's own cancelling sets neither a failure nor an outcome, so no notice appears.
        if (error.kind() != SignInError::Kind::cancelled) {
            failure = error.description();
        }
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) {
        notice.set(std::move(failure));
    } else if (outcome) {
        switch (*outcome) {
            case AccountConnectOutcome::connected: {
                // The page is sent on first, so the person needn't wait for the account list,
                // which is read again afterwards.
                webView_->load(server_.url(request.returnTo), kPageTimeout);
                std::optional<Task<void>> reload;
                if (const std::shared_ptr<WebWindowHost> host = host_.lock()) {
                    reload.emplace(host->accountSetup().load());
                }
                if (reload) {
                    co_await std::move(*reload);
                }
                break;
            }
            case AccountConnectOutcome::cancelled:
                break;
            case AccountConnectOutcome::failed:
                notice.set(std::string(kConnectFailed));
                break;
            case AccountConnectOutcome::stateMismatch:
                notice.set(std::string(kConnectMismatch));
                break;
        }
    }
    // Connect links are refused until this point, also while the account list is being read.
    isConnecting.set(false);
}

// Carries out one Files action from the page. Those that can change the connector end with a
// refresh and a reload.
Task<void> WebWindowViewModel::filesAction(FilesLinkAction action) {
    std::shared_ptr<ConnectorSlot> slot;
    if (const std::shared_ptr<WebWindowHost> host = host_.lock()) {
        slot = host->slot(ConnectorID::files);
    }
    if (!slot) {
        co_return;
    }
    switch (action.kind()) {
        case FilesLinkAction::Kind::add:
            activate();
            co_await slot->setup().addFolder();
            break;
        case FilesLinkAction::Kind::allow:
            activate();
            co_await slot->setup().requestPermission(PermissionKind::filesAndFolders);
            break;
        case FilesLinkAction::Kind::setFolder: {
            // Only turning a folder on brings the application forward; turning one off leaves the
            // person on the page.
            if (action.on()) {
                activate();
            }
            // Named, not a temporary: g++ 12 destroys a temporary argument of a co_await twice.
            SharedFolderRequest request{SharedFolderAction::setWanted, action.folderId(),
                                        action.on(), std::nullopt};
            co_await slot->setup().sendFolderRequest(std::move(request));
            break;
        }
        case FilesLinkAction::Kind::previousVersions:
            slot->setup().openPreviousVersions();
            // Opening the folder changes nothing in the connector, so there is nothing to refresh.
            co_return;
    }
    // Let go before the next wait; the refresh asks the host for the slot again and skips it if it
    // is gone.
    slot.reset();
    co_await refreshFilesAndReload();
}

Task<void> WebWindowViewModel::signOutTask() {
    std::optional<Task<void>> signOut;
    if (const std::shared_ptr<WebWindowHost> host = host_.lock()) {
        signOut.emplace(host->signOut());
    }
    if (signOut) {
        co_await std::move(*signOut);
    }
}

void WebWindowViewModel::reloadSoon() {
    tasks_.spawn(reloadAfterDelay());
}

Task<void> WebWindowViewModel::reloadAfterDelay() {
    co_await sleepFor(loop_, kReloadDelay);
    // Checked after the delay, not before: a page that has failed, been reset or begun opening
    // again in the meantime is left alone.
    if (load.get().kind() == Load::Kind::open) {
        webView_->reload();
    }
}

void WebWindowViewModel::sheetChanged(const std::optional<ConnectorSheet>& sheet) {
    // The new value is stored before the host is called, so a sheet change made during that call
    // is compared with the right one.
    const std::optional<ConnectorSheet> before = std::exchange(shownSheet_, sheet);
    // Going from no sheet to one, or to an equal one, closes nothing. Going from one connector's
    // sheet to none, or straight to another connector's, finishes the first connector.
    if (!before || before == sheet) {
        return;
    }
    if (const std::shared_ptr<WebWindowHost> host = host_.lock()) {
        host->finishTurningOn(before->id);
        reloadSoon();
    }
}

}  // namespace orvell::app
