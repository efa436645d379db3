// Round trips over a connection, beside the same exchange over a bare socketpair with an echo
// thread, in one run: a small call answered with its own bytes, and a small call answered with
// 4 MiB. Both ends live in this process, so the peer check finds this very program.

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench/BenchSupport.hpp"
#include "kit/protocol/xpc/ConnectorXPCInterface.hpp"
#include "kit/protocol/xpc/OVConnectorXPCProtocol.hpp"
#include "platform/ipc/ConnectorXPCExport.hpp"
#include "platform/ipc/ConnectorXPCProxy.hpp"
#include "platform/ipc/IPCListener.hpp"
#include "platform/runtime/OneShot.hpp"
#include "platform/runtime/SerialQueue.hpp"

namespace orvell {
namespace {

constexpr std::size_t kSmall = 128;
constexpr std::size_t kLarge = 4 * 1024 * 1024;

// Answers a call with its own bytes and local settings with 4 MiB.
class EchoAgent final : public OVConnectorXPCProtocol {
public:
    void manifestWithReply(XPCReply<std::string> reply) override { reply("{}"); }
    void setPolicies(std::string, XPCReply<> reply) override { reply(); }
    void call(std::string call, XPCReply<std::string> reply) override { reply(std::move(call)); }
    void diagnosticsWithReply(XPCReply<std::string> reply) override { reply("[]"); }
    void replayEventsAfterEventId(std::optional<std::string>, XPCReply<> reply) override {
        reply();
    }
    void acknowledgeEvent(std::string) override {}
    void localStatusWithReply(XPCReply<std::string> reply) override { reply("{}"); }
    void resumeSendingWithAgentId(std::string, XPCReply<> reply) override { reply(); }
    void requestPermission(std::string, XPCReply<std::string> reply) override { reply("UNKNOWN"); }
    void localSettings(std::string, XPCReply<std::string> reply) override {
        reply(std::string(kLarge, 'x'));
    }
};

struct Connected {
    Connected() {
        char pattern[] = "/tmp/orvell-bench-XXXXXX";
        folder = ::mkdtemp(pattern);
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
        auto verifier = std::make_shared<ProgramPeerVerifier>(
            std::map<std::string, std::string, std::less<>>{
                {"bench.host", self.filename().string()}},
            self.parent_path(), ::geteuid());
        IPCOptions options{folder / "sockets", verifier};
        listener = std::make_unique<IPCListener>(
            "bench.agent", CodeSigningRequirement::peerRequirement("bench.host"), serverQueue,
            options);
        listener->setDelegate([](const std::shared_ptr<IPCConnection>& connection) {
            connection->setExportedObject(
                std::make_shared<ConnectorXPCExport>(std::make_shared<EchoAgent>()));
            return true;
        });
        listener->resume();
        connection = IPCConnection::toService("bench.agent",
                                              CodeSigningRequirement::peerRequirement("bench.host"),
                                              clientQueue, options);
        connection->setRemoteObjectInterface(ConnectorXPCInterface::connector());
        connection->resume();
        remote = ConnectorXPCProxy::make(connection, [](const IPCError&) { std::abort(); });
    }
    ~Connected() {
        connection.reset();
        listener.reset();
        std::filesystem::remove_all(folder);
    }

    std::filesystem::path folder;
    SerialQueue serverQueue{"bench-server"};
    SerialQueue clientQueue{"bench-client"};
    std::unique_ptr<IPCListener> listener;
    std::shared_ptr<IPCConnection> connection;
    std::shared_ptr<OVConnectorXPCProtocol> remote;
};

std::size_t roundTrip(OVConnectorXPCProtocol& remote, bool large, const std::string& request) {
    OneShot<std::size_t> done;
    XPCReply<std::string> reply([done](std::string bytes) { done.resolve(bytes.size()); });
    if (large) {
        remote.localSettings(request, reply);
    } else {
        remote.call(request, reply);
    }
    return done.waitFor(std::chrono::seconds(30)).value_or(0);
}

void BM_ConnectionRoundTrip(benchmark::State& state) {
    const bool large = state.range(0) != 0;
    Connected connected;
    const std::string request(kSmall, 'q');
    const std::size_t expected = large ? kLarge : kSmall;
    if (roundTrip(*connected.remote, large, request) != expected) {
        state.SkipWithError("no answer");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(roundTrip(*connected.remote, large, request));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * expected));
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool readAll(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The same exchange with nothing but a socketpair and a thread that answers each request.
void BM_SocketpairRoundTrip(benchmark::State& state) {
    const bool large = state.range(0) != 0;
    const std::size_t answerSize = large ? kLarge : kSmall;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    std::thread echo([fd = ends[1], answerSize] {
        std::string request(kSmall, '\0');
        const std::string answer(answerSize, 'x');
        while (readAll(fd, request.data(), request.size())) {
            if (!writeAll(fd, answer.data(), answer.size())) {
                break;
            }
        }
    });
    const std::string request(kSmall, 'q');
    std::string answer(answerSize, '\0');
    for (auto _ : state) {
        writeAll(ends[0], request.data(), request.size());
        readAll(ends[0], answer.data(), answer.size());
        benchmark::DoNotOptimize(answer.data());
    }
    ::shutdown(ends[0], SHUT_RDWR);
    echo.join();
    ::close(ends[0]);
    ::close(ends[1]);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answerSize));
}

BENCHMARK(BM_ConnectionRoundTrip)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_SocketpairRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace orvell

int main(int argc, char** argv) {
    return orvell::bench::runWithRatios(
        argc, argv,
        {{"BM_ConnectionRoundTrip/0/real_time", "BM_SocketpairRoundTrip/0/real_time"},
         {"BM_ConnectionRoundTrip/1/real_time", "BM_SocketpairRoundTrip/1/real_time"}});
}
