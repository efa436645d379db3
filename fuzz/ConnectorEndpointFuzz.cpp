// Arbitrary bytes as the argument of every data-taking method of an agent's endpoint, over the
// scripted connector: nothing may crash, and every method with a reply replies exactly once.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "agents/common/ConnectorEndpoint.hpp"
#include "platform/logging/Logger.hpp"
#include "platform/runtime/ManualLoop.hpp"
#include "tests/support/TestAgent/ScriptedConnector.hpp"

namespace orvell {
namespace {

class DroppingSink final : public LogSink {
public:
    void write(const LogEntry&) override {}
};

struct Harness {
    Harness() {
        LogSink::install(std::make_shared<DroppingSink>());
        EndpointTable table;
        // Everything on the serial queue, so one sync waits for all of it.
        table.resumeSending = EndpointWork::agentQueue;
        table.requestPermission = EndpointWork::agentQueue;
        table.localSettings = EndpointWork::agentQueue;
        auto shared = std::make_shared<EndpointContext>();
        shared->connector = ConnectorID::messages;
        shared->table = table;
        shared->logger = Logger("com.quillon.Orvell.Mac.Messages", "xpc");
        shared->hub = std::make_shared<ClientHub>();
        shared->executors =
            std::make_shared<AgentExecutors>(loop, std::make_unique<SerialQueue>("fuzz"), nullptr,
                                             std::make_unique<WorkerPool>("fuzz", 1));
        context = shared;
    }

    ManualLoop loop;
    std::shared_ptr<const EndpointContext> context;
};

}  // namespace
}  // namespace orvell

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvell;
    static Harness harness;
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    auto connector = std::make_shared<testing::ScriptedConnector>(
        ConnectorID::messages, testing::ScriptedConnector::defaultManifest(ConnectorID::messages),
        harness.loop);
    connector->setLimits(50, 4096);
    connector->setDelegate(harness.context->hub);
    connector->setApprover(harness.context->hub);
    auto endpoint = std::make_shared<ConnectorEndpoint<JSONValue>>(connector, harness.context);

    auto replies = std::make_shared<std::atomic<int>>(0);
    auto dataReply = [replies] {
        return XPCReply<std::string>([replies](std::string) { ++*replies; });
    };
    auto emptyReply = [replies] { return XPCReply<>([replies] { ++*replies; }); };
    endpoint->setPolicies(bytes, emptyReply());
    endpoint->call(bytes, dataReply());
    endpoint->replayEventsAfterEventId(bytes, emptyReply());
    endpoint->acknowledgeEvent(bytes);
    endpoint->resumeSendingWithAgentId(bytes, emptyReply());
    endpoint->requestPermission(bytes, dataReply());
    endpoint->localSettings(bytes, dataReply());
    constexpr int kReplies = 6;

    // The queue's work, then the timers of calls that answer later.
    harness.context->executors->queue().sync([] {});
    harness.loop.advance(std::chrono::seconds(1));
    if (replies->load() != kReplies) {
        std::abort();
    }
    return 0;
}
