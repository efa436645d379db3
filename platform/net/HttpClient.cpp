/*
 * Runs HTTP and HTTPS requests with Asio and Beast on one background thread per client and hands
 * back the response or a transport error. The URL is first split into the parts that connecting
 * and the request line need. An Operation then runs as a chain of callbacks: resolve, connect, TLS
 * handshake for https, write, read. Each step starts the next or ends the chain through finish,
 * which delivers the result. A single deadline bounds the whole chain, and a coroutine wrapper
 * turns the callback into a value or an exception.
 */
#include "platform/net/HttpClient.hpp"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <optional>
#include <thread>

#include "platform/runtime/OneShot.hpp"

namespace orvell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

const std::string* HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        // Comparing the sizes first keeps std::equal, which is given no end for `name`, from
        // reading past it.
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            return &value;
        }
    }
    return nullptr;
}

namespace {

// What the later steps need from the URL. For an IPv6 literal with port 8080, `host` loses the
// brackets for the resolver while `hostHeader` keeps them and the port; path "/a" with query "b=1"
// gives "/a?b=1".
struct Target {
    bool secure = false;
    std::string host;  // without brackets
    std::string port;
    std::string hostHeader;
    std::string pathAndQuery;
};

std::optional<Target> targetOf(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) {
        return std::nullopt;
    }
    Target target;
    const std::string scheme(parsed->scheme());
    if (scheme == "https") {
        target.secure = true;
    } else if (scheme != "http") {
        return std::nullopt;
    }
    if (!parsed->has_authority() || parsed->encoded_host().empty()) {
        return std::nullopt;
    }
    target.host = std::string(parsed->host_type() == boost::urls::host_type::ipv6
                                  ? std::string(parsed->encoded_host_address())
                                  : std::string(parsed->host()));
    // A port that is present but empty (a bare colon after the host) counts as not given, so the
    // scheme's default applies.
    target.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port())
                                                                : (target.secure ? "443" : "80");
    target.hostHeader = std::string(parsed->encoded_host_and_port());
    target.pathAndQuery = std::string(parsed->encoded_path());
    if (target.pathAndQuery.empty()) {
        target.pathAndQuery = "/";
    }
    if (parsed->has_query()) {
        target.pathAndQuery += "?";
        target.pathAndQuery += std::string(parsed->encoded_query());
    }
    return target;
}

// One request from resolving to the last byte, on the client's I/O thread.
class Operation : public std::enable_shared_from_this<Operation> {
public:
    // Members are initialised in declaration order, so `request_` already holds the request when
    // the deadline reads its timeout. Time spent queued for the I/O thread counts towards it.
    Operation(asio::io_context& io, asio::ssl::context& tls, HttpRequest request, Target target,
              UniqueFunction<void(HttpResult)> done)
        : resolver_(io),
          stream_(io, tls),
          request_(std::move(request)),
          target_(std::move(target)),
          done_(std::move(done)),
          deadline_(std::chrono::steady_clock::now() + request_.timeout) {}

    // The operation must already be owned by a shared_ptr: the handlers hold one from
    // shared_from_this, which keeps the streams, buffers and message alive while an asynchronous
    // step uses them.
    void start() {
        arm();
        auto self = shared_from_this();
        // The stream's own timeout covers its socket operations, not name resolution, so that step
        // gets a separate timer that cancels the resolver at the deadline.
        timer_ = std::make_unique<asio::steady_timer>(resolver_.get_executor());
        timer_->expires_at(deadline_);
        timer_->async_wait([self](beast::error_code error) {
            if (!error) {
                self->resolver_.cancel();
            }
        });
        resolver_.async_resolve(target_.host, target_.port,
                                [self](beast::error_code error, tcp::resolver::results_type found) {
                                    self->onResolved(error, std::move(found));
                                });
    }

private:
    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

    // Gives the next step the time left of the one deadline, not a fresh allowance: with a 60 s
    // timeout and 10 s gone after connecting, the handshake gets 50 s. With nothing left, one
    // clock tick makes the step expire almost at once.
    void arm() {
        const auto left = deadline_ - std::chrono::steady_clock::now();
        lowest().expires_after(left > std::chrono::steady_clock::duration::zero()
                                   ? left
                                   : std::chrono::steady_clock::duration(1));
    }

    void fail(const std::string& what, const beast::error_code& error) {
        // The clock is checked too, because a resolver cancelled by the timer reports an aborted
        // operation, not a Beast time-out. An error that arrives after the deadline therefore
        // counts as a time-out, whatever its code.
        if (std::chrono::steady_clock::now() >= deadline_ || error == beast::error::timeout) {
            finish(HttpTransportError("The request timed out."));
        } else {
            finish(HttpTransportError(what + ": " + error.message()));
        }
    }

    void finish(HttpResult result) {
        // Cancelling completes the timer's handler early and so releases its reference to this
        // object, which would otherwise live until the deadline.
        if (timer_) {
            timer_->cancel();
        }
        beast::error_code ignored;
        lowest().socket().close(ignored);
        if (done_) {
            // `done_` is emptied before the call, so a second finish delivers nothing.
            auto done = std::move(done_);
            done_ = nullptr;
            done(std::move(result));
        }
    }

    void onResolved(beast::error_code error, tcp::resolver::results_type found) {
        if (error) {
            return fail("Could not find the server", error);
        }
        arm();
        auto self = shared_from_this();
        lowest().async_connect(found, [self](beast::error_code connectError, const tcp::endpoint&) {
            self->onConnected(connectError);
        });
    }

    void onConnected(beast::error_code error) {
        if (error) {
            return fail("Could not connect to the server", error);
        }
        if (!target_.secure) {
            return write();
        }
        if (!SSL_set_tlsext_host_name(stream_.native_handle(), target_.host.c_str())) {
            return finish(HttpTransportError("Could not set up TLS for the server's name."));
        }
        // The context's verify_peer checks the chain; this also compares the certificate's name
        // with the host, without which a valid certificate for another host would pass.
        stream_.set_verify_callback(asio::ssl::host_name_verification(target_.host));
        arm();
        auto self = shared_from_this();
        stream_.async_handshake(asio::ssl::stream_base::client, [self](beast::error_code e) {
            if (e) {
                return self->fail("The secure connection failed", e);
            }
            self->write();
        });
    }

    void write() {
        message_.method_string(request_.method);
        message_.target(target_.pathAndQuery);
        message_.version(11);
        message_.set(http::field::host, target_.hostHeader);
        message_.set(http::field::connection, "close");
        // `set` replaces, so a caller's Host or Connection header overrides the values above, and
        // of two entries with the same name the last is sent.
        for (const auto& [name, value] : request_.headers) {
            message_.set(name, value);
        }
        message_.body() = std::move(request_.body);
        // Derives the length fields from the body, so it must follow the body's assignment.
        message_.prepare_payload();
        arm();
        auto self = shared_from_this();
        auto written = [self](beast::error_code e, std::size_t) {
            if (e) {
                return self->fail("Sending the request failed", e);
            }
            self->read();
        };
        if (target_.secure) {
            http::async_write(stream_, message_, written);
        } else {
            http::async_write(lowest(), message_, written);
        }
    }

    void read() {
        parser_.body_limit(HttpClient::kMaxBodyBytes);
        parser_.header_limit(64 * 1024);
        arm();
        auto self = shared_from_this();
        auto received = [self](beast::error_code e, std::size_t) { self->onRead(e); };
        if (target_.secure) {
            http::async_read(stream_, buffer_, parser_, received);
        } else {
            http::async_read(lowest(), buffer_, parser_, received);
        }
    }

    void onRead(beast::error_code error) {
        if (error == http::error::body_limit) {
            return finish(HttpTransportError("The server's answer is too large."));
        }
        if (error) {
            return fail("Reading the answer failed", error);
        }
        auto& answer = parser_.get();
        HttpResponse response;
        response.status = static_cast<int>(answer.result_int());
        for (const auto& field : answer) {
            response.headers.emplace_back(std::string(field.name_string()),
                                          std::string(field.value()));
        }
        response.body = std::move(answer.body());
        finish(std::move(response));
    }

    tcp::resolver resolver_;
    beast::ssl_stream<beast::tcp_stream> stream_;
    HttpRequest request_;
    Target target_;
    UniqueFunction<void(HttpResult)> done_;
    std::chrono::steady_clock::time_point deadline_;
    std::unique_ptr<asio::steady_timer> timer_;
    http::request<http::string_body> message_;
    beast::flat_buffer buffer_;
    http::response_parser<http::string_body> parser_;
};

}  // namespace

struct BeastHttpClient::Impl {
    asio::io_context io;
    // Keeps io.run() from returning while no request is under way.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    asio::ssl::context tls{asio::ssl::context::tls_client};
    std::thread thread;
};

BeastHttpClient::BeastHttpClient() : impl_(std::make_unique<Impl>()) {
    impl_->tls.set_default_verify_paths();
    impl_->tls.set_verify_mode(asio::ssl::verify_peer);
    impl_->tls.set_options(asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    // Started last, once the TLS context is set up. The raw pointer stays valid because the
    // destructor joins the thread before Impl is freed.
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

BeastHttpClient::~BeastHttpClient() {
    impl_->work.reset();
    impl_->io.stop();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
}

// The URL is read before `request` is moved away. A bad URL calls `done` on the caller's thread
// before send returns; an Operation's result comes from the I/O thread, where its steps run.
void BeastHttpClient::send(HttpRequest request, UniqueFunction<void(HttpResult)> done) {
    std::optional<Target> target = targetOf(request.url);
    if (!target) {
        done(HttpTransportError("The address is not an http or https URL."));
        return;
    }
    auto operation = std::make_shared<Operation>(impl_->io, impl_->tls, std::move(request),
                                                 std::move(*target), std::move(done));
    asio::post(impl_->io, [operation] { operation->start(); });
}

Task<HttpResponse> fetch(HttpClient& client, HttpRequest request) {
    OneShot<HttpResult> answer;
    client.send(std::move(request),
                [answer](HttpResult result) { answer.resolve(std::move(result)); });
    // The result may already be there, since BeastHttpClient answers a bad URL inside send.
    HttpResult result = co_await answer;
    if (auto* error = std::get_if<HttpTransportError>(&result)) {
        throw *error;
    }
    co_return std::get<HttpResponse>(std::move(result));
}

}  // namespace orvell
