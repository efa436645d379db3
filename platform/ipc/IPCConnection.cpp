/*
 * Builds client connections and passes every other call on to a shared ConnectionCore, which holds
 * the connection's state and does its work. toService gathers the options, with defaults for those
 * left out, into the settings a core is made from. The caller then sets its handlers and
 * interfaces and calls resume. The listener's side enters through the Adopt constructor with a
 * core of its own.
 */
#include "platform/ipc/IPCConnection.hpp"

#include <stdexcept>

#include "platform/ipc/IPCSocketFolder.hpp"
#include "platform/ipc/detail/ConnectionCore.hpp"

namespace orvell {

// Contacts nobody and throws nothing for a bad socket path: the paths then stay unset and the
// failure shows up later as invalidation, so callers have one way to handle an unreachable
// service.
std::shared_ptr<IPCConnection> IPCConnection::toService(std::string serviceName,
                                                        PeerRequirement requirement,
                                                        Executor& executor, IPCOptions options) {
    ipc_detail::ConnectionSettings settings;
    settings.role = ipc_detail::Role::client;
    try {
        settings.socketFolder = options.socketFolder.value_or(IPCSocketFolder::standard());
        settings.socketPath = IPCSocketFolder::socketPath(settings.socketFolder, serviceName);
    } catch (const std::exception&) {
        // The first message finds no socket and invalidates the connection.
    }
    // Moved only now, because socketPath above still needs the name.
    settings.serviceName = std::move(serviceName);
    settings.requirement = std::move(requirement);
    settings.verifier = options.verifier ? std::move(options.verifier) : PeerVerifier::standard();
    // Kept as a bare pointer, which is why the executor must outlive the connection.
    settings.executor = &executor;
    settings.connectPatience = options.connectPatience;
    return std::make_shared<IPCConnection>(
        Adopt{std::make_shared<ipc_detail::ConnectionCore>(std::move(settings))});
}

IPCConnection::IPCConnection(Adopt adopt) : core_(std::move(adopt.core)) {}

// The core is shared and may outlive this object, so it has to be told that its owner is gone;
// releasing the pointer alone would not stop the handlers.
IPCConnection::~IPCConnection() {
    core_->ownerGone();
}

void IPCConnection::setExportedObject(std::shared_ptr<IPCExportedObject> object) {
    core_->setExportedObject(std::move(object));
}

// Passes the description's address, not a copy, so give it one that lives on, such as the
// reference ConnectorXPCInterface::connector() returns.
void IPCConnection::setRemoteObjectInterface(const XPCInterfaceDescription& interface) {
    core_->setRemoteInterface(&interface);
}

const XPCInterfaceDescription* IPCConnection::remoteObjectInterface() const {
    return core_->remoteInterface();
}

void IPCConnection::setInterruptionHandler(std::function<void()> handler) {
    core_->setInterruptionHandler(std::move(handler));
}

void IPCConnection::setInvalidationHandler(std::function<void()> handler) {
    core_->setInvalidationHandler(std::move(handler));
}

void IPCConnection::resume() {
    core_->resume();
}

void IPCConnection::invalidate() {
    core_->invalidate();
}

bool IPCConnection::isInvalidated() const {
    return core_->isInvalidated();
}

// The selector is only a view; arguments and handlers are moved into the core. A one-way message
// comes with a null onReply.
void IPCConnection::send(std::string_view selector, std::vector<IPCValue> arguments,
                         IPCReplyHandler onReply, IPCErrorHandler onError) {
    core_->send(selector, std::move(arguments), std::move(onReply), std::move(onError));
}

const std::string& IPCConnection::serviceName() const {
    return core_->serviceName();
}

std::optional<PeerCredentials> IPCConnection::peerCredentials() const {
    return core_->peer();
}

std::size_t IPCConnection::queuedByteCount() const {
    return core_->queuedBytes();
}

}  // namespace orvell
