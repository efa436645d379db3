#pragma once

// One connection between two of our processes over a Unix socket: each side may export an
// object and call the other's; every call gets exactly one reply or one error; one-way messages
// get nothing back.
//
//   auto connection = IPCConnection::toService(descriptor.machServiceName,
//       CodeSigningRequirement::peerRequirement(descriptor.bundleIdentifier), mainLoop);
//   connection->setRemoteObjectInterface(ConnectorXPCInterface::connector());
//   connection->setExportedObject(std::make_shared<ConnectorClientXPCExport>(endpoint));
//   connection->setInvalidationHandler([weak] { ... });
//   connection->resume();
//
// A client connection connects at its first message. Before any message is read, each side
// checks the process at the other end against its requirement (PeerVerifier), and it checks
// the process that wrote each message (from the credentials the system attaches to the bytes)
// whenever that process changes or runs another program (bytes of a checked peer read after it
// exited are dropped, as the end of the stream they are). Then the two sides trade challenges
// (IPCFrame): the listener's side sends its own in the accepted frame, the client echoes it with
// one of its own, the listener's side echoes that, and only then does either side send a message.
// Each challenge is made after the other end's process was checked, and only that process may
// answer it, so bytes a process wrote before it became the genuine program are never taken. A
// frame that is not the next step of the handshake ends the connection. A failed connect (after
// trying for a while when the listener's backlog is full; a listener that exits before it accepts
// us counts as none, and reads "Couldn't connect to <service>."), a refused peer (on either side),
// or a closed stream on the listener's side is invalidation: the connection is done, every pending
// and later message fails. A lost stream on an established client connection is interruption:
// pending messages fail, the interruption handler runs, and the next message connects again.
// Starting a missing service is not this layer's job.
//
// Threads: socket work happens on the connection's I/O thread: the owner's own loop when the
// executor the owner gives is an AsioLoop, else the process's I/O thread (IPCIOThread).
// Incoming messages and the interruption and invalidation handlers run on the owner's executor,
// which must outlive the connection. Reply and error handlers of outgoing messages run on the
// connection's I/O thread: they must be short and never block (resolve a one-shot, post to a
// loop). An owner on an AsioLoop must never wait on its loop's thread for a reply, which only
// that thread can read, and answers its calls before the loop is destroyed (an agent closes its
// queues first). Nothing is called back from inside a call into the connection.
//
// Dropping the last reference closes the connection: pending messages fail and no handler starts
// afterwards. A handler may already be running on the executor when another thread lets go, so
// handlers hold what they touch weakly (or share it), as every callback does.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/protocol/xpc/CodeSigningRequirement.hpp"
#include "kit/protocol/xpc/ConnectorXPCInterface.hpp"
#include "platform/ipc/IPCError.hpp"
#include "platform/ipc/IPCExportedObject.hpp"
#include "platform/ipc/IPCValue.hpp"
#include "platform/ipc/PeerVerifier.hpp"
#include "platform/runtime/Executor.hpp"

namespace orvell {

namespace ipc_detail {
class ConnectionCore;
}  // namespace ipc_detail

using IPCReplyHandler = std::function<void(std::vector<IPCValue>)>;
using IPCErrorHandler = std::function<void(const IPCError&)>;

struct IPCOptions {
    // The folder of the services' sockets; IPCSocketFolder::standard() when none.
    std::optional<std::filesystem::path> socketFolder;
    // Who checks peers; PeerVerifier::standard() when null.
    std::shared_ptr<const PeerVerifier> verifier;
    // How long a client keeps trying to connect while the listener's backlog is full, before
    // the connection is invalidated.
    std::chrono::milliseconds connectPatience{10'000};
};

class IPCConnection {
public:
    // The most bytes of frames that may wait to be written to the peer. A peer that leaves
    // more unread loses the connection: interruption for a client, invalidation on the
    // listener's side.
    static constexpr std::size_t maximumQueuedBytes = std::size_t{128} * 1024 * 1024;

    // A connection to the listener of `serviceName`, which must satisfy `requirement`.
    static std::shared_ptr<IPCConnection> toService(std::string serviceName,
                                                    PeerRequirement requirement, Executor& executor,
                                                    IPCOptions options = {});

    ~IPCConnection();
    IPCConnection(const IPCConnection&) = delete;
    IPCConnection& operator=(const IPCConnection&) = delete;

    // What this side exports; messages from the peer reach it on the executor. Without one,
    // calls from the peer are answered with an error and one-way messages dropped.
    void setExportedObject(std::shared_ptr<IPCExportedObject> object);
    // The interface of the peer's exported object: the methods `send` may name.
    void setRemoteObjectInterface(const XPCInterfaceDescription& interface);
    const XPCInterfaceDescription* remoteObjectInterface() const;

    void setInterruptionHandler(std::function<void()> handler);
    void setInvalidationHandler(std::function<void()> handler);

    // Starts the connection; messages sent before wait for it. Once only.
    void resume();
    // Ends the connection: pending messages fail, the invalidation handler runs once.
    void invalidate();
    bool isInvalidated() const;

    // Sends one message of the remote interface. For a method with a reply exactly one of
    // `onReply` (with arguments of the reply's kinds) and `onError` runs; for a one-way method
    // `onError` runs when the message could not be sent. Never calls back before returning.
    void send(std::string_view selector, std::vector<IPCValue> arguments, IPCReplyHandler onReply,
              IPCErrorHandler onError);

    const std::string& serviceName() const;
    // The peer as it was checked, once connected.
    std::optional<PeerCredentials> peerCredentials() const;
    // Bytes of frames waiting to be written to the peer.
    std::size_t queuedByteCount() const;

    // For the listener, which makes the other side of each connection.
    struct Adopt {
        std::shared_ptr<ipc_detail::ConnectionCore> core;
    };
    explicit IPCConnection(Adopt adopt);

private:
    std::shared_ptr<ipc_detail::ConnectionCore> core_;
};

}  // namespace orvell
