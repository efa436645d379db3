#include "platform/ipc/detail/ConnectionCore.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <utility>

#include "platform/ipc/IPCIOThread.hpp"

namespace orvell {

namespace ipc_detail {

namespace asio = boost::asio;

namespace {

// Error descriptions from the peer end up in log lines; keep them short.
constexpr std::size_t kDescriptionLimit = 200;

template <class F, class... Args>
void invokeSafely(F& f, Args&&... args) {
    if (!f) {
        return;
    }
    try {
        f(std::forward<Args>(args)...);
    } catch (...) {
        // A handler that throws must not stop the connection's reading or writing.
    }
}

std::string selectorText(const XPCMethodDescription* method) {
    return method ? std::string(method->selector) : std::string("a message");
}

}  // namespace

bool argumentsFit(std::span<const XPCValueKind> kinds, const std::vector<IPCValue>& values) {
    if (kinds.size() != values.size()) {
        return false;
    }
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (!values[i].fits(kinds[i])) {
            return false;
        }
    }
    return true;
}

ReplyState::~ReplyState() {
    if (answered.load()) {
        return;
    }
    if (auto connection = core.lock()) {
        connection->answer(
            *this, IPCFrame::error(id, selectorText(method) + " was dropped without a reply."));
    }
}

ConnectionCore::ConnectionCore(ConnectionSettings settings) : settings_(std::move(settings)) {}

ConnectionCore::~ConnectionCore() = default;

void ConnectionCore::adopt(Socket socket, PeerCredentials peer) {
    session_ = std::make_shared<Session>(std::move(socket), ++sessions_);
    std::lock_guard lock(mutex_);
    peer_ = peer;
}

void ConnectionCore::setExportedObject(std::shared_ptr<IPCExportedObject> object) {
    std::lock_guard lock(mutex_);
    if (ownerAlive_) {
        exported_.swap(object);
    }
}

void ConnectionCore::setRemoteInterface(const XPCInterfaceDescription* interface) {
    std::lock_guard lock(mutex_);
    remote_ = interface;
}

const XPCInterfaceDescription* ConnectionCore::remoteInterface() const {
    std::lock_guard lock(mutex_);
    return remote_;
}

void ConnectionCore::setInterruptionHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    onInterruption_.swap(handler);
}

void ConnectionCore::setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    onInvalidation_.swap(handler);
}

void ConnectionCore::setEndHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    endHook_.swap(hook);
}

std::optional<PeerCredentials> ConnectionCore::peer() const {
    std::lock_guard lock(mutex_);
    return peer_;
}

bool ConnectionCore::ownerAlive() const {
    std::lock_guard lock(mutex_);
    return ownerAlive_;
}

void ConnectionCore::postToOwner(UniqueFunction<void()> work) {
    std::lock_guard lock(mutex_);
    if (ownerAlive_) {
        settings_.executor->post(std::move(work));
    }
}

void ConnectionCore::failLater(IPCErrorHandler onError, IPCError error) {
    if (!onError) {
        return;
    }
    asio::post(IPCIOThread::context(),
               [onError = std::move(onError), error = std::move(error)]() mutable {
                   invokeSafely(onError, error);
               });
}

IPCError ConnectionCore::invalidatedError() const {
    return {IPCErrorCode::invalidated,
            "The connection to " + settings_.serviceName + " is invalid."};
}

void ConnectionCore::resume() {
    asio::post(IPCIOThread::context(), [self = shared_from_this()] {
        if (self->resumed_) {
            return;
        }
        self->resumed_ = true;
        if (self->state_ != State::suspended) {
            return;
        }
        if (self->settings_.role == Role::client) {
            self->state_ = State::idle;
            if (!self->outbox_.empty()) {
                self->connect();
            }
            return;
        }
        // The listener's side opens with the accepted frame, then serves.
        self->state_ = State::established;
        self->outbox_.push_front(Outgoing{IPCFrame::encodePieces(IPCFrame::accepted()), nullptr});
        self->startRead(self->session_);
        self->flushWrites();
    });
}

void ConnectionCore::invalidate() {
    asio::post(IPCIOThread::context(), [self = shared_from_this()] {
        self->invalidateNow(
            {IPCErrorCode::invalidated,
             "The connection to " + self->settings_.serviceName + " was invalidated."});
    });
}

void ConnectionCore::ownerGone() {
    std::shared_ptr<IPCExportedObject> exported;
    std::function<void()> interruption, invalidation, hook;
    {
        std::lock_guard lock(mutex_);
        ownerAlive_ = false;
        exported = std::move(exported_);
        interruption = std::move(onInterruption_);
        invalidation = std::move(onInvalidation_);
        hook = std::move(endHook_);
    }
    asio::post(IPCIOThread::context(), [self = shared_from_this()] {
        self->invalidateNow({IPCErrorCode::invalidated,
                             "The connection to " + self->settings_.serviceName + " was closed."});
    });
}

void ConnectionCore::send(std::string_view selector, std::vector<IPCValue> arguments,
                          IPCReplyHandler onReply, IPCErrorHandler onError) {
    const XPCInterfaceDescription* remote = remoteInterface();
    const XPCMethodDescription* method = remote ? remote->method(selector) : nullptr;
    if (!method) {
        failLater(std::move(onError),
                  {IPCErrorCode::remoteFailure,
                   "The peer's interface has no method " + std::string(selector) + "."});
        return;
    }
    if (!argumentsFit(method->arguments, arguments)) {
        failLater(std::move(onError),
                  {IPCErrorCode::remoteFailure,
                   "The arguments of " + std::string(selector) + " are not of its kinds."});
        return;
    }
    const std::uint64_t id = nextId_.fetch_add(1, std::memory_order_relaxed);
    IPCFrame frame{method->hasReply ? IPCFrameKind::call : IPCFrameKind::oneWay, id,
                   std::string(selector), std::move(arguments)};
    if (frame.bodyLength() > IPCFrame::maximumLength) {
        failLater(std::move(onError),
                  {IPCErrorCode::tooLarge,
                   "The message " + std::string(selector) + " is over the frame limit."});
        return;
    }
    std::vector<std::string> pieces = IPCFrame::encodePieces(std::move(frame));
    asio::post(IPCIOThread::context(), [self = shared_from_this(), id, method,
                                        pieces = std::move(pieces), onReply = std::move(onReply),
                                        onError = std::move(onError)]() mutable {
        self->enqueue(id, method, std::move(pieces), std::move(onReply), std::move(onError));
    });
}

void ConnectionCore::enqueue(std::uint64_t id, const XPCMethodDescription* method,
                             std::vector<std::string> pieces, IPCReplyHandler onReply,
                             IPCErrorHandler onError) {
    if (state_ == State::invalidated) {
        invokeSafely(onError, invalidatedError());
        return;
    }
    if (method->hasReply) {
        pending_.emplace(id, Pending{method, std::move(onReply), std::move(onError)});
        outbox_.push_back(Outgoing{std::move(pieces), nullptr});
    } else {
        outbox_.push_back(Outgoing{std::move(pieces), std::move(onError)});
    }
    if (state_ == State::idle) {
        connect();
    } else if (state_ == State::established) {
        flushWrites();
    }
}

void ConnectionCore::connect() {
    if (!settings_.socketPath) {
        invalidateNow({IPCErrorCode::invalidated,
                       "The service " + settings_.serviceName + " has no usable socket path."});
        return;
    }
    state_ = State::connecting;
    auto session = std::make_shared<Session>(Socket(IPCIOThread::context()), ++sessions_);
    session_ = session;
    session->socket.async_connect(
        asio::local::stream_protocol::endpoint(settings_.socketPath->string()),
        [self = shared_from_this(), session](const boost::system::error_code& error) {
            if (session != self->session_) {
                return;
            }
            if (error) {
                self->invalidateNow({IPCErrorCode::invalidated,
                                     "Couldn't connect to " + self->settings_.serviceName + "."});
                return;
            }
            // Nothing is read from a peer before it has been checked.
            const std::optional<PeerCredentials> peer =
                socketPeerCredentials(session->socket.native_handle());
            if (!peer || !self->settings_.verifier->verify(*peer, self->settings_.requirement)) {
                self->invalidateNow(
                    {IPCErrorCode::invalidated, "The listener of " + self->settings_.serviceName +
                                                    " isn't the program its requirement names."});
                return;
            }
            {
                std::lock_guard lock(self->mutex_);
                self->peer_ = peer;
            }
            self->state_ = State::awaitingAccept;
            self->startRead(session);
        });
}

void ConnectionCore::startRead(const std::shared_ptr<Session>& session) {
    std::span<char> room;
    try {
        room = session->reader.prepare();
    } catch (const IPCFrameError&) {
        lost("The peer sent a frame that can't be read.");
        return;
    }
    session->socket.async_read_some(
        asio::buffer(room.data(), room.size()),
        [self = shared_from_this(), session](const boost::system::error_code& error,
                                             std::size_t count) {
            if (session != self->session_) {
                return;
            }
            if (error) {
                self->lost("The peer closed the connection to " + self->settings_.serviceName +
                           ".");
                return;
            }
            try {
                session->reader.commit(count);
                while (session == self->session_) {
                    std::optional<IPCFrame> frame = session->reader.next();
                    if (!frame) {
                        break;
                    }
                    self->handleFrame(std::move(*frame));
                }
            } catch (const IPCFrameError&) {
                if (session == self->session_) {
                    self->lost("The peer sent a frame that can't be read.");
                }
                return;
            }
            if (session == self->session_) {
                self->startRead(session);
            }
        });
}

void ConnectionCore::handleFrame(IPCFrame frame) {
    if (state_ == State::awaitingAccept) {
        if (frame.kind != IPCFrameKind::accepted) {
            invalidateNow({IPCErrorCode::invalidated,
                           "The listener of " + settings_.serviceName + " didn't accept us."});
            return;
        }
        state_ = State::established;
        flushWrites();
        return;
    }
    if (state_ != State::established) {
        return;
    }
    switch (frame.kind) {
        case IPCFrameKind::call:
        case IPCFrameKind::oneWay:
            deliver(std::move(frame));
            break;
        case IPCFrameKind::reply:
        case IPCFrameKind::error:
            settle(std::move(frame));
            break;
        case IPCFrameKind::accepted:
            lost("The peer sent an accepted frame on an open connection.");
            break;
    }
}

void ConnectionCore::deliver(IPCFrame frame) {
    std::shared_ptr<IPCExportedObject> object;
    {
        std::lock_guard lock(mutex_);
        object = exported_;
    }
    const bool wantsReply = frame.kind == IPCFrameKind::call;
    const XPCMethodDescription* method =
        object ? object->interface().method(frame.selector) : nullptr;
    if (!method || method->hasReply != wantsReply ||
        !argumentsFit(method->arguments, frame.arguments)) {
        if (wantsReply) {
            queue(IPCFrame::error(
                frame.id, method
                              ? "The arguments of " + frame.selector.substr(0, kDescriptionLimit) +
                                    " are not of its kinds."
                              : "There is no method " +
                                    frame.selector.substr(0, kDescriptionLimit) + " here."));
        }
        return;
    }
    IPCIncomingMessage message{method, std::move(frame.arguments), {}};
    if (wantsReply) {
        auto state = std::make_shared<ReplyState>();
        state->core = weak_from_this();
        state->method = method;
        state->id = frame.id;
        state->session = session_->number;
        message.reply = IPCConnectionAccess::makeSender(std::move(state));
    }
    postToOwner([self = shared_from_this(), object = std::move(object),
                 message = std::move(message)]() mutable {
        if (self->ownerAlive()) {
            object->receive(std::move(message));
        }
    });
}

void ConnectionCore::settle(IPCFrame frame) {
    auto found = pending_.find(frame.id);
    if (found == pending_.end()) {
        // An answer nobody waits for (or an id we never used): nothing to do.
        return;
    }
    Pending pending = std::move(found->second);
    pending_.erase(found);
    if (frame.kind == IPCFrameKind::reply) {
        if (argumentsFit(pending.method->replyArguments, frame.arguments)) {
            invokeSafely(pending.onReply, std::move(frame.arguments));
        } else {
            invokeSafely(pending.onError,
                         IPCError{IPCErrorCode::remoteFailure,
                                  "The reply to " + std::string(pending.method->selector) +
                                      " is not of its kinds."});
        }
        return;
    }
    std::string description =
        "The peer answered " + std::string(pending.method->selector) + " with an error.";
    if (frame.arguments.size() == 1 && frame.arguments[0].kind() == IPCValue::Kind::text) {
        description = frame.arguments[0].bytes().substr(0, kDescriptionLimit);
    }
    invokeSafely(pending.onError, IPCError{IPCErrorCode::remoteFailure, std::move(description)});
}

void ConnectionCore::answer(const ReplyState& call, IPCFrame frame) {
    std::vector<std::string> pieces;
    if (frame.bodyLength() > IPCFrame::maximumLength) {
        pieces = IPCFrame::encodePieces(IPCFrame::error(
            call.id, "The reply to " + selectorText(call.method) + " is over the frame limit."));
    } else {
        pieces = IPCFrame::encodePieces(std::move(frame));
    }
    asio::post(IPCIOThread::context(), [self = shared_from_this(), session = call.session,
                                        pieces = std::move(pieces)]() mutable {
        if (self->state_ != State::established || !self->session_ ||
            self->session_->number != session) {
            return;
        }
        self->outbox_.push_back(Outgoing{std::move(pieces), nullptr});
        self->flushWrites();
    });
}

void ConnectionCore::queue(IPCFrame frame) {
    outbox_.push_back(Outgoing{IPCFrame::encodePieces(std::move(frame)), nullptr});
    flushWrites();
}

void ConnectionCore::flushWrites() {
    if (state_ != State::established || !session_ || session_->isWriting || outbox_.empty()) {
        return;
    }
    std::shared_ptr<Session> session = session_;
    session->writing.clear();
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(outbox_.size());
    while (!outbox_.empty()) {
        session->writing.push_back(std::move(outbox_.front()));
        outbox_.pop_front();
    }
    for (const Outgoing& outgoing : session->writing) {
        for (const std::string& piece : outgoing.pieces) {
            buffers.push_back(asio::buffer(piece));
        }
    }
    session->isWriting = true;
    asio::async_write(
        session->socket, buffers,
        [self = shared_from_this(), session](const boost::system::error_code& error, std::size_t) {
            session->isWriting = false;
            if (session != self->session_) {
                return;
            }
            if (error) {
                self->lost("Writing to " + self->settings_.serviceName + " failed.");
                return;
            }
            session->writing.clear();
            self->flushWrites();
        });
}

void ConnectionCore::lost(std::string description) {
    if (settings_.role == Role::client && state_ == State::established) {
        interrupt(std::move(description));
    } else {
        invalidateNow({IPCErrorCode::invalidated, std::move(description)});
    }
}

std::vector<IPCErrorHandler> ConnectionCore::finishSession() {
    std::vector<IPCErrorHandler> failures;
    for (auto& [id, pending] : pending_) {
        failures.push_back(std::move(pending.onError));
    }
    pending_.clear();
    for (Outgoing& outgoing : outbox_) {
        failures.push_back(std::move(outgoing.onError));
    }
    outbox_.clear();
    if (session_) {
        // The bytes stay with the session until its write completes.
        for (Outgoing& outgoing : session_->writing) {
            failures.push_back(std::move(outgoing.onError));
        }
        boost::system::error_code ignored;
        session_->socket.shutdown(Socket::shutdown_both, ignored);
        session_->socket.close(ignored);
        session_.reset();
    }
    return failures;
}

void ConnectionCore::fail(std::vector<IPCErrorHandler> failures, const IPCError& error) {
    for (IPCErrorHandler& failure : failures) {
        invokeSafely(failure, error);
    }
}

// Both ends of a session queue the owner's handler before the failed messages hear of it, so an
// owner that reacts to a failure by sending again finds the handler already on its way.
void ConnectionCore::interrupt(std::string description) {
    state_ = State::idle;
    std::vector<IPCErrorHandler> failures = finishSession();
    {
        std::lock_guard lock(mutex_);
        if (ownerAlive_ && onInterruption_) {
            settings_.executor->post([self = shared_from_this(), handler = onInterruption_] {
                if (self->ownerAlive()) {
                    handler();
                }
            });
        }
    }
    fail(std::move(failures), {IPCErrorCode::interrupted, std::move(description)});
}

void ConnectionCore::invalidateNow(IPCError error) {
    if (state_ == State::invalidated) {
        return;
    }
    state_ = State::invalidated;
    invalidated_.store(true, std::memory_order_release);
    std::vector<IPCErrorHandler> failures = finishSession();
    {
        std::lock_guard lock(mutex_);
        if (ownerAlive_ && (onInvalidation_ || endHook_)) {
            settings_.executor->post(
                [self = shared_from_this(), handler = onInvalidation_, hook = endHook_] {
                    if (handler && self->ownerAlive()) {
                        handler();
                    }
                    if (hook) {
                        hook();
                    }
                });
        }
    }
    fail(std::move(failures), error);
}

}  // namespace ipc_detail

void IPCReplySender::reply(std::vector<IPCValue> arguments) const {
    if (!state_ || state_->answered.exchange(true)) {
        return;
    }
    auto core = state_->core.lock();
    if (!core) {
        return;
    }
    if (ipc_detail::argumentsFit(state_->method->replyArguments, arguments)) {
        core->answer(*state_, IPCFrame{IPCFrameKind::reply, state_->id, {}, std::move(arguments)});
    } else {
        core->answer(
            *state_,
            IPCFrame::error(state_->id, "The reply to " + std::string(state_->method->selector) +
                                            " is not of its kinds."));
    }
}

void IPCReplySender::fail(std::string description) const {
    if (!state_ || state_->answered.exchange(true)) {
        return;
    }
    if (auto core = state_->core.lock()) {
        core->answer(*state_, IPCFrame::error(state_->id, std::move(description)));
    }
}

}  // namespace orvell
