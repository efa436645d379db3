#pragma once

// The working part of an IPCConnection, shared between the owner's object, the I/O thread's
// handlers and the reply senders of incoming calls. Only the ipc sources include this header.
//
// Everything about the socket, the session and the queues of messages runs on the I/O thread;
// the settings the owner changes (exported object, remote interface, handlers) sit behind a
// mutex, which is also held while posting to the owner's executor so that nothing is posted
// there once the owner has let go.

#include <atomic>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ipc/IPCConnection.hpp"
#include "platform/ipc/IPCFrame.hpp"
#include "platform/ipc/IPCFrameReader.hpp"
#include "platform/logging/Logger.hpp"

namespace orvell {

namespace ipc_detail {

class ConnectionCore;

enum class Role { client, server };

struct ConnectionSettings {
    Role role = Role::client;
    std::string serviceName;
    // The listener's socket (clients only); none when the name or folder can't make one.
    std::optional<std::filesystem::path> socketPath;
    // The folder of that socket, checked before connecting (clients only).
    std::filesystem::path socketFolder;
    PeerRequirement requirement;
    std::shared_ptr<const PeerVerifier> verifier;
    Executor* executor = nullptr;
    // How long a client keeps trying while the listener's backlog is full.
    std::chrono::milliseconds connectPatience{10'000};
};

// Where a connection of an owner running on `executor` does its socket work: the owner's own
// loop when it is an AsioLoop, else the process's I/O thread.
boost::asio::io_context& socketContext(Executor* executor);

// The log of the connection layer.
const Logger& logger();

// Sets up a socket of a connection: credentials on every message received, a large send
// buffer (best effort).
void prepareSocket(int socket);

// The answer owed for one incoming call.
struct ReplyState {
    std::weak_ptr<ConnectionCore> core;
    const XPCMethodDescription* method = nullptr;
    std::uint64_t id = 0;
    // The session the call came on; an answer never goes out on a later one.
    std::uint64_t session = 0;
    std::atomic<bool> answered{false};

    ~ReplyState();
};

bool argumentsFit(std::span<const XPCValueKind> kinds, const std::vector<IPCValue>& values);

// What a listener counts an accepted connection as, each a place given back when dropped: one of
// the connections open, and one of those not through the handshake yet.
struct Admission {
    std::shared_ptr<void> open;
    std::shared_ptr<void> unchecked;
};

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
public:
    using Socket = boost::asio::local::stream_protocol::socket;

    explicit ConnectionCore(ConnectionSettings settings);
    ~ConnectionCore();

    // The listener's side, on the I/O thread: the accepted socket, its peer already checked
    // (`process` is the process that connected, as it was checked), and the listener's count of
    // it.
    void adopt(Socket socket, PeerCredentials peer, PeerProcess process, Admission admission);

    void setExportedObject(std::shared_ptr<IPCExportedObject> object);
    void setRemoteInterface(const XPCInterfaceDescription* interface);
    const XPCInterfaceDescription* remoteInterface() const;
    void setInterruptionHandler(std::function<void()> handler);
    void setInvalidationHandler(std::function<void()> handler);
    // Runs on the executor after the invalidation handler (the listener forgets the connection).
    void setEndHook(std::function<void()> hook);

    void resume();
    void invalidate();
    // The owner's object is gone: close, and post nothing to its executor from now on.
    void ownerGone();
    bool isInvalidated() const { return invalidated_.load(std::memory_order_acquire); }
    bool ownerAlive() const;

    void send(std::string_view selector, std::vector<IPCValue> arguments, IPCReplyHandler onReply,
              IPCErrorHandler onError);
    // Sends the answer to an incoming call; any thread.
    void answer(const ReplyState& call, IPCFrame frame);

    const std::string& serviceName() const { return settings_.serviceName; }
    std::optional<PeerCredentials> peer() const;
    // Bytes of frames waiting to be written.
    std::size_t queuedBytes() const { return queuedBytes_.load(std::memory_order_acquire); }

private:
    struct Outgoing {
        Outgoing(std::vector<std::string> pieces, IPCErrorHandler onError);
        // One frame, written piece after piece.
        std::vector<std::string> pieces;
        // One-way messages only: told when the message could not be sent.
        IPCErrorHandler onError;
        std::size_t bytes = 0;
    };
    // The process that wrote the last bytes read, as it was checked.
    struct CheckedSender {
        PeerProcess process;
        uid_t uid = 0;
        FileIdentity executable;
    };
    struct Pending {
        const XPCMethodDescription* method = nullptr;
        IPCReplyHandler onReply;
        IPCErrorHandler onError;
    };
    struct Session {
        explicit Session(Socket s, std::uint64_t number) : socket(std::move(s)), number(number) {}
        Socket socket;
        const std::uint64_t number;
        // Small frames only until the handshake is done.
        IPCFrameReader reader{IPCFrame::maximumHandshakeLength};
        std::optional<CheckedSender> sender;
        // What the checked sender runs, as last looked at for the bytes just read.
        std::optional<FileIdentity> senderNow;
        // The process at the other end that was checked before our challenge was made: a
        // client's listener, the listener's client. Until the handshake is done nobody else may
        // write, and it must echo that challenge.
        std::optional<PeerProcess> handshakePeer;
        // Our challenge, while the handshake waits for its echo.
        std::string challenge;
        // Frames being written, the first from piece `piece`, byte `offset` on.
        std::deque<Outgoing> writing;
        std::size_t piece = 0;
        std::size_t offset = 0;
        bool awaitingWritable = false;
        std::chrono::steady_clock::time_point connectDeadline;
        std::chrono::milliseconds connectDelay{0};
    };
    // A client goes idle -> connecting -> awaitingAccept -> awaitingWelcome -> established; the
    // listener's side suspended -> awaitingHello -> established.
    enum class State {
        suspended,
        idle,
        connecting,
        awaitingAccept,
        awaitingWelcome,
        awaitingHello,
        established,
        invalidated
    };

    // The accepted socket, moved to the context the connection works on.
    Socket onOwnContext(Socket socket);
    // I/O thread only.
    void enqueue(std::uint64_t id, const XPCMethodDescription* method,
                 std::vector<std::string> pieces, IPCReplyHandler onReply, IPCErrorHandler onError);
    void connect();
    void tryConnect(const std::shared_ptr<Session>& session);
    void connected(const std::shared_ptr<Session>& session);
    void awaitReadable(const std::shared_ptr<Session>& session);
    void readNow(const std::shared_ptr<Session>& session);
    // Whether bytes just read were written by the peer checked before (the last sender, or the
    // handshake's peer) that has exited since. Notes what the last sender runs now.
    bool checkedWriterExited(Session& session, const PeerCredentials& writer);
    // Whether the process that wrote bytes just read may talk to us; checks afresh when the
    // writer changed. Answers the refusal's reason, or none. After checkedWriterExited.
    std::optional<std::string> refuseSender(Session& session, const PeerCredentials& sender);
    enum class WriteResult { done, wouldBlock, failed };
    // Writes what the session holds until done or the socket is full; under writeMutex_, on
    // any thread.
    WriteResult writeLocked(Session& session);
    // Writes what the session holds unless a wait for room is under way already (then answers
    // done: that wait writes it), and marks the wait a write that could not finish needs; under
    // writeMutex_.
    WriteResult writeUnlessWaitingLocked(Session& session);
    // I/O thread: what a write that could not finish leaves to do.
    void afterWrite(const std::shared_ptr<Session>& session, WriteResult result);
    void awaitWritable(const std::shared_ptr<Session>& session);
    // Writes `outgoing` on the caller's thread when nothing waits before it; false when it must
    // go through the I/O thread instead (it is then left untouched).
    bool writeDirectly(Outgoing& outgoing, std::uint64_t session, std::uint64_t id,
                       const XPCMethodDescription* method, IPCReplyHandler& onReply,
                       IPCErrorHandler& onError);
    // Takes one more frame to write (under writeMutex_); answers the bytes then queued.
    std::size_t pushLocked(Outgoing outgoing);
    // Closes the connection when `total` is over the cap; false then.
    bool withinCap(std::size_t total);
    // Takes one more frame to write; false when the connection was closed for holding too
    // much unwritten.
    bool push(Outgoing outgoing);
    void handleFrame(IPCFrame frame);
    // The steps of the handshake, each taking the frame that must come next.
    void acceptedFrame(const IPCFrame& frame);
    void welcomeFrame(const IPCFrame& frame);
    void helloFrame(const IPCFrame& frame);
    // Writes a frame of the handshake ahead of whatever the owner has queued.
    void sendHandshake(const std::shared_ptr<Session>& session, IPCFrame frame);
    // The handshake is done: the queued messages go out, and frames of any size come in.
    void establish();
    // A fresh challenge in the session; false (and the connection invalidated) when the system
    // gives no random bytes.
    bool makeChallenge(Session& session);
    void deliver(IPCFrame frame);
    void settle(IPCFrame frame);
    void queue(IPCFrame frame);
    void flushWrites();
    void lost(std::string description);
    // What a failed connect reads as: no listener was there to accept us.
    std::string notConnectedDescription() const;
    void interrupt(std::string description);
    void invalidateNow(IPCError error);
    // Closes the session and takes the error handlers of every message that dies with it.
    std::vector<IPCErrorHandler> finishSession();
    static void fail(std::vector<IPCErrorHandler> failures, const IPCError& error);
    IPCError invalidatedError() const;

    // Any thread.
    void failLater(IPCErrorHandler onError, IPCError error);
    void postToOwner(UniqueFunction<void()> work);

    const ConnectionSettings settings_;
    // Where the socket work runs ("the I/O thread" below).
    boost::asio::io_context& io_;

    mutable std::mutex mutex_;
    bool ownerAlive_ = true;
    std::shared_ptr<IPCExportedObject> exported_;
    const XPCInterfaceDescription* remote_ = nullptr;
    std::function<void()> onInterruption_;
    std::function<void()> onInvalidation_;
    std::function<void()> endHook_;
    std::optional<PeerCredentials> peer_;

    std::atomic<bool> invalidated_{false};
    std::atomic<std::uint64_t> nextId_{1};

    State state_ = State::suspended;
    bool resumed_ = false;
    std::uint64_t sessions_ = 0;
    std::shared_ptr<Session> session_;
    boost::asio::steady_timer retry_;
    // The listener's side: its place in the listener's count, until the connection ends.
    Admission admission_;

    // Writing: any thread may write a frame itself when nothing waits before it. The mutex
    // guards the queues of frames, the calls awaiting replies, the session's writing state and
    // `writable_`, the established session (none while there is none).
    std::mutex writeMutex_;
    std::shared_ptr<Session> writable_;
    // Messages handed to the I/O thread and not yet queued there: later ones wait behind them.
    std::size_t posted_ = 0;
    std::deque<Outgoing> outbox_;
    std::atomic<std::size_t> queuedBytes_{0};
    std::unordered_map<std::uint64_t, Pending> pending_;
};

}  // namespace ipc_detail

// Lets the connection make reply senders.
class IPCConnectionAccess {
public:
    static IPCReplySender makeSender(std::shared_ptr<ipc_detail::ReplyState> state) {
        return IPCReplySender(std::move(state));
    }
};

}  // namespace orvell
