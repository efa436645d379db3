/*
 * Builds and runs one agent's service around a listener, a set of executors, a hub of connections
 * and a hosted connector. The constructor creates the first three and the context that the
 * endpoints share; adopt must then hand over the connector before start, which calls it. Each
 * accepted connection gets its own endpoint and joins the hub. Stopping goes in a fixed order:
 * gate, listener, connections, connector, queues.
 */
#include "agents/common/AgentService.hpp"

#include "kit/protocol/xpc/CodeSigningRequirement.hpp"
#include "kit/protocol/xpc/ConnectorXPCInterface.hpp"
#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "platform/ipc/ConnectorXPCExport.hpp"

namespace orvell {

namespace {

// A work column added to EndpointTable must be listed here too, or a row using it would get no
// settings queue.
bool usesSettingsQueue(const EndpointTable& table) {
    for (EndpointWork work : {table.manifest, table.setPolicies, table.call, table.diagnostics,
                              table.replayEvents, table.acknowledgeEvent, table.localStatus,
                              table.resumeSending, table.requestPermission, table.localSettings}) {
        if (work == EndpointWork::settingsQueue) {
            return true;
        }
    }
    return false;
}

}  // namespace

AgentServiceBase::AgentServiceBase(ConnectorDescriptor descriptor, MainLoop& loop,
                                   AgentServiceOptions options)
    : descriptor_(std::move(descriptor)), loop_(loop), hub_(std::make_shared<ClientHub>()) {
    const EndpointTable table = options.table.value_or(EndpointTable::forConnector(descriptor_.id));
    // The listener carries the application's requirement from the start; no mode relaxes it.
    listener_ = std::make_unique<IPCListener>(
        descriptor_.machServiceName,
        CodeSigningRequirement::peerRequirement(OrvellIdentity::appBundleIdentifier), loop_,
        options.ipc);
    // Copied so that the path can still be read after stop has released the listener.
    socketPath_ = listener_->socketPath();
    std::unique_ptr<SerialQueue> settingsQueue;
    if (usesSettingsQueue(table)) {
        settingsQueue = std::make_unique<SerialQueue>(descriptor_.bundleIdentifier + ".settings");
    }
    executors_ = std::make_shared<AgentExecutors>(
        loop_, std::make_unique<SerialQueue>(descriptor_.bundleIdentifier + ".connector"),
        std::move(settingsQueue), std::make_unique<WorkerPool>("global", options.poolThreads));

    auto context = std::make_shared<EndpointContext>();
    context->connector = descriptor_.id;
    context->table = table;
    context->logger = Logger(descriptor_.bundleIdentifier, "xpc");
    context->hub = hub_;
    context->executors = executors_;
    context_ = std::move(context);
}

// The derived destructor has already called stop, while its makeEndpoint could still be reached,
// so this call finds no listener and returns early.
AgentServiceBase::~AgentServiceBase() {
    stop();
}

void AgentServiceBase::adopt(std::shared_ptr<HostedConnectorBase> connector) {
    connector_ = std::move(connector);
    // The connector holds the hub weakly as its delegate but shares ownership of it as its
    // approver.
    connector_->setDelegate(hub_);
    connector_->setApprover(hub_);
}

void AgentServiceBase::start() {
    if (started_) {
        return;
    }
    started_ = true;
    {
        std::lock_guard lock(gate_->mutex);
        gate_->service = this;
    }
    // The delegate holds the gate rather than the service, so a connection that comes in after
    // stop finds a null service and is refused.
    listener_->setDelegate([gate = gate_](const std::shared_ptr<IPCConnection>& connection) {
        std::lock_guard lock(gate->mutex);
        return gate->service && gate->service->accept(connection);
    });
    listener_->resume();
    connector_->start();
    context_->logger.info("%{public}s is serving (relaxed signing check: %{bool,public}d)",
                          descriptor_.helperName, false);
}

bool AgentServiceBase::accept(const std::shared_ptr<IPCConnection>& connection) {
    connection->setExportedObject(std::make_shared<ConnectorXPCExport>(makeEndpoint()));
    connection->setRemoteObjectInterface(ConnectorXPCInterface::client());
    std::weak_ptr<ClientHub> hub = hub_;
    std::weak_ptr<IPCConnection> weakConnection = connection;
    // Weak references avoid a cycle, since the hub holds the connection and the connection holds
    // this handler.
    connection->setInvalidationHandler([hub, weakConnection] {
        auto heldHub = hub.lock();
        auto heldConnection = weakConnection.lock();
        if (heldHub && heldConnection) {
            heldHub->remove(heldConnection.get());
        }
    });
    hub_->add(connection);
    return true;
}

void AgentServiceBase::stop() {
    {
        // accept runs under this same mutex, so after this block a connection is either in the
        // hub, to be closed below, or refused.
        std::lock_guard lock(gate_->mutex);
        gate_->service = nullptr;
    }
    if (!listener_) {
        return;
    }
    listener_->invalidate();
    for (const auto& connection : hub_->removeAll()) {
        connection->invalidate();
    }
    listener_.reset();
    if (started_) {
        connector_->stop();
    }
    // The connections are closed; what they queued still runs, its replies going nowhere.
    executors_->close();
}

}  // namespace orvell
