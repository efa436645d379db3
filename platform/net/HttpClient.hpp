#pragma once
// HttpClient: one HTTP or HTTPS request in, the status, headers and body out, or a transport
// error with a plain description. Redirects are never followed (a 3xx answer is an answer); a
// body over kMaxBodyBytes, a time-out, a refused connection or a refused TLS handshake are
// transport errors. HTTPS checks the peer against the system's trust store, sends the host name
// (SNI) and verifies it against the certificate.
//
//   HttpResponse answer = co_await fetch(client, {.method = "GET", .url = url, .timeout = 15s});
//
// `fetch` throws HttpTransportError for a transport error. Nothing here logs: requests carry
// tokens.
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/runtime/Task.hpp"
#include "platform/runtime/UniqueFunction.hpp"

namespace orvell {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url{};  // http or https, absolute
    HttpHeaders headers{};
    std::string body{};
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers{};
    std::string body{};

    // The first header of that name (compared without case), or none.
    const std::string* header(std::string_view name) const;
};

struct HttpTransportError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using HttpResult = std::variant<HttpResponse, HttpTransportError>;

class HttpClient {
public:
    static constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

    virtual ~HttpClient() = default;
    // Sends `request`; `done` is called once, from any thread.
    virtual void send(HttpRequest request, UniqueFunction<void(HttpResult)> done) = 0;
};

// The real client: Asio and Beast on one I/O thread of its own.
class BeastHttpClient final : public HttpClient {
public:
    BeastHttpClient();
    ~BeastHttpClient() override;
    BeastHttpClient(const BeastHttpClient&) = delete;
    BeastHttpClient& operator=(const BeastHttpClient&) = delete;

    void send(HttpRequest request, UniqueFunction<void(HttpResult)> done) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Sends `request` and resumes the awaiting task on its own loop with the answer; throws
// HttpTransportError.
Task<HttpResponse> fetch(HttpClient& client, HttpRequest request);

}  // namespace orvell
