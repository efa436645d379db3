#pragma once
// WebWindowViewModel: the account pages of the service inside the main window's web view. It
// signs the web view in through fresh one-time web sessions (and opens a new one by itself when
// the service sends the page to its sign-in page, at most once every 15 seconds), decides which
// navigations stay in the view and which go to the person's browser, carries out the "orvell-mac"
// links that the service's own pages follow, and removes the service's web data at sign-out.
// Links from frames, other sites or new windows are never carried out. No log line holds a URL.
// Main loop only; tasks it starts end with it.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/model/OrvellAccountClient.hpp"
#include "app/model/ServerConfiguration.hpp"
#include "app/model/WebWindowHost.hpp"
#include "kit/protocol/setup/OrvellMacLink.hpp"
#include "platform/runtime/MainLoop.hpp"
#include "platform/runtime/Observable.hpp"
#include "platform/runtime/Task.hpp"
#include "platform/web/WebView.hpp"
#include "platform/workspace/Workspace.hpp"

namespace orvell::app {

// The connector whose setup sheet is shown over the page.
struct ConnectorSheet {
    ConnectorID id;
    bool operator==(const ConnectorSheet&) const = default;
};

class WebWindowViewModel : public std::enable_shared_from_this<WebWindowViewModel> {
public:
    class Load {
    public:
        enum class Kind { failed, idle, opening, open };
        static Load failed(std::string text) { return Load(Kind::failed, std::move(text)); }
        static Load idle() { return Load(Kind::idle); }
        static Load opening() { return Load(Kind::opening); }
        static Load open() { return Load(Kind::open); }
        Kind kind() const { return kind_; }
        // The text for the person of `failed`; empty otherwise.
        const std::string& text() const { return text_; }
        bool operator==(const Load&) const = default;

    private:
        explicit Load(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
        Kind kind_;
        std::string text_;
    };

    using Token = std::function<std::optional<std::string>()>;
    // Shows the page's alert; `done` runs once it is dismissed.
    using AlertPresenter = std::function<void(const std::string&, UniqueFunction<void()>)>;
    // Shows the page's confirm dialog; `done` gets true exactly when "OK" was chosen.
    using ConfirmPresenter = std::function<void(const std::string&, UniqueFunction<void(bool)>)>;

    static constexpr std::string_view kSetupPage = "/setup";
    static constexpr std::string_view kHomePage = "/";
    static constexpr std::string_view kFilesToolsPage = "/tools/mac_files";
    static constexpr std::string_view kSignInPath = "/sign-in";
    static constexpr std::string_view kAuthPathPrefix = "/auth/";
    static constexpr std::string_view kReturnToItem = "return_to";
    static constexpr std::string_view kBlankPage = "about:blank";
    static constexpr std::string_view kCouldNotOpen = "Orvell couldn't open this page.";
    static constexpr std::string_view kConnectFailed = "That account didn't connect. Try again.";
    static constexpr std::string_view kConnectMismatch =
        "The answer didn't match this request. Try again.";
    static constexpr std::chrono::seconds kPageTimeout{60};
    static constexpr std::chrono::seconds kLeastRestartInterval{15};
    static constexpr std::chrono::milliseconds kReloadDelay{900};

    // `client`, `workspace` and `loop` outlive the view model. The web view gets the view
    // model's delegate and the user-agent application name "OrvellMac/" + `appVersion`.
    static std::shared_ptr<WebWindowViewModel> make(MainLoop& loop, ServerConfiguration server,
                                                    OrvellAccountClient& client, Token token,
                                                    std::shared_ptr<WebView> webView,
                                                    Workspace& workspace, std::string appVersion);
    ~WebWindowViewModel();
    WebWindowViewModel(const WebWindowViewModel&) = delete;
    WebWindowViewModel& operator=(const WebWindowViewModel&) = delete;

    Observable<Load> load{Load::idle()};
    // Setting it away from a shown sheet runs that sheet's closing steps.
    Observable<std::optional<ConnectorSheet>> setupSheet;
    Observable<bool> isConnecting{false};
    Observable<std::optional<std::string>> notice;

    void setHost(std::weak_ptr<WebWindowHost> host) { host_ = std::move(host); }
    AlertPresenter presentAlert = [](const std::string&, UniqueFunction<void()> done) { done(); };
    ConfirmPresenter presentConfirm = [](const std::string&, UniqueFunction<void(bool)> done) {
        done(false);
    };

    // Brings the account page up, or goes to `path` when one is given.
    void show(std::optional<std::string> path = std::nullopt);
    // Starts a fresh web session that lands on `path`.
    void open(std::string path);
    // Back to the signed-out state; removes the service's web data.
    void reset();
    // Carries out an application link; what waits runs in a task.
    void handle(const OrvellMacLink& link);
    // Reloads the page 0.9 seconds from now when it is open then.
    void reloadSoon();

    // The web view's questions and news.
    NavigationPolicy decidePolicy(const NavigationAction& action);
    void didFinish();
    void didFail(const WebLoadError& error);
    void openNewWindow(const NavigationAction& action);
    void urlDidChange(const std::optional<std::string>& url);

    WebView& webView() { return *webView_; }
    const ServerConfiguration& server() const { return server_; }
    std::optional<MainLoop::TimePoint> lastSessionStart() const { return lastSessionStart_; }

private:
    class Delegate;
    WebWindowViewModel(MainLoop& loop, ServerConfiguration server, OrvellAccountClient& client,
                       Token token, std::shared_ptr<WebView> webView, Workspace& workspace);

    Task<void> openSession(std::string token, std::string path);
    Task<void> switchOnFiles();
    Task<void> switchOn(ConnectorID id);
    Task<void> connectAccount(AccountConnectRequest request);
    Task<void> filesAction(FilesLinkAction action);
    Task<void> refreshFilesAndReload();
    Task<void> signOutTask();
    Task<void> reloadAfterDelay();
    void sheetChanged(const std::optional<ConnectorSheet>& sheet);
    void activate();

    MainLoop& loop_;
    ServerConfiguration server_;
    OrvellAccountClient& client_;
    Token token_;
    std::shared_ptr<WebView> webView_;
    Workspace& workspace_;
    std::weak_ptr<WebWindowHost> host_;
    std::shared_ptr<Delegate> delegate_;
    std::optional<MainLoop::TimePoint> lastSessionStart_;
    std::optional<ConnectorSheet> shownSheet_;
    Observation sheetObservation_;
    TaskScope tasks_;
};

}  // namespace orvell::app
