#pragma once

// One agent's service: the listener on the agent's service name, which only the application may
// connect to; the agent's serial queue (and the Files agent's settings queue); the shared pool;
// the client hub; and the hosted connector, which the service builds and makes report to the hub.
//
//   AsioLoop loop;
//   AgentService<NotesRules> service(ConnectorDescriptor::notes(), loop, makeConnector);
//   service.start();   // listens, starts the connector, logs "... is serving ..."
//   loop.run();
//
// The loop delivers incoming messages and runs the invalidation handlers; it must outlive the
// service. Each accepted connection gets an endpoint of its own and joins the hub until it is
// invalidated. Destroying the service (or `stop`) closes the listener and every connection, then
// runs the work already queued.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "agents/common/AgentExecutors.hpp"
#include "agents/common/ClientHub.hpp"
#include "agents/common/ConnectorEndpoint.hpp"
#include "agents/common/EndpointTable.hpp"
#include "agents/common/HostedConnector.hpp"
#include "kit/protocol/xpc/ConnectorDescriptor.hpp"
#include "platform/ipc/IPCListener.hpp"
#include "platform/runtime/MainLoop.hpp"
#include "platform/runtime/SerialQueue.hpp"

namespace orvell {

// What the service has built when it asks for the connector.
struct AgentParts {
    const ConnectorDescriptor& descriptor;
    MainLoop& loop;
    SerialQueue& queue;
    std::shared_ptr<ClientHub> hub;
};

struct AgentServiceOptions {
    // The agent's row of the endpoint table; the descriptor's own row when none.
    std::optional<EndpointTable> table;
    // The socket folder and peer verifier (tests name their own).
    IPCOptions ipc;
    // Threads of the shared pool.
    std::size_t poolThreads = 2;
};

class AgentServiceBase {
public:
    virtual ~AgentServiceBase();
    AgentServiceBase(const AgentServiceBase&) = delete;
    AgentServiceBase& operator=(const AgentServiceBase&) = delete;

    // Listens, starts the connector, then logs that the agent serves. Once. Throws
    // std::system_error when the service can't listen.
    void start();
    // Stops listening, closes every connection and runs the work already queued. Idempotent.
    void stop();

    const ConnectorDescriptor& descriptor() const { return descriptor_; }
    const std::shared_ptr<ClientHub>& hub() const { return hub_; }
    const std::filesystem::path& socketPath() const { return socketPath_; }

protected:
    AgentServiceBase(ConnectorDescriptor descriptor, MainLoop& loop, AgentServiceOptions options);

    // Called by the derived constructor once the connector exists.
    void adopt(std::shared_ptr<HostedConnectorBase> connector);
    virtual std::shared_ptr<OVConnectorXPCProtocol> makeEndpoint() = 0;

    AgentParts parts() { return AgentParts{descriptor_, loop_, executors_->queue(), hub_}; }
    const std::shared_ptr<const EndpointContext>& endpointContext() const { return context_; }

private:
    bool accept(const std::shared_ptr<IPCConnection>& connection);

    // Lets the listener's delegate reach the service only while it serves: a connection that
    // comes in while the service stops on another thread is turned away.
    struct AcceptGate {
        std::mutex mutex;
        AgentServiceBase* service = nullptr;
    };

    const ConnectorDescriptor descriptor_;
    MainLoop& loop_;
    std::shared_ptr<ClientHub> hub_;
    std::shared_ptr<HostedConnectorBase> connector_;
    std::shared_ptr<AgentExecutors> executors_;
    std::shared_ptr<const EndpointContext> context_;
    std::unique_ptr<IPCListener> listener_;
    std::filesystem::path socketPath_;
    std::shared_ptr<AcceptGate> gate_ = std::make_shared<AcceptGate>();
    bool started_ = false;
};

template <class Rules>
class AgentService final : public AgentServiceBase {
public:
    using MakeConnector = std::function<std::shared_ptr<HostedConnector<Rules>>(const AgentParts&)>;

    AgentService(ConnectorDescriptor descriptor, MainLoop& loop, const MakeConnector& make,
                 AgentServiceOptions options = {})
        : AgentServiceBase(std::move(descriptor), loop, std::move(options)) {
        connector_ = make(parts());
        adopt(connector_);
    }
    ~AgentService() override { stop(); }

    const std::shared_ptr<HostedConnector<Rules>>& connector() const { return connector_; }

protected:
    std::shared_ptr<OVConnectorXPCProtocol> makeEndpoint() override {
        return std::make_shared<ConnectorEndpoint<Rules>>(connector_, endpointContext());
    }

private:
    std::shared_ptr<HostedConnector<Rules>> connector_;
};

}  // namespace orvell
