#pragma once
// WebView: the embedded web view as the application's account window uses it. It loads a URL
// with a time-out, reloads, reports its current URL and keeps a website data store. Everything
// it has to ask or tell goes to its delegate, on the main loop: whether a navigation may go on,
// that a load finished or failed, that its URL changed, and the page's alert and confirm dialogs.
//
// HeadlessWebView fetches nothing: at the loop's next turn a load asks the navigation policy, then
// takes the URL and finishes (or fails as interrupted when the policy cancels it). It runs no
// page, so it shows no dialog; its data store is empty. The desktop's web view comes with the
// application's views.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/MainLoop.hpp"
#include "platform/runtime/UniqueFunction.hpp"

namespace orvell {

// Where a navigation would land.
enum class NavigationTarget { mainFrame, subFrame, newWindow };

struct NavigationAction {
    // None when the request has no URL.
    std::optional<std::string> url;
    NavigationTarget target = NavigationTarget::mainFrame;
    // The URL of the page that started the navigation; none when the application started it.
    std::optional<std::string> sourceURL;
};

enum class NavigationPolicy { allow, cancel };

struct WebLoadError {
    enum class Kind {
        cancelled,    // a newer navigation replaced the load
        interrupted,  // the navigation policy cancelled the load
        other
    };
    Kind kind = Kind::other;
    std::string description;
};

// The data one site keeps in the web view (cookies, storage, caches), named by its domain.
struct WebsiteDataRecord {
    std::string displayName;
    bool operator==(const WebsiteDataRecord&) const = default;
};

class WebsiteDataStore {
public:
    virtual ~WebsiteDataStore() = default;
    // Answers the records of every data type, on the main loop.
    virtual void fetchRecords(UniqueFunction<void(std::vector<WebsiteDataRecord>)> done) = 0;
    // Removes every data type of those records; `done` runs on the main loop when it is over.
    virtual void removeData(std::vector<WebsiteDataRecord> records,
                            UniqueFunction<void()> done) = 0;
};

class WebViewDelegate {
public:
    virtual ~WebViewDelegate() = default;
    virtual NavigationPolicy decidePolicy(const NavigationAction& action) = 0;
    virtual void didFinish() = 0;
    // For a load that failed before or after its first byte.
    virtual void didFail(const WebLoadError& error) = 0;
    // The page asked for a new window; the web view never opens one.
    virtual void openNewWindow(const NavigationAction& action) = 0;
    virtual void urlDidChange(const std::optional<std::string>& url) = 0;
    // `done` runs once the person dismissed the alert.
    virtual void runAlert(const std::string& message, UniqueFunction<void()> done) = 0;
    // `done` gets true exactly when the person chose "OK".
    virtual void runConfirm(const std::string& message, UniqueFunction<void(bool)> done) = 0;
};

class WebView {
public:
    virtual ~WebView() = default;

    // The web view keeps its delegate only weakly.
    virtual void setDelegate(std::weak_ptr<WebViewDelegate> delegate) = 0;
    // Appended to the user agent of every request.
    virtual void setApplicationNameForUserAgent(std::string name) = 0;
    virtual void load(std::string url, std::chrono::milliseconds timeout) = 0;
    virtual void reload() = 0;
    virtual std::optional<std::string> url() const = 0;
    virtual WebsiteDataStore& dataStore() = 0;
};

class HeadlessWebView final : public WebView {
public:
    // `loop` outlives the web view.
    explicit HeadlessWebView(MainLoop& loop);
    ~HeadlessWebView() override;

    void setDelegate(std::weak_ptr<WebViewDelegate> delegate) override;
    void setApplicationNameForUserAgent(std::string name) override;
    void load(std::string url, std::chrono::milliseconds timeout) override;
    void reload() override;
    std::optional<std::string> url() const override;
    WebsiteDataStore& dataStore() override;

    const std::string& applicationNameForUserAgent() const { return applicationName_; }

private:
    class EmptyStore;

    MainLoop& loop_;
    std::weak_ptr<WebViewDelegate> delegate_;
    std::string applicationName_;
    std::optional<std::string> url_;
    std::unique_ptr<EmptyStore> store_;
    std::shared_ptr<bool> alive_;
};

}  // namespace orvell
