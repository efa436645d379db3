// The application, as the Browser agent's tests play it: copied as "OrvellMac" beside a copy of
// OrvellBrowser, it passes the agent's peer check and connects to the agent's service. Each
// line of standard input is one request; each answer is one line of output:
//
//   manifest              -> manifest <ConnectorManifest JSON>
//   policies <JSON>       -> policies done
//   call <CallFrame JSON> -> result <ResultFrame JSON>
//   permission <kind>     -> permission <status>
//   diagnostics           -> diagnostics <JSON array>
//
// and every connectorDidChange the agent sends prints "changed". "ready" comes first, once a
// round trip to the agent worked; "gone" when the connection is invalidated. It ends at the end
// of its input.

#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "kit/protocol/xpc/CodeSigningRequirement.hpp"
#include "kit/protocol/xpc/ConnectorDescriptor.hpp"
#include "kit/protocol/xpc/ConnectorXPCInterface.hpp"
#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "platform/ipc/ConnectorXPCExport.hpp"
#include "platform/ipc/ConnectorXPCProxy.hpp"
#include "platform/ipc/IPCConnection.hpp"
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
    void connectorDidEmitEvent(std::string) override { say("event"); }
    void connectorDidChange() override { say("changed"); }
    void connectorDidSend(std::string) override { say("sent"); }
    void connectorRequestsSendApproval(std::string, XPCReply<bool> reply) override { reply(false); }
};

XPCReply<std::string> printingReply(const std::string& label) {
    return XPCReply<std::string>([label](std::string answer) { say(label + " " + answer); });
}

int run() {
    SerialQueue queue("app");
    auto connection = IPCConnection::toService(
        ConnectorDescriptor::browser().machServiceName,
        CodeSigningRequirement::peerRequirement(OrvellIdentity::browserBundleIdentifier), queue);
    connection->setRemoteObjectInterface(ConnectorXPCInterface::connector());
    connection->setExportedObject(
        std::make_shared<ConnectorClientXPCExport>(std::make_shared<PrintingClient>()));
    connection->setInvalidationHandler([] { say("gone"); });
    connection->resume();
    auto agent = ConnectorXPCProxy::make(connection, nullptr);

    OneShot<bool> ready;
    agent->localStatusWithReply(
        XPCReply<std::string>([ready](std::string) { ready.resolve(true); }));
    if (ready.waitFor(std::chrono::seconds(30))) {
        say("ready");
    }

    std::string line;
    while (std::getline(std::cin, line)) {
        const auto space = line.find(' ');
        const std::string verb = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (verb == "manifest") {
            agent->manifestWithReply(printingReply("manifest"));
        } else if (verb == "policies") {
            agent->setPolicies(rest, XPCReply<>([] { say("policies done"); }));
        } else if (verb == "call") {
            agent->call(rest, printingReply("result"));
        } else if (verb == "permission") {
            agent->requestPermission(rest, printingReply("permission"));
        } else if (verb == "diagnostics") {
            agent->diagnosticsWithReply(printingReply("diagnostics"));
        } else {
            say("unknown " + verb);
        }
    }
    connection->invalidate();
    return 0;
}

}  // namespace
}  // namespace orvell

int main() {
    return orvell::run();
}
