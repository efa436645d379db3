#pragma once
// OrvellAccountClient: the application's only speaker of the service's account endpoints. It
// signs the Mac in through a browser session with a PKCE code exchange (S256), fetches the
// setup document and one-time web-session codes with the device token, builds the account
// page's session URL, runs the account-connect flow and tells the service about a sign-out.
// Every path is appended to the server configuration's base URL. The client keeps no account
// state: credentials live only in what signIn returns.
//
// Failures are thrown: SignInError, WebAuthSessionError (the session's own errors) and
// HttpTransportError. Nothing here logs a token, code, verifier, state or URL. Main loop only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/model/DeviceCredentialStore.hpp"
#include "app/model/ServerConfiguration.hpp"
#include "kit/protocol/json/JsonRecord.hpp"
#include "kit/protocol/setup/DeviceSetup.hpp"
#include "kit/protocol/setup/OrvellMacLink.hpp"
#include "platform/auth/WebAuthSession.hpp"
#include "platform/net/HttpClient.hpp"
#include "platform/runtime/Task.hpp"

namespace orvell::app {

class SignInError : public std::exception {
public:
    enum class Kind {
        server,
        cancelled,
        couldNotStart,
        stateMismatch,
        missingCode,
        expired,
        unexpectedResponse
    };

    static SignInError server(int status, std::optional<std::string> message) {
        return SignInError(Kind::server, status, std::move(message));
    }
    static SignInError cancelled() { return SignInError(Kind::cancelled); }
    static SignInError couldNotStart() { return SignInError(Kind::couldNotStart); }
    static SignInError stateMismatch() { return SignInError(Kind::stateMismatch); }
    static SignInError missingCode() { return SignInError(Kind::missingCode); }
    static SignInError expired() { return SignInError(Kind::expired); }
    static SignInError unexpectedResponse() { return SignInError(Kind::unexpectedResponse); }

    Kind kind() const { return kind_; }
    int status() const { return status_; }
    const std::optional<std::string>& message() const { return message_; }
    // The text the person sees.
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    // Same case, and for server the same status and message.
    bool operator==(const SignInError& other) const {
        return kind_ == other.kind_ &&
               (kind_ != Kind::server || (status_ == other.status_ && message_ == other.message_));
    }

private:
    explicit SignInError(Kind kind, int status = 0, std::optional<std::string> message = {});
    Kind kind_;
    int status_;
    std::optional<std::string> message_;
    std::string description_;
};

// An error of the web authentication session other than a cancel or a refused start.
struct WebAuthSessionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct TokenRequest {
    std::string code;
    std::string codeVerifier;
    static constexpr auto jsonFields() {
        return std::tuple{field("code", &TokenRequest::code),
                          field("codeVerifier", &TokenRequest::codeVerifier)};
    }
};

struct ErrorBody {
    std::optional<std::string> error;
    std::optional<std::string> code;
    std::optional<std::string> message;
    static constexpr auto jsonFields() {
        return std::tuple{field("error", &ErrorBody::error), field("code", &ErrorBody::code),
                          field("message", &ErrorBody::message)};
    }
};

struct WindowCode {
    std::string code;
    static constexpr auto jsonFields() { return std::tuple{field("code", &WindowCode::code)}; }
};

// What the sign-in URL says about this Mac.
struct SignInDeviceInfo {
    std::string name = "Mac";
    std::string osVersion = "0.0.0";
    std::string appVersion = "0";
    // Asked at each sign-in (the identifier is made at the first one).
    std::function<std::string()> installationId{};

    // This computer's values, with the identifier from the standard user defaults.
    static SignInDeviceInfo current();
};

// The PKCE pair of one sign-in.
struct PkcePair {
    std::string verifier;   // 43 characters of base64url
    std::string challenge;  // base64url(SHA-256(verifier)), unpadded
    static PkcePair make();
};

// Unpadded base64url of `count` random bytes.
std::string randomUrlSafeText(std::size_t count);
// The S256 challenge of a verifier.
std::string pkceChallenge(std::string_view verifier);

// The computer's name: "PRETTY_HOSTNAME" of machine-info when present, else the host name, else
// "Mac".
std::string computerNameFrom(std::optional<std::string_view> machineInfo,
                             std::optional<std::string> hostName);
std::string currentComputerName();

// `baseURL` with `path`'s components appended to its path and `items` as its query, percent-
// encoded; none when the base URL does not parse.
std::optional<std::string> serviceURL(
    std::string_view baseURL, std::string_view path,
    const std::vector<std::pair<std::string, std::string>>& items);

class OrvellAccountClient {
public:
    static constexpr std::string_view kCallbackScheme = "orvell-mac";

    OrvellAccountClient(ServerConfiguration server, HttpClient& http,
                        WebAuthSessionFactory& sessions, SignInDeviceInfo device);

    Task<DeviceCredentials> signIn();
    Task<DeviceSetup> deviceSetup(std::string deviceToken);
    Task<std::string> webSessionCode(std::string deviceToken);
    std::optional<std::string> sessionURL(std::string_view code, std::string_view returnPath) const;
    Task<AccountConnectOutcome> connectAccount(AccountConnectRequest request,
                                               std::optional<std::string> code);
    // Never fails.
    Task<void> signOut(std::string deviceToken);

    const ServerConfiguration& server() const { return server_; }
    // The session most recently started, or none.
    const std::shared_ptr<WebAuthSession>& session() const { return session_; }

private:
    Task<std::string> authenticate(std::string url);
    Task<HttpResponse> authorizedRequest(std::string method, std::string_view path,
                                         const std::string& deviceToken,
                                         std::chrono::milliseconds timeout);

    ServerConfiguration server_;
    HttpClient& http_;
    WebAuthSessionFactory& sessions_;
    SignInDeviceInfo device_;
    std::shared_ptr<WebAuthSession> session_;
};

}  // namespace orvell::app
