/*
 * Talks to the service in two ways: through a web sign-in window that ends in a callback URL, and
 * through plain HTTP requests. Signing in uses both, trading the code from the callback for device
 * credentials; connecting an account uses only the window, and the later calls carry the device
 * token as a bearer header. All URLs are built from the configured base by serviceURL. Failures
 * the person should read are thrown as SignInError with a finished sentence.
 */
#include "app/model/OrvellAccountClient.hpp"

#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <climits>
#include <fstream>
#include <sstream>

#include "kit/protocol/json/JsonText.hpp"
#include "kit/protocol/setup/URLParts.hpp"
#include "platform/crypto/Base64.hpp"
#include "platform/crypto/SecureRandom.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/files/UserDefaults.hpp"
#include "platform/runtime/OneShot.hpp"

namespace orvell::app {

namespace {

using namespace std::chrono_literals;

constexpr auto kTokenTimeout = std::chrono::milliseconds(60s);
constexpr auto kSetupTimeout = std::chrono::milliseconds(15s);
// Bounds the wait in signOut, which does not end before its request has been answered or given up.
constexpr auto kSignOutTimeout = std::chrono::milliseconds(10s);

std::string signInErrorText(SignInError::Kind kind, int status,
                            const std::optional<std::string>& message) {
    switch (kind) {
        case SignInError::Kind::server:
            // The service's own words win; without them, status 503 gives "Orvell answered 503."
            return message ? *message : "Orvell answered " + std::to_string(status) + ".";
        case SignInError::Kind::cancelled:
            return "Sign-in was cancelled.";
        case SignInError::Kind::couldNotStart:
            return "The sign-in window couldn't open.";
        case SignInError::Kind::stateMismatch:
            return "The sign-in answer didn't match this request. Try again.";
        case SignInError::Kind::missingCode:
            return "Orvell didn't send a sign-in code back.";
        case SignInError::Kind::expired:
            return "The sign-in code expired or was already used. Try again.";
        case SignInError::Kind::unexpectedResponse:
            return "Orvell's answer wasn't one this app understands.";
    }
    // Reached only by a value outside the enum. With no default case above, compilers can warn
    // when a new kind lacks its text.
    return {};
}

// The "message" of an error body, when the body is one.
std::optional<std::string> errorMessage(const std::string& body) {
    try {
        return fromJson<ErrorBody>(readJson(body)).message;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// For bodies of successful answers: broken JSON and JSON of the wrong shape both become
// unexpectedResponse, so no parser exception reaches the callers.
template <class T>
T decodeOrUnexpected(const std::string& body) {
    try {
        return fromJson<T>(readJson(body));
    } catch (const std::exception&) {
        throw SignInError::unexpectedResponse();
    }
}

bool isSuccess(int status) {
    return status >= 200 && status <= 299;
}

// A URL that does not parse gives no items, which signIn then reports as a state mismatch.
std::vector<URLQueryItem> queryItemsOf(const std::string& url) {
    std::optional<URLParts> parts = URLParts::absolute(url);
    return parts ? parts->queryItems : std::vector<URLQueryItem>{};
}

}  // namespace

// The text is built from message_, as the parameter has been moved from by then; message_ must
// therefore stay declared before description_.
SignInError::SignInError(Kind kind, int status, std::optional<std::string> message)
    : kind_(kind),
      status_(status),
      message_(std::move(message)),
      description_(signInErrorText(kind, status, message_)) {}

// The count is in random bytes, not characters: 32 bytes take 43 base64 characters before any
// padding.
std::string randomUrlSafeText(std::size_t count) {
    return base64UrlEncode(randomBytes(count));
}

// Hashes the characters of the verifier text, not the random bytes behind it. This has to match
// the "S256" method that signIn names in its URL.
std::string pkceChallenge(std::string_view verifier) {
    const Sha256Digest digest = sha256(asBytes(verifier));
    return base64UrlEncode(ByteView(digest.data(), digest.size()));
}

PkcePair PkcePair::make() {
    PkcePair pair;
    pair.verifier = randomUrlSafeText(32);
    pair.challenge = pkceChallenge(pair.verifier);
    return pair;
}

std::string computerNameFrom(std::optional<std::string_view> machineInfo,
                             std::optional<std::string> hostName) {
    if (machineInfo) {
        std::istringstream lines{std::string(*machineInfo)};
        std::string line;
        while (std::getline(lines, line)) {
            constexpr std::string_view key = "PRETTY_HOSTNAME=";
            // Searching backwards from position 0 can match only there, so this is a prefix test;
            // an indented or commented line is passed over.
            if (line.rfind(key, 0) != 0) {
                continue;
            }
            std::string value = line.substr(key.size());
            // Strips one matching pair of quotes, so "Study" with its quotes goes from 7
            // characters to 5. The length test keeps a lone quote mark from counting as both ends.
            // Escapes inside the value are left as they are.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front()) {
                value = value.substr(1, value.size() - 2);
            }
            // An empty name does not end the search; a later line or the host name can still
            // supply one.
            if (!value.empty()) {
                return value;
            }
        }
    }
    if (hostName && !hostName->empty()) {
        return *hostName;
    }
    return "Mac";
}

std::string currentComputerName() {
    std::optional<std::string> machineInfo;
    if (std::ifstream file("/etc/machine-info"); file) {
        std::ostringstream text;
        text << file.rdbuf();
        machineInfo = text.str();
    }
    std::optional<std::string> hostName;
    char buffer[HOST_NAME_MAX + 1] = {};
    // One byte less than the zeroed buffer is offered, so the text stays terminated even if the
    // name is cut short.
    if (::gethostname(buffer, sizeof buffer - 1) == 0) {
        hostName = std::string(buffer);
    }
    return computerNameFrom(machineInfo, hostName);
}

SignInDeviceInfo SignInDeviceInfo::current() {
    SignInDeviceInfo info;
    info.name = currentComputerName();
    info.osVersion = ServerConfiguration::osVersion();
    info.appVersion = ServerConfiguration::appVersion();
    // Deferred to the moment signIn calls it, so collecting the device info does not by itself
    // create and store an identifier.
    info.installationId = [] { return installationIdentifier(UserDefaults::standard()); };
    return info;
}

std::optional<std::string> serviceURL(
    std::string_view baseURL, std::string_view path,
    const std::vector<std::pair<std::string, std::string>>& items) {
    auto parsed = boost::urls::parse_uri(baseURL);
    if (!parsed) {
        return std::nullopt;
    }
    boost::urls::url url(*parsed);
    // This is a view that edits the URL in place, so pushing and popping segments changes the
    // result directly.
    auto segments = url.segments();
    if (!segments.empty() && segments.back().empty()) {
        segments.pop_back();  // "http://host/api/" appends after "api"
    }
    std::string_view rest = path;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        std::string_view component = rest.substr(0, slash);
        // Skipping empty components makes leading, trailing and doubled slashes harmless: "/a//b/"
        // appends just "a" and "b".
        if (!component.empty()) {
            segments.push_back(component);
        }
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    }
    // Given items replace a query in the base, while an empty list leaves that query standing.
    // Appending through params also percent-encodes the values where needed.
    if (!items.empty()) {
        url.remove_query();
        auto params = url.params();
        for (const auto& [name, value] : items) {
            params.append({name, value});
        }
    }
    return std::string(url.buffer());
}

OrvellAccountClient::OrvellAccountClient(ServerConfiguration server, HttpClient& http,
                                         WebAuthSessionFactory& sessions, SignInDeviceInfo device)
    : server_(std::move(server)), http_(http), sessions_(sessions), device_(std::move(device)) {}

Task<std::string> OrvellAccountClient::authenticate(std::string url) {
    OneShot<WebAuthResult> reply;
    std::shared_ptr<WebAuthSession> session =
        sessions_.make(std::move(url), std::string(kCallbackScheme));
    // The member keeps the session alive beyond this coroutine's own reference, until a later call
    // puts another in its place.
    session_ = session;
    // The callback resolves a copy of the reply that shares its state with the one awaited below.
    // A false return throws at once instead of waiting for an answer from a session that never
    // started.
    if (!session->start([reply](WebAuthResult result) { reply.resolve(std::move(result)); })) {
        throw SignInError::couldNotStart();
    }
    WebAuthResult result = co_await reply;
    if (auto* callback = std::get_if<std::string>(&result)) {
        co_return std::move(*callback);
    }
    const WebAuthError& error = std::get<WebAuthError>(result);
    switch (error.failure) {
        case WebAuthFailure::cancelled:
            throw SignInError::cancelled();
        case WebAuthFailure::couldNotStart:
            throw SignInError::couldNotStart();
        case WebAuthFailure::other:
            // Failures without a sentence of their own leave the switch and keep the session's
            // description.
            break;
    }
    throw WebAuthSessionError(error.description);
}

// The window URL carries only the challenge; the verifier stays in this frame until the token
// request, which ties the code to this sign-in. A fresh state ties the callback to it as well.
// Throws SignInError at the first step that fails.
Task<DeviceCredentials> OrvellAccountClient::signIn() {
    const PkcePair pkce = PkcePair::make();
    const std::string state = randomUrlSafeText(16);
    const std::string installationId = device_.installationId ? device_.installationId() : "";
    std::optional<std::string> url = serviceURL(server_.baseURL, "mac/sign-in",
                                                {{"state", state},
                                                 {"code_challenge", pkce.challenge},
                                                 {"code_challenge_method", "S256"},
                                                 {"name", device_.name},
                                                 {"os_version", device_.osVersion},
                                                 {"app_version", device_.appVersion},
                                                 {"installation_id", installationId}});
    if (!url) {
        throw SignInError::couldNotStart();
    }
    const std::string callback = co_await authenticate(std::move(*url));

    const std::vector<URLQueryItem> items = queryItemsOf(callback);
    // When a name occurs twice the first one counts. An item may also lack a value altogether,
    // hence the null checks on both the item and its value.
    auto first = [&](std::string_view name) -> const URLQueryItem* {
        for (const URLQueryItem& item : items) {
            if (item.name == name) {
                return &item;
            }
        }
        return nullptr;
    };
    const URLQueryItem* returnedState = first("state");
    // Checked before the code is looked at, so a code from an answer to some other request is
    // never exchanged.
    if (returnedState == nullptr || !returnedState->value || *returnedState->value != state) {
        throw SignInError::stateMismatch();
    }
    const URLQueryItem* code = first("code");
    if (code == nullptr || !code->value || code->value->empty()) {
        throw SignInError::missingCode();
    }

    // The URL fallback is not needed here, since the same base already parsed for the sign-in
    // window.
    HttpRequest request{
        .method = "POST",
        .url = serviceURL(server_.baseURL, "devices/token", {}).value_or(server_.baseURL),
        .headers = {{"Content-Type", "application/json"}},
        .body = writeJson(toJson(TokenRequest{*code->value, pkce.verifier})),
        .timeout = kTokenTimeout,
    };
    const HttpResponse answer = co_await fetch(http_, std::move(request));
    if (isSuccess(answer.status)) {
        co_return decodeOrUnexpected<DeviceCredentials>(answer.body);
    }
    // Must precede the general error below, or a used or outdated code would be shown as a plain
    // server answer.
    if (answer.status == 401) {
        throw SignInError::expired();
    }
    throw SignInError::server(answer.status, errorMessage(answer.body));
}

// The path and token are held by reference across the await, so they must outlive it. deviceSetup
// and webSessionCode pass a literal and their own by-value parameter, and both await the result on
// the spot. The status is left for the caller to judge.
Task<HttpResponse> OrvellAccountClient::authorizedRequest(std::string method, std::string_view path,
                                                          const std::string& deviceToken,
                                                          std::chrono::milliseconds timeout) {
    HttpRequest request{
        .method = std::move(method),
        .url = serviceURL(server_.baseURL, path, {}).value_or(server_.baseURL),
        .headers = {{"Authorization", "Bearer " + deviceToken}},
        .timeout = timeout,
    };
    co_return co_await fetch(http_, std::move(request));
}

Task<DeviceSetup> OrvellAccountClient::deviceSetup(std::string deviceToken) {
    const HttpResponse answer =
        co_await authorizedRequest("GET", "devices/setup", deviceToken, kSetupTimeout);
    if (!isSuccess(answer.status)) {
        throw SignInError::server(answer.status, errorMessage(answer.body));
    }
    co_return decodeOrUnexpected<DeviceSetup>(answer.body);
}

Task<std::string> OrvellAccountClient::webSessionCode(std::string deviceToken) {
    const HttpResponse answer =
        co_await authorizedRequest("POST", "devices/web-session", deviceToken, kSetupTimeout);
    if (!isSuccess(answer.status)) {
        throw SignInError::server(answer.status, errorMessage(answer.body));
    }
    co_return decodeOrUnexpected<WindowCode>(answer.body).code;
}

// The return path travels as one encoded query value, so an "&" inside it does not start another
// item.
std::optional<std::string> OrvellAccountClient::sessionURL(std::string_view code,
                                                           std::string_view returnPath) const {
    return serviceURL(server_.baseURL, "mac/session",
                      {{"code", std::string(code)}, {"return_to", std::string(returnPath)}});
}

Task<AccountConnectOutcome> OrvellAccountClient::connectAccount(AccountConnectRequest request,
                                                                std::optional<std::string> code) {
    const std::string state = randomUrlSafeText(16);
    std::vector<std::pair<std::string, std::string>> items{{"provider", request.provider},
                                                           {"state", state}};
    // Absent options are left out of the query entirely rather than sent as empty values.
    if (request.mode) {
        items.emplace_back("mode", *request.mode);
    }
    if (request.loginHint) {
        items.emplace_back("login_hint", *request.loginHint);
    }
    if (code) {
        items.emplace_back("code", *code);
    }
    std::optional<std::string> url = serviceURL(server_.baseURL, "mac/connect", items);
    if (!url) {
        throw SignInError::couldNotStart();
    }
    const std::string callback = co_await authenticate(std::move(*url));
    // The state goes along with the callback because this function does not compare the two
    // itself. No token request follows, unlike in signIn.
    co_return accountConnectOutcome(callback, state);
}

Task<void> OrvellAccountClient::signOut(std::string deviceToken) {
    HttpRequest request{
        .method = "POST",
        .url = serviceURL(server_.baseURL, "devices/sign-out", {}).value_or(server_.baseURL),
        .headers = {{"Authorization", "Bearer " + deviceToken}},
        .timeout = kSignOutTimeout,
    };
    OneShot<bool> done;
    // Resolves whatever the result is, so a refusal or a timeout ends the sign-out just as a
    // success does, and the caller learns nothing of the difference.
    http_.send(std::move(request), [done](HttpResult) { done.resolve(true); });
    co_await done;
}

}  // namespace orvell::app
