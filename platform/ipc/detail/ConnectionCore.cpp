/*
 * Runs one end of a message connection over a Unix stream socket, from connecting through a
 * challenge handshake to calls, replies and the end. Session and state belong to one Asio context,
 * io_, and other threads post work there. As a shortcut, send and answer try writeDirectly on the
 * caller's thread, which works only when nothing is queued ahead; otherwise the message is posted
 * and joins the outbox. Received bytes are tied to the process that wrote them before their frames
 * reach deliver or settle. writeMutex_ guards queues and pending calls, mutex_ what the owner
 * sets. An established client that loses its peer goes back to idle and may reconnect; other
 * endings are final.
 */
#include "platform/ipc/detail/ConnectionCore.hpp"

#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <cstring>
#include <utility>

#include "platform/crypto/SecureRandom.hpp"
#include "platform/ipc/IPCIOThread.hpp"
#include "platform/ipc/IPCSocketFolder.hpp"
#include "platform/logging/Logger.hpp"
#include "platform/runtime/AsioLoop.hpp"

namespace orvell {

namespace ipc_detail {

namespace asio = boost::asio;

namespace {

// Error descriptions from the peer end up in log lines; keep them short.
constexpr std::size_t kDescriptionLimit = 200;
// What a socket asks the system to hold for sending: a large frame goes out in one call.
constexpr int kSendBuffer = 4 * 1024 * 1024;
// Full reads in a row before other connections get their turn on the I/O thread.
constexpr int kReadsPerTurn = 16;
// Pieces gathered into one write.
constexpr std::size_t kPiecesPerWrite = 64;

// An empty handler is ordinary here: frames of the handshake and answers carry none, and a caller
// may leave one out. It is skipped rather than called, since calling an empty std::function would
// throw.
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

// A ReplyState may hold no method, so the texts built from it need a wording for null.
std::string selectorText(const XPCMethodDescription* method) {
    return method ? std::string(method->selector) : std::string("a message");
}

}  // namespace

// The result is kept as io_ for the life of the core, and reply and error handlers run there. An
// executor of another kind makes the cast null and shares the one I/O thread, where a slow handler
// holds up the other connections too.
asio::io_context& socketContext(Executor* executor) {
    // An owner that runs an Asio loop reads its own messages: no hand-off between threads on
    // the way in, and replies reach it on its own thread.
    if (auto* loop = dynamic_cast<AsioLoop*>(executor)) {
        return loop->context();
    }
    return IPCIOThread::context();
}

// Built at first use; C++ lets only one thread initialise a local static, so the first log lines
// may come from several threads at once.
const Logger& logger() {
    static const Logger log(program_invocation_short_name, "ipc");
    return log;
}

// Without SO_PASSCRED the kernel attaches no credentials to what is read, and readNow refuses
// bytes that come without them. The results aren't looked at: if the first option fails, that
// refusal is where it shows.
void prepareSocket(int socket) {
    const int on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
}

// Sizes are compared first, so that values[i] exists for each kind: two kinds and one value are
// refused before the loop. No kinds and no values fit. It is used both on what we send and on what
// the peer sent, so handlers don't see values of the wrong kind.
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

// Turns a call that nobody answered into an error for its caller, which would otherwise wait until
// the connection ends. reply and fail set answered before they write, so no second frame follows
// theirs. The core is held weakly: an unanswered call doesn't keep the connection alive.
ReplyState::~ReplyState() {
    if (answered.load()) {
        return;
    }
    if (auto connection = core.lock()) {
        connection->answer(
            *this, IPCFrame::error(id, selectorText(method) + " was dropped without a reply."));
    }
}

ConnectionCore::Outgoing::Outgoing(std::vector<std::string> pieces, IPCErrorHandler onError)
    : pieces(std::move(pieces)), onError(std::move(onError)) {
    // The parameter of the same name has been moved from, so the sum must go through this->pieces.
    // bytes is what the message adds to queuedBytes_: pieces of 12 and 3000 bytes count as 3012.
    for (const std::string& piece : this->pieces) {
        bytes += piece.size();
    }
}

// The parameter is moved from first, so io_ is chosen through settings_ and retry_ through io_.
// This relies on the members being declared in that order.
ConnectionCore::ConnectionCore(ConnectionSettings settings)
    : settings_(std::move(settings)), io_(socketContext(settings_.executor)), retry_(io_) {}

ConnectionCore::~ConnectionCore() = default;

// Gives the listener's side its ready socket. It writes session_ and admission_ without a lock or
// a post, so it must come before resume, whose work for this role dereferences session_.
void ConnectionCore::adopt(Socket socket, PeerCredentials peer, PeerProcess process,
                           Admission admission) {
    session_ = std::make_shared<Session>(onOwnContext(std::move(socket)), ++sessions_);
    session_->handshakePeer = std::move(process);
    admission_ = std::move(admission);
    std::lock_guard lock(mutex_);
    peer_ = peer;
}

// Moves the descriptor, not the Asio object: a socket object stays bound to the context it was
// made with, so another context needs a new object that takes over the descriptor.
ConnectionCore::Socket ConnectionCore::onOwnContext(Socket socket) {
    asio::execution_context& context = asio::query(socket.get_executor(), asio::execution::context);
    if (&context == static_cast<asio::execution_context*>(&io_)) {
        return socket;
    }
    // Accepted on the I/O thread; from now on the socket is watched where the owner runs. A
    // socket that can't move is left closed, and the connection ends at its first read.
    Socket moved(io_);
    boost::system::error_code error;
    const int fd = socket.release(error);
    if (!error) {
        moved.assign(asio::local::stream_protocol(), fd, error);
        // release gave the descriptor up and assign didn't take it, so nothing else would close
        // it.
        if (error) {
            ::close(fd);
        }
    }
    return moved;
}

// The swap leaves the old object in the parameter, which is destroyed after the lock is released.
// Its destructor may therefore call back into the connection without meeting a held mutex_. Once
// the owner is gone the new object is simply dropped.
void ConnectionCore::setExportedObject(std::shared_ptr<IPCExportedObject> object) {
    std::lock_guard lock(mutex_);
    if (ownerAlive_) {
        exported_.swap(object);
    }
}

// Only the pointer is stored, and pending calls keep method pointers obtained through it. The
// description must outlive the connection, even after another interface has been set.
void ConnectionCore::setRemoteInterface(const XPCInterfaceDescription* interface) {
    std::lock_guard lock(mutex_);
    remote_ = interface;
}

const XPCInterfaceDescription* ConnectionCore::remoteInterface() const {
    std::lock_guard lock(mutex_);
    return remote_;
}

// As with the exported object, the replaced handler is destroyed outside the lock. A handler set
// after a loss was queued doesn't take part in it, because interrupt copies the one in place at
// that moment.
void ConnectionCore::setInterruptionHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    onInterruption_.swap(handler);
}

void ConnectionCore::setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    onInvalidation_.swap(handler);
}

// The hook differs from the invalidation handler in one point: once queued, it runs even if the
// owner goes before its turn comes.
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

// The check and the post share one hold of mutex_, which ownerGone takes as well. After ownerGone
// has returned, nothing more is posted to the executor from here; work that comes too late is
// destroyed unrun.
void ConnectionCore::postToOwner(UniqueFunction<void()> work) {
    std::lock_guard lock(mutex_);
    if (ownerAlive_) {
        settings_.executor->post(std::move(work));
    }
}

// Posts even when called on the I/O thread, so the handler doesn't run inside the caller's own
// send, perhaps under a lock the caller holds.
void ConnectionCore::failLater(IPCErrorHandler onError, IPCError error) {
    if (!onError) {
        return;
    }
    asio::post(io_, [onError = std::move(onError), error = std::move(error)]() mutable {
        invokeSafely(onError, error);
    });
}

IPCError ConnectionCore::invalidatedError() const {
    return {IPCErrorCode::invalidated,
            "The connection to " + settings_.serviceName + " is invalid."};
}

// Starts the connection once; a second call, or one that comes after invalidation, does nothing. A
// client doesn't connect yet unless a message is already waiting: otherwise it stays idle until
// enqueue brings the first one.
void ConnectionCore::resume() {
    asio::post(io_, [self = shared_from_this()] {
        if (self->resumed_) {
            return;
        }
        self->resumed_ = true;
        if (self->state_ != State::suspended) {
            return;
        }
        if (self->settings_.role == Role::client) {
            self->state_ = State::idle;
            // The lock is held only for the look at the outbox. connect may end in finishSession,
            // which takes writeMutex_ itself.
            bool waiting;
            {
                std::lock_guard lock(self->writeMutex_);
                waiting = !self->outbox_.empty();
            }
            if (waiting) {
                self->connect();
            }
            return;
        }
        // The listener's side opens with its challenge; what the owner sends waits until the
        // client has echoed it.
        self->state_ = State::awaitingHello;
        // The local copy keeps the session alive through the handshake write. A failed write
        // resets session_, and the comparison afterwards tells whether there is still a session to
        // read from.
        const std::shared_ptr<Session> session = self->session_;
        if (!self->makeChallenge(*session)) {
            return;
        }
        self->sendHandshake(session, IPCFrame::accepted(session->challenge));
        if (session == self->session_) {
            self->awaitReadable(session);
        }
    });
}

// The end is posted, so work already queued on io_ runs before it. Messages still unanswered or
// unsent then get this error.
void ConnectionCore::invalidate() {
    asio::post(io_, [self = shared_from_this()] {
        self->invalidateNow(
            {IPCErrorCode::invalidated,
             "The connection to " + self->settings_.serviceName + " was invalidated."});
    });
}

// To be called when the owner goes away. The moved members are destroyed on the caller's thread
// after the lock is released. With ownerAlive_ false, invalidateNow queues neither handler nor
// hook, so the owner hears nothing of this end, while the error handlers of its messages still run
// on io_.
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
    asio::post(io_, [self = shared_from_this()] {
        self->invalidateNow({IPCErrorCode::invalidated,
                             "The connection to " + self->settings_.serviceName + " was closed."});
    });
}

// May be called from different threads. Problems that can be seen locally (unknown method, wrong
// kinds, too large) go to failLater and cost only this message, not the connection. The rest is
// encoded here on the caller's thread, and only the queueing is posted if the direct write isn't
// possible.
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
    // Relaxed order is enough: ids need only differ. Two threads may well write theirs in the
    // opposite order, since replies are matched by id and not by position.
    const std::uint64_t id = nextId_.fetch_add(1, std::memory_order_relaxed);
    IPCFrame frame{method->hasReply ? IPCFrameKind::call : IPCFrameKind::oneWay, id,
                   std::string(selector), std::move(arguments)};
    // Measured before encoding, so that an oversized message uses no queue space and the peer
    // never sees a frame its reader would refuse.
    if (frame.bodyLength() > IPCFrame::maximumLength) {
        failLater(std::move(onError),
                  {IPCErrorCode::tooLarge,
                   "The message " + std::string(selector) + " is over the frame limit."});
        return;
    }
    Outgoing outgoing(IPCFrame::encodePieces(std::move(frame)), nullptr);
    // On false the handlers and the pieces are untouched and can be moved into the posted work.
    // That work must run enqueue, which takes back the count writeDirectly added to posted_.
    if (writeDirectly(outgoing, 0, id, method, onReply, onError)) {
        return;
    }
    asio::post(io_, [self = shared_from_this(), id, method, pieces = std::move(outgoing.pieces),
                     onReply = std::move(onReply), onError = std::move(onError)]() mutable {
        self->enqueue(id, method, std::move(pieces), std::move(onReply), std::move(onError));
    });
}

// Tries to write on the calling thread and saves a turn of the I/O thread. On true it has taken
// the message and its handlers, even if only part of it went out or the write failed. On false it
// has counted the message in posted_, and the caller owes a posted task that lowers it again.
bool ConnectionCore::writeDirectly(Outgoing& outgoing, std::uint64_t sessionNumber,
                                   std::uint64_t id, const XPCMethodDescription* method,
                                   IPCReplyHandler& onReply, IPCErrorHandler& onError) {
    std::shared_ptr<Session> session;
    WriteResult result = WriteResult::done;
    {
        std::lock_guard lock(writeMutex_);
        session = writable_;
        // Each condition keeps the order or the cap. If message 1 was posted and not queued yet,
        // posted_ is 1, and message 2 must be posted as well or it would overtake. A sessionNumber
        // of 0 accepts whichever session is open; an answer names the one its call came from, so
        // it can't reach a later session.
        if (!session || posted_ > 0 || !outbox_.empty() || !session->writing.empty() ||
            session->awaitingWritable || (sessionNumber != 0 && session->number != sessionNumber) ||
            queuedBytes_.load(std::memory_order_acquire) + outgoing.bytes >
                IPCConnection::maximumQueuedBytes) {
            ++posted_;
            return false;
        }
        if (method && method->hasReply) {
            // Registered before the write and under the same lock: the I/O thread may read the
            // reply before sendmsg has returned here, and settle has to find the call then.
            pending_.emplace(id, Pending{method, std::move(onReply), std::move(onError)});
        } else {
            outgoing.onError = std::move(onError);
        }
        queuedBytes_.fetch_add(outgoing.bytes, std::memory_order_acq_rel);
        session->writing.push_back(std::move(outgoing));
        result = writeLocked(*session);
        if (result != WriteResult::done) {
            // Nothing more is written directly until the I/O thread has dealt with it.
            session->awaitingWritable = true;
        }
    }
    if (result != WriteResult::done) {
        // Ending a session or arming a wait belongs to the I/O thread, so only the result is
        // handed over. The session goes with it, because a new one may be in place by the time
        // this runs.
        asio::post(io_, [self = shared_from_this(), session, result] {
            self->afterWrite(session, result);
        });
    }
    return true;
}

// The slow way in for messages from send. It runs on io_, where tasks keep the order in which they
// were posted, and it leaves the message in the outbox while the connection is suspended,
// connecting or in its handshake.
void ConnectionCore::enqueue(std::uint64_t id, const XPCMethodDescription* method,
                             std::vector<std::string> pieces, IPCReplyHandler onReply,
                             IPCErrorHandler onError) {
    std::size_t total = 0;
    {
        std::lock_guard lock(writeMutex_);
        // Lowered in the same hold of the lock that fills the outbox. In between, a direct write
        // would see neither the count nor the message and could go ahead of it.
        --posted_;
        if (state_ != State::invalidated) {
            if (method->hasReply) {
                pending_.emplace(id, Pending{method, std::move(onReply), std::move(onError)});
                total = pushLocked(Outgoing(std::move(pieces), nullptr));
            } else {
                total = pushLocked(Outgoing(std::move(pieces), std::move(onError)));
            }
        }
    }
    // state_ changes only on this thread, so it is still what the test under the lock saw, and
    // onError hasn't been moved away. The handler runs without the lock because it may send again.
    if (state_ == State::invalidated) {
        invokeSafely(onError, invalidatedError());
        return;
    }
    // The message is already queued at this point, so if the cap ends the session, its own error
    // handler is among those finishSession collects.
    if (!withinCap(total)) {
        return;
    }
    if (state_ == State::idle) {
        connect();
    } else if (state_ == State::established) {
        flushWrites();
    }
}

// Makes a new session and starts connecting. Failures here invalidate rather than interrupt, so
// messages waiting in the outbox fail at once instead of staying there for another try.
void ConnectionCore::connect() {
    if (!settings_.socketPath) {
        invalidateNow({IPCErrorCode::invalidated,
                       "The service " + settings_.serviceName + " has no usable socket path."});
        return;
    }
    try {
        // Looked at before each connect, not once at the start: the folder may have changed since
        // the last session.
        IPCSocketFolder::check(settings_.socketFolder);
    } catch (const std::system_error&) {
        invalidateNow({IPCErrorCode::invalidated,
                       "The socket folder of " + settings_.serviceName + " isn't ours."});
        return;
    }
    state_ = State::connecting;
    // A new number for each session lets answers to calls of an earlier one be recognised and
    // dropped.
    auto session = std::make_shared<Session>(Socket(io_), ++sessions_);
    session_ = session;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    boost::system::error_code error;
    if (fd >= 0) {
        // Credentials must be asked for before the listener can write anything.
        prepareSocket(fd);
        session->socket.assign(asio::local::stream_protocol(), fd, error);
    }
    if (fd < 0 || error) {
        if (fd >= 0 && error) {
            ::close(fd);
        }
        invalidateNow({IPCErrorCode::invalidated,
                       "Couldn't make a socket for " + settings_.serviceName + "."});
        return;
    }
    session->connectDeadline = std::chrono::steady_clock::now() + settings_.connectPatience;
    tryConnect(session);
}

// Makes one attempt on a non-blocking socket and comes back through the timer if the backlog is
// full. Success, another error or the passed deadline ends the attempts. The copy takes size plus
// one byte to include the terminating zero, so the path must be shorter than sun_path.
void ConnectionCore::tryConnect(const std::shared_ptr<Session>& session) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& path = settings_.socketPath->native();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int result;
    do {
        result = ::connect(session->socket.native_handle(),
                           reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        connected(session);
        return;
    }
    // A full backlog: the listener is busy (or flooded), not gone. Try again shortly, within
    // the patience the connection was given.
    if ((errno == EAGAIN || errno == EWOULDBLOCK) &&
        std::chrono::steady_clock::now() < session->connectDeadline) {
        // The wait doubles between 2 and 50 milliseconds. Starting from zero it runs 2, 4, 8, 16,
        // 32, 50 and then stays at 50, which keeps a quick recovery quick without spinning on a
        // busy listener.
        session->connectDelay =
            std::min(std::max(session->connectDelay * 2, std::chrono::milliseconds(2)),
                     std::chrono::milliseconds(50));
        retry_.expires_after(session->connectDelay);
        retry_.async_wait([self = shared_from_this(), session](const boost::system::error_code& e) {
            // A cancelled timer reports an error, but one that had already expired doesn't. The
            // comparison of session and state catches that case.
            if (!e && session == self->session_ && self->state_ == State::connecting) {
                self->tryConnect(session);
            }
        });
        return;
    }
    invalidateNow({IPCErrorCode::invalidated, notConnectedDescription()});
}

std::string ConnectionCore::notConnectedDescription() const {
    return "Couldn't connect to " + settings_.serviceName + ".";
}

void ConnectionCore::connected(const std::shared_ptr<Session>& session) {
    // The first, cheap refusal: the process that listens. Every message is checked again
    // against the process that wrote it.
    const std::optional<PeerCredentials> peer =
        socketPeerCredentials(session->socket.native_handle());
    // Opened before the check, so that after a refusal it can still be told whether the process
    // had exited or runs the wrong program.
    std::optional<PeerProcess> listener = peer ? PeerProcess::open(peer->pid) : std::nullopt;
    if (!peer || !settings_.verifier->verify(*peer, settings_.requirement)) {
        // A listener that is exiting keeps its socket open a moment after its program is gone:
        // that one was not there rather than refused, and a caller may try again.
        if (peer && (!listener || !listener->executable())) {
            invalidateNow({IPCErrorCode::invalidated, notConnectedDescription()});
            return;
        }
        logger().notice(
            "Refused the listener of %{public}s (process %{public}d): not the program "
            "its requirement names",
            settings_.serviceName, peer ? peer->pid : 0);
        invalidateNow({IPCErrorCode::invalidated, "The listener of " + settings_.serviceName +
                                                      " isn't the program its requirement names."});
        return;
    }
    {
        std::lock_guard lock(mutex_);
        peer_ = peer;
    }
    // Kept for the handshake: until the connection is established, readNow takes bytes only from
    // this process.
    session->handshakePeer = std::move(listener);
    state_ = State::awaitingAccept;
    awaitReadable(session);
}

// Arms a single wait for input. The handler holds the core and the session, so an open connection
// stays alive by itself until finishSession closes the socket, which completes the wait with an
// error.
void ConnectionCore::awaitReadable(const std::shared_ptr<Session>& session) {
    session->socket.async_wait(Socket::wait_read, [self = shared_from_this(), session](
                                                      const boost::system::error_code& error) {
        // Tested before the error: a wait on a closed session also ends with one, and it mustn't
        // bring down the session that followed.
        if (session != self->session_) {
            return;
        }
        if (error) {
            self->lost("The peer closed the connection to " + self->settings_.serviceName + ".");
            return;
        }
        self->readNow(session);
    });
}

// Reads until the socket is drained or the turn is used up, checking the writer of each read
// before a byte of it is parsed. Each way out either arms one wait, posts one continuation or has
// ended the session, so two readers never run for the same session.
void ConnectionCore::readNow(const std::shared_ptr<Session>& session) {
    for (int turn = 0; turn < kReadsPerTurn; ++turn) {
        std::span<char> room;
        try {
            room = session->reader.prepare();
        } catch (const IPCFrameError&) {
            lost("The peer sent a frame that can't be read.");
            return;
        }
        iovec vector{room.data(), room.size()};
        // Room for exactly one set of credentials. If descriptors come along they don't fit, the
        // kernel sets MSG_CTRUNC, and the message is refused below.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t count =
            ::recvmsg(session->socket.native_handle(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            awaitReadable(session);
            return;
        }
        if (count <= 0) {
            lost("The peer closed the connection to " + settings_.serviceName + ".");
            return;
        }
        // The kernel never hands out bytes of two writers in one read: the credentials below
        // are those of the process that wrote all of them.
        std::optional<PeerCredentials> sender;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS &&
                header->cmsg_len == CMSG_LEN(sizeof(ucred))) {
                ucred credentials{};
                std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
                sender = PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
            }
        }
        std::optional<std::string> refusal;
        if ((message.msg_flags & MSG_CTRUNC) != 0) {
            refusal = "it sent descriptors";
        } else if (!sender || sender->pid <= 0) {
            refusal = "its message came without credentials";
        } else if (checkedWriterExited(*session, *sender)) {
            // The peer we checked wrote these bytes and has exited since: what it ran by then
            // can't be told, so they are dropped, and the peer is gone as if it had closed.
            lost("The peer closed the connection to " + settings_.serviceName + ".");
            return;
        } else if (state_ != State::established &&
                   (!session->handshakePeer || session->handshakePeer->pid() != sender->pid)) {
            // Only the process checked before our challenge was made can have read it after:
            // another one may have written first and become the genuine program since.
            refusal = "it wrote before the handshake was done and isn't the process checked for it";
        } else {
            refusal = refuseSender(*session, *sender);
        }
        if (refusal) {
            logger().notice("Refused a message from process %{public}d on %{public}s: %{public}s",
                            sender ? sender->pid : 0, settings_.serviceName, *refusal);
            invalidateNow({IPCErrorCode::invalidated,
                           "A process that isn't the program the requirement of " +
                               settings_.serviceName + " names wrote to the connection."});
            return;
        }
        try {
            // Only now does the reader count the bytes as received; those of a refused writer were
            // left uncounted in its buffer.
            session->reader.commit(static_cast<std::size_t>(count));
            // One read may hold several frames, and handling one may end the session, for instance
            // when a handler's write fails. The rest of the buffer is then left alone.
            while (session == session_) {
                std::optional<IPCFrame> frame = session->reader.next();
                if (!frame) {
                    break;
                }
                handleFrame(std::move(*frame));
            }
        } catch (const IPCFrameError&) {
            if (session == session_) {
                lost("The peer sent a frame that can't be read.");
            }
            return;
        }
        if (session != session_) {
            return;
        }
        if (static_cast<std::size_t>(count) < room.size()) {
            // Drained for now; the wait re-arms and fires at once if more came meanwhile.
            awaitReadable(session);
            return;
        }
    }
    // A busy peer: let the other connections have the thread, then go on.
    asio::post(io_, [self = shared_from_this(), session] {
        if (session == self->session_) {
            self->readNow(session);
        }
    });
}

// Looks up what the writer runs now and leaves it in session.senderNow for refuseSender, which
// must therefore be called after this for the same read. True means a process we had already
// checked no longer has an executable; for an unknown writer the answer is false and refuseSender
// decides.
bool ConnectionCore::checkedWriterExited(Session& session, const PeerCredentials& writer) {
    if (session.sender && session.sender->process.pid() == writer.pid &&
        session.sender->uid == writer.uid) {
        session.senderNow = session.sender->process.executable();
        return !session.senderNow;
    }
    session.senderNow.reset();
    return session.handshakePeer && session.handshakePeer->pid() == writer.pid &&
           !session.handshakePeer->executable();
}

// Returns the reason for a refusal, or nothing if the writer may be heard. The full check is made
// for the first read from a process and again when its pid, uid or executable differs from the
// remembered one; other reads cost only the comparison.
std::optional<std::string> ConnectionCore::refuseSender(Session& session,
                                                        const PeerCredentials& sender) {
    if (session.sender && session.sender->process.pid() == sender.pid &&
        session.sender->uid == sender.uid) {
        // The same process as last time, if it still runs the program it was checked with (a
        // program it exec'd in the same pid is not).
        if (session.senderNow == session.sender->executable) {
            return std::nullopt;
        }
    }
    // Forgotten before the new check, so that a refusal below can't leave the old approval behind.
    session.sender.reset();
    std::optional<PeerProcess> process = PeerProcess::open(sender.pid);
    const std::optional<FileIdentity> before =
        process ? process->executable() : std::optional<FileIdentity>();
    if (!before) {
        return "it is gone";
    }
    if (!settings_.verifier->verify(sender, settings_.requirement)) {
        return "it isn't the program the requirement names";
    }
    // Still the very process, running the same file, after the check.
    if (process->executable() != before) {
        return "it changed program while being checked";
    }
    session.sender = CheckedSender{std::move(*process), sender.uid, *before};
    return std::nullopt;
}

// While the handshake runs, the state alone decides which frame is expected, and each step checks
// the kind itself. A call sent too early therefore ends the connection instead of being delivered.
void ConnectionCore::handleFrame(IPCFrame frame) {
    switch (state_) {
        case State::awaitingAccept:
            acceptedFrame(frame);
            return;
        case State::awaitingWelcome:
            welcomeFrame(frame);
            return;
        case State::awaitingHello:
            helloFrame(frame);
            return;
        case State::established:
            break;
        default:
            // No frame is expected in the other states, and one that arrives is dropped.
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
        case IPCFrameKind::hello:
        case IPCFrameKind::welcome:
            lost("The peer sent a frame of the handshake on an open connection.");
            break;
    }
}

// Fills the session's challenge with fresh random bytes. If none can be had the connection is
// invalidated, and on false the caller must stop at once, because session_ has been reset.
bool ConnectionCore::makeChallenge(Session& session) {
    session.challenge.assign(IPCFrame::challengeLength, '\0');
    try {
        fillRandom(std::span(reinterpret_cast<std::uint8_t*>(session.challenge.data()),
                             session.challenge.size()));
        return true;
    } catch (const std::exception&) {
        invalidateNow({IPCErrorCode::invalidated,
                       "Couldn't make a challenge for " + settings_.serviceName + "."});
        return false;
    }
}

// The client's step. With A from the listener and B made here, the handshake runs accepted(A),
// hello(A, B), welcome(B): each side sends back the other's bytes and so shows that it read them
// on this connection.
void ConnectionCore::acceptedFrame(const IPCFrame& frame) {
    std::optional<std::vector<std::string>> challenge =
        IPCFrame::challenges(frame, IPCFrameKind::accepted);
    if (!challenge) {
        invalidateNow({IPCErrorCode::invalidated,
                       "The listener of " + settings_.serviceName + " didn't accept us."});
        return;
    }
    // Ours is made only now, after the listener was checked: whoever echoes it read it later.
    const std::shared_ptr<Session> session = session_;
    if (!makeChallenge(*session)) {
        return;
    }
    // Set before sending, because a failed write ends the session and sets the state itself;
    // assigning it afterwards would undo that.
    state_ = State::awaitingWelcome;
    sendHandshake(session, IPCFrame::hello(std::move((*challenge)[0]), session->challenge));
}

// The client's last step: only the bytes made in acceptedFrame open the connection. A frame of
// another kind gives no echo and ends it in the same way as a wrong one.
void ConnectionCore::welcomeFrame(const IPCFrame& frame) {
    std::optional<std::vector<std::string>> echo =
        IPCFrame::challenges(frame, IPCFrameKind::welcome);
    if (!echo || (*echo)[0] != session_->challenge) {
        logger().notice("Refused the listener of %{public}s: it didn't echo our challenge",
                        settings_.serviceName);
        invalidateNow({IPCErrorCode::invalidated, "The listener of " + settings_.serviceName +
                                                      " didn't answer our challenge."});
        return;
    }
    establish();
}

// The listener's step. The first part of hello must be our own challenge; the second is the
// client's and goes back in welcome. For hello(A, B) that means comparing A and returning B.
void ConnectionCore::helloFrame(const IPCFrame& frame) {
    std::optional<std::vector<std::string>> challenges =
        IPCFrame::challenges(frame, IPCFrameKind::hello);
    if (!challenges || (*challenges)[0] != session_->challenge) {
        logger().notice(
            "Refused a connection to %{public}s from process %{public}d: it didn't echo our "
            "challenge",
            settings_.serviceName, session_->handshakePeer ? session_->handshakePeer->pid() : 0);
        invalidateNow({IPCErrorCode::invalidated,
                       "The peer of " + settings_.serviceName + " didn't answer our challenge."});
        return;
    }
    // Checked: the listener's place for connections still in their handshake is free again
    // before the client hears of it.
    admission_.unchecked.reset();
    const std::shared_ptr<Session> session = session_;
    sendHandshake(session, IPCFrame::welcome(std::move((*challenges)[1])));
    // Writing the welcome may have failed and reset session_, which establish dereferences.
    if (session == session_) {
        establish();
    }
}

// Puts the frame straight into the session's own queue and past the outbox, where the owner's
// messages wait until the handshake is done.
void ConnectionCore::sendHandshake(const std::shared_ptr<Session>& session, IPCFrame frame) {
    Outgoing outgoing(IPCFrame::encodePieces(std::move(frame)), nullptr);
    WriteResult result = WriteResult::done;
    {
        std::lock_guard lock(writeMutex_);
        // Counted although no cap is tested here: writeLocked subtracts the bytes that go out, and
        // without this the unsigned counter would wrap below zero.
        queuedBytes_.fetch_add(outgoing.bytes, std::memory_order_acq_rel);
        session->writing.push_back(std::move(outgoing));
        result = writeUnlessWaitingLocked(*session);
    }
    afterWrite(session, result);
}

// Opens the connection for the owner's messages. From here the reader takes frames up to the full
// limit, and writeDirectly finds a session.
void ConnectionCore::establish() {
    state_ = State::established;
    session_->reader.setMaximumLength(IPCFrame::maximumLength);
    session_->challenge.clear();
    {
        std::lock_guard lock(writeMutex_);
        // Other threads may write directly from this moment. Messages that waited still go first,
        // because writeDirectly declines while the outbox isn't empty.
        writable_ = session_;
    }
    flushWrites();
}

// Hands a call or one-way message to the exported object on the owner's executor. What doesn't fit
// the interface isn't delivered: a call gets an error frame, a one-way message is dropped, as
// nobody waits for an answer.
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
        // The answer may come much later, when a client has already reconnected. The number keeps
        // it from going to a new session, where the same id may belong to another call.
        state->session = session_->number;
        message.reply = IPCConnectionAccess::makeSender(std::move(state));
    }
    if (settings_.executor->isCurrent()) {
        // Read on the owner's own thread: hand the message over now rather than a turn later.
        if (ownerAlive()) {
            try {
                object->receive(std::move(message));
            } catch (...) {
                // A handler that throws must not stop the connection's reading.
            }
        }
        return;
    }
    postToOwner([self = shared_from_this(), object = std::move(object),
                 message = std::move(message)]() mutable {
        // Asked again, since the owner may have gone between the post and this turn. The message
        // is then destroyed with the closure.
        if (self->ownerAlive()) {
            object->receive(std::move(message));
        }
    });
}

// Matches a reply or error to the call waiting under its id. The entry is taken out before a
// handler runs, so a duplicate answer finds nothing, and the handler runs without the lock and may
// send again.
void ConnectionCore::settle(IPCFrame frame) {
    Pending pending;
    {
        std::lock_guard lock(writeMutex_);
        auto found = pending_.find(frame.id);
        if (found == pending_.end()) {
            // An answer nobody waits for (or an id we never used): nothing to do.
            return;
        }
        pending = std::move(found->second);
        pending_.erase(found);
    }
    if (frame.kind == IPCFrameKind::reply) {
        // The peer's reply is compared with the kinds the interface declares, so onReply can rely
        // on their number and kind. A mismatch goes to onError, and the connection stays open.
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
    // The peer's own words are used only if the frame holds exactly one text, cut to 200 bytes;
    // otherwise the general sentence stands.
    if (frame.arguments.size() == 1 && frame.arguments[0].kind() == IPCValue::Kind::text) {
        description = frame.arguments[0].bytes().substr(0, kDescriptionLimit);
    }
    invokeSafely(pending.onError, IPCError{IPCErrorCode::remoteFailure, std::move(description)});
}

// Sends a reply or an error for one call and may run on whichever thread answers. A reply over the
// frame limit is replaced by an error with the same id, so the caller still hears something.
void ConnectionCore::answer(const ReplyState& call, IPCFrame frame) {
    std::vector<std::string> pieces;
    if (frame.bodyLength() > IPCFrame::maximumLength) {
        pieces = IPCFrame::encodePieces(IPCFrame::error(
            call.id, "The reply to " + selectorText(call.method) + " is over the frame limit."));
    } else {
        pieces = IPCFrame::encodePieces(std::move(frame));
    }
    Outgoing outgoing(std::move(pieces), nullptr);
    IPCReplyHandler noReply;
    IPCErrorHandler noError;
    // No method is passed, so nothing is registered as pending, and the empty handlers mean that a
    // failed answer is reported to nobody.
    if (writeDirectly(outgoing, call.session, 0, nullptr, noReply, noError)) {
        return;
    }
    asio::post(io_, [self = shared_from_this(), session = call.session,
                     outgoing = std::move(outgoing)]() mutable {
        std::size_t total = 0;
        {
            std::lock_guard lock(self->writeMutex_);
            // Lowered before the test that may return: a count left behind would keep
            // writeDirectly declining for the rest of the connection's life.
            --self->posted_;
            if (self->state_ != State::established || !self->session_ ||
                self->session_->number != session) {
                return;
            }
            total = self->pushLocked(std::move(outgoing));
        }
        if (self->withinCap(total)) {
            self->flushWrites();
        }
    });
}

// For frames made on the I/O thread itself; they need no post and so don't touch posted_.
void ConnectionCore::queue(IPCFrame frame) {
    if (push(Outgoing(IPCFrame::encodePieces(std::move(frame)), nullptr))) {
        flushWrites();
    }
}

// Needs writeMutex_ held. fetch_add returns the value before the addition, hence the second
// addition: 100 bytes queued and 20 new ones give 120.
std::size_t ConnectionCore::pushLocked(Outgoing outgoing) {
    const std::size_t total =
        queuedBytes_.fetch_add(outgoing.bytes, std::memory_order_acq_rel) + outgoing.bytes;
    outbox_.push_back(std::move(outgoing));
    return total;
}

bool ConnectionCore::push(Outgoing outgoing) {
    std::size_t total = 0;
    {
        std::lock_guard lock(writeMutex_);
        total = pushLocked(std::move(outgoing));
    }
    return withinCap(total);
}

// Must be called without writeMutex_, since a total over the cap ends in finishSession, which
// takes it. A total equal to the cap still passes. On false the queues have been emptied and the
// caller must leave them alone.
bool ConnectionCore::withinCap(std::size_t total) {
    if (total <= IPCConnection::maximumQueuedBytes) {
        return true;
    }
    // A peer that doesn't read what it is sent costs us memory without end: let it go, and
    // the memory with it.
    logger().notice("Closed the connection to %{public}s: the peer left %{public}zu bytes unread",
                    settings_.serviceName, total);
    lost("The peer of " + settings_.serviceName + " stopped reading.");
    return false;
}

// Moves the outbox behind what the session is already writing, which keeps the order, and writes
// as much as the socket takes. Before the connection is established it does nothing; establish
// calls it again.
void ConnectionCore::flushWrites() {
    if (state_ != State::established || !session_) {
        return;
    }
    const std::shared_ptr<Session> session = session_;
    WriteResult result = WriteResult::done;
    {
        std::lock_guard lock(writeMutex_);
        if (outbox_.empty()) {
            return;
        }
        for (Outgoing& outgoing : outbox_) {
            session->writing.push_back(std::move(outgoing));
        }
        outbox_.clear();
        result = writeUnlessWaitingLocked(*session);
    }
    afterWrite(session, result);
}

// While a wait for writability is pending, the handler of that wait will write the new frames too.
// Returning done then means that the caller has nothing to arm, which keeps it to one wait at a
// time.
ConnectionCore::WriteResult ConnectionCore::writeUnlessWaitingLocked(Session& session) {
    if (session.awaitingWritable) {
        return WriteResult::done;
    }
    const WriteResult result = writeLocked(session);
    if (result != WriteResult::done) {
        session.awaitingWritable = true;
    }
    return result;
}

// Must run on io_ and without writeMutex_. A result for a session that has since been replaced is
// ignored, which can happen when it was posted by writeDirectly.
void ConnectionCore::afterWrite(const std::shared_ptr<Session>& session, WriteResult result) {
    if (session != session_ || result == WriteResult::done) {
        return;
    }
    if (result == WriteResult::failed) {
        lost("Writing to " + settings_.serviceName + " failed.");
        return;
    }
    awaitWritable(session);
}

void ConnectionCore::awaitWritable(const std::shared_ptr<Session>& session) {
    session->socket.async_wait(Socket::wait_write, [self = shared_from_this(), session](
                                                       const boost::system::error_code& error) {
        if (session != self->session_) {
            return;
        }
        if (error) {
            self->lost("Writing to " + self->settings_.serviceName + " failed.");
            return;
        }
        WriteResult result = WriteResult::done;
        {
            std::lock_guard lock(self->writeMutex_);
            // Before the handshake is done only its own frames go out.
            if (self->state_ == State::established) {
                for (Outgoing& outgoing : self->outbox_) {
                    session->writing.push_back(std::move(outgoing));
                }
                self->outbox_.clear();
            }
            result = self->writeLocked(*session);
            // Cleared only when everything went out. While it is set, writeDirectly declines, so
            // no other thread can write between the parts of a half-sent frame.
            session->awaitingWritable = result != WriteResult::done;
        }
        self->afterWrite(session, result);
    });
}

// Needs writeMutex_ held. It writes until the queue is empty or the kernel takes no more; piece
// and offset in the session remember where the front frame stopped, so the next call goes on in
// the middle of it.
ConnectionCore::WriteResult ConnectionCore::writeLocked(Session& session) {
    while (!session.writing.empty()) {
        // Gather what is queued, so the kernel takes as much as it will in one call.
        iovec vectors[kPiecesPerWrite];
        std::size_t count = 0;
        std::size_t piece = session.piece;
        std::size_t offset = session.offset;
        for (auto frame = session.writing.begin();
             frame != session.writing.end() && count < kPiecesPerWrite; ++frame) {
            for (; piece < frame->pieces.size() && count < kPiecesPerWrite; ++piece) {
                std::string& bytes = frame->pieces[piece];
                if (bytes.size() > offset) {
                    vectors[count++] = iovec{bytes.data() + offset, bytes.size() - offset};
                }
                // The offset applies only to the first piece looked at, the one partly sent
                // before. Later pieces, like later frames after the reset below, start at their
                // beginning.
                offset = 0;
            }
            piece = 0;
        }
        msghdr message{};
        message.msg_iov = vectors;
        message.msg_iovlen = count;
        const ssize_t written =
            ::sendmsg(session.socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return WriteResult::wouldBlock;
        }
        if (written < 0) {
            return WriteResult::failed;
        }
        // Drop what went out.
        std::size_t left = static_cast<std::size_t>(written);
        queuedBytes_.fetch_sub(left, std::memory_order_acq_rel);
        // Walks over what the kernel took. With pieces of 10 and 100 bytes and 30 written, the
        // first is finished and 20 remain, so offset becomes 20 in the second and the next round
        // sends its other 80. Empty pieces are passed as well, since nothing left is still at
        // least their size of zero.
        while (!session.writing.empty()) {
            Outgoing& front = session.writing.front();
            if (session.piece == front.pieces.size()) {
                session.writing.pop_front();
                session.piece = 0;
                session.offset = 0;
                continue;
            }
            const std::size_t rest = front.pieces[session.piece].size() - session.offset;
            if (left >= rest) {
                left -= rest;
                // The bytes are out: give their memory back now.
                std::string().swap(front.pieces[session.piece]);
                ++session.piece;
                session.offset = 0;
                continue;
            }
            session.offset += left;
            break;
        }
    }
    return WriteResult::done;
}

// Decides what a broken session means. An established client is only interrupted and may connect
// again with its next message. The listener's side, or a client still in its handshake, is
// invalidated for good.
void ConnectionCore::lost(std::string description) {
    if (settings_.role == Role::client && state_ == State::established) {
        interrupt(std::move(description));
    } else if (settings_.role == Role::client &&
               (state_ == State::awaitingAccept || state_ == State::awaitingWelcome) && session_ &&
               session_->handshakePeer && !session_->handshakePeer->executable()) {
        // The listener exited before it accepted us: it was going, not refusing.
        invalidateNow({IPCErrorCode::invalidated, notConnectedDescription()});
    } else {
        invalidateNow({IPCErrorCode::invalidated, std::move(description)});
    }
}

// Empties the session and gives the error handlers back instead of calling them, so the caller can
// first set the state and queue the owner's handler. Some of them may be empty.
std::vector<IPCErrorHandler> ConnectionCore::finishSession() {
    std::vector<IPCErrorHandler> failures;
    {
        std::lock_guard lock(writeMutex_);
        // Under the lock, so a direct write on another thread has finished and none can begin.
        // Only then may the socket be closed below; otherwise sendmsg could use a descriptor
        // already closed or given to another file.
        writable_.reset();
        for (auto& [id, pending] : pending_) {
            failures.push_back(std::move(pending.onError));
        }
        pending_.clear();
        for (Outgoing& outgoing : outbox_) {
            failures.push_back(std::move(outgoing.onError));
        }
        outbox_.clear();
        if (session_) {
            for (Outgoing& outgoing : session_->writing) {
                failures.push_back(std::move(outgoing.onError));
            }
            // Nothing is written from them any more: the memory goes back now.
            session_->writing.clear();
        }
        // Stands for the emptied queues. Messages still on their way in posted work aren't lost to
        // the count, because pushLocked adds them only when they arrive.
        queuedBytes_.store(0, std::memory_order_release);
    }
    retry_.cancel();
    if (session_) {
        boost::system::error_code ignored;
        session_->socket.shutdown(Socket::shutdown_both, ignored);
        session_->socket.close(ignored);
        session_.reset();
    }
    return failures;
}

// Called without a lock held, since a handler may send again at once.
void ConnectionCore::fail(std::vector<IPCErrorHandler> failures, const IPCError& error) {
    for (IPCErrorHandler& failure : failures) {
        invokeSafely(failure, error);
    }
}

// Both ends of a session queue the owner's handler before the failed messages hear of it, so an
// owner that reacts to a failure by sending again finds the handler already on its way.
void ConnectionCore::interrupt(std::string description) {
    // Idle before the failures are told: a message sent from one of them is posted, and enqueue
    // then finds the state in which it opens a new session.
    state_ = State::idle;
    std::vector<IPCErrorHandler> failures = finishSession();
    {
        std::lock_guard lock(mutex_);
        if (ownerAlive_ && onInterruption_) {
            // The handler is copied into the work, so it may be replaced or cleared before its
            // turn. The post is made under mutex_ for the same reason as in postToOwner.
            settings_.executor->post([self = shared_from_this(), handler = onInterruption_] {
                if (self->ownerAlive()) {
                    handler();
                }
            });
        }
    }
    fail(std::move(failures), {IPCErrorCode::interrupted, std::move(description)});
}

// The final end; no state follows it. Later calls return at the first test, so the first error
// given is the one the waiting messages hear and the owner's handler is queued at most once.
// invalidated_ makes the end visible to other threads, as state_ belongs to io_.
void ConnectionCore::invalidateNow(IPCError error) {
    if (state_ == State::invalidated) {
        return;
    }
    state_ = State::invalidated;
    invalidated_.store(true, std::memory_order_release);
    std::vector<IPCErrorHandler> failures = finishSession();
    // Gives up what the listener handed over in adopt, including the place for unfinished
    // handshakes if it is still held.
    admission_ = {};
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

// The exchange lets one answer through even if threads race or a handler replies twice; the rest
// return silently. Values that don't fit the declared reply aren't sent: the caller gets an error
// frame, and the call counts as answered all the same.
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

// Shares the answered flag with reply, so whichever comes first wins. If the connection is already
// gone the description is dropped, and the caller on the other side learns of the end from its own
// connection.
void IPCReplySender::fail(std::string description) const {
    if (!state_ || state_->answered.exchange(true)) {
        return;
    }
    if (auto core = state_->core.lock()) {
        core->answer(*state_, IPCFrame::error(state_->id, std::move(description)));
    }
}

}  // namespace orvell
