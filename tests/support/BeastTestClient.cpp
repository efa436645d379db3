/*
 * Gives tests a blocking HTTP and WebSocket client on top of Beast's asynchronous calls. Each
 * operation starts one call whose handler notes the error and sets a flag, and then runs a private
 * io_context on the calling thread until the flag is set or the guard time is over. Nothing moves
 * between calls, so incoming WebSocket data waits until the next one. HTTP requests and the
 * WebSocket connection step throw when they fail, but a refused upgrade leaves a closed client
 * that still has its status. Later WebSocket failures show in the return values and in isOpen().
 */
#include "tests/support/BeastTestClient.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <stdexcept>

namespace orvell::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::string lowerCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // The cast matters: std::tolower is undefined for negative values, which a plain char
        // above 127 can be.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// Runs the io_context until `done` or the guard; after the guard, `cancel` stops what is pending
// and the answer is false.
template <class Cancel>
bool runUntil(asio::io_context& io, const bool& done, std::chrono::milliseconds guard,
              Cancel cancel) {
    // A context that ran out of work in an earlier call stays stopped and would run nothing
    // without this.
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        // Zero handlers can mean that the time is up or that no work is left. Only the second
        // leaves the context stopped, and then nothing can set the flag any more.
        if (io.run_one_until(deadline) == 0 && io.stopped()) {
            break;
        }
    }
    if (done) {
        return true;
    }
    // The pending handler refers to local variables of the caller, so it must run before this
    // returns. Closing the socket makes it complete with an error, and the second run delivers
    // that. The flag may be set by then, but the answer stays false.
    cancel();
    io.restart();
    io.run();
    return false;
}

tcp::endpoint loopback(std::uint16_t port) {
    return {asio::ip::make_address_v4("127.0.0.1"), port};
}

// Gives -1 for anything but a hexadecimal digit, which queryValue() tests for; 'b' and 'B' both
// give 11.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

// Finds only names given in lower case, as httpRequest() stores them. A missing header and an
// empty one both give an empty string.
std::string HttpTestResponse::header(const std::string& lowerCaseName) const {
    const auto it = headers.find(lowerCaseName);
    return it == headers.end() ? std::string() : it->second;
}

// The guard applies to connecting, sending and reading separately, so a guard of 5 s allows up to
// about 15 s in all.
HttpTestResponse httpRequest(std::uint16_t port, const HttpTestRequest& request,
                             std::chrono::milliseconds guard) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    const auto cancel = [&] {
        beast::error_code ignored;
        stream.socket().close(ignored);
    };

    bool done = false;
    beast::error_code result;
    stream.async_connect(loopback(port), [&](beast::error_code error) {
        result = error;
        done = true;
    });
    // The order of the two tests matters: the result means something only once runUntil() has
    // returned.
    if (!runUntil(io, done, guard, cancel) || result) {
        throw std::runtime_error("could not connect to port " + std::to_string(port));
    }

    http::request<http::string_body> message{http::string_to_verb(request.method), request.target,
                                             11};
    message.set(http::field::host, request.host.value_or("127.0.0.1:" + std::to_string(port)));
    for (const auto& [name, value] : request.headers) {
        // Inserting keeps repeated names as separate fields, where setting would replace the
        // earlier one.
        message.insert(name, value);
    }
    message.body() = request.body;
    // Works out the length header from the body, so it has to follow the body's assignment.
    message.prepare_payload();
    // Each request has a connection of its own, so the service is asked to close it after
    // answering.
    message.keep_alive(false);

    done = false;
    http::async_write(stream, message, [&](beast::error_code error, std::size_t) {
        result = error;
        done = true;
    });
    if (!runUntil(io, done, guard, cancel) || result) {
        throw std::runtime_error("could not send the request");
    }

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Raises Beast's much smaller default limit to 256 MiB, so that large answers don't end in an
    // error.
    parser.body_limit(256u * 1024 * 1024);
    done = false;
    http::async_read(stream, buffer, parser, [&](beast::error_code error, std::size_t) {
        result = error;
        done = true;
    });
    if (!runUntil(io, done, guard, cancel) || result) {
        throw std::runtime_error("no answer to the request");
    }
    const auto& response = parser.get();
    HttpTestResponse answer;
    answer.status = response.result_int();
    for (const auto& field : response) {
        answer.headers.emplace(lowerCase(field.name_string()), std::string(field.value()));
    }
    answer.body = response.body();
    return answer;
}

// The first parameter with the name wins: for "/p?a=1&b=x%20y", asking for b gives "x y". A name
// without "=" gives an empty string, and an absent one gives nothing. Names are compared
// undecoded, and a "+" stays a "+".
std::optional<std::string> queryValue(std::string_view url, std::string_view name) {
    const auto question = url.find('?');
    if (question == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = url.substr(question + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        const auto equals = pair.find('=');
        // Without an "=" the position is npos, so the whole pair is taken as the name.
        if (pair.substr(0, equals) != name) {
            continue;
        }
        const std::string_view raw =
            equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
        std::string decoded;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // Both digits must be there: "%41" becomes 4 * 16 + 1 = 65, "A", while a cut-off "%4"
            // or a "%zz" is copied as it stands.
            if (raw[i] == '%' && i + 2 < raw.size() && hexDigit(raw[i + 1]) >= 0 &&
                hexDigit(raw[i + 2]) >= 0) {
                decoded += static_cast<char>(hexDigit(raw[i + 1]) * 16 + hexDigit(raw[i + 2]));
                i += 2;
            } else {
                decoded += raw[i];
            }
        }
        return decoded;
    }
    return std::nullopt;
}

// The context comes before the stream built on it, so it is also destroyed after it. The close
// code stays empty unless the peer's close frame was read.
struct WebSocketTestClient::Impl {
    asio::io_context io;
    websocket::stream<beast::tcp_stream> ws{io};
    beast::flat_buffer buffer;
    unsigned status = 0;
    bool open = false;
    std::optional<std::uint16_t> code;
    std::string reason;

    // Drops the connection without a closing handshake. The error is ignored because the socket
    // may be closed already.
    void cancel() {
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
        open = false;
    }
};

WebSocketTestClient::WebSocketTestClient(std::uint16_t port, std::optional<std::string> bearerToken,
                                         std::string target, std::chrono::milliseconds guard)
    : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    const auto cancel = [&impl] { impl.cancel(); };
    bool done = false;
    beast::error_code result;
    beast::get_lowest_layer(impl.ws).async_connect(loopback(port), [&](beast::error_code error) {
        result = error;
        done = true;
    });
    if (!runUntil(impl.io, done, guard, cancel) || result) {
        throw std::runtime_error("could not connect to port " + std::to_string(port));
    }
    // Must be set before the handshake, which calls it on the upgrade request. Without a token no
    // authorization header is sent.
    impl.ws.set_option(websocket::stream_base::decorator(
        [token = std::move(bearerToken)](websocket::request_type& request) {
            if (token) {
                request.set(http::field::authorization, "Bearer " + *token);
            }
        }));
    impl.ws.read_message_max(256u * 1024 * 1024);
    websocket::response_type response;
    done = false;
    impl.ws.async_handshake(response, "127.0.0.1:" + std::to_string(port), target,
                            [&](beast::error_code error) {
                                result = error;
                                done = true;
                            });
    // Unlike the connection step, an error alone does not throw here: a service that answers 401
    // leaves a status of 401 and a client that isn't open, for the test to check.
    if (!runUntil(impl.io, done, guard, cancel)) {
        throw std::runtime_error("no answer to the upgrade");
    }
    impl.status = response.result_int();
    impl.open = !result;
    if (result) {
        impl.cancel();
    }
}

// The peer sees the connection drop without a close frame; call close() first for an orderly end.
WebSocketTestClient::~WebSocketTestClient() {
    impl_->cancel();
}

unsigned WebSocketTestClient::upgradeStatus() const {
    return impl_->status;
}

bool WebSocketTestClient::isOpen() const {
    return impl_->open;
}

bool WebSocketTestClient::send(std::string_view text) {
    Impl& impl = *impl_;
    if (!impl.open) {
        return false;
    }
    bool done = false;
    beast::error_code result;
    impl.ws.text(true);
    // The buffer only points at the caller's text, which is enough because this call does not
    // return before the write has ended.
    impl.ws.async_write(asio::buffer(text.data(), text.size()),
                        [&](beast::error_code error, std::size_t) {
                            result = error;
                            done = true;
                        });
    // A failed or overdue write ends the client for good: later sends return false and later
    // receives return nothing.
    if (!runUntil(impl.io, done, std::chrono::seconds(20), [&impl] { impl.cancel(); }) || result) {
        impl.open = false;
        return false;
    }
    return true;
}

std::optional<std::string> WebSocketTestClient::receive(std::chrono::milliseconds guard) {
    Impl& impl = *impl_;
    if (!impl.open) {
        return std::nullopt;
    }
    bool done = false;
    beast::error_code result;
    impl.ws.async_read(impl.buffer, [&](beast::error_code error, std::size_t) {
        result = error;
        done = true;
    });
    // Running out of time closes the connection too, so a short guard can't be used to poll and
    // then go on. To expect silence, make it the last thing done with the client.
    if (!runUntil(impl.io, done, guard, [&impl] { impl.cancel(); })) {
        return std::nullopt;
    }
    if (result) {
        impl.open = false;
        // This error means that a close frame came, so there is a code and reason to keep. A
        // connection that just broke off leaves the code empty.
        if (result == websocket::error::closed) {
            impl.code = static_cast<std::uint16_t>(impl.ws.reason().code);
            impl.reason = std::string(impl.ws.reason().reason.c_str());
        }
        beast::error_code ignored;
        beast::get_lowest_layer(impl.ws).socket().close(ignored);
        return std::nullopt;
    }
    std::string text = beast::buffers_to_string(impl.buffer.data());
    // The buffer is kept between calls and reads append to it, so without this the next message
    // would begin with this one's text.
    impl.buffer.consume(impl.buffer.size());
    return text;
}

std::optional<std::uint16_t> WebSocketTestClient::closeCode() const {
    return impl_->code;
}

std::string WebSocketTestClient::closeReason() const {
    return impl_->reason;
}

// Sends the normal close code and waits up to 20 s for the peer's side of the handshake. Whatever
// comes of it, the socket is then closed and the client no longer open, so a second call does
// nothing. The close code is not noted on this path.
void WebSocketTestClient::close() {
    Impl& impl = *impl_;
    if (!impl.open) {
        return;
    }
    bool done = false;
    impl.ws.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
    runUntil(impl.io, done, std::chrono::seconds(20), [&impl] { impl.cancel(); });
    impl.cancel();
}

}  // namespace orvell::testing
