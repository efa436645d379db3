#pragma once
// FakeWebAuthSessions: makes sessions that record their URL and answer what the test chose:
// a refused start, or a result computed from the URL the session was started with.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/auth/WebAuthSession.hpp"

namespace orvell {

class FakeWebAuthSessions final : public WebAuthSessionFactory {
public:
    using Answer = std::function<WebAuthResult(const std::string& url)>;

    class Session final : public WebAuthSession {
    public:
        Session(FakeWebAuthSessions& owner, std::string url)
            : owner_(owner), url_(std::move(url)) {}
        bool start(UniqueFunction<void(WebAuthResult)> done) override {
            if (owner_.refuseStart) {
                return false;
            }
            done(owner_.answer(url_));
            return true;
        }

    private:
        FakeWebAuthSessions& owner_;
        std::string url_;
    };

    std::shared_ptr<WebAuthSession> make(std::string url, std::string callbackScheme) override {
        urls.push_back(url);
        schemes.push_back(callbackScheme);
        return std::make_shared<Session>(*this, std::move(url));
    }

    bool refuseStart = false;
    Answer answer = [](const std::string&) {
        return WebAuthResult(WebAuthError{WebAuthFailure::cancelled, {}});
    };
    std::vector<std::string> urls;
    std::vector<std::string> schemes;
};

}  // namespace orvell
