#include "devservice/DevService.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "devservice/DevServiceState.hpp"
#include "devservice/DevServiceWeb.hpp"
#include "devservice/LoopbackPeer.hpp"
#include "kit/protocol/frames/DeviceProtocol.hpp"
#include "kit/protocol/frames/FrameCoder.hpp"
#include "platform/crypto/Base64.hpp"
#include "platform/crypto/SecureRandom.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/crypto/UUID.hpp"
#include "platform/files/ApplicationSupport.hpp"
#include "platform/logging/Logger.hpp"

namespace orvell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using Clock = std::chrono::steady_clock;

// One limit for three places: a WebSocket message, the MessageBuffer that holds it, and the body
// of an HTTP request.
constexpr std::size_t kLargestFrame = 64u * 1024 * 1024;
constexpr std::size_t kKeptFramesPerKind = 1000;
// This is less than kLargestFrame, so one frame can exceed it alone: a 20 MiB result pushes out
// the other non-event frames of its device and is still kept.
constexpr std::size_t kKeptBytesPerKind = 16u * 1024 * 1024;
// Holds for sign-in codes and web-session codes alike, measured on the clock that advanceClock()
// can shift.
constexpr auto kCodeLifetime = std::chrono::seconds(60);
constexpr std::int64_t kDefaultCallDeadline = 30000;
// In milliseconds, 24 hours being 86,400,000. Besides bounding the wait, the limit keeps a huge
// deadline from overflowing when it is added to a clock's time point.
constexpr std::int64_t kLongestCallDeadline = 24LL * 60 * 60 * 1000;
constexpr const char* kSessionCookie = "orvell_dev_session";
constexpr const char* kBundleIdentifier = "com.quillon.Orvell.DevService";

std::string randomToken() {
    return base64UrlEncode(randomBytes(32));
}

// Device records hold this digest in place of the token, so the saved state can't give a token
// back; a token that arrives is digested the same way and the digests are compared.
std::string tokenDigest(std::string_view token) {
    const Sha256Digest digest = sha256(asBytes(token));
    return hexLowercase(digest);
}

// An empty text passes, since there is no character to fail it; signIn() therefore checks the
// length first.
bool isBase64UrlText(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

bool isAsciiLetters(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    });
}

// The 11 stands for HTTP/1.1 and is provisional: HttpSession::respond() puts the request's own
// version in its place. "no-store" keeps codes, tokens and changing pages out of caches.
Response makeResponse(unsigned status, std::string_view contentType, std::string body) {
    Response response{static_cast<http::status>(status), 11};
    response.set(http::field::server, "OrvellDevService");
    response.set(http::field::cache_control, "no-store");
    if (!contentType.empty()) {
        response.set(http::field::content_type, contentType);
    }
    response.body() = std::move(body);
    return response;
}

Response jsonResponse(unsigned status, const JSONValue& body) {
    return makeResponse(status, "application/json", writeJson(body));
}

Response textResponse(unsigned status, std::string text) {
    return makeResponse(status, "text/plain; charset=utf-8", std::move(text) + "\n");
}

Response htmlResponse(std::string html) {
    return makeResponse(200, "text/html; charset=utf-8", std::move(html));
}

// The location goes into the header as it is given, so callers percent-encode the parts that come
// from a request.
Response redirect(unsigned status, const std::string& location) {
    Response response = makeResponse(status, {}, {});
    response.set(http::field::location, location);
    return response;
}

// The first value of each query item; an item without "=" has an empty value.
using QueryItems = std::map<std::string, std::string, std::less<>>;

std::optional<std::string> item(const QueryItems& items, std::string_view name) {
    if (auto it = items.find(name); it != items.end()) {
        return it->second;
    }
    return std::nullopt;
}

// The scheme is matched exactly, capitals included: "Bearer abc" gives "abc", while "bearer abc"
// and a bare "Bearer " give nothing. A token that is returned is thus at least one character long.
std::optional<std::string> bearerToken(const Request& request) {
    const auto it = request.find(http::field::authorization);
    if (it == request.end()) {
        return std::nullopt;
    }
    const std::string_view value(it->value().data(), it->value().size());
    constexpr std::string_view prefix = "Bearer ";
    if (value.size() <= prefix.size() || value.substr(0, prefix.size()) != prefix) {
        return std::nullopt;
    }
    return std::string(value.substr(prefix.size()));
}

// Walks each Cookie header and cuts it at the semicolons. For "a=1; b=x=y" and the name "b", the
// first pair doesn't match, the space before the second is dropped, and the cut at the first "="
// gives "x=y". A pair without "=" is skipped, and the first match wins.
std::optional<std::string> cookieValue(const Request& request, std::string_view name) {
    const auto [first, last] = request.equal_range(http::field::cookie);
    for (auto it = first; it != last; ++it) {
        std::string_view rest(it->value().data(), it->value().size());
        while (!rest.empty()) {
            const auto end = rest.find(';');
            std::string_view pair = rest.substr(0, end);
            // Without a further semicolon the rest becomes empty, which ends the loop after this
            // pair.
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            while (!pair.empty() && pair.front() == ' ') {
                pair.remove_prefix(1);
            }
            const auto equals = pair.find('=');
            if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
                return std::string(pair.substr(equals + 1));
            }
        }
    }
    return std::nullopt;
}

// Stands in while no setup document has been stored. It takes the port as an argument because the
// connector's address depends on the port that was actually bound.
JSONValue defaultSetupDocument(std::uint16_t port) {
    JSONObject provider{{"id", "google"}, {"label", "Google"}};
    JSONObject onboarding{{"steps", JSONArray{}}, {"current", "DONE"}};
    return JSONObject{
        {"connectorURL", "http://127.0.0.1:" + std::to_string(port) + "/mcp"},
        {"aiApps", JSONArray{}},
        {"accounts", JSONArray{}},
        {"providers", JSONArray{JSONValue(provider)}},
        {"onboarding", onboarding},
    };
}

JSONValue messageBody(std::string_view message) {
    return JSONObject{{"message", std::string(message)}};
}

const std::string kNotSignedIn = "This Mac isn't signed in.";

// The conversion to IPv4 throws for an IPv6 address, so isOwnUsersConnection() checks both ends
// before it calls this.
TcpEnd tcpEnd(const tcp::endpoint& endpoint) {
    return TcpEnd{endpoint.address().to_v4().to_bytes(), endpoint.port()};
}

// Loopback is shared by every user of the computer: only the person's own programs are served.
bool isOwnUsersConnection(const tcp::socket& socket) {
    // The owner is looked up from both ends of the connection, the peer's and this one, and
    // compared with the user this process runs as. An end that can't be read, or that isn't IPv4,
    // counts as a stranger's.
    beast::error_code error;
    const auto peer = socket.remote_endpoint(error);
    if (error) {
        return false;
    }
    const auto local = socket.local_endpoint(error);
    if (error || !peer.address().is_v4() || !local.address().is_v4()) {
        return false;
    }
    return loopbackPeerUid(tcpEnd(peer), tcpEnd(local)) == ::geteuid();
}

class HttpSession;
class DeviceSocket;

// The read buffer of a device socket. A message is read into it whole, and a message that is
// kept takes the buffer's bytes along instead of a copy of them; the next message then starts
// a buffer of its own, which the reader sizes to the message from its frame header.
class MessageBuffer {
public:
    using const_buffers_type = asio::const_buffer;
    using mutable_buffers_type = asio::mutable_buffer;

    std::size_t size() const { return size_; }
    std::size_t max_size() const { return kLargestFrame; }
    std::size_t capacity() const { return capacity_; }
    const_buffers_type data() const { return {bytes_.get(), size_}; }
    std::string_view view() const { return {bytes_.get(), size_}; }

    // Written as a subtraction so that a huge n can't wrap around. The bytes from an earlier
    // prepare() that weren't committed are lost when the buffer grows, because just size_ bytes
    // are copied.
    mutable_buffers_type prepare(std::size_t n) {
        if (n > max_size() - size_) {
            throw std::length_error("The message is too large.");
        }
        if (n > capacity_ - size_) {
            // Doubling keeps the number of copies low, but a larger need wins. With 4,000 bytes
            // held in 4,096 and 200 wanted, the new size is max(4,200, 8,192) = 8,192; an empty
            // buffer with no capacity gets exactly the n asked for.
            const std::size_t wanted = std::max(size_ + n, std::min(2 * capacity_, max_size()));
            std::shared_ptr<char[]> grown(new char[wanted]);
            std::copy_n(bytes_.get(), size_, grown.get());
            bytes_ = std::move(grown);
            capacity_ = wanted;
        }
        return {bytes_.get() + size_, n};
    }
    void commit(std::size_t n) { size_ += std::min(n, capacity_ - size_); }
    // Dropping everything keeps the allocation, so a message that isn't kept, such as a ping,
    // leaves its room to the next one. After release() the size is already 0 and this changes
    // nothing.
    void consume(std::size_t n) {
        if (n >= size_) {
            size_ = 0;
            return;
        }
        std::copy(bytes_.get() + n, bytes_.get() + size_, bytes_.get());
        size_ -= n;
    }

    // The message's bytes, handed over; the buffer is left empty.
    DevSharedText release() {
        DevSharedText text(std::move(bytes_), size_);
        bytes_.reset();
        size_ = 0;
        // With no capacity left, the next prepare() must allocate afresh, so a later message can't
        // write over the bytes that were handed out.
        capacity_ = 0;
        return text;
    }

private:
    std::shared_ptr<char[]> bytes_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

struct DevService::Impl {
    // An empty state folder in the options selects one under the user's application support
    // folder.
    explicit Impl(DevServiceOptions opts) : options(std::move(opts)), grace(options.callGrace) {
        folder = options.stateFolder.empty() ? applicationSupportFolder() / "Orvell Dev Service"
                                             : options.stateFolder;
    }

    // Declared first, so that it goes last: its handlers hold the sessions.
    asio::io_context io;
    // One timer for the deadlines of all waiting calls, set for the earliest; a call answered
    // in time leaves it as it is.
    asio::steady_timer callTimer{io};
    // When callTimer is set to fire, or empty while it isn't set. armCallTimer() compares against
    // it, so it must be cleared whenever the timer fires or is cancelled.
    std::optional<std::chrono::steady_clock::time_point> callTimerDue;
    DevServiceOptions options;
    std::filesystem::path folder;
    std::optional<tcp::acceptor> acceptor;
    std::thread thread;
    // Atomic because port() and the request handlers read it without the mutex. It is 0 until the
    // first start() has bound a port.
    std::atomic<std::uint16_t> boundPort{0};
    Logger log{kBundleIdentifier, "service"};

    // What signIn() grants and exchangeToken() redeems: the challenge that the verifier's hash
    // must equal, and the installation the new device record will name.
    struct SignInCode {
        std::string challenge;
        std::string installationId;
        Clock::time_point expiry;
    };
    struct PendingCall {
        std::string deviceId;
        // On the plain steady clock, without clockOffset: advanceClock() doesn't make a waiting
        // call expire.
        std::chrono::steady_clock::time_point due;
        // Run once by finishCall(), on the I/O thread and without the mutex held.
        std::function<void(DevCallReply)> complete;
    };
    // How many frames of one kind (events, or the others) of one device are kept, and their
    // bytes of text.
    struct KeptTally {
        std::size_t count = 0;
        std::size_t bytes = 0;
    };

    // Guards the fields below it. It isn't recursive, so code that holds it must not call a public
    // method, finishCall() or other functions that lock it themselves.
    mutable std::mutex mutex;
    // Signalled when a frame is kept, when a socket opens or ends, and when a device completes its
    // hello; waitForConnectedDevice() and waitForFrame() sleep on it.
    mutable std::condition_variable changed;
    bool running = false;
    DevServiceState state;
    std::string control;
    // Keyed by the code itself. Expired codes that nobody redeems are removed at the next sign-in.
    std::map<std::string, SignInCode> signInCodes;
    std::map<std::string, Clock::time_point> webSessionCodes;
    // The cookie values of signed-in browsers. They aren't part of the saved state, so they end
    // with this object.
    std::set<std::string> webSessions;
    // Oldest first, with the frames of different devices mixed; keep() and waitForFrame() rely on
    // this order.
    std::deque<DevReceivedFrame> frames;
    // Must change together with frames: keep() trusts that a count above zero means such a frame
    // is in the list.
    std::map<std::pair<std::string, bool>, KeptTally> keptTallies;  // by device and "is event"
    // Weak, because a socket is kept alive by its own pending operations and should vanish when
    // they end.
    std::map<std::string, std::weak_ptr<DeviceSocket>> sockets;     // the current one per device
    std::vector<std::weak_ptr<HttpSession>> httpSessions;
    std::map<std::string, PendingCall> calls;
    // Ready-made answers by path, each a status and a JSON body, which route() gives before
    // looking at anything else.
    std::map<std::string, std::pair<unsigned, std::string>> scripted;
    std::chrono::milliseconds clockOffset{0};
    std::chrono::milliseconds grace;
    // Numbers the first hellos in order, so that the latest device can be told from the others. It
    // grows under the mutex in handleText().
    std::uint64_t helloSerial = 0;
    // True from saveSoon() until the next save(), whoever calls it.
    bool saveArmed = false;

    // ---- helpers, called with the mutex held ----
    Clock::time_point now() const { return Clock::now() + clockOffset; }
    void save();
    // A save a moment later, so that a burst of acknowledged events costs one write.
    void saveSoon();
    // The pointer leads into state.devices, so it holds just while the mutex is held and until a
    // record is added or removed.
    DevDeviceRecord* deviceForToken(std::string_view token);
    DevDeviceRecord* deviceWithId(std::string_view id);
    std::shared_ptr<DeviceSocket> connectedSocket() const;
    JSONValue currentSetup() const;
    DevDeviceCredentials makeDevice(const std::string& installationId);
    void keep(DevReceivedFrame frame);
    void armCallTimer(std::chrono::steady_clock::time_point due);
    bool revoke(const std::string& deviceId, std::uint16_t closeCode, const std::string& reason);

    // ---- on the I/O thread ----
    void accept();
    void handle(const std::shared_ptr<HttpSession>& session, Request request);
    void handleUpgrade(const std::shared_ptr<HttpSession>& session, Request request);
    Response route(const Request& request, const std::string& path, const QueryItems& query,
                   const std::shared_ptr<HttpSession>& session, bool& deferred);
    Response signIn(const QueryItems& query);
    Response exchangeToken(const Request& request);
    Response macSession(const QueryItems& query);
    Response macConnect(const QueryItems& query);
    Response webPage(const Request& request, const std::string& path, const QueryItems& query);
    void devCall(const Request& request, const std::shared_ptr<HttpSession>& session);
    Response devPolicies(const Request& request);
    bool controlAllowed(const Request& request);
    void startCall(CallFrame call, std::function<void(DevCallReply)> complete);
    void finishCall(const std::string& id, DevCallReply reply);

    void socketOpened(const std::shared_ptr<DeviceSocket>& socket);
    void socketEnded(const std::shared_ptr<DeviceSocket>& socket);
    // Reads the message in `message`; a frame that is kept takes the message's bytes along.
    void handleText(const std::shared_ptr<DeviceSocket>& socket, MessageBuffer& message);
    void expireCalls();
    void sendPolicies(const std::string& text);
    void shutdown();
};

namespace {

// One HTTP connection: requests in turn, each answered once (possibly later, as /dev/call is);
// a WebSocket upgrade hands the stream over to a DeviceSocket.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(DevService::Impl& service, tcp::socket socket)
        : service_(service), stream_(std::move(socket)) {}

    void start() { readNext(); }

    // The order matters: prepare_payload() sets the length headers from the finished body, version
    // and connection choice. The response is then held in shared memory, as the write refers to it
    // until its handler has run.
    void respond(Response response) {
        response.version(version_);
        response.keep_alive(keepAlive_);
        response.prepare_payload();
        auto held = std::make_shared<Response>(std::move(response));
        http::async_write(stream_, *held,
                          [self = shared_from_this(), held](beast::error_code error, std::size_t) {
                              if (error || !self->keepAlive_) {
                                  self->close();
                                  return;
                              }
                              self->readNext();
                          });
    }

    // Answers and closes, whatever the request asked for.
    void refuse(Response response) {
        keepAlive_ = false;
        respond(std::move(response));
    }

    // Leaves the session without a usable stream. It is called from the upgrade path, where no
    // read is pending, and the session must not answer or read afterwards.
    beast::tcp_stream takeStream() { return std::move(stream_); }

    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
    }

private:
    void readNext() {
        // A parser reads one message, so each request gets a new one. buffer_ stays, since it may
        // already hold the start of the next request.
        parser_.emplace();
        parser_->body_limit(kLargestFrame);
        stream_.expires_after(std::chrono::minutes(5));
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code error, std::size_t) {
                             if (error) {
                                 self->close();
                                 return;
                             }
                             // The five minutes cover just the reading of a request. They are
                             // lifted here because the answer to /dev/call may take as long as the
                             // call's own deadline.
                             self->stream_.expires_never();
                             Request request = self->parser_->release();
                             self->version_ = request.version();
                             self->keepAlive_ = request.keep_alive();
                             // The next read starts when respond() has finished writing, so a
                             // connection has one request in progress at a time and its answers
                             // keep their order.
                             self->service_.handle(self, std::move(request));
                         });
    }

    DevService::Impl& service_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    unsigned version_ = 11;
    bool keepAlive_ = false;
};

// One device's WebSocket: frames in as they come, frames out one at a time, a close after the
// frames queued before it.
class DeviceSocket : public std::enable_shared_from_this<DeviceSocket> {
public:
    DeviceSocket(DevService::Impl& service, beast::tcp_stream stream, std::string deviceId)
        : service_(service), ws_(std::move(stream)), deviceId_(std::move(deviceId)) {}

    const std::string& deviceId() const { return deviceId_; }
    // Changed under the service's mutex, because connectedSocket() also reads it from the callers'
    // threads.
    bool helloed = false;
    std::uint64_t serial = 0;  // order of the first hello among all sockets

    // Read from any thread (under the service's mutex); written on the I/O thread.
    bool isOpen() const { return open_ && !closeRequested_; }

    void accept(Request request) {
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(kLargestFrame);
        ws_.async_accept(request, [self = shared_from_this()](beast::error_code error) {
            // A failed handshake needs no report: the socket was not yet registered, and it goes
            // away with this last handler.
            if (error) {
                return;
            }
            self->open_ = true;
            // Registration comes before the first read, so the socket is already the device's
            // current one when its hello is handled.
            self->service_.socketOpened(self);
            self->readNext();
        });
    }

    // Call it on the I/O thread. With no write in progress the text goes out at once; otherwise it
    // waits in outbox_ until the write handler reaches it. Once the socket has closed or a close
    // was requested, the text is dropped silently.
    void send(std::string text) {
        if (!open_ || closeRequested_) {
            return;
        }
        outbox_.push_back(std::move(text));
        if (!writing_) {
            writeNext();
        }
    }

    void close(std::uint16_t code, std::string reason) {
        if (!open_ || closeRequested_) {
            return;
        }
        // Set before the queue is drained, so isOpen() turns false at once and no new frame gets
        // in behind those already waiting. A second close() changes neither the code nor the
        // reason.
        closeRequested_ = true;
        closing_ = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
        if (!writing_) {
            writeNext();
        }
    }

    // Drops the connection without a closing handshake (the service is stopping).
    void abort() {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

private:
    void readNext() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code error, std::size_t) {
            if (error) {
                // A read error is the one place where a socket's end is noticed, whether the peer
                // left, the connection broke or this side closed it. No further read is started,
                // so socketEnded() is called once.
                self->open_ = false;
                self->service_.socketEnded(self);
                return;
            }
            // A message is read in one piece into the buffer: it is read from there, and a
            // kept frame takes the buffer's bytes along.
            self->service_.handleText(self, self->buffer_);
            // Empties the buffer for the next message; otherwise that message would be appended to
            // this one. If handleText() released the bytes, the buffer is empty already.
            self->buffer_.consume(self->buffer_.size());
            self->readNext();
        });
    }

    // Sends one frame or, with none left, the requested close. A WebSocket stream allows one write
    // at a time, and writing_ is what keeps send() and close() from starting a second.
    void writeNext() {
        if (!open_) {
            return;
        }
        if (outbox_.empty()) {
            if (closing_ && !closeSent_) {
                // Two flags with separate jobs: closeSent_ limits the closing handshake to one,
                // and writing_ holds off writes while it runs.
                closeSent_ = true;
                writing_ = true;
                ws_.async_close(*closing_, [self = shared_from_this()](beast::error_code) {
                    self->writing_ = false;
                });
            }
            return;
        }
        writing_ = true;
        ws_.text(true);
        // The write refers to the string inside outbox_, so the string stays at the front until
        // the handler removes it. Adding to the end of a deque leaves references to its elements
        // valid.
        ws_.async_write(asio::buffer(outbox_.front()),
                        [self = shared_from_this()](beast::error_code error, std::size_t) {
                            self->writing_ = false;
                            self->outbox_.pop_front();
                            if (error) {
                                self->outbox_.clear();
                                return;
                            }
                            self->writeNext();
                        });
    }

    DevService::Impl& service_;
    websocket::stream<beast::tcp_stream> ws_;
    MessageBuffer buffer_;
    std::string deviceId_;
    std::deque<std::string> outbox_;
    std::optional<websocket::close_reason> closing_;
    std::atomic<bool> open_{false};
    std::atomic<bool> closeRequested_{false};
    bool writing_ = false;
    bool closeSent_ = false;
};

}  // namespace

// ---- state helpers (mutex held) ----

void DevService::Impl::save() {
    // Cleared even if the write fails, so a later saveSoon() can arm a new try; a pending timer
    // that finds it cleared does nothing.
    saveArmed = false;
    // A failure is logged and goes no further: the state in memory stays in use, and the next
    // save() writes all of it again.
    try {
        saveDevServiceState(folder, state);
    } catch (const std::exception& error) {
        log.error("The state file could not be written: %{public}s", error.what());
    }
}

void DevService::Impl::saveSoon() {
    if (saveArmed) {
        return;
    }
    saveArmed = true;
    // The handler holds the timer as well, which keeps it alive until it fires. Twenty events
    // within these 200 milliseconds find saveArmed set and share one write.
    auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(200));
    timer->async_wait([this, timer](beast::error_code) {
        std::lock_guard lock(mutex);
        if (saveArmed) {
            save();
        }
    });
}

// The loop goes on after a match and the comparison takes constant time, so the time spent doesn't
// show which record matched. Gives null for an unknown token.
DevDeviceRecord* DevService::Impl::deviceForToken(std::string_view token) {
    const std::string digest = tokenDigest(token);
    DevDeviceRecord* found = nullptr;
    for (auto& device : state.devices) {
        if (constantTimeEquals(asBytes(device.tokenSha256), asBytes(digest))) {
            found = &device;
        }
    }
    return found;
}

DevDeviceRecord* DevService::Impl::deviceWithId(std::string_view id) {
    for (auto& device : state.devices) {
        if (device.id == id) {
            return &device;
        }
    }
    return nullptr;
}

// Among sockets that have said hello and aren't closing, takes the one with the highest serial: of
// two devices with serials 3 and 5, calls go to 5. If that one ends, the device with serial 3 is
// chosen again without a new hello.
std::shared_ptr<DeviceSocket> DevService::Impl::connectedSocket() const {
    std::shared_ptr<DeviceSocket> best;
    for (const auto& [id, weak] : sockets) {
        auto socket = weak.lock();
        if (socket && socket->helloed && socket->isOpen() &&
            (!best || socket->serial > best->serial)) {
            best = socket;
        }
    }
    return best;
}

JSONValue DevService::Impl::currentSetup() const {
    return state.setup ? *state.setup : defaultSetupDocument(boundPort.load());
}

// Adds a new record at each sign-in, also for an installation that already has one. The plain
// token exists just in the returned credentials; the record gets its digest, and it is saved
// before the credentials are handed out.
DevDeviceCredentials DevService::Impl::makeDevice(const std::string& installationId) {
    DevDeviceCredentials credentials{UUID::random().uppercaseString(), randomToken(),
                                     options.accountLabel};
    state.devices.push_back(DevDeviceRecord{credentials.deviceId,
                                            credentials.accountLabel,
                                            tokenDigest(credentials.deviceToken),
                                            installationId,
                                            {}});
    save();
    log.info("Device %{public}s signed in", credentials.deviceId);
    return credentials;
}

void DevService::Impl::keep(DevReceivedFrame frame) {
    // Per device, at most kKeptFramesPerKind events and as many other frames, and at most
    // kKeptBytesPerKind of text of each: a run of large results doesn't pile up in memory.
    const bool isEvent = frame.frame.kind() == MacFrame::Kind::event;
    const auto sameKind = [&](const DevReceivedFrame& kept) {
        return (kept.frame.kind() == MacFrame::Kind::event) == isEvent &&
               kept.deviceId == frame.deviceId;
    };
    // The reference stays valid through the loop, since the map isn't changed there. A device's
    // first frame of a kind creates a tally of zero.
    KeptTally& tally = keptTallies[{frame.deviceId, isEvent}];
    // Removes the oldest frames of this kind until the new one fits. With 15 MiB kept and a frame
    // of 3 MiB arriving, the oldest go until at most 13 MiB remain. The check for a zero count
    // ends the loop for a frame that exceeds the limit alone.
    while (tally.count > 0 && (tally.count >= kKeptFramesPerKind ||
                               tally.bytes + frame.text.size() > kKeptBytesPerKind)) {
        // The search always succeeds, because the tally's count above zero stands for frames still
        // in the list.
        const auto oldest = std::find_if(frames.begin(), frames.end(), sameKind);
        --tally.count;
        // Must come before the erase, which ends the life of the frame that oldest points to.
        tally.bytes -= oldest->text.size();
        frames.erase(oldest);
    }
    ++tally.count;
    tally.bytes += frame.text.size();
    frames.push_back(std::move(frame));
    changed.notify_all();
}

bool DevService::Impl::revoke(const std::string& deviceId, std::uint16_t closeCode,
                              const std::string& reason) {
    // The sizes before and after tell whether the id was known; for an unknown id nothing is saved
    // and the answer is false.
    const auto before = state.devices.size();
    std::erase_if(state.devices, [&](const auto& device) { return device.id == deviceId; });
    if (state.devices.size() == before) {
        return false;
    }
    save();
    if (auto it = sockets.find(deviceId); it != sockets.end()) {
        if (auto socket = it->second.lock()) {
            // Posted because revoke() may run on a caller's thread, while a socket's queue belongs
            // to the I/O thread. The record is gone by then, so the token already fails for new
            // requests.
            asio::post(io, [socket, closeCode, reason] { socket->close(closeCode, reason); });
        }
    }
    log.info("Device %{public}s signed out", deviceId);
    return true;
}

// ---- HTTP ----

void DevService::Impl::accept() {
    acceptor->async_accept([this](beast::error_code error, tcp::socket socket) {
        if (error) {
            // Closing the acceptor in shutdown() ends the loop here. Any other error affects a
            // single attempt, and accepting goes on while the acceptor is open.
            if (error != asio::error::operation_aborted && acceptor && acceptor->is_open()) {
                accept();
            }
            return;
        }
        // Checked before a session exists, so not a byte of a stranger's request is read.
        if (!isOwnUsersConnection(socket)) {
            log.notice("Refused a connection from another user of this computer");
            beast::error_code ignored;
            socket.close(ignored);
            accept();
            return;
        }
        // Frames are whole messages: each goes out at once instead of waiting for the
        // acknowledgement of the one before.
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto session = std::make_shared<HttpSession>(*this, std::move(socket));
        {
            std::lock_guard lock(mutex);
            // Entries of finished connections are cleared out whenever a new one arrives, which
            // keeps the list from growing with each past connection.
            std::erase_if(httpSessions, [](const auto& weak) { return weak.expired(); });
            httpSessions.push_back(session);
        }
        session->start();
        accept();
    });
}

void DevService::Impl::handle(const std::shared_ptr<HttpSession>& session, Request request) {
    // Only names of this machine's loopback address reach the service: a page elsewhere that
    // makes the browser talk to 127.0.0.1 under its own host name is refused.
    const auto host = request.find(http::field::host);
    const std::string port = std::to_string(boundPort.load());
    const std::string hostValue =
        host == request.end() ? std::string() : std::string(host->value());
    // The port is part of the comparison: on port 8123, "localhost:8123" passes, while "localhost"
    // alone, another port or a missing Host header gets 421 and a closed connection.
    if (hostValue != "127.0.0.1:" + port && hostValue != "localhost:" + port) {
        session->refuse(textResponse(421, "This service answers only on 127.0.0.1:" + port + "."));
        return;
    }
    if (websocket::is_upgrade(request)) {
        handleUpgrade(session, std::move(request));
        return;
    }
    const std::string_view target(request.target().data(), request.target().size());
    auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) {
        session->respond(textResponse(400, "The request's path doesn't read."));
        return;
    }
    const std::string path = std::string(parsed->path());
    QueryItems query;
    for (const auto& param : parsed->params()) {
        // emplace() leaves an existing key alone, which is how the first value wins:
        // "?state=a&state=b" gives "a".
        query.emplace(std::string(param.key), std::string(param.value));
    }
    // Set by route() when the answer will come later; the response it returned is then an empty
    // placeholder and must not be sent, or the request would be answered twice.
    bool deferred = false;
    Response response = route(request, path, query, session, deferred);
    if (!deferred) {
        session->respond(std::move(response));
    }
}

void DevService::Impl::handleUpgrade(const std::shared_ptr<HttpSession>& session, Request request) {
    const std::string_view target(request.target().data(), request.target().size());
    // The whole target is compared, query included, so "/devices/connect?x=1" is refused too.
    if (target != "/devices/connect") {
        session->refuse(textResponse(404, "There is no WebSocket here."));
        return;
    }
    std::string deviceId;
    {
        std::lock_guard lock(mutex);
        const auto token = bearerToken(request);
        const DevDeviceRecord* device = token ? deviceForToken(*token) : nullptr;
        if (!device) {
            log.info("Refused a device connection without a valid token");
            session->refuse(jsonResponse(401, messageBody(kNotSignedIn)));
            return;
        }
        // Copied while the mutex is held, since the record may be removed as soon as it is
        // released. handleText() looks the device up again at hello for the same reason.
        deviceId = device->id;
    }
    auto socket = std::make_shared<DeviceSocket>(*this, session->takeStream(), deviceId);
    socket->accept(std::move(request));
}

Response DevService::Impl::route(const Request& request, const std::string& path,
                                 const QueryItems& query,
                                 const std::shared_ptr<HttpSession>& session, bool& deferred) {
    const auto method = request.method();
    {
        std::lock_guard lock(mutex);
        // A scripted path answers for any method and before the tokens are looked at. The Host
        // check and WebSocket upgrades come earlier in handle() and aren't affected.
        if (auto it = scripted.find(path); it != scripted.end()) {
            return makeResponse(it->second.first, "application/json", it->second.second);
        }
    }
    const bool get = method == http::verb::get;
    const bool post = method == http::verb::post;
    if (get && path == "/mac/sign-in") {
        return signIn(query);
    }
    if (post && path == "/devices/token") {
        return exchangeToken(request);
    }
    if (get && path == "/mac/session") {
        return macSession(query);
    }
    if (get && path == "/mac/connect") {
        return macConnect(query);
    }
    if (post && path == "/dev/call") {
        // Set before the call, since devCall() answers on the session itself, either at once for a
        // refusal or when the reply arrives.
        deferred = true;
        devCall(request, session);
        return {};
    }
    if (post && path == "/dev/policies") {
        return devPolicies(request);
    }
    if (get && (path == "/" || path == "/setup" || path == "/activity" ||
                path == "/tools/mac_files" || path == "/sign-in")) {
        return webPage(request, path, query);
    }
    // These three routes share the token check below. An unknown path is turned away first with
    // 404, so it doesn't get the 401 of a missing token.
    const bool bearerRoute = (get && path == "/devices/setup") ||
                             (post && path == "/devices/web-session") ||
                             (post && path == "/devices/sign-out");
    if (!bearerRoute) {
        return textResponse(404, "Not found.");
    }
    // Held to the end of the function, because device points into the state and currentSetup() and
    // revoke() expect the mutex to be held.
    std::lock_guard lock(mutex);
    const auto token = bearerToken(request);
    DevDeviceRecord* device = token ? deviceForToken(*token) : nullptr;
    if (!device) {
        return jsonResponse(401, messageBody(kNotSignedIn));
    }
    if (path == "/devices/setup") {
        return jsonResponse(200, currentSetup());
    }
    if (path == "/devices/web-session") {
        std::erase_if(webSessionCodes, [&](const auto& entry) { return entry.second < now(); });
        std::string code = randomToken();
        // A code issued at second 100 is accepted up to and including second 160, as macSession()
        // refuses it just when the time is past the expiry.
        webSessionCodes.emplace(code, now() + kCodeLifetime);
        log.info("Gave device %{public}s a web-session code", device->id);
        return jsonResponse(200, JSONObject{{"code", code}});
    }
    // A copy is needed: revoke() removes the very record that device points to and goes on using
    // the id afterwards.
    const std::string deviceId = device->id;
    revoke(deviceId, 1000, "Signed out.");
    return makeResponse(204, {}, {});
}

// The first half of a sign-in with a code challenge: checks the request, grants a one-time code
// bound to the challenge, and sends the browser back to the app with the code and the app's own
// state.
Response DevService::Impl::signIn(const QueryItems& query) {
    const auto stateItem = item(query, "state");
    const auto challenge = item(query, "code_challenge");
    const auto method = item(query, "code_challenge_method");
    if (!stateItem || stateItem->empty()) {
        return textResponse(400, "The sign-in request has no state.");
    }
    // A SHA-256 digest has 256 bits, and at 6 bits a character that takes 43 characters without
    // padding; another length can't match any verifier.
    if (!challenge || challenge->size() != 43 || !isBase64UrlText(*challenge)) {
        return textResponse(400, "The code challenge must be 43 base64url characters.");
    }
    // A missing method is refused as well, since an empty optional differs from the text.
    if (method != "S256") {
        return textResponse(400, "The code challenge method must be S256.");
    }
    std::string code = randomToken();
    {
        std::lock_guard lock(mutex);
        std::erase_if(signInCodes, [&](const auto& entry) { return entry.second.expiry < now(); });
        signInCodes.emplace(code,
                            SignInCode{*challenge, item(query, "installation_id").value_or(""),
                                       now() + kCodeLifetime});
    }
    log.info("Granted a sign-in");
    return redirect(302, "orvell-mac://signed-in?code=" + devweb::percentEncodeComponent(code) +
                             "&state=" + devweb::percentEncodeComponent(*stateItem));
}

Response DevService::Impl::exchangeToken(const Request& request) {
    std::string code;
    std::string verifier;
    try {
        const JSONValue body = readJson(request.body());
        const JSONValue* codeValue = body.find("code");
        const JSONValue* verifierValue = body.find("codeVerifier");
        if (!codeValue || !codeValue->isString() || !verifierValue || !verifierValue->isString()) {
            throw JsonReadError("", "missing code or codeVerifier");
        }
        code = *codeValue->ifString();
        verifier = *verifierValue->ifString();
    } catch (const JsonError&) {
        return jsonResponse(400, messageBody("The body must be a JSON object with the texts "
                                             "code and codeVerifier."));
    }
    std::lock_guard lock(mutex);
    const auto it = signInCodes.find(code);
    std::optional<SignInCode> granted;
    if (it != signInCodes.end()) {
        // One use, whatever the verifier: a wrong guess spends the code.
        granted = it->second;
        signInCodes.erase(it);
    }
    // The verifier is hashed and encoded the way the app made its challenge, so holding the code
    // alone isn't enough to get a token.
    const std::string computed = base64UrlEncode(sha256(asBytes(verifier)));
    // An unknown code, an expired one and a wrong verifier get the same answer, which doesn't tell
    // them apart. The test of granted comes first, as the others read through it.
    if (!granted || now() > granted->expiry ||
        !constantTimeEquals(asBytes(computed), asBytes(granted->challenge))) {
        log.info("Refused a token exchange");
        return jsonResponse(
            401, JSONObject{{"error", "invalid_grant"},
                            {"message", "The sign-in code expired or was already used."}});
    }
    const DevDeviceCredentials credentials = makeDevice(granted->installationId);
    return jsonResponse(200, JSONObject{{"accountLabel", credentials.accountLabel},
                                        {"deviceId", credentials.deviceId},
                                        {"deviceToken", credentials.deviceToken}});
}

// Trades a code from /devices/web-session for a browser cookie. Without a valid code the browser
// goes to the sign-in page, with the wanted path passed along.
Response DevService::Impl::macSession(const QueryItems& query) {
    const std::string returnTo = devweb::localReturnPath(item(query, "return_to").value_or(""));
    const auto code = item(query, "code");
    std::lock_guard lock(mutex);
    const auto it = code ? webSessionCodes.find(*code) : webSessionCodes.end();
    if (it == webSessionCodes.end() || now() > it->second) {
        return redirect(303, "/sign-in?return_to=" + devweb::percentEncodeComponent(returnTo));
    }
    // Removed before the cookie is made, so a code opens one session; a second visit with it ends
    // at the sign-in page.
    webSessionCodes.erase(it);
    std::string cookie = randomToken();
    webSessions.insert(cookie);
    Response response = redirect(303, devweb::percentEncodePath(returnTo));
    // HttpOnly hides the cookie from scripts in the page, and Path=/ sends it along for each page
    // that webPage() serves. It names no lifetime, so the browser drops it at the end of its own
    // session.
    response.set(http::field::set_cookie,
                 std::string(kSessionCookie) + "=" + cookie + "; HttpOnly; SameSite=Lax; Path=/");
    log.info("Opened a web session");
    return response;
}

Response DevService::Impl::macConnect(const QueryItems& query) {
    const auto provider = item(query, "provider");
    const auto stateItem = item(query, "state");
    if (!provider || !isAsciiLetters(*provider)) {
        return textResponse(400, "The provider must be ASCII letters.");
    }
    if (!stateItem || stateItem->empty()) {
        return textResponse(400, "The connect request has no state.");
    }
    std::string location =
        "orvell-mac://connected?state=" + devweb::percentEncodeComponent(*stateItem);
    // Two provider names act out failures: "cancel" and "fail" return to the app with an error and
    // leave the setup document unchanged.
    if (*provider == "cancel") {
        return redirect(302, location + "&error=cancelled");
    }
    if (*provider == "fail") {
        return redirect(302, location + "&error=access_denied");
    }
    const auto hint = item(query, "login_hint");
    // Without a login hint the label is made from the provider, so "google" becomes "google@dev".
    const std::string label = hint && !hint->empty() ? *hint : *provider + "@dev";
    JSONObject account{{"provider", *provider},
                       {"label", label},
                       {"capabilities", JSONArray{"email", "calendar", "files"}},
                       {"working", true}};
    std::lock_guard lock(mutex);
    JSONValue document = currentSetup();
    // A stored setup document may be any JSON value. If it isn't an object the default takes its
    // place, and an accounts entry that isn't an array is replaced by a new list.
    JSONObject object = document.isObject() ? *document.ifObject()
                                            : *defaultSetupDocument(boundPort.load()).ifObject();
    JSONArray accounts;
    if (const JSONValue* existing = object.find("accounts"); existing && existing->isArray()) {
        accounts = *existing->ifArray();
    }
    accounts.push_back(account);
    // The document is changed as a copy and stored as a whole, with fields other than the accounts
    // carried over. Connecting the same account twice lists it twice.
    object.set("accounts", accounts);
    state.setup = JSONValue(object);
    save();
    log.info("Connected an account of %{public}s", *provider);
    return redirect(302, location);
}

Response DevService::Impl::webPage(const Request& request, const std::string& path,
                                   const QueryItems& query) {
    // Served without a session, since the other pages redirect here when there is none; a check
    // here would send the browser round in a circle.
    if (path == "/sign-in") {
        return htmlResponse(
            devweb::signInPage(devweb::localReturnPath(item(query, "return_to").value_or("/"))));
    }
    bool signedIn = false;
    {
        std::lock_guard lock(mutex);
        const auto cookie = cookieValue(request, kSessionCookie);
        signedIn = cookie && webSessions.contains(*cookie);
    }
    if (!signedIn) {
        return redirect(303, "/sign-in?return_to=" + devweb::percentEncodeComponent(path));
    }
    if (path == "/setup") {
        return htmlResponse(devweb::setupPage(options.accountLabel));
    }
    const std::string title = path == "/activity"          ? "Activity"
                              : path == "/tools/mac_files" ? "Files on your Mac"
                                                           : "Orvell";
    return htmlResponse(devweb::simplePage(title, options.accountLabel));
}

// Takes the mutex itself, so callers must not hold it. Without a token the comparison isn't made.
bool DevService::Impl::controlAllowed(const Request& request) {
    const auto token = bearerToken(request);
    std::lock_guard lock(mutex);
    return token && constantTimeEquals(asBytes(*token), asBytes(control));
}

void DevService::Impl::devCall(const Request& request,
                               const std::shared_ptr<HttpSession>& session) {
    if (!controlAllowed(request)) {
        session->respond(textResponse(401, "The control token is missing or wrong."));
        return;
    }
    CallFrame call;
    try {
        const JSONValue body = readJson(request.body());
        if (!body.isObject()) {
            throw JsonReadError("", "expected an object");
        }
        JSONObject object = *body.ifObject();
        // The id and the deadline are filled in before decoding, so a caller may leave them out: a
        // call without a deadline gets 30,000 milliseconds.
        if (!object.contains("id")) {
            object.set("id", UUID::random().uppercaseString());
        }
        if (!object.contains("deadlineMilliseconds")) {
            object.set("deadlineMilliseconds", kDefaultCallDeadline);
        }
        call = fromJson<CallFrame>(JSONValue(object));
    } catch (const JsonError& error) {
        session->respond(textResponse(400, "The call doesn't read: " + error.problem() +
                                               (error.path().empty() ? "" : " at " + error.path()) +
                                               "."));
        return;
    }
    // The callback holds the session, which has no read or write of its own pending while the call
    // waits and would otherwise be destroyed.
    startCall(std::move(call), [session](DevCallReply reply) {
        switch (reply.status) {
            case DevCallReply::Status::answered:
                session->respond(
                    makeResponse(200, "application/json", std::string(reply.resultText.view())));
                break;
            case DevCallReply::Status::noDevice:
                session->respond(textResponse(409, "No Mac is connected."));
                break;
            case DevCallReply::Status::timedOut:
                session->respond(textResponse(504, "The Mac didn't answer in time."));
                break;
        }
    });
}

Response DevService::Impl::devPolicies(const Request& request) {
    if (!controlAllowed(request)) {
        return textResponse(401, "The control token is missing or wrong.");
    }
    ConnectorPoliciesFrame<JSONValue> frame;
    try {
        frame = fromJson<ConnectorPoliciesFrame<JSONValue>>(readJson(request.body()));
    } catch (const JsonError& error) {
        return textResponse(400, "The policies frame doesn't read: " + error.problem() + ".");
    }
    // Encoded before the lock is taken, so the state is changed just after the text to send
    // exists.
    const std::string text = FrameCoder::text(WorkerFrame::policies(frame));
    {
        std::lock_guard lock(mutex);
        state.policies[std::string(rawValue(frame.connector))] = toJson(frame);
        save();
    }
    log.info("New policies for %{public}s", rawValue(frame.connector));
    sendPolicies(text);
    return makeResponse(204, {}, {});
}

void DevService::Impl::sendPolicies(const std::string& text) {
    std::lock_guard lock(mutex);
    for (const auto& [id, weak] : sockets) {
        // A device that hasn't said hello is passed over, as its first frame must be the welcome.
        // It gets the stored policies with that, because both callers store them before sending.
        if (auto socket = weak.lock(); socket && socket->helloed) {
            socket->send(text);
        }
    }
}

// ---- calls ----

void DevService::Impl::startCall(CallFrame call, std::function<void(DevCallReply)> complete) {
    std::unique_lock lock(mutex);
    auto socket = connectedSocket();
    if (!socket) {
        // The mutex is released before complete() here and in the refusals below, since the
        // callback is foreign code that may call the service again.
        lock.unlock();
        log.info("Call to %{public}s %{public}s: no Mac is connected", rawValue(call.connector),
                 call.tool);
        complete(DevCallReply{DevCallReply::Status::noDevice, {}});
        return;
    }
    if (call.id.empty()) {
        call.id = UUID::random().uppercaseString();
    }
    // Results are matched to calls by id alone, so a second call with the same id couldn't be told
    // from the first. It is refused as timedOut, and the first goes on waiting.
    if (calls.contains(call.id)) {
        lock.unlock();
        log.info("Call %{public}s is already waiting; refused the second", call.id);
        complete(DevCallReply{DevCallReply::Status::timedOut, {}});
        return;
    }
    std::string text;
    try {
        text = FrameCoder::text(WorkerFrame::call(call));
    } catch (const std::exception&) {
        lock.unlock();
        log.error("Call %{public}s didn't encode", call.id);
        complete(DevCallReply{DevCallReply::Status::timedOut, {}});
        return;
    }
    // A negative deadline counts as 0 and leaves just the grace. A call of 30,000 milliseconds
    // with a grace of 2,000 is due 32 seconds from now, which gives the device's own timeout a
    // chance to arrive first.
    const auto deadline = std::chrono::milliseconds(
        std::clamp<std::int64_t>(call.deadlineMilliseconds, 0, kLongestCallDeadline));
    const auto due = std::chrono::steady_clock::now() + deadline + grace;
    // Recorded after the encoding has succeeded, so a failed call leaves no entry, and before the
    // send, so the result finds one.
    calls.emplace(call.id, PendingCall{socket->deviceId(), due, std::move(complete)});
    armCallTimer(due);
    log.info("Call %{public}s to %{public}s: %{public}s %{public}s", call.id, socket->deviceId(),
             rawValue(call.connector), call.tool);
    socket->send(std::move(text));
}

void DevService::Impl::armCallTimer(std::chrono::steady_clock::time_point due) {
    // If the timer is set for second 10 and this call is due at 30, nothing changes: expireCalls()
    // will set it again for what remains. A call due at 5 moves the timer forward.
    if (callTimerDue && *callTimerDue <= due) {
        return;
    }
    callTimerDue = due;
    // Setting a new time cancels the wait in progress, whose handler then runs with an error and
    // must not expire anything.
    callTimer.expires_at(due);
    callTimer.async_wait([this](beast::error_code error) {
        if (!error) {
            expireCalls();
        }
    });
}

void DevService::Impl::expireCalls() {
    std::vector<std::string> expired;
    {
        std::lock_guard lock(mutex);
        // Must be cleared before arming again; the past time would otherwise count as the earlier
        // one and armCallTimer() would return without setting the timer.
        callTimerDue.reset();
        const auto now = std::chrono::steady_clock::now();
        std::optional<std::chrono::steady_clock::time_point> next;
        for (const auto& [id, call] : calls) {
            if (call.due <= now) {
                expired.push_back(id);
            } else if (!next || call.due < *next) {
                // Finds the earliest deadline among the calls that remain. With dues at 8, 12 and
                // 20 and the time at 10, the first expires and the timer is set for 12.
                next = call.due;
            }
        }
        if (next) {
            armCallTimer(*next);
        }
    }
    // Runs after the mutex is released, as finishCall() takes it for each id.
    for (const auto& id : expired) {
        log.info("Call %{public}s: no result in time", id);
        finishCall(id, DevCallReply{DevCallReply::Status::timedOut, {}});
    }
}

// Whoever removes the entry completes the call, so it is completed once. A result that arrives
// after the timeout, or a second result for the same id, finds no entry and has no effect here.
void DevService::Impl::finishCall(const std::string& id, DevCallReply reply) {
    std::function<void(DevCallReply)> complete;
    {
        std::lock_guard lock(mutex);
        const auto it = calls.find(id);
        if (it == calls.end()) {
            return;
        }
        complete = std::move(it->second.complete);
        calls.erase(it);
    }
    complete(std::move(reply));
}

// ---- device sockets ----

void DevService::Impl::socketOpened(const std::shared_ptr<DeviceSocket>& socket) {
    std::shared_ptr<DeviceSocket> older;
    {
        std::lock_guard lock(mutex);
        // For a device without an earlier socket this creates an empty entry, and lock() gives
        // null.
        older = sockets[socket->deviceId()].lock();
        sockets[socket->deviceId()] = socket;
        changed.notify_all();
    }
    log.info("Device %{public}s connected", socket->deviceId());
    // The new socket is already the current one. When the older one ends, socketEnded() sees that
    // the entry isn't its own and leaves it in place.
    if (older) {
        older->close(rawValue(DeviceCloseCode::replaced),
                     "Another connection from this Mac took over.");
    }
}

void DevService::Impl::socketEnded(const std::shared_ptr<DeviceSocket>& socket) {
    {
        std::lock_guard lock(mutex);
        if (auto it = sockets.find(socket->deviceId());
            it != sockets.end() && it->second.lock() == socket) {
            sockets.erase(it);
        }
        changed.notify_all();
    }
    log.info("Device %{public}s disconnected", socket->deviceId());
}

void DevService::Impl::handleText(const std::shared_ptr<DeviceSocket>& socket,
                                  MessageBuffer& message) {
    // A view into the message's bytes, used for decoding before any branch below calls release().
    const std::string_view text = message.view();
    const std::string& deviceId = socket->deviceId();
    std::optional<MacFrame> read;
    try {
        read = FrameCoder::macFrame(text);
    } catch (const FrameCodingError&) {
        log.info("Ignored a frame from %{public}s: a type this service doesn't know", deviceId);
        return;
    } catch (const JsonError& error) {
        log.info("Ignored a frame from %{public}s: %{public}s", deviceId, error.problem());
        return;
    }
    const MacFrame& frame = *read;
    if (!socket->helloed && frame.kind() != MacFrame::Kind::hello) {
        log.info("Device %{public}s spoke before hello", deviceId);
        socket->close(1008, "The first frame must be hello.");
        return;
    }
    switch (frame.kind()) {
        case MacFrame::Kind::hello: {
            if (frame.ifHello()->protocolVersion != DeviceProtocol::version) {
                log.info("Device %{public}s speaks another protocol version", deviceId);
                socket->close(rawValue(DeviceCloseCode::protocolMismatch),
                              "This service speaks protocol version 1.");
                return;
            }
            std::vector<std::string> outgoing;
            {
                std::lock_guard lock(mutex);
                keep(DevReceivedFrame{deviceId, frame, message.release()});
                // A repeated hello is kept in the list but gets no second welcome, and the
                // socket's serial stays as it was.
                if (socket->helloed) {
                    break;
                }
                const DevDeviceRecord* device = deviceWithId(deviceId);
                if (!device) {
                    // Signed out while the socket was opening.
                    socket->close(rawValue(DeviceCloseCode::disconnected), "Signed out.");
                    return;
                }
                // Carries the last acknowledged event of each connector, from which the device can
                // tell what has already arrived.
                WelcomeFrame welcome{DeviceProtocol::version, device->id, device->accountLabel,
                                     device->lastEventId};
                outgoing.push_back(FrameCoder::text(WorkerFrame::welcome(welcome)));
                for (const auto& entry : JsonEnum<ConnectorID>::cases) {
                    const auto it = state.policies.find(std::string(entry.text));
                    if (it == state.policies.end()) {
                        continue;
                    }
                    // Each connector's stored policies are decoded separately, so one entry that
                    // doesn't read is left out and the others still go along.
                    try {
                        outgoing.push_back(FrameCoder::text(WorkerFrame::policies(
                            fromJson<ConnectorPoliciesFrame<JSONValue>>(it->second))));
                    } catch (const JsonError&) {
                        log.error("The kept policies of %{public}s don't read", entry.text);
                    }
                }
                // From here connectedSocket() may choose this socket. Calls and policies are sent
                // on this same I/O thread, so none can get in front of the welcome that is sent
                // below.
                socket->helloed = true;
                socket->serial = ++helloSerial;
                changed.notify_all();
            }
            log.info("Device %{public}s said hello; welcomed it", deviceId);
            for (auto& out : outgoing) {
                socket->send(std::move(out));
            }
            break;
        }
        case MacFrame::Kind::ping:
            socket->send(std::string(DeviceProtocol::pongText));
            break;
        case MacFrame::Kind::result: {
            const ResultFrame& result = *frame.ifResult();
            if (const ConnectorFailure* failure = result.outcome.ifFailure()) {
                log.info("Result of %{public}s from %{public}s: failed with %{public}s", result.id,
                         deviceId, rawValue(failure->code));
            } else {
                log.info("Result of %{public}s from %{public}s: ok", result.id, deviceId);
            }
            // The frame moves into the kept list; the list and the reply share the message's
            // bytes.
            std::string id = result.id;
            DevSharedText shared = message.release();
            {
                std::lock_guard lock(mutex);
                keep(DevReceivedFrame{deviceId, std::move(*read), shared});
            }
            // Outside the lock, since finishCall() takes the mutex. The frame is in the kept list
            // by then, so a caller that gets the reply can find it there.
            finishCall(id, DevCallReply{DevCallReply::Status::answered, std::move(shared)});
            break;
        }
        case MacFrame::Kind::event: {
            const EventFrame& event = *frame.ifEvent();
            {
                std::lock_guard lock(mutex);
                keep(DevReceivedFrame{deviceId, frame, message.release()});
                // The id is stored before the acknowledgement goes out, so the next welcome names
                // this event. If the record has been removed, the event is still kept and
                // acknowledged.
                if (DevDeviceRecord* device = deviceWithId(deviceId)) {
                    device->lastEventId[std::string(rawValue(event.connector))] = event.eventId;
                    saveSoon();
                }
            }
            log.info("Event of %{public}s from %{public}s acknowledged", rawValue(event.connector),
                     deviceId);
            socket->send(
                FrameCoder::text(WorkerFrame::ack(AckFrame{event.connector, event.eventId})));
            break;
        }
        case MacFrame::Kind::sleep: {
            std::lock_guard lock(mutex);
            keep(DevReceivedFrame{deviceId, frame, message.release()});
            log.info("Device %{public}s is going to sleep", deviceId);
            break;
        }
    }
}

// Runs on the I/O thread, posted by stop(). It gathers the sockets, sessions and call ids under
// the mutex and acts on them after releasing it, because finishCall() locks it again.
void DevService::Impl::shutdown() {
    std::vector<std::shared_ptr<DeviceSocket>> open;
    std::vector<std::shared_ptr<HttpSession>> sessions;
    std::vector<std::string> waiting;
    {
        std::lock_guard lock(mutex);
        for (const auto& [id, weak] : sockets) {
            if (auto socket = weak.lock()) {
                open.push_back(socket);
            }
        }
        for (const auto& weak : httpSessions) {
            if (auto session = weak.lock()) {
                sessions.push_back(session);
            }
        }
        for (const auto& [id, call] : calls) {
            waiting.push_back(id);
        }
    }
    beast::error_code ignored;
    if (acceptor) {
        // First of the closing steps, so that no new connection joins while the gathered ones are
        // closed.
        acceptor->close(ignored);
    }
    {
        std::lock_guard lock(mutex);
        callTimer.cancel();
        // The cancelled timer won't clear this itself. A time left behind would stop a later
        // start() from arming the timer for calls due after it.
        callTimerDue.reset();
    }
    for (const auto& id : waiting) {
        // Answers the waiting calls, so a caller blocked on a future from callTool() is released.
        finishCall(id, DevCallReply{DevCallReply::Status::timedOut, {}});
    }
    for (const auto& socket : open) {
        socket->abort();
    }
    for (const auto& session : sessions) {
        session->close();
    }
}

// ---------------------------------------------------------------------------------------------

DevService::DevService(DevServiceOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

DevService::~DevService() {
    stop();
}

// Opens the listening socket on the caller's thread, so a port that can't be bound throws here,
// before running is set. Does nothing if the service already runs.
void DevService::start() {
    Impl& impl = *impl_;
    {
        std::lock_guard lock(impl.mutex);
        if (impl.running) {
            return;
        }
        impl.state = loadDevServiceState(impl.folder);
        impl.control = loadOrMakeControlToken(impl.folder);
    }
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), impl.options.port);
    // After stop() the context stays stopped and run() would return at once; this makes it usable
    // again.
    impl.io.restart();
    impl.acceptor.emplace(impl.io);
    impl.acceptor->open(endpoint.protocol());
    impl.acceptor->set_option(asio::socket_base::reuse_address(true));
    impl.acceptor->bind(endpoint);
    impl.acceptor->listen(asio::socket_base::max_listen_connections);
    // Read back from the socket, because port 0 in the options lets the system choose one.
    impl.boundPort = impl.acceptor->local_endpoint().port();
    {
        std::lock_guard lock(impl.mutex);
        impl.running = true;
    }
    // Must come before the thread starts: the pending accept is the work that keeps run() from
    // returning immediately.
    impl.accept();
    impl.thread = std::thread([&impl] {
        // An exception from a handler leaves run(), which may be called again without a restart.
        // One failed request is thus logged while the service goes on, and the loop ends when
        // run() returns normally.
        for (;;) {
            try {
                impl.io.run();
                return;
            } catch (const std::exception& error) {
                impl.log.fault("A handler failed: %{public}s", error.what());
            }
        }
    });
    impl.log.notice("Listening on port %{public}u", static_cast<unsigned>(impl.boundPort.load()));
}

// Waits for the I/O thread to end, so it must be called from another thread. A second call returns
// at the first check.
void DevService::stop() {
    Impl& impl = *impl_;
    {
        std::lock_guard lock(impl.mutex);
        if (!impl.running) {
            return;
        }
        // Cleared before the shutdown is posted, so that callTool() answers noDevice from here on.
        impl.running = false;
    }
    asio::post(impl.io, [&impl] {
        impl.shutdown();
        impl.io.stop();
    });
    if (impl.thread.joinable()) {
        impl.thread.join();
    }
    std::lock_guard lock(impl.mutex);
    // The delayed save's timer can't fire once the context has stopped, so a save still owed is
    // written here.
    if (impl.saveArmed) {
        impl.save();
    }
}

std::uint16_t DevService::port() const {
    return impl_->boundPort.load();
}

std::string DevService::baseURL() const {
    const auto bound = port();
    return bound == 0 ? std::string() : "http://127.0.0.1:" + std::to_string(bound);
}

std::string DevService::controlToken() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->control;
}

std::future<DevCallReply> DevService::callTool(CallFrame call) {
    // Shared because std::function needs a copyable callback, which a promise captured by value
    // wouldn't allow.
    auto promise = std::make_shared<std::promise<DevCallReply>>();
    auto future = promise->get_future();
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->running) {
            promise->set_value(DevCallReply{DevCallReply::Status::noDevice, {}});
            return future;
        }
    }
    // startCall() must run on the I/O thread, where sockets are written and the call timer is set.
    asio::post(impl_->io, [impl = impl_.get(), promise, call = std::move(call)]() mutable {
        impl->startCall(std::move(call),
                        [promise](DevCallReply reply) { promise->set_value(std::move(reply)); });
    });
    return future;
}

void DevService::callTool(CallFrame call, std::function<void(DevCallReply)> completion) {
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->running) {
            completion(DevCallReply{DevCallReply::Status::noDevice, {}});
            return;
        }
    }
    asio::post(impl_->io, [impl = impl_.get(), call = std::move(call),
                           completion = std::move(completion)]() mutable {
        impl->startCall(std::move(call), std::move(completion));
    });
}

// Replaces the connector's stored policies, then sends them to the devices that have said hello;
// others get them with their welcome. Storing works also while the service is stopped.
void DevService::pushPolicies(const ConnectorPoliciesFrame<JSONValue>& frame) {
    const std::string text = FrameCoder::text(WorkerFrame::policies(frame));
    {
        std::lock_guard lock(impl_->mutex);
        impl_->state.policies[std::string(rawValue(frame.connector))] = toJson(frame);
        impl_->save();
    }
    asio::post(impl_->io, [impl = impl_.get(), text] { impl->sendPolicies(text); });
}

// True means that a device was connected and the close was handed to the I/O thread, not that the
// socket has closed yet.
bool DevService::closeDevice(std::uint16_t code, std::string reason) {
    std::shared_ptr<DeviceSocket> socket;
    {
        std::lock_guard lock(impl_->mutex);
        socket = impl_->connectedSocket();
    }
    if (!socket) {
        return false;
    }
    asio::post(impl_->io,
               [socket, code, reason = std::move(reason)] { socket->close(code, reason); });
    return true;
}

bool DevService::disconnectDevice(const std::string& deviceId) {
    std::lock_guard lock(impl_->mutex);
    return impl_->revoke(deviceId, rawValue(DeviceCloseCode::disconnected),
                         "This Mac was disconnected on the web.");
}

std::optional<std::string> DevService::connectedDeviceId() const {
    std::lock_guard lock(impl_->mutex);
    if (auto socket = impl_->connectedSocket()) {
        return socket->deviceId();
    }
    return std::nullopt;
}

// The wait gives up the mutex, so the I/O thread can handle the hello meanwhile. Called on the I/O
// thread it would hold up that very hello until the guard runs out.
std::optional<std::string> DevService::waitForConnectedDevice(
    std::chrono::milliseconds guard) const {
    std::unique_lock lock(impl_->mutex);
    std::shared_ptr<DeviceSocket> socket;
    impl_->changed.wait_for(lock, guard, [&] {
        socket = impl_->connectedSocket();
        return socket != nullptr;
    });
    return socket ? std::optional(socket->deviceId()) : std::nullopt;
}

std::vector<DevReceivedFrame> DevService::receivedFrames() const {
    std::lock_guard lock(impl_->mutex);
    return {impl_->frames.begin(), impl_->frames.end()};
}

std::optional<DevReceivedFrame> DevService::waitForFrame(
    std::function<bool(const DevReceivedFrame&)> match, std::chrono::milliseconds guard) const {
    std::unique_lock lock(impl_->mutex);
    std::optional<DevReceivedFrame> found;
    // Each wake-up looks through the kept frames from the oldest, so a frame that arrived before
    // the call counts too. The match runs with the mutex held and must not call the service.
    impl_->changed.wait_for(lock, guard, [&] {
        for (const auto& frame : impl_->frames) {
            if (match(frame)) {
                found = frame;
                return true;
            }
        }
        return false;
    });
    return found;
}

DevDeviceCredentials DevService::createDevice(const std::string& installationId) {
    std::lock_guard lock(impl_->mutex);
    return impl_->makeDevice(installationId);
}

std::vector<std::string> DevService::deviceIds() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> ids;
    for (const auto& device : impl_->state.devices) {
        ids.push_back(device.id);
    }
    return ids;
}

// The default document counts as the current one until a document is set or an account is
// connected.
JSONValue DevService::setupDocument() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->currentSetup();
}

void DevService::setSetupDocument(JSONValue document) {
    std::lock_guard lock(impl_->mutex);
    impl_->state.setup = std::move(document);
    impl_->save();
}

// The path is compared after percent-decoding and without the query, and an earlier answer for the
// same path is replaced.
void DevService::setScriptedAnswer(const std::string& path, unsigned status, std::string body) {
    std::lock_guard lock(impl_->mutex);
    impl_->scripted[path] = {status, std::move(body)};
}

void DevService::clearScriptedAnswer(const std::string& path) {
    std::lock_guard lock(impl_->mutex);
    impl_->scripted.erase(path);
}

// Moves just the lifetimes of codes: after 61 seconds forward, a code issued a moment ago is past
// its 60 and is refused. Steps add up.
void DevService::advanceClock(std::chrono::milliseconds by) {
    std::lock_guard lock(impl_->mutex);
    impl_->clockOffset += by;
}

// Applies to calls started from now on; those already waiting keep the due time they were given.
void DevService::setCallGrace(std::chrono::milliseconds grace) {
    std::lock_guard lock(impl_->mutex);
    impl_->grace = grace;
}

}  // namespace orvell
