#pragma once

// The listening side of a service: one Unix socket, named after the service, in the socket
// folder.
//
//   IPCListener listener(OrvellIdentity::messagesMachServiceName,
//                        CodeSigningRequirement::peerRequirement(
//                            OrvellIdentity::appBundleIdentifier),
//                        queue);
//   listener.setDelegate([&](const std::shared_ptr<IPCConnection>& connection) {
//       connection->setExportedObject(...);
//       connection->setRemoteObjectInterface(ConnectorXPCInterface::client());
//       return true;
//   });
//   listener.resume();
//
// Every process that connects is checked against the requirement before anything is read from
// it; one that fails is closed at once and never reaches the delegate. A kept connection then
// takes nothing from its client but the answer to its challenge until that has come (see
// IPCFrame). A listener holds at most `maximumConnections` connections, of which at most
// `maximumUncheckedConnections` have not answered yet: past either, a new connection is closed
// at once, while those it holds go on. The delegate runs on the
// executor with each new connection (not yet resumed): it sets the connection up and answers
// whether to keep it; a kept connection is resumed (if the delegate hasn't) and held by the
// listener until it is invalidated, a refused one is closed. Accepted connections deliver on the
// listener's executor, which must outlive the listener.
//
// One process serves a service at a time: the listener holds a lock file beside the socket
// ("<service name>.lock") while it serves, and only the holder replaces a socket left behind.
// invalidate() stops listening, removes the socket if it is still the one this listener made,
// and lets the lock go; connections already accepted go on. Destroying the listener also closes
// them.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "kit/protocol/xpc/CodeSigningRequirement.hpp"
#include "platform/ipc/IPCConnection.hpp"
#include "platform/runtime/Executor.hpp"

namespace orvell {

class IPCListener {
public:
    using Delegate = std::function<bool(const std::shared_ptr<IPCConnection>&)>;

    static constexpr std::size_t maximumConnections = 256;
    static constexpr std::size_t maximumUncheckedConnections = 64;

    // Throws std::invalid_argument for a service name that isn't letters, digits, dots and
    // hyphens, or a socket path too long for an address.
    IPCListener(std::string serviceName, PeerRequirement requirement, Executor& executor,
                IPCOptions options = {});
    ~IPCListener();
    IPCListener(const IPCListener&) = delete;
    IPCListener& operator=(const IPCListener&) = delete;

    void setDelegate(Delegate delegate);

    // Makes the socket folder if needed, takes the service's lock and the socket over from a
    // listener that is gone, and starts accepting. Throws std::system_error when the folder
    // isn't ours, another live process listens on the service (holds its lock), or the socket
    // can't be made.
    void resume();
    void invalidate();

    const std::string& serviceName() const;
    const std::filesystem::path& socketPath() const;
    // Connections accepted and not yet invalidated.
    std::size_t connectionCount() const;

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

}  // namespace orvell
