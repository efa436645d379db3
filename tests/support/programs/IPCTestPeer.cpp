// A small program for the connection tests to talk to from another process.
//
//   OrvellIPCTestPeer --folder <sockets> [--program <identifier>=<file>]... serve <service>
//   <identifier>
//       Listens on <service> for clients that are <identifier> and serves the connector
//       interface (see PeerAgent); prints "ready" once listening, "accepted" for each connection
//       it keeps, "received <selector>" for each message and "answered <id>" once the reply to
//       a call it answers at once is written.
//   OrvellIPCTestPeer --folder <sockets> [--program <identifier>=<file>]... connect <service>
//   <identifier>
//       Connects to <service>, whose listener must be <identifier>, calls "call:reply:" with the
//       256 byte values, prints "reply <hex>" or "error <code>" (then "invalidated" once the
//       connection is done) and exits.
//   OrvellIPCTestPeer --folder <sockets> exec-after-call <service> <program> [argument]...
//   OrvellIPCTestPeer --folder <sockets> pass-after-call <service> <descriptor>
//       Connects to <service> with a bare socket, makes one call and prints "served" once it is
//       answered; then runs <program> in its own pid with the connection's descriptor as last
//       argument, or hands the connection over the socket <descriptor> (SCM_RIGHTS) and exits.
//   OrvellIPCTestPeer hold
//       Prints "holding" and waits to be killed.
//   OrvellIPCTestPeer watch [descriptor]
//       Prints "holding", then "read <kind>" for each frame that comes on the connection it was
//       handed, and "closed" once the other side closes it (or sends what can't be read);
//       without a descriptor it holds as "hold" does.
//
// The --program pairs make the peer check: each identifier names a program file in the folder
// of the running program.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/protocol/frames/CallFrame.hpp"
#include "kit/protocol/frames/ResultFrame.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "kit/protocol/xpc/ConnectorXPCInterface.hpp"
#include "platform/ipc/ConnectorXPCExport.hpp"
#include "platform/ipc/ConnectorXPCProxy.hpp"
#include "platform/ipc/IPCListener.hpp"
#include "platform/process/ProcessStartup.hpp"
#include "platform/runtime/OneShot.hpp"
#include "platform/runtime/SerialQueue.hpp"
#include "tests/support/programs/RawFrames.hpp"

namespace orvell {
namespace {

std::mutex printing;

void say(const std::string& line) {
    std::lock_guard lock(printing);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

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

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Plays a connector agent: holds the connections it accepted, in order, like an agent's hub.
class PeerAgent final : public OVConnectorXPCProtocol {
public:
    void add(const std::shared_ptr<IPCConnection>& connection) {
        std::lock_guard lock(mutex_);
        connections_.push_back(connection);
        ++accepted_;
    }
    void remove(const IPCConnection* connection) {
        std::lock_guard lock(mutex_);
        std::erase_if(connections_, [&](const auto& c) { return c.get() == connection; });
    }

    void manifestWithReply(XPCReply<std::string> reply) override {
        say("received manifestWithReply:");
        reply("manifest");
    }
    void setPolicies(std::string, XPCReply<> reply) override {
        say("received setPolicies:reply:");
        reply();
    }
    void call(std::string data, XPCReply<std::string> reply) override {
        say("received call:reply:");
        std::optional<CallFrame> call = ConnectorPayload::decodeIfValid<CallFrame>(data);
        if (!call) {
            reply(ConnectorPayload::encode(ConnectorPayload::undecodableCallResult()));
            return;
        }
        if (call->tool == "hold") {
            std::lock_guard lock(mutex_);
            held_.push_back({call->id, reply});
            say("holding " + call->id);
            return;
        }
        reply(
            ConnectorPayload::encode(ResultFrame{call->id, CallOutcome::success(call->arguments)}));
        say("answered " + call->id);
    }
    void diagnosticsWithReply(XPCReply<std::string> reply) override {
        say("received diagnosticsWithReply:");
        reply("[]");
    }
    void replayEventsAfterEventId(std::optional<std::string> eventId, XPCReply<> reply) override {
        say("received replayEventsAfterEventId:reply:");
        for (const auto& client : clients()) {
            client->connectorDidEmitEvent(eventId.value_or("<none>"));
        }
        reply();
    }
    void acknowledgeEvent(std::string eventId) override {
        say("received acknowledgeEvent:");
        if (eventId == "release") {
            std::vector<std::pair<std::string, XPCReply<std::string>>> held;
            {
                std::lock_guard lock(mutex_);
                held.swap(held_);
            }
            for (auto& [id, reply] : held) {
                JSONObject value;
                value.set("released", JSONValue(true));
                reply(ConnectorPayload::encode(ResultFrame{id, CallOutcome::success(value)}));
            }
        } else if (eventId == "broadcast") {
            std::vector<std::shared_ptr<OVConnectorClientXPCProtocol>> all = clients();
            for (const auto& client : all) {
                client->connectorDidEmitEvent("event-1");
            }
            if (!all.empty()) {
                // Only the first connection is asked.
                all.front()->connectorRequestsSendApproval(
                    R"({"agentName":"A","chatName":"C","text":"hi","timeoutMilliseconds":20000})",
                    XPCReply<bool>([this](bool approved) {
                        for (const auto& client : clients()) {
                            client->connectorDidSend(approved ? "approval:true" : "approval:false");
                        }
                    }));
            }
        } else if (eventId == "exit") {
            std::_Exit(0);
        }
    }
    void localStatusWithReply(XPCReply<std::string> reply) override {
        say("received localStatusWithReply:");
        std::lock_guard lock(mutex_);
        reply(std::to_string(accepted_));
    }
    void resumeSendingWithAgentId(std::string, XPCReply<> reply) override {
        say("received resumeSendingWithAgentId:reply:");
        reply();
    }
    void requestPermission(std::string, XPCReply<std::string> reply) override {
        say("received requestPermission:reply:");
        reply("UNKNOWN");
    }
    void localSettings(std::string request, XPCReply<std::string> reply) override {
        say("received localSettings:reply:");
        reply(std::move(request));
    }

private:
    std::vector<std::shared_ptr<OVConnectorClientXPCProtocol>> clients() {
        std::vector<std::shared_ptr<IPCConnection>> connections;
        {
            std::lock_guard lock(mutex_);
            connections = connections_;
        }
        std::vector<std::shared_ptr<OVConnectorClientXPCProtocol>> proxies;
        for (const auto& connection : connections) {
            if (auto proxy = ConnectorClientXPCProxy::make(connection, nullptr)) {
                proxies.push_back(proxy);
            }
        }
        return proxies;
    }

    std::mutex mutex_;
    std::vector<std::shared_ptr<IPCConnection>> connections_;
    std::vector<std::pair<std::string, XPCReply<std::string>>> held_;
    int accepted_ = 0;
};

// Plays the application's client endpoint: prints what the agent sends, approves every send.
class PeerClient final : public OVConnectorClientXPCProtocol {
public:
    void connectorDidEmitEvent(std::string event) override { say("event " + event); }
    void connectorDidChange() override { say("changed"); }
    void connectorDidSend(std::string record) override { say("sent " + record); }
    void connectorRequestsSendApproval(std::string, XPCReply<bool> reply) override {
        say("approval");
        reply(true);
    }
};

int serve(const std::string& service, const std::string& identifier, IPCOptions options) {
    SerialQueue queue("peer");
    auto agent = std::make_shared<PeerAgent>();
    IPCListener listener(service, CodeSigningRequirement::peerRequirement(identifier), queue,
                         options);
    listener.setDelegate([agent](const std::shared_ptr<IPCConnection>& connection) {
        connection->setExportedObject(std::make_shared<ConnectorXPCExport>(agent));
        connection->setRemoteObjectInterface(ConnectorXPCInterface::client());
        connection->setInvalidationHandler([agent, key = connection.get()] { agent->remove(key); });
        agent->add(connection);
        say("accepted");
        return true;
    });
    listener.resume();
    say("ready");
    // Serves until killed or told to exit.
    for (;;) {
        ::pause();
    }
}

int connect(const std::string& service, const std::string& identifier, IPCOptions options) {
    SerialQueue queue("peer");
    OneShot<bool> invalidated;
    auto connection = IPCConnection::toService(
        service, CodeSigningRequirement::peerRequirement(identifier), queue, options);
    connection->setRemoteObjectInterface(ConnectorXPCInterface::connector());
    connection->setExportedObject(
        std::make_shared<ConnectorClientXPCExport>(std::make_shared<PeerClient>()));
    connection->setInterruptionHandler([] { say("interrupted"); });
    connection->setInvalidationHandler([invalidated] {
        say("invalidated");
        invalidated.resolve(true);
    });
    connection->resume();

    OneShot<bool> done;
    auto proxy = ConnectorXPCProxy::make(connection, [done](const IPCError& error) {
        say(std::string("error ") + codeName(error.code));
        done.resolve(false);
    });
    std::string bytes;
    for (int i = 0; i < 256; ++i) {
        bytes.push_back(static_cast<char>(i));
    }
    proxy->call(bytes, XPCReply<std::string>([done](std::string reply) {
                    say("reply " + hex(reply));
                    done.resolve(true);
                }));
    const std::optional<bool> replied = done.waitFor(std::chrono::seconds(20));
    if (replied == false) {
        invalidated.waitFor(std::chrono::seconds(20));
    }
    connection.reset();
    return replied.value_or(false) ? 0 : 1;
}

const char* kindName(IPCFrameKind kind) {
    switch (kind) {
        case IPCFrameKind::call:
            return "call";
        case IPCFrameKind::oneWay:
            return "one-way";
        case IPCFrameKind::reply:
            return "reply";
        case IPCFrameKind::error:
            return "error";
        case IPCFrameKind::accepted:
            return "accepted";
        case IPCFrameKind::hello:
            return "hello";
        case IPCFrameKind::welcome:
            return "welcome";
    }
    return "?";
}

// What comes on a connection that a process of the same user handed over on exec.
int watch(int fd) {
    say("holding");
    IPCFrameReader reader;
    while (std::optional<IPCFrame> frame = raw::readFrame(fd, reader)) {
        say(std::string("read ") + kindName(frame->kind));
    }
    say("closed");
    return 0;
}

// The genuine program on a bare socket: one served call, then the socket goes to someone else.
int callThenHandOver(const std::filesystem::path& folder, const std::string& service,
                     std::vector<std::string> rest, bool pass) {
    const int fd = raw::connectTo((folder / (service + ".sock")).string());
    IPCFrameReader reader;
    if (fd < 0 || !raw::greetListener(fd, reader) ||
        !raw::writeFrame(fd, raw::callFrame(1, "genuine"))) {
        say("not served");
        return 1;
    }
    std::optional<IPCFrame> reply = raw::readFrame(fd, reader);
    if (!reply || reply->kind != IPCFrameKind::reply) {
        say("not served");
        return 1;
    }
    say("served");
    if (pass) {
        return raw::sendDescriptor(std::stoi(rest.at(0)), fd) ? 0 : 1;
    }
    rest.push_back(std::to_string(fd));
    std::vector<char*> argv;
    for (std::string& part : rest) {
        argv.push_back(part.data());
    }
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    return 127;
}

}  // namespace
}  // namespace orvell

int main(int argc, char** argv) {
    using namespace orvell;
    prepareProcess();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "hold" || args[0] == "watch")) {
        say("holding");
        for (;;) {
            ::pause();
        }
    }
    if (args.size() == 2 && args[0] == "watch") {
        return watch(std::stoi(args[1]));
    }
    std::optional<std::filesystem::path> folder;
    std::map<std::string, std::string, std::less<>> programs;
    std::size_t i = 0;
    for (; i + 1 < args.size() && args[i].starts_with("--"); i += 2) {
        if (args[i] == "--folder") {
            folder = args[i + 1];
        } else if (args[i] == "--program") {
            const auto equals = args[i + 1].find('=');
            programs[args[i + 1].substr(0, equals)] = args[i + 1].substr(equals + 1);
        }
    }
    if (folder && args.size() >= i + 3 &&
        (args[i] == "exec-after-call" || args[i] == "pass-after-call")) {
        return callThenHandOver(*folder, args[i + 1], {args.begin() + i + 2, args.end()},
                                args[i] == "pass-after-call");
    }
    if (!folder || args.size() != i + 3) {
        std::fputs(
            "usage: OrvellIPCTestPeer --folder F [--program id=file]... serve|connect "
            "<service> <identifier>\n",
            stderr);
        return 2;
    }
    IPCOptions options{folder, std::make_shared<ProgramPeerVerifier>(
                                   programs, currentProgramFolder(), ::geteuid())};
    if (args[i] == "serve") {
        return serve(args[i + 1], args[i + 2], options);
    }
    return connect(args[i + 1], args[i + 2], options);
}
