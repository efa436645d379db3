/*
 * Signs in without a browser by sending one GET to a loopback http address and handing back the
 * redirect target. start sends nothing unless isLoopbackHttp accepts the URL. The answer must then
 * have a 3xx status, a Location header and the callback scheme, and the first of these to fail
 * reports couldNotStart. The client is held by reference and must outlive the session.
 */
#include "platform/auth/WebAuthSession.hpp"

#include <boost/url/parse.hpp>
#include <chrono>

namespace orvell {

namespace {

std::string lowercase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

}  // namespace

LoopbackAuthSession::LoopbackAuthSession(HttpClient& http, std::string url,
                                         std::string callbackScheme)
    : http_(http), url_(std::move(url)), callbackScheme_(std::move(callbackScheme)) {}

bool LoopbackAuthSession::isLoopbackHttp(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || lowercase(std::string(parsed->scheme())) != "http" || !parsed->has_authority() ||
        parsed->has_userinfo()) {
        return false;
    }
    // The whole authority, less a port, must be the loopback name or address, and it must end
    // where the text says it does (the parser reads "127.0.0.1.example.test" as an address
    // followed by a path).
    std::string authority = lowercase(std::string(parsed->encoded_authority()));
    const std::size_t after = std::string_view("http://").size() + authority.size();
    if (lowercase(url.substr(0, after)) != "http://" + authority ||
        (after < url.size() && url[after] != '/' && url[after] != '?' && url[after] != '#')) {
        return false;
    }
    if (parsed->has_port()) {
        // Drops the port digits and their colon, so "localhost:8080" loses 4 + 1 characters.
        authority.resize(authority.size() - parsed->port().size() - 1);
    }
    return authority == "127.0.0.1" || authority == "localhost";
}

bool LoopbackAuthSession::start(UniqueFunction<void(WebAuthResult)> done) {
    if (!isLoopbackHttp(url_)) {
        return false;
    }
    HttpRequest request{.method = "GET", .url = url_, .timeout = std::chrono::seconds(60)};
    http_.send(std::move(request),
               [scheme = callbackScheme_, done = std::move(done)](HttpResult result) mutable {
                   const auto* response = std::get_if<HttpResponse>(&result);
                   if (response == nullptr || response->status < 300 || response->status > 399) {
                       done(WebAuthError{WebAuthFailure::couldNotStart, {}});
                       return;
                   }
                   const std::string* location = response->header("Location");
                   if (location == nullptr) {
                       done(WebAuthError{WebAuthFailure::couldNotStart, {}});
                       return;
                   }
                   auto parsed = boost::urls::parse_uri(*location);
                   // Schemes compare without regard to case. A relative location such as "/done"
                   // has no scheme, does not parse here and is refused.
                   if (!parsed || lowercase(std::string(parsed->scheme())) != lowercase(scheme)) {
                       done(WebAuthError{WebAuthFailure::couldNotStart, {}});
                       return;
                   }
                   done(*location);
               });
    return true;
}

}  // namespace orvell
