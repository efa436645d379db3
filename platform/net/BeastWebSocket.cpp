// The system's WebSocket session: Beast on one I/O thread per session, or on the owner's own
// loop when that is an AsioLoop. Every operation of a socket runs on one thread; results are
// posted to the socket owner's loop. What a socket learned of
// its end (status, close code and reason) sits behind a mutex so the owner may read it.

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/net/WebSocketClient.hpp"
#include "platform/runtime/AsioLoop.hpp"

namespace orvell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Where a ws:// or wss:// URL points.
struct Endpoint {
    // Decides between CoreImpl<true> and CoreImpl<false> in makeSocket, and which default port
    // parseEndpoint compares with.
    bool secure = false;
    std::string host;        // for resolving, SNI and the certificate check
    std::string port;        // for resolving
    std::string hostHeader;  // host, with ":port" when it isn't the scheme's default
    std::string target;      // path and query
};

std::optional<Endpoint> parseEndpoint(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !parsed->has_authority())
        return std::nullopt;
    Endpoint endpoint;
    const std::string scheme(parsed->scheme());
    if (scheme == "wss") {
        endpoint.secure = true;
    } else if (scheme != "ws") {
        return std::nullopt;
    }
    // For an IPv6 literal this form has no brackets, as the resolver and the certificate check
    // need it; the host header below is built from the encoded host, which keeps them.
    endpoint.host = parsed->host_address();
    if (endpoint.host.empty())
        return std::nullopt;
    const std::string defaultPort = endpoint.secure ? "443" : "80";
    endpoint.port =
        parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : defaultPort;
    endpoint.hostHeader = std::string(parsed->encoded_host_and_port());
    if (endpoint.port == defaultPort || !parsed->has_port() || parsed->port().empty()) {
        endpoint.hostHeader = std::string(parsed->encoded_host());
    }
    endpoint.target = std::string(parsed->encoded_path());
    if (endpoint.target.empty())
        endpoint.target = "/";
    if (parsed->has_query())
        endpoint.target += "?" + std::string(parsed->encoded_query());
    return endpoint;
}

// These texts are what a WebSocketError carries to the owner. describe picks among most of them,
// and kBadAddress is for a URL that parseEndpoint turned down.
const std::string kClosed = "Orvell closed the connection.";
const std::string kUnreachable = "Orvell can't be reached.";
const std::string kTimedOut = "The connection to Orvell timed out.";
const std::string kTooLarge = "A message from Orvell was too large.";
const std::string kCertificate = "Orvell's certificate wasn't accepted.";
const std::string kNoSecureConnection = "A secure connection to Orvell couldn't be made.";
const std::string kRefused = "Orvell refused the connection.";
const std::string kLost = "The connection to Orvell was lost.";
const std::string kCancelled = "The connection was cancelled.";
const std::string kBadAddress = "The address of Orvell isn't valid.";

// How much of an outgoing message is masked and written at a time.
constexpr std::size_t kWriteBufferBytes = 256 * 1024;

// The session's I/O thread.
class IOThread {
public:
    // The guard keeps run() from returning while no socket has work; without it the thread could
    // end before the first socket is made. The thread is the last member because it uses the
    // context as soon as it starts.
    IOThread() : guard_(asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}
    ~IOThread() {
        guard_.reset();
        // Stopping makes run() return without waiting for operations still under way, so their
        // handlers don't run. The join then waits for a handler that is already running. It must
        // not happen on the I/O thread itself, which can't join itself.
        context_.stop();
        thread_.join();
    }
    asio::io_context& context() { return context_; }

private:
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// What the owner may read of a socket's end, from its own thread.
struct EndState {
    mutable std::mutex mutex;
    // Taken from the answer to the upgrade request, also when that answer declines it.
    std::optional<unsigned> httpStatus;
    // Set together with the reason, and only when a read ends because the peer's close arrived.
    // After a timeout or a lost connection both stay empty.
    std::optional<std::uint16_t> closeCode;
    std::optional<std::string> closeReason;
};

// What BeastWebSocket drives without knowing whether TLS, plain TCP or a failed address is behind
// it. The end state sits in the base so that it can be read in each case; FailedCore leaves it
// empty.
class Core {
public:
    virtual ~Core() = default;
    virtual void start() = 0;
    virtual void receive(WebSocketClient::ReceiveHandler handler) = 0;
    virtual void sendText(std::string text, WebSocketClient::WriteCompletion completion) = 0;
    virtual void cancel(std::uint16_t code) = 0;
    EndState end;
};

// Connecting runs begin, secureHandshake and upgrade in turn, each started by the handler of the
// step before; after that pumpRead and pumpWrite do the work. Each handler holds a shared pointer
// to the object, so it outlives the owner's handle until its last operation ends, and it must be
// made with make_shared. The fields have no lock because they are touched only on the thread that
// runs io_.
template <bool Secure>
class CoreImpl final : public Core, public std::enable_shared_from_this<CoreImpl<Secure>> {
public:
    using Lowest = beast::tcp_stream;
    using Next = std::conditional_t<Secure, beast::ssl_stream<Lowest>, Lowest>;

    // tls may be null only when Secure is false, since makeStream dereferences it otherwise. io
    // and owner are kept as references and must outlive this object.
    CoreImpl(asio::io_context& io, ssl::context* tls, MainLoop& owner, bool onOwnersLoop,
             Endpoint endpoint, std::vector<std::pair<std::string, std::string>> headers)
        : io_(io),
          owner_(owner),
          onOwnersLoop_(onOwnersLoop),
          endpoint_(std::move(endpoint)),
          headers_(std::move(headers)),
          resolver_(io),
          timer_(io),
          ws_(makeStream(io, tls)) {}

    void start() override {
        asio::post(io_, [self = this->shared_from_this()] { self->begin(); });
    }

    // There is room for one waiting handler, so ask again only after the previous receive was
    // answered; a second one would take the first one's place. Asking before the connection is
    // open is fine: the handler waits until upgrade calls pumpRead.
    void receive(WebSocketClient::ReceiveHandler handler) override {
        if (startsHere()) {
            pendingReceive_ = std::move(handler);
            pumpRead();
            return;
        }
        // Taken from another thread, and also on the owner's loop once the socket has failed: the
        // error then arrives after this call has returned, not inside it.
        asio::post(io_, [self = this->shared_from_this(), h = std::move(handler)]() mutable {
            self->pendingReceive_ = std::move(h);
            self->pumpRead();
        });
    }

    void sendText(std::string text, WebSocketClient::WriteCompletion completion) override {
        if (startsHere()) {
            // Texts go out in queue order. One that is sent before the connection opens stays here
            // until upgrade calls pumpWrite.
            writes_.emplace_back(std::move(text), std::move(completion));
            pumpWrite();
            return;
        }
        asio::post(io_, [self = this->shared_from_this(), t = std::move(text),
                         c = std::move(completion)]() mutable {
            self->writes_.emplace_back(std::move(t), std::move(c));
            self->pumpWrite();
        });
    }

    void cancel(std::uint16_t code) override {
        // Posted even on the owner's own loop, so closing never starts inside the caller's call.
        asio::post(io_, [self = this->shared_from_this(), code] { self->doCancel(code); });
    }

private:
    static websocket::stream<Next> makeStream(asio::io_context& io, ssl::context* tls) {
        if constexpr (Secure) {
            return websocket::stream<Next>(io, *tls);
        } else {
            (void)tls;
            return websocket::stream<Next>(io);
        }
    }

    void begin() {
        if (cancelled_)
            return;
        // One deadline covers name lookup, TCP connect, TLS and the upgrade together. It is set
        // once here and isn't renewed between the steps.
        timer_.expires_after(WebSocketClient::handshakeTimeout);
        timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            // A timer that is cancelled ends with an error. One that had already expired when it
            // was cancelled may still arrive without one, which is why opened_ and failure_ are
            // checked as well.
            if (ec || self->opened_ || self->failure_)
                return;
            // Must be set before the cancel and close below: they make the pending step end with
            // an error, and describe reads this flag to report a timeout instead of a
            // cancellation.
            self->timedOut_ = true;
            self->resolver_.cancel();
            beast::error_code ignored;
            beast::get_lowest_layer(self->ws_).socket().close(ignored);
        });
        resolver_.async_resolve(
            endpoint_.host, endpoint_.port,
            [self = this->shared_from_this()](beast::error_code ec, tcp::resolver::results_type r) {
                if (ec)
                    return self->fail(self->describe(ec, kUnreachable));
                beast::get_lowest_layer(self->ws_).async_connect(
                    r, [self](beast::error_code ec2, const tcp::endpoint&) {
                        if (ec2)
                            return self->fail(self->describe(ec2, kUnreachable));
                        // Each message goes out at once instead of waiting for the
                        // acknowledgement of the one before (or of its own first part).
                        beast::error_code ignored;
                        beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(true),
                                                                               ignored);
                        self->secureHandshake();
                    });
            });
    }

    void secureHandshake() {
        if constexpr (Secure) {
            SSL* handle = ws_.next_layer().native_handle();
            beast::error_code notAnAddress;
            asio::ip::make_address(endpoint_.host, notAnAddress);
            // A name is sent as SNI and checked against the certificate's names; an address
            // literal is checked against its addresses (and never sent as SNI).
            const bool configured =
                notAnAddress ? SSL_set_tlsext_host_name(handle, endpoint_.host.c_str()) == 1 &&
                                   SSL_set1_host(handle, endpoint_.host.c_str()) == 1
                             : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle),
                                                             endpoint_.host.c_str()) == 1;
            // The name or address has to be in place before the handshake begins: SNI is part of
            // the client's first message, and the certificate is checked during the handshake.
            if (!configured)
                return fail(kNoSecureConnection);
            ws_.next_layer().async_handshake(
                ssl::stream_base::client, [self = this->shared_from_this()](beast::error_code ec) {
                    if (ec) {
                        // An error value has a meaning only within its category, so that is
                        // compared first. OpenSSL packs more than the reason into the value, and
                        // ERR_GET_REASON takes the reason out.
                        const bool certificate =
                            ec.category() == asio::error::get_ssl_category() &&
                            ERR_GET_REASON(static_cast<unsigned long>(ec.value())) ==
                                SSL_R_CERTIFICATE_VERIFY_FAILED;
                        return self->fail(
                            self->describe(ec, certificate ? kCertificate : kNoSecureConnection));
                    }
                    self->upgrade();
                });
        } else {
            upgrade();
        }
    }

    void upgrade() {
        // Beast's own handshake limit is off because timer_ already covers this step. No idle
        // limit and no keep-alive pings are set either.
        ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                       websocket::stream_base::none(), false});
        // The decorator holds its own copy of the headers. set replaces a field of the same name,
        // so if a name is given twice the last value is sent.
        ws_.set_option(websocket::stream_base::decorator(
            [headers = headers_](websocket::request_type& request) {
                for (const auto& [name, value] : headers)
                    request.set(name, value);
            }));
        // Each message is sent as one frame, however long it is.
        ws_.auto_fragment(false);
        // A client masks what it sends into this buffer, one write per buffer-full.
        ws_.write_buffer_bytes(kWriteBufferBytes);
        // A longer message ends the read with message_too_big. That fails the whole socket, with
        // kTooLarge as its text, and not just the one receive.
        ws_.read_message_max(WebSocketClient::largestMessage);
        ws_.async_handshake(
            response_, endpoint_.hostHeader, endpoint_.target,
            [self = this->shared_from_this()](beast::error_code ec) {
                {
                    // Recorded before the error is looked at, so the status is there when the
                    // owner hears of a declined upgrade. The lock ends with this block because
                    // fail may call the owner's handler directly, and that handler may ask for
                    // httpStatus, which takes the same mutex.
                    std::lock_guard lock(self->end.mutex);
                    if (self->response_.result_int() != 0) {
                        self->end.httpStatus = self->response_.result_int();
                    }
                }
                if (ec) {
                    return self->fail(self->describe(
                        ec, ec == websocket::error::upgrade_declined ? kRefused : kUnreachable));
                }
                self->timer_.cancel();
                // A cancel can come when the upgrade has succeeded but this handler hasn't run
                // yet. doCancel saw opened_ as false and left the code in cancelCode_, so the
                // close is made here and the socket never counts as opened.
                if (self->cancelled_)
                    return self->closeNow(self->cancelCode_);
                // Must come before the two pumps, which do nothing while it is false. They start
                // what was asked for during connecting.
                self->opened_ = true;
                // After the upgrade only the closing handshake has a limit.
                self->ws_.set_option(websocket::stream_base::timeout{
                    std::chrono::seconds(5), websocket::stream_base::none(), false});
                self->pumpWrite();
                self->pumpRead();
            });
    }

    // The order of the checks matters. A timeout closes the socket, which usually shows up as
    // operation_aborted, so timedOut_ is asked first or it would read as a cancellation. After a
    // cancel, whatever error follows is reported as kCancelled.
    std::string describe(beast::error_code ec, const std::string& otherwise) const {
        if (timedOut_)
            return kTimedOut;
        if (cancelled_ || ec == asio::error::operation_aborted)
            return kCancelled;
        if (ec == websocket::error::closed)
            return kClosed;
        if (ec == websocket::error::message_too_big)
            return kTooLarge;
        return otherwise;
    }

    // Whether a receive or write asked for on the owner's loop may start at once: the socket
    // runs on that loop and, having not failed, can't answer before the call returns.
    bool startsHere() const { return onOwnersLoop_ && owner_.isCurrent() && !failure_; }

    // Reads only on demand: one message for each receive, and nothing is read ahead while no
    // handler waits. Beast handles pings and the peer's close as part of a read, so they too are
    // noticed only while one is running.
    void pumpRead() {
        if (!pendingReceive_)
            return;
        if (failure_) {
            deliver(std::move(pendingReceive_), WebSocketError{*failure_});
            return;
        }
        if (!opened_ || reading_)
            return;
        reading_ = true;
        ws_.async_read(
            buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                // Cleared before anything is delivered, because on the owner's loop the handler
                // runs at once and may call receive again; that call has to find the socket free
                // to start the next read.
                self->reading_ = false;
                if (ec) {
                    if (ec == websocket::error::closed) {
                        // The code and reason are stored before fail, so that the handler it calls
                        // can already read them. The block releases the mutex first, since
                        // closeCode and closeReason lock it again.
                        std::lock_guard lock(self->end.mutex);
                        self->end.closeCode = static_cast<std::uint16_t>(self->ws_.reason().code);
                        self->end.closeReason = std::string(self->ws_.reason().reason.c_str());
                    }
                    return self->fail(self->describe(ec, kLost));
                }
                WebSocketMessage message;
                message.kind = self->ws_.got_text() ? WebSocketMessage::Kind::text
                                                    : WebSocketMessage::Kind::binary;
                // Copied out because the buffer is used again for the next message. It is emptied
                // before delivery, or a receive started from the handler would append to the old
                // bytes.
                message.data = beast::buffers_to_string(self->buffer_.data());
                self->buffer_.consume(self->buffer_.size());
                if (self->pendingReceive_) {
                    self->deliver(std::move(self->pendingReceive_), std::move(message));
                }
            });
    }

    void pumpWrite() {
        if (writes_.empty())
            return;
        if (failure_) {
            while (!writes_.empty()) {
                complete(std::move(writes_.front().second), WebSocketError{*failure_});
                writes_.pop_front();
            }
            return;
        }
        // Beast allows one write at a time on a stream, and no message may follow the close frame,
        // so later texts stay in the queue.
        if (!opened_ || writing_ || closing_)
            return;
        writing_ = true;
        ws_.text(true);
        ws_.async_write(asio::buffer(writes_.front().first),
                        [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                            self->writing_ = false;
                            auto completion = std::move(self->writes_.front().second);
                            self->writes_.pop_front();
                            if (ec) {
                                const auto text = self->describe(ec, kLost);
                                self->complete(std::move(completion), WebSocketError{text});
                                return self->fail(text);
                            }
                            self->complete(std::move(completion), std::nullopt);
                            self->pumpWrite();
                        });
    }

    // The first cancel decides the code; later ones change nothing. Setting cancelled_ before the
    // operations are stopped makes describe report their errors as kCancelled.
    void doCancel(std::uint16_t code) {
        if (cancelled_)
            return;
        cancelled_ = true;
        cancelCode_ = code;
        if (opened_)
            return closeNow(code);
        // Still connecting: drop what is under way; the upgrade's handler closes if it won.
        resolver_.cancel();
        // Without this the deadline could still expire and mark a cancelled connection as timed
        // out.
        timer_.cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    void closeNow(std::uint16_t code) {
        if (closing_)
            return;
        closing_ = true;
        // Sends the close frame and waits for the peer's. On an opened socket this is limited to
        // the 5 seconds set after the upgrade. The outcome doesn't matter: the TCP socket is
        // closed either way, and the owner is told only if no failure was reported before.
        ws_.async_close(websocket::close_reason(code),
                        [self = this->shared_from_this()](beast::error_code) {
                            beast::error_code ignored;
                            beast::get_lowest_layer(self->ws_).socket().close(ignored);
                            if (!self->failure_)
                                self->fail(kCancelled);
                        });
    }

    // The first failure stays: an error that only follows from it, such as one from a socket being
    // closed, doesn't replace its text. Failure is final, and receives or sends asked for later
    // are answered with the same text.
    void fail(const std::string& description) {
        if (!failure_)
            failure_ = description;
        timer_.cancel();
        pumpRead();
        pumpWrite();
    }

    // Results go to the owner's loop. Running on that loop already, inside a handler of the
    // loop's own (never inside a call of the owner's), a result is handed over at once.
    void deliver(WebSocketClient::ReceiveHandler handler, WebSocketReceiveResult result) {
        if (onOwnersLoop_) {
            handler(std::move(result));
            return;
        }
        // The handler and its result move into the posted task, so the owner gets them on its own
        // loop with nothing shared with the I/O thread.
        owner_.post([h = std::move(handler), r = std::move(result)]() mutable { h(std::move(r)); });
    }

    void complete(WebSocketClient::WriteCompletion completion, std::optional<WebSocketError> e) {
        // A sender that doesn't want to hear of the result may pass an empty completion.
        if (!completion)
            return;
        if (onOwnersLoop_) {
            completion(std::move(e));
            return;
        }
        owner_.post([c = std::move(completion), e = std::move(e)]() mutable { c(std::move(e)); });
    }

    asio::io_context& io_;
    MainLoop& owner_;
    // The socket runs on the owner's loop: a completion reaches the owner directly.
    const bool onOwnersLoop_;
    Endpoint endpoint_;
    std::vector<std::pair<std::string, std::string>> headers_;
    tcp::resolver resolver_;
    asio::steady_timer timer_;
    websocket::stream<Next> ws_;
    // A member because async_handshake writes the response into it after upgrade has returned.
    websocket::response_type response_;
    beast::flat_buffer buffer_;
    WebSocketClient::ReceiveHandler pendingReceive_;
    // A deque because async_write reads the front text in place, and adding at the back doesn't
    // move the elements already there.
    std::deque<std::pair<std::string, WebSocketClient::WriteCompletion>> writes_;
    std::optional<std::string> failure_;
    std::uint16_t cancelCode_ = 1000;
    // opened_, closing_, cancelled_ and timedOut_ only ever go from false to true. reading_ and
    // writing_ are true while their operation runs and fall back when it ends.
    bool opened_ = false;
    bool reading_ = false;
    bool writing_ = false;
    bool closing_ = false;
    bool cancelled_ = false;
    bool timedOut_ = false;
};

// A socket that could not even be made (an address that is not ws:// or wss://): every receive
// and write fails with the same error.
class FailedCore final : public Core {
public:
    FailedCore(MainLoop& owner, std::string description)
        : owner_(owner), description_(std::move(description)) {}
    // Reports nothing by itself; the owner learns of the bad address from its first receive or
    // send.
    void start() override {}
    void receive(WebSocketClient::ReceiveHandler handler) override {
        // Posted so that the handler never runs inside the call, and with a copy of the text
        // because later calls need it again.
        owner_.post([h = std::move(handler), d = description_]() mutable {
            h(WebSocketError{std::move(d)});
        });
    }
    void sendText(std::string, WebSocketClient::WriteCompletion completion) override {
        owner_.post([c = std::move(completion), d = description_]() mutable {
            if (c)
                c(WebSocketError{std::move(d)});
        });
    }
    void cancel(std::uint16_t) override {}

private:
    MainLoop& owner_;
    std::string description_;
};

// The owner's handle; letting it go closes the socket with 1000 unless it was cancelled.
class BeastWebSocket final : public WebSocketClient {
public:
    explicit BeastWebSocket(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    ~BeastWebSocket() override {
        // The core isn't destroyed under a running operation: the posted cancel and the pending
        // handlers hold it until the close is done.
        if (!cancelled_)
            core_->cancel(1000);
    }
    void start() override { core_->start(); }
    void receive(ReceiveHandler handler) override { core_->receive(std::move(handler)); }
    void sendText(std::string text, WriteCompletion completion) override {
        core_->sendText(std::move(text), std::move(completion));
    }
    void cancel(std::uint16_t code) override {
        cancelled_ = true;
        core_->cancel(code);
    }
    std::optional<unsigned> httpStatus() const override {
        // Held until the value has been copied for the caller, as the I/O thread may be writing it
        // at the same moment.
        std::lock_guard lock(core_->end.mutex);
        return core_->end.httpStatus;
    }
    std::optional<std::uint16_t> closeCode() const override {
        std::lock_guard lock(core_->end.mutex);
        return core_->end.closeCode;
    }
    std::optional<std::string> closeReason() const override {
        std::lock_guard lock(core_->end.mutex);
        return core_->end.closeReason;
    }

private:
    std::shared_ptr<Core> core_;
    bool cancelled_ = false;
};

class BeastSession final : public WebSocketSession {
public:
    // The TLS context is set up completely here, before a socket can exist, and all secure sockets
    // of the session then share it.
    explicit BeastSession(const std::string& trustedCertificatesPem)
        : tls_(ssl::context::tls_client) {
        SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
        tls_.set_default_verify_paths();
        // These authorities are accepted in addition to the default ones, not in their place.
        if (!trustedCertificatesPem.empty()) {
            tls_.add_certificate_authority(asio::buffer(trustedCertificatesPem));
        }
        // Without this a client goes on with the handshake even if the certificate fails its
        // check, and the name set in secureHandshake would have no effect.
        tls_.set_verify_mode(ssl::verify_peer);
    }

    // The socket comes back unstarted; nothing connects until start is called. A socket that runs
    // on the session's own thread uses its io_context by reference, so the session has to outlive
    // it.
    std::shared_ptr<WebSocketClient> makeSocket(MainLoop& owner,
                                                WebSocketRequest request) override {
        auto endpoint = parseEndpoint(request.url);
        // An owner that is itself an Asio loop runs the socket too: its results then reach the
        // owner without waking another thread.
        auto* ownerLoop = dynamic_cast<AsioLoop*>(&owner);
        asio::io_context& io = ownerLoop ? ownerLoop->context() : io_.context();
        std::shared_ptr<Core> core;
        // A bad URL still gives a usable socket, so the caller hears of it in the same way as of a
        // failed connection and has no null to check for.
        if (!endpoint) {
            core = std::make_shared<FailedCore>(owner, kBadAddress);
        } else if (endpoint->secure) {
            core =
                std::make_shared<CoreImpl<true>>(io, &tls_, owner, ownerLoop != nullptr,
                                                 std::move(*endpoint), std::move(request.headers));
        } else {
            core =
                std::make_shared<CoreImpl<false>>(io, nullptr, owner, ownerLoop != nullptr,
                                                  std::move(*endpoint), std::move(request.headers));
        }
        return std::make_shared<BeastWebSocket>(std::move(core));
    }

private:
    ssl::context tls_;
    // Last member: its thread stops before the TLS context goes.
    IOThread io_;
};

}  // namespace

std::shared_ptr<WebSocketSession> makeBeastWebSocketSession() {
    return std::make_shared<BeastSession>(std::string());
}

// Takes the extra authorities as PEM text; a text that can't be read as certificates makes the
// constructor throw, so no session is returned.
std::shared_ptr<WebSocketSession> makeBeastWebSocketSession(
    const std::string& trustedCertificatesPem) {
    return std::make_shared<BeastSession>(trustedCertificatesPem);
}

}  // namespace orvell
