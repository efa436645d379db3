/*
 * Runs one WebSocket at a time to the service: decodes what arrives for onFrame, encodes what is
 * sent, pings at intervals and reports the loss of the connection through onEnd. connect() and
 * teardown() both move generation_, and callbacks carry the number they were made under, so a late
 * result from an earlier socket is ignored. Receive errors, failed sends and long silence meet in
 * finish(), which works out the reason, tears down and then tells onEnd; a plain teardown() tells
 * nobody.
 */
#include "app/model/DeviceConnection.hpp"

#include <cstdio>

#include "kit/protocol/frames/DeviceProtocol.hpp"
#include "kit/protocol/frames/FrameCoder.hpp"
#include "kit/protocol/json/JsonErrors.hpp"

namespace orvell::app {
namespace {

// Text from a binary message: UTF-8, each invalid sequence replaced by U+FFFD.
std::string repairedUTF8(const std::string& bytes) {
    static const std::string replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        std::size_t length = 0;
        // Bounds for the second byte only. The narrower ones below shut out overlong forms (after
        // E0 and F0), surrogates (after ED) and values beyond U+10FFFF (after F4).
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0)
                low = 0xA0;
            if (c == 0xED)
                high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0)
                low = 0x90;
            if (c == 0xF4)
                high = 0x8F;
        } else {
            // Stray continuation bytes and the leads C0, C1 and F5 to FF can't begin a sequence,
            // so each is replaced on its own.
            out += replacement;
            ++i;
            continue;
        }
        // The longest valid prefix of the sequence becomes one replacement when it is cut short.
        std::size_t j = 1;
        for (; j < length && i + j < n; ++j) {
            const unsigned char b = p[i + j];
            const unsigned char lo = j == 1 ? low : 0x80;
            const unsigned char hi = j == 1 ? high : 0xBF;
            if (b < lo || b > hi)
                break;
        }
        if (j == length) {
            out.append(bytes, i, length);
        } else {
            out += replacement;
        }
        // j is at least 1, so the loop always advances. For E2 82 41, j stops at 2: one
        // replacement is written and 41 is then read afresh as "A".
        i += j;
    }
    return out;
}

// A "type" text fit for the log: control characters escaped, at most 64 characters kept.
std::string loggableTypeText(const std::string& text) {
    std::string out;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size() && characters < 64;) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        if (c >= 0xF0) {
            length = 4;
        } else if (c >= 0xE0) {
            length = 3;
        } else if (c >= 0xC0) {
            length = 2;
        }
        if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            // append() stops at the end of the text, so a sequence cut short there is not read
            // past.
            out.append(text, i, length);
        }
        i += length;
        ++characters;
    }
    return out;
}

}  // namespace

// The callbacks below rely on weak_from_this(), which works only while a shared_ptr owns the
// object.
std::shared_ptr<DeviceConnection> DeviceConnection::make(MainLoop& loop,
                                                         std::shared_ptr<WebSocketSession> session,
                                                         std::string bundleIdentifier) {
    return std::shared_ptr<DeviceConnection>(
        new DeviceConnection(loop, std::move(session), std::move(bundleIdentifier)));
}

DeviceConnection::DeviceConnection(MainLoop& loop, std::shared_ptr<WebSocketSession> session,
                                   std::string bundleIdentifier)
    : loop_(loop),
      log_(std::move(bundleIdentifier), "connection"),
      session_(std::move(session)),
      lastHeardFrom_(loop.now()) {}

void DeviceConnection::connect(const std::string& url, const std::string& deviceToken) {
    teardown();
    const std::int64_t g = ++generation_;
    WebSocketRequest request;
    request.url = url;
    request.headers.emplace_back("Authorization", "Bearer " + deviceToken);
    task_ = session_->makeSocket(loop_, std::move(request));
    // Starts the silence count anew, so quiet time on an earlier socket isn't held against this
    // one.
    lastHeardFrom_ = loop_.now();
    task_->start();
    armReceive(g);
    startHeartbeat(g);
    // Comes last because onOpen may itself reconnect or tear down. Nothing here waits for the
    // handshake: a refused one shows up later as a receive error.
    if (onOpen)
        onOpen();
}

void DeviceConnection::teardown() {
    // Moved before the cancel, so whatever the cancelled socket still reports finds its generation
    // outdated and can't reach onEnd.
    ++generation_;
    pingTimer_.cancel();
    if (task_) {
        task_->cancel(teardownCloseCode);
        task_.reset();
    }
}

// One receive yields one result, so each message arms the next; an error ends the chain.
void DeviceConnection::armReceive(std::int64_t g) {
    task_->receive([weak = weak_from_this(), g](WebSocketReceiveResult result) {
        auto self = weak.lock();
        if (!self || self->generation_ != g)
            return;
        if (auto* error = std::get_if<WebSocketError>(&result)) {
            self->finish(g, std::move(*error), std::nullopt);
            return;
        }
        // Counts any message as a sign of life, even one that doesn't decode.
        self->lastHeardFrom_ = self->loop_.now();
        self->handleMessage(std::move(std::get<WebSocketMessage>(result)));
        // onFrame may have torn down or reconnected.
        if (self->generation_ == g && self->task_)
            self->armReceive(g);
    });
}

void DeviceConnection::handleMessage(WebSocketMessage message) {
    if (!onFrame)
        return;
    const std::string text = message.kind == WebSocketMessage::Kind::text
                                 ? std::move(message.data)
                                 : repairedUTF8(message.data);
    std::optional<WorkerFrame> frame;
    try {
        frame = FrameCoder::workerFrame(text);
    } catch (const FrameCodingError& error) {
        const std::string shown = error.kind() == FrameCodingError::Kind::unknownType
                                      ? "This version doesn't understand \"" +
                                            loggableTypeText(error.typeText()) + "\" frames."
                                      : error.errorDescription();
        log_.info("Ignored a frame: %{public}s", shown);
        // An unreadable frame is dropped and the connection carries on.
        return;
    } catch (const JsonError& error) {
        log_.info("Ignored a frame: %{public}s", error.what());
        return;
    }
    // Outside the try, so an exception from onFrame isn't mistaken for a decoding error.
    onFrame(std::move(*frame));
}

void DeviceConnection::startHeartbeat(std::int64_t g) {
    pingTimer_ = loop_.after(heartbeatInterval, [weak = weak_from_this(), g] {
        if (auto self = weak.lock())
            self->tick(g);
    });
}

void DeviceConnection::tick(std::int64_t g) {
    if (generation_ != g || !task_)
        return;
    // Repeats every interval from the first tick, whatever this tick does.
    startHeartbeat(g);
    // Silence is only checked on a tick, so the end can come up to about one interval after the
    // limit. With ticks every 10 s and a limit of 25 s, a peer last heard at 0 would be dropped at
    // 30. finish() also cancels the timer just armed.
    if (loop_.now() - lastHeardFrom_ > silenceLimit) {
        finish(g, std::nullopt, ConnectionEnd::dropped(silenceText));
        return;
    }
    task_->sendText(std::string(DeviceProtocol::pingText),
                    [weak = weak_from_this(), g](std::optional<WebSocketError> error) {
                        auto self = weak.lock();
                        if (self && error)
                            self->finish(g, std::move(error), std::nullopt);
                    });
}

// Without a socket the frame is dropped, not queued; an encoding failure is logged either way.
void DeviceConnection::send(const MacFrame& frame) {
    std::string text;
    try {
        text = FrameCoder::text(frame);
    } catch (const std::exception& error) {
        log_.error("A frame didn't encode: %{public}s", error.what());
        return;
    }
    if (!task_)
        return;
    const std::int64_t g = generation_;
    task_->sendText(std::move(text),
                    [weak = weak_from_this(), g](std::optional<WebSocketError> error) {
                        auto self = weak.lock();
                        if (self && error)
                            self->finish(g, std::move(error), std::nullopt);
                    });
}

// Sends a last frame, then tears down when the send ends or the deadline passes, without calling
// onEnd. With no socket, or a frame that doesn't encode, it tears down and completes at once. If
// something else ends or replaces the connection first, the completion doesn't run.
void DeviceConnection::sendWithDeadline(const MacFrame& frame, double deadlineSeconds,
                                        std::function<void()> completion) {
    auto done = [completion] {
        if (completion)
            completion();
    };
    if (!task_) {
        teardown();
        done();
        return;
    }
    std::string text;
    try {
        text = FrameCoder::text(frame);
    } catch (const std::exception&) {
        teardown();
        done();
        return;
    }
    const std::int64_t g = generation_;
    // Whichever half runs first tears down, which moves the generation: the other finds its
    // check failing, so the completion runs at most once.
    auto finishHalf = [weak = weak_from_this(), g, done] {
        auto self = weak.lock();
        if (!self || self->generation_ != g)
            return;
        self->teardown();
        done();
    };
    // The outcome of the send is ignored: success and failure both lead to the teardown.
    task_->sendText(std::move(text),
                    [finishHalf](std::optional<WebSocketError>) mutable { finishHalf(); });
    // Zero, negative and NaN deadlines all fail the comparison and become 0.
    std::chrono::duration<double> deadline(deadlineSeconds > 0 ? deadlineSeconds : 0.0);
    loop_.after(std::chrono::duration_cast<MainLoop::Duration>(deadline), std::move(finishHalf));
}

void DeviceConnection::finish(std::int64_t g, std::optional<WebSocketError> error,
                              std::optional<ConnectionEnd> end) {
    // One loss can surface as both a receive and a send error; the first moves the generation, so
    // onEnd hears of it once.
    if (generation_ != g || !task_)
        return;
    // Read from the socket before the teardown lets it go.
    if (!end)
        end = deriveEnd(error);
    teardown();
    log_.info("Connection ended: %{public}s", end->description());
    // Runs after the teardown, so onEnd may call connect() without having the new socket torn down
    // here.
    if (onEnd)
        onEnd(*end);
}

// Needs task_ set, which finish() has checked. The HTTP status goes first, as a refused upgrade
// has no close code to read.
ConnectionEnd DeviceConnection::deriveEnd(const std::optional<WebSocketError>& error) const {
    if (task_->httpStatus() == 401u)
        return ConnectionEnd::unauthorized();
    std::optional<std::string> reason;
    if (auto raw = task_->closeReason())
        reason = repairedUTF8(*raw);
    // No close code becomes 0 and so falls to the default, which shows the socket error's text if
    // there is one.
    switch (task_->closeCode().value_or(0)) {
        case 4002:
            // A close frame without a reason is read back as an empty one.
            if (reason && reason->empty())
                reason.reset();
            return ConnectionEnd::protocolMismatch(std::move(reason));
        case 4001:
            return ConnectionEnd::disconnectedByPerson();
        case 4000:
            return ConnectionEnd::replaced();
        default:
            return ConnectionEnd::dropped(
                error ? error->description : std::string("The connection to Orvell was lost."));
    }
}

}  // namespace orvell::app
