#pragma once
// FakeWebView: a web view that loads nothing by itself. It records every load and reload, keeps
// the URL and the data records the test gives it, and lets the test play the page: move to a URL,
// finish or fail a load, ask the navigation policy, raise dialogs.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/web/WebView.hpp"

namespace orvell::testing {

class FakeWebView final : public WebView {
public:
    struct Loaded {
        std::string url;
        std::chrono::milliseconds timeout;
    };

    class Store final : public WebsiteDataStore {
    public:
        void fetchRecords(UniqueFunction<void(std::vector<WebsiteDataRecord>)> done) override {
            done(records);
        }
        void removeData(std::vector<WebsiteDataRecord> gone, UniqueFunction<void()> done) override {
            for (const WebsiteDataRecord& record : gone) {
                std::erase(records, record);
                removed.push_back(record);
            }
            done();
        }
        std::vector<WebsiteDataRecord> records;
        std::vector<WebsiteDataRecord> removed;
    };

    void setDelegate(std::weak_ptr<WebViewDelegate> delegate) override {
        delegate_ = std::move(delegate);
    }
    void setApplicationNameForUserAgent(std::string name) override {
        applicationName = std::move(name);
    }
    void load(std::string url, std::chrono::milliseconds timeout) override {
        loads.push_back({std::move(url), timeout});
    }
    void reload() override { ++reloads; }
    std::optional<std::string> url() const override { return currentURL; }
    WebsiteDataStore& dataStore() override { return store; }

    std::shared_ptr<WebViewDelegate> delegate() const { return delegate_.lock(); }

    // The page moved to `url`: the view's URL changes and the delegate hears of it.
    void moveTo(std::optional<std::string> url) {
        currentURL = std::move(url);
        if (auto d = delegate()) {
            d->urlDidChange(currentURL);
        }
    }
    // The page at `url` finished loading.
    void finish(std::optional<std::string> url) {
        moveTo(std::move(url));
        if (auto d = delegate()) {
            d->didFinish();
        }
    }
    // The URLs loaded so far, in order.
    std::vector<std::string> loadedURLs() const {
        std::vector<std::string> urls;
        for (const Loaded& loaded : loads) {
            urls.push_back(loaded.url);
        }
        return urls;
    }

    std::string applicationName;
    std::vector<Loaded> loads;
    int reloads = 0;
    std::optional<std::string> currentURL;
    Store store;

private:
    std::weak_ptr<WebViewDelegate> delegate_;
};

}  // namespace orvell::testing
