/*
 * Simulates page loads on the main loop without fetching anything. A load becomes a posted task
 * that asks the delegate for a policy, then either reports an interruption or records the URL and
 * reports the finish. The task shares a flag that the destructor clears, so one left over from a
 * destroyed view returns at once.
 */
#include "platform/web/WebView.hpp"

#include <utility>

namespace orvell {

class HeadlessWebView::EmptyStore final : public WebsiteDataStore {
public:
    explicit EmptyStore(MainLoop& loop) : loop_(loop) {}

    void fetchRecords(UniqueFunction<void(std::vector<WebsiteDataRecord>)> done) override {
        loop_.post([done = std::move(done)]() mutable { done({}); });
    }
    void removeData(std::vector<WebsiteDataRecord>, UniqueFunction<void()> done) override {
        loop_.post(std::move(done));
    }

private:
    MainLoop& loop_;
};

HeadlessWebView::HeadlessWebView(MainLoop& loop)
    : loop_(loop),
      store_(std::make_unique<EmptyStore>(loop)),
      alive_(std::make_shared<bool>(true)) {}

HeadlessWebView::~HeadlessWebView() {
    *alive_ = false;
}

void HeadlessWebView::setDelegate(std::weak_ptr<WebViewDelegate> delegate) {
    delegate_ = std::move(delegate);
}

void HeadlessWebView::setApplicationNameForUserAgent(std::string name) {
    applicationName_ = std::move(name);
}

void HeadlessWebView::load(std::string url, std::chrono::milliseconds) {
    // The flag is captured by value, since the task may outlive the view and couldn't read
    // `alive_` through a dangling `this`.
    loop_.post([this, alive = alive_, url = std::move(url)] {
        if (!*alive) {
            return;
        }
        std::shared_ptr<WebViewDelegate> delegate = delegate_.lock();
        if (delegate && delegate->decidePolicy({url, NavigationTarget::mainFrame, std::nullopt}) ==
                            NavigationPolicy::cancel) {
            delegate->didFail({WebLoadError::Kind::interrupted, "Frame load interrupted"});
            return;
        }
        // Loading the current URL again, as reload() does, finishes without a urlDidChange.
        if (url_ != url) {
            url_ = url;
            if (delegate) {
                delegate->urlDidChange(url_);
            }
        }
        // The delegate may have dropped the view or itself meanwhile.
        if (!*alive) {
            return;
        }
        // Locked anew because urlDidChange may have set another delegate, which then hears of the
        // finish.
        if (auto current = delegate_.lock()) {
            current->didFinish();
        }
    });
}

void HeadlessWebView::reload() {
    if (url_) {
        load(*url_, std::chrono::seconds(60));
    }
}

std::optional<std::string> HeadlessWebView::url() const {
    return url_;
}

WebsiteDataStore& HeadlessWebView::dataStore() {
    return *store_;
}

}  // namespace orvell
