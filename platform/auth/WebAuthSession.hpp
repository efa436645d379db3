#pragma once
// WebAuthSession: a browser sign-in that starts at a URL and ends when the browser is sent to a
// URL of the callback scheme. The session answers that callback URL, or why there is none.
//
// LoopbackAuthSession is the one implementation without a browser: for an http URL on 127.0.0.1
// or localhost only, it sends the GET itself, follows no redirect, and answers the "Location" of
// a 3xx answer when that location has the callback scheme. Anything else, and any URL that is not
// loopback http, is couldNotStart: it can never sign in to a remote service on its own.
#include <memory>
#include <string>
#include <variant>

#include "platform/net/HttpClient.hpp"
#include "platform/runtime/UniqueFunction.hpp"

namespace orvell {

enum class WebAuthFailure { cancelled, couldNotStart, other };

struct WebAuthError {
    WebAuthFailure failure = WebAuthFailure::other;
    std::string description;  // for `other`: the session's own description
    bool operator==(const WebAuthError&) const = default;
};

// The callback URL, or the error.
using WebAuthResult = std::variant<std::string, WebAuthError>;

class WebAuthSession {
public:
    virtual ~WebAuthSession() = default;
    // Starts the session; false when it cannot start (then `done` is never called). Otherwise
    // `done` is called once, from any thread.
    virtual bool start(UniqueFunction<void(WebAuthResult)> done) = 0;
};

// Makes the sessions a client starts: one per URL and callback scheme.
class WebAuthSessionFactory {
public:
    virtual ~WebAuthSessionFactory() = default;
    virtual std::shared_ptr<WebAuthSession> make(std::string url, std::string callbackScheme) = 0;
};

class LoopbackAuthSession final : public WebAuthSession {
public:
    LoopbackAuthSession(HttpClient& http, std::string url, std::string callbackScheme);
    bool start(UniqueFunction<void(WebAuthResult)> done) override;

    // Whether `url` is http on 127.0.0.1 or localhost.
    static bool isLoopbackHttp(const std::string& url);

private:
    HttpClient& http_;
    std::string url_;
    std::string callbackScheme_;
};

class LoopbackAuthSessionFactory final : public WebAuthSessionFactory {
public:
    explicit LoopbackAuthSessionFactory(HttpClient& http) : http_(http) {}
    std::shared_ptr<WebAuthSession> make(std::string url, std::string callbackScheme) override {
        return std::make_shared<LoopbackAuthSession>(http_, std::move(url),
                                                     std::move(callbackScheme));
    }

private:
    HttpClient& http_;
};

}  // namespace orvell
