#pragma once

// An agent's service in the test process, over the IPC layer: a ScriptedConnector behind the
// template, its main loop on a thread of its own, and application clients that connect to it
// with the test program as both ends of the peer check.

#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agents/common/AgentService.hpp"
#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "platform/ipc/ConnectorXPCExport.hpp"
#include "platform/ipc/ConnectorXPCProxy.hpp"
#include "platform/runtime/AsioLoop.hpp"
#include "tests/platform/ipc/IPCTesting.hpp"
#include "tests/support/TemporaryFolder.hpp"
#include "tests/support/TestAgent/ScriptedConnector.hpp"

namespace orvell::testing {

// The application and every agent are this very program.
inline std::shared_ptr<const PeerVerifier> agentTestVerifier() {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    std::map<std::string, std::string, std::less<>> programs{
        {std::string(OrvellIdentity::appBundleIdentifier), self}};
    for (const ConnectorDescriptor& descriptor : ConnectorDescriptor::all()) {
        programs.emplace(descriptor.bundleIdentifier, self);
    }
    return std::make_shared<ProgramPeerVerifier>(std::move(programs), programFolder(), ::geteuid());
}

// Whether `condition` holds within the guard time; for state that no message announces.
template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// One application connection to the agent, with a client endpoint that records what reaches it.
struct AgentClient {
    std::shared_ptr<OVConnectorClientXPCProtocol> endpoint;
    Recorder* log = nullptr;
    HandlerLog handlers;
    std::shared_ptr<IPCConnection> connection;

    std::shared_ptr<OVConnectorXPCProtocol> remote(IPCErrorHandler onError = nullptr) const {
        return ConnectorXPCProxy::make(connection, std::move(onError));
    }
};

// A client that keeps approval requests unanswered until the test answers them.
class HoldingClient final : public OVConnectorClientXPCProtocol {
public:
    Recorder log;

    void connectorDidEmitEvent(std::string event) override { log.add("event " + event); }
    void connectorDidChange() override { log.add("changed"); }
    void connectorDidSend(std::string record) override { log.add("sent " + record); }
    void connectorRequestsSendApproval(std::string, XPCReply<bool> reply) override {
        {
            std::lock_guard lock(mutex_);
            held_.push_back(std::move(reply));
        }
        log.add("approval");
    }
    void answerAll(bool approved) {
        std::vector<XPCReply<bool>> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(held_);
        }
        for (const auto& reply : held) {
            reply(approved);
        }
    }

private:
    std::mutex mutex_;
    std::vector<XPCReply<bool>> held_;
};

class AgentServiceTest : public ::testing::Test {
protected:
    AgentServiceTest() : loopThread_([this] { loop.run(); }) {}
    ~AgentServiceTest() override {
        clients_.clear();
        service.reset();
        // Through the loop: a stop made before the thread enters run() would be undone by it.
        loop.post([this] { loop.stop(); });
        loopThread_.join();
    }

    // Builds and starts the agent of `descriptor` with `table` (its own row when none).
    void startAgent(const ConnectorDescriptor& descriptor = ConnectorDescriptor::messages(),
                    std::optional<EndpointTable> table = std::nullopt) {
        descriptor_ = descriptor;
        AgentServiceOptions options;
        options.table = table;
        options.ipc = IPCOptions{temp / "sockets", agentTestVerifier()};
        service = std::make_unique<AgentService<JSONValue>>(
            descriptor, loop,
            [this](const AgentParts& parts) {
                agentQueue = &parts.queue;
                connector = std::make_shared<ScriptedConnector>(
                    parts.descriptor.id, ScriptedConnector::defaultManifest(parts.descriptor.id),
                    parts.loop);
                connector->setOnHold([this](const std::string& line) { holds.add(line); });
                return connector;
            },
            options);
        service->start();
    }

    template <class Endpoint = RecordingClient>
    AgentClient& connect(std::shared_ptr<Endpoint> endpoint = std::make_shared<Endpoint>()) {
        auto client = std::make_unique<AgentClient>();
        client->endpoint = endpoint;
        client->log = &endpoint->log;
        client->connection = IPCConnection::toService(
            descriptor_.machServiceName,
            CodeSigningRequirement::peerRequirement(descriptor_.bundleIdentifier), appQueue,
            IPCOptions{temp / "sockets", agentTestVerifier()});
        client->connection->setRemoteObjectInterface(ConnectorXPCInterface::connector());
        client->connection->setExportedObject(
            std::make_shared<ConnectorClientXPCExport>(std::move(endpoint)));
        client->handlers.install(*client->connection);
        client->connection->resume();
        clients_.push_back(std::move(client));
        // A first round trip, so the agent holds the connections in the order made.
        OneShot<bool> ready;
        clients_.back()->remote()->localStatusWithReply(
            XPCReply<std::string>([ready](std::string) { ready.resolve(true); }));
        EXPECT_TRUE(awaitValue(ready));
        return *clients_.back();
    }

    TemporaryFolder temp;
    ScopedLogCapture logs;
    AsioLoop loop;
    SerialQueue appQueue{"app"};
    ConnectorDescriptor descriptor_ = ConnectorDescriptor::messages();
    std::shared_ptr<ScriptedConnector> connector;
    SerialQueue* agentQueue = nullptr;
    Recorder holds;
    std::unique_ptr<AgentService<JSONValue>> service;

private:
    std::thread loopThread_;
    std::vector<std::unique_ptr<AgentClient>> clients_;
};

}  // namespace orvell::testing
