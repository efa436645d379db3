/*
 * Drives a web view without a screen through a hand-run loop and compares the calls its delegate
 * gets, in order. A load or reload only queues work; when the loop runs, the delegate is asked for
 * a policy and then hears of a changed URL and the finish, or of an interruption. The tests own
 * the recorder and read its events afterwards, or drop it before the loop runs.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/ManualLoop.hpp"
#include "platform/web/WebView.hpp"

namespace orvell {
namespace {

using namespace std::chrono_literals;

// Writes down what the web view told it; cancels navigations to "blocked:" URLs.
class RecordingDelegate final : public WebViewDelegate {
public:
    NavigationPolicy decidePolicy(const NavigationAction& action) override {
        events.push_back("policy " + action.url.value_or("-"));
        return action.url && action.url->starts_with("blocked:") ? NavigationPolicy::cancel
                                                                 : NavigationPolicy::allow;
    }
    void didFinish() override { events.push_back("finished"); }
    void didFail(const WebLoadError& error) override {
        events.push_back(error.kind == WebLoadError::Kind::interrupted ? "interrupted" : "failed");
    }
    void openNewWindow(const NavigationAction&) override { events.push_back("window"); }
    void urlDidChange(const std::optional<std::string>& url) override {
        events.push_back("url " + url.value_or("-"));
    }
    // Dialogs are answered at once, a confirm with no, so nothing is left waiting for a user.
    void runAlert(const std::string&, UniqueFunction<void()> done) override { done(); }
    void runConfirm(const std::string&, UniqueFunction<void(bool)> done) override { done(false); }

    std::vector<std::string> events;
};

TEST(HeadlessWebViewTest, LoadsFinishAtTheNextTurnAfterThePolicy) {
    ManualLoop loop;
    HeadlessWebView view(loop);
    auto delegate = std::make_shared<RecordingDelegate>();
    view.setDelegate(delegate);
    view.setApplicationNameForUserAgent("OrvellMac/1");
    EXPECT_EQ(view.applicationNameForUserAgent(), "OrvellMac/1");

    view.load("http://127.0.0.1:1/setup", 60s);
    EXPECT_TRUE(delegate->events.empty());
    loop.runUntilIdle();
    view.load("blocked:x", 60s);
    // Queued before the blocked load has run. That load is cancelled, so the reload takes the
    // earlier page, and as its URL hasn't changed no url event comes before finished.
    view.reload();
    loop.runUntilIdle();
    EXPECT_EQ(delegate->events, (std::vector<std::string>{
                                    "policy http://127.0.0.1:1/setup",
                                    "url http://127.0.0.1:1/setup", "finished", "policy blocked:x",
                                    "interrupted", "policy http://127.0.0.1:1/setup", "finished"}));
    EXPECT_EQ(view.url(), "http://127.0.0.1:1/setup");

    // Without this flag a callback that didn't come would go unnoticed, since its check sits
    // inside it.
    bool fetched = false;
    view.dataStore().fetchRecords([&](std::vector<WebsiteDataRecord> records) {
        fetched = true;
        EXPECT_TRUE(records.empty());
    });
    loop.runUntilIdle();
    EXPECT_TRUE(fetched);
}

TEST(HeadlessWebViewTest, NothingArrivesAfterTheViewOrItsDelegateIsGone) {
    ManualLoop loop;
    auto delegate = std::make_shared<RecordingDelegate>();
    {
        HeadlessWebView view(loop);
        view.setDelegate(delegate);
        view.load("http://127.0.0.1:1/", 60s);
    }
    // The load was still queued when the view went; running the loop now must not even ask for a
    // policy.
    loop.runUntilIdle();
    EXPECT_TRUE(delegate->events.empty());

    HeadlessWebView view(loop);
    view.setDelegate(delegate);
    view.load("http://127.0.0.1:1/", 60s);
    delegate.reset();
    loop.runUntilIdle();  // loads without anyone to tell
    EXPECT_EQ(view.url(), "http://127.0.0.1:1/");
}

}  // namespace
}  // namespace orvell
