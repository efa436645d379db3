// A stand-in of the application for multi-process tests of the product agents.
//
//   OrvellAgentTestClient [--approve yes|no] <agent bundle identifier> <step>...
//
// Copied as OrvellMac into the folder of a copied agent program, it connects to the agent's
// service the way the application does, with the standard peer checks on both ends. It runs the
// steps one after another, each waiting for its reply:
//
//   manifest | diagnostics | status | call=<json> | policies=<json> | settings=<json> |
//   permission=<kind> | replay | replay=<event id> | resume=<agent id> | wait
//
// ("wait" answers once the agent has sent an event, at once when one came already)
// and prints "reply <text>" for each answer ("reply" alone for an answer without a value) or
// "error <code>" when the connection fails, then "done". A step written "&<step>" is sent
// without waiting: its line is printed when its answer comes, and "done" waits for all of them.
// What the agent sends meanwhile is printed as it arrives: "changed", "event <json>", "sent
// <json>", "approval <json>" (answered with --approve, no by default).

#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/protocol/xpc/CodeSigningRequirement.hpp"
#include "kit/protocol/xpc/ConnectorDescriptor.hpp"
#include "kit/protocol/xpc/ConnectorXPCInterface.hpp"
#include "platform/ipc/ConnectorXPCExport.hpp"
#include "platform/ipc/ConnectorXPCProxy.hpp"
#include "platform/ipc/IPCConnection.hpp"
#include "platform/process/ProcessStartup.hpp"
#include "platform/runtime/OneShot.hpp"
#include "platform/runtime/SerialQueue.hpp"

namespace orvell {
namespace {

std::mutex printing;

void say(const std::string& line) {
    std::lock_guard lock(printing);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

class PrintingClient final : public OVConnectorClientXPCProtocol {
public:
    explicit PrintingClient(bool approve) : approve_(approve) {}

    void connectorDidEmitEvent(std::string event) override {
        say("event " + event);
        firstEvent.resolve("reply");
    }
    void connectorDidChange() override { say("changed"); }
    void connectorDidSend(std::string record) override { say("sent " + record); }
    void connectorRequestsSendApproval(std::string request, XPCReply<bool> reply) override {
        say("approval " + request);
        reply(approve_);
    }

    // Resolved by the first event.
    OneShot<std::string> firstEvent;

private:
    bool approve_;
};

// "reply <text>", "reply" or "error <code>".
const char* codeName(IPCErrorCode code) {
    switch (code) {
        case IPCErrorCode::interrupted:
            return "interrupted";
        case IPCErrorCode::invalidated:
            return "invalidated";
        case IPCErrorCode::tooLarge:
            return "tooLarge";
        case IPCErrorCode::remoteFailure:
            return "remoteFailure";
    }
    return "?";
}

// The answer of a step that nobody waits for is printed as it comes.
struct Answer {
    OneShot<std::string> line;
    bool printOnArrival = false;

    void resolve(const std::string& text) const {
        if (line.resolve(text) && printOnArrival) {
            say(text);
        }
    }
};

// Replies arrive on the I/O thread; each is passed through the client's queue, behind the
// messages that came before it, so the lines keep the order in which the agent sent them.
XPCReply<std::string> textReply(const Answer& answer, SerialQueue& queue) {
    return XPCReply<std::string>([answer, &queue](std::string text) {
        queue.post([answer, text = std::move(text)] { answer.resolve("reply " + text); });
    });
}

XPCReply<> emptyReply(const Answer& answer, SerialQueue& queue) {
    return XPCReply<>([answer, &queue] { queue.post([answer] { answer.resolve("reply"); }); });
}

// Sends one step; false when the step is not known.
bool send(OVConnectorXPCProtocol& agent, const std::string& step, const Answer& answer,
          SerialQueue& queue) {
    const auto equals = step.find('=');
    const std::string name = step.substr(0, equals);
    const std::optional<std::string> value =
        equals == std::string::npos ? std::nullopt : std::optional(step.substr(equals + 1));
    if (name == "manifest") {
        agent.manifestWithReply(textReply(answer, queue));
    } else if (name == "diagnostics") {
        agent.diagnosticsWithReply(textReply(answer, queue));
    } else if (name == "status") {
        agent.localStatusWithReply(textReply(answer, queue));
    } else if (name == "call" && value) {
        agent.call(*value, textReply(answer, queue));
    } else if (name == "policies" && value) {
        agent.setPolicies(*value, emptyReply(answer, queue));
    } else if (name == "settings" && value) {
        agent.localSettings(*value, textReply(answer, queue));
    } else if (name == "permission" && value) {
        agent.requestPermission(*value, textReply(answer, queue));
    } else if (name == "replay") {
        agent.replayEventsAfterEventId(value, emptyReply(answer, queue));
    } else if (name == "resume" && value) {
        agent.resumeSendingWithAgentId(*value, emptyReply(answer, queue));
    } else {
        return false;
    }
    return true;
}

int run(int argc, char** argv) {
    prepareProcess();
    int first = 1;
    bool approve = false;
    if (argc > 2 && std::strcmp(argv[1], "--approve") == 0) {
        approve = std::strcmp(argv[2], "yes") == 0;
        first = 3;
    }
    if (argc <= first) {
        std::fputs("usage: OrvellAgentTestClient [--approve yes|no] <agent> <step>...\n", stderr);
        return 2;
    }
    const std::string identifier = argv[first];
    const ConnectorDescriptor* agent = nullptr;
    for (const ConnectorDescriptor& descriptor : ConnectorDescriptor::all()) {
        if (descriptor.bundleIdentifier == identifier) {
            agent = &descriptor;
        }
    }
    if (agent == nullptr) {
        std::fputs(("no agent " + identifier + "\n").c_str(), stderr);
        return 2;
    }

    SerialQueue queue("client");
    auto connection = IPCConnection::toService(
        agent->machServiceName, CodeSigningRequirement::peerRequirement(agent->bundleIdentifier),
        queue, IPCOptions{});
    connection->setRemoteObjectInterface(ConnectorXPCInterface::connector());
    auto client = std::make_shared<PrintingClient>(approve);
    connection->setExportedObject(std::make_shared<ConnectorClientXPCExport>(client));
    connection->resume();

    std::vector<Answer> outstanding;
    for (int i = first + 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "wait") == 0) {
            say(client->firstEvent.waitFor(std::chrono::seconds(60)).value_or("error timeout"));
            continue;
        }
        const bool waits = argv[i][0] != '&';
        Answer answer{.printOnArrival = !waits};
        auto remote = ConnectorXPCProxy::make(connection, [answer](const IPCError& error) {
            answer.resolve(std::string("error ") + codeName(error.code));
        });
        if (!send(*remote, argv[i] + (waits ? 0 : 1), answer, queue)) {
            std::fputs(("unknown step " + std::string(argv[i]) + "\n").c_str(), stderr);
            return 2;
        }
        if (!waits) {
            outstanding.push_back(answer);
            continue;
        }
        const std::optional<std::string> line = answer.line.waitFor(std::chrono::seconds(60));
        say(line.value_or("error timeout"));
    }
    for (const Answer& answer : outstanding) {
        if (!answer.line.waitFor(std::chrono::seconds(60))) {
            say("error timeout");
        }
    }
    say("done");
    connection->invalidate();
    return 0;
}

}  // namespace
}  // namespace orvell

int main(int argc, char** argv) {
    return orvell::run(argc, argv);
}
