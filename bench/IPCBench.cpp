// Round trips over a connection beside the same exchange over bare sockets, in one run: a small
// call answered with its own bytes (128 bytes), and a small call answered with 4 MiB.
//
// - BM_ConnectionRoundTrip: both ends of a connection in this process (the peer check then
//   finds this very program at both ends).
// - BM_ProcessRoundTrip: the agent's end in another process: this program started again as a
//   peer ("--serve <folder>").
// - BM_LoopProcessRoundTrip: as the application and an agent run it: each end's owner is an
//   AsioLoop (the connection's socket work then runs on it), the agent's end in another process,
//   and the calls are made one after the other from the application's loop, each as the reply
//   to the one before arrives. An iteration is a chain of kChain calls; the time reported is per
//   call.
// - BM_SocketpairRoundTrip: a socketpair and a thread that answers each request from a buffer
//   made once (the floor).
// - BM_SameWorkRoundTrip: a socketpair and a thread doing what the connection must do: a fresh
//   string at each end for each message, with a 4-byte length before it.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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
#include "platform/process/ProcessStartup.hpp"
#include "platform/runtime/AsioLoop.hpp"
#include "platform/runtime/OneShot.hpp"
#include "platform/runtime/SerialQueue.hpp"
#include "tests/support/PlainConnectorEndpoint.hpp"

namespace orvell {
namespace {

constexpr std::size_t kSmall = 128;
constexpr std::size_t kLarge = 4 * 1024 * 1024;
constexpr const char* kService = "bench.agent";
// Calls per iteration of the chained case.
constexpr int kChain = 8;

// Answers a call with its own bytes and local settings with 4 MiB.
class EchoAgent final : public testing::PlainConnectorEndpoint {
public:
    void call(std::string call, XPCReply<std::string> reply) override { reply(std::move(call)); }
    void localSettings(std::string, XPCReply<std::string> reply) override {
        reply(std::string(kLarge, 'x'));
    }
};

IPCOptions benchOptions(const std::filesystem::path& folder) {
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    auto verifier = std::make_shared<ProgramPeerVerifier>(
        std::map<std::string, std::string, std::less<>>{{"bench.host", self.filename().string()}},
        self.parent_path(), ::geteuid());
    return IPCOptions{folder / "sockets", verifier};
}

std::unique_ptr<IPCListener> listenWithEcho(Executor& queue, const IPCOptions& options) {
    auto listener = std::make_unique<IPCListener>(
        kService, CodeSigningRequirement::peerRequirement("bench.host"), queue, options);
    listener->setDelegate([](const std::shared_ptr<IPCConnection>& connection) {
        connection->setExportedObject(
            std::make_shared<ConnectorXPCExport>(std::make_shared<EchoAgent>()));
        return true;
    });
    listener->resume();
    return listener;
}

// The agent's end in another process: this program, started with --serve.
class PeerProcess {
public:
    explicit PeerProcess(const std::filesystem::path& folder, bool onLoop = false) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(ready[1], 3);
            const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
            ::execl(self.c_str(), self.c_str(), onLoop ? "--serve-loop" : "--serve", folder.c_str(),
                    nullptr);
            ::_exit(127);
        }
        ::close(ready[1]);
        char byte = 0;
        ok_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~PeerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ok() const { return ok_; }

private:
    pid_t pid_ = -1;
    bool ok_ = false;
};

struct Connected {
    explicit Connected(bool otherProcess) {
        char pattern[] = "/tmp/orvell-bench-XXXXXX";
        folder = ::mkdtemp(pattern);
        const IPCOptions options = benchOptions(folder);
        if (otherProcess) {
            peer = std::make_unique<PeerProcess>(folder);
        } else {
            listener = listenWithEcho(serverQueue, options);
        }
        connection = IPCConnection::toService(
            kService, CodeSigningRequirement::peerRequirement("bench.host"), clientQueue, options);
        connection->setRemoteObjectInterface(ConnectorXPCInterface::connector());
        connection->resume();
        remote = ConnectorXPCProxy::make(connection, [](const IPCError&) { std::abort(); });
    }
    ~Connected() {
        connection.reset();
        listener.reset();
        peer.reset();
        std::filesystem::remove_all(folder);
    }

    std::filesystem::path folder;
    SerialQueue serverQueue{"bench-server"};
    SerialQueue clientQueue{"bench-client"};
    std::unique_ptr<IPCListener> listener;
    std::unique_ptr<PeerProcess> peer;
    std::shared_ptr<IPCConnection> connection;
    std::shared_ptr<OVConnectorXPCProtocol> remote;
};

std::size_t roundTrip(OVConnectorXPCProtocol& remote, bool large) {
    // A fresh request each time, as a caller makes it.
    std::string request(kSmall, 'q');
    OneShot<std::size_t> done;
    XPCReply<std::string> reply([done](std::string bytes) { done.resolve(bytes.size()); });
    if (large) {
        remote.localSettings(std::move(request), reply);
    } else {
        remote.call(std::move(request), reply);
    }
    return done.waitFor(std::chrono::seconds(30)).value_or(0);
}

void runConnection(benchmark::State& state, bool otherProcess) {
    const bool large = state.range(0) != 0;
    Connected connected(otherProcess);
    const std::size_t expected = large ? kLarge : kSmall;
    if ((otherProcess && !connected.peer->ok()) ||
        roundTrip(*connected.remote, large) != expected) {
        state.SkipWithError("no answer");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(roundTrip(*connected.remote, large));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * expected));
}

void BM_ConnectionRoundTrip(benchmark::State& state) {
    runConnection(state, false);
}

void BM_ProcessRoundTrip(benchmark::State& state) {
    runConnection(state, true);
}

// The application's side of the chained case: a connection owned by an AsioLoop on its own
// thread, calling the agent in another process whose listener runs on an AsioLoop too.
class LoopConnected {
public:
    LoopConnected() {
        char pattern[] = "/tmp/orvell-bench-XXXXXX";
        folder_ = ::mkdtemp(pattern);
        peer_ = std::make_unique<PeerProcess>(folder_, true);
        connection_ = IPCConnection::toService(
            kService, CodeSigningRequirement::peerRequirement("bench.host"), loop_,
            benchOptions(folder_));
        connection_->setRemoteObjectInterface(ConnectorXPCInterface::connector());
        connection_->resume();
        remote_ = ConnectorXPCProxy::make(connection_, [](const IPCError&) { std::abort(); });
        thread_ = std::thread([this] { loop_.run(); });
    }
    ~LoopConnected() {
        loop_.post([this] {
            remote_.reset();
            connection_.reset();
            loop_.stop();
        });
        thread_.join();
        peer_.reset();
        std::filesystem::remove_all(folder_);
    }
    bool ok() const { return peer_->ok(); }

    // Makes `count` calls one after the other on the loop; answers the bytes of the last reply.
    std::size_t chain(int count, bool large) {
        OneShot<std::size_t> done;
        loop_.post([this, count, large, done] { next(count, large, done); });
        return done.waitFor(std::chrono::seconds(30)).value_or(0);
    }

private:
    void next(int left, bool large, OneShot<std::size_t> done) {
        std::string request(kSmall, 'q');
        XPCReply<std::string> reply([this, left, large, done](std::string bytes) {
            // Replies arrive on the loop's thread, which reads the socket itself.
            if (left > 1) {
                next(left - 1, large, done);
            } else {
                done.resolve(bytes.size());
            }
        });
        if (large) {
            remote_->localSettings(std::move(request), reply);
        } else {
            remote_->call(std::move(request), reply);
        }
    }

    std::filesystem::path folder_;
    std::unique_ptr<PeerProcess> peer_;
    AsioLoop loop_;
    std::shared_ptr<IPCConnection> connection_;
    std::shared_ptr<OVConnectorXPCProtocol> remote_;
    std::thread thread_;
};

void BM_LoopProcessRoundTrip(benchmark::State& state) {
    const bool large = state.range(0) != 0;
    const std::size_t expected = large ? kLarge : kSmall;
    LoopConnected connected;
    if (!connected.ok() || connected.chain(kChain, large) != expected) {
        state.SkipWithError("no answer");
        return;
    }
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(connected.chain(kChain, large));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count() / kChain);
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

// The bare exchange: fixed buffers, no framing.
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

// A length-prefixed message into a fresh string, as the connection must take one.
std::optional<std::string> readMessage(int fd) {
    unsigned char prefix[4];
    if (!readAll(fd, reinterpret_cast<char*>(prefix), 4)) {
        return std::nullopt;
    }
    const std::size_t length = std::size_t{prefix[0]} << 24 | std::size_t{prefix[1]} << 16 |
                               std::size_t{prefix[2]} << 8 | prefix[3];
    std::string message(length, '\0');
    if (!readAll(fd, message.data(), length)) {
        return std::nullopt;
    }
    return message;
}

bool writeMessage(int fd, const std::string& message) {
    const std::size_t n = message.size();
    const char prefix[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                            static_cast<char>(n >> 8), static_cast<char>(n)};
    iovec vectors[2] = {{const_cast<char*>(prefix), 4},
                        {const_cast<char*>(message.data()), message.size()}};
    msghdr header{};
    header.msg_iov = vectors;
    header.msg_iovlen = 2;
    std::size_t total = 4 + n;
    ssize_t sent = ::sendmsg(fd, &header, MSG_NOSIGNAL);
    if (sent <= 0) {
        return false;
    }
    if (static_cast<std::size_t>(sent) < total) {
        // The rest of the prefix (if any) and the message.
        const std::size_t done = static_cast<std::size_t>(sent);
        if (done < 4 && !writeAll(fd, prefix + done, 4 - done)) {
            return false;
        }
        const std::size_t from = done < 4 ? 0 : done - 4;
        return writeAll(fd, message.data() + from, n - from);
    }
    return true;
}

void BM_SameWorkRoundTrip(benchmark::State& state) {
    const bool large = state.range(0) != 0;
    const std::size_t answerSize = large ? kLarge : kSmall;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    std::thread echo([fd = ends[1], answerSize] {
        while (auto request = readMessage(fd)) {
            if (!writeMessage(fd, answerSize == kSmall ? *request : std::string(answerSize, 'x'))) {
                break;
            }
        }
    });
    for (auto _ : state) {
        writeMessage(ends[0], std::string(kSmall, 'q'));
        benchmark::DoNotOptimize(readMessage(ends[0]));
    }
    ::shutdown(ends[0], SHUT_RDWR);
    echo.join();
    ::close(ends[0]);
    ::close(ends[1]);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answerSize));
}

BENCHMARK(BM_ConnectionRoundTrip)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_ProcessRoundTrip)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_LoopProcessRoundTrip)->Arg(0)->Arg(1)->UseManualTime();
BENCHMARK(BM_SocketpairRoundTrip)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_SameWorkRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

// The peer of the cross-process cases: serves until killed, telling its parent once it
// listens; on a serial queue, or on an AsioLoop as an agent's listener does.
int serve(const std::filesystem::path& folder, bool onLoop) {
    SerialQueue queue("bench-peer");
    AsioLoop loop;
    auto listener =
        listenWithEcho(onLoop ? static_cast<Executor&>(loop) : queue, benchOptions(folder));
    const char byte = 'r';
    (void)!::write(3, &byte, 1);
    ::close(3);
    if (onLoop) {
        loop.run();
    }
    for (;;) {
        ::pause();
    }
}

// A fixed number of round trips and nothing else, for counting system calls:
//   bench_IPC --round-trips small|large <count> [process|loop]
int countedRoundTrips(bool large, int count, bool otherProcess, bool chained) {
    if (chained) {
        LoopConnected connected;
        if (!connected.ok() || connected.chain(1, large) == 0) {
            return 1;
        }
        std::printf("start\n");
        std::fflush(stdout);
        for (int done = 0; done < count; done += kChain) {
            connected.chain(kChain, large);
        }
        return 0;
    }
    Connected connected(otherProcess);
    if (roundTrip(*connected.remote, large) == 0) {
        return 1;
    }
    std::printf("start\n");
    std::fflush(stdout);
    for (int i = 0; i < count; ++i) {
        roundTrip(*connected.remote, large);
    }
    return 0;
}

}  // namespace
}  // namespace orvell

int main(int argc, char** argv) {
    orvell::prepareProcess();
    if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) {
        return orvell::serve(argv[2], false);
    }
    if (argc == 3 && std::strcmp(argv[1], "--serve-loop") == 0) {
        return orvell::serve(argv[2], true);
    }
    if (argc >= 4 && std::strcmp(argv[1], "--round-trips") == 0) {
        return orvell::countedRoundTrips(std::strcmp(argv[2], "large") == 0, std::atoi(argv[3]),
                                         argc == 5 && std::strcmp(argv[4], "process") == 0,
                                         argc == 5 && std::strcmp(argv[4], "loop") == 0);
    }
    return orvell::bench::runWithRatios(
        argc, argv,
        {
            {"BM_ConnectionRoundTrip/0/real_time", "BM_SocketpairRoundTrip/0/real_time"},
            {"BM_ProcessRoundTrip/0/real_time", "BM_SocketpairRoundTrip/0/real_time"},
            {"BM_ProcessRoundTrip/0/real_time", "BM_SameWorkRoundTrip/0/real_time"},
            {"BM_LoopProcessRoundTrip/0/manual_time", "BM_SocketpairRoundTrip/0/real_time"},
            {"BM_LoopProcessRoundTrip/0/manual_time", "BM_SameWorkRoundTrip/0/real_time"},
            {"BM_SameWorkRoundTrip/0/real_time", "BM_SocketpairRoundTrip/0/real_time"},
            {"BM_ConnectionRoundTrip/1/real_time", "BM_SocketpairRoundTrip/1/real_time"},
            {"BM_ProcessRoundTrip/1/real_time", "BM_SocketpairRoundTrip/1/real_time"},
            {"BM_ProcessRoundTrip/1/real_time", "BM_SameWorkRoundTrip/1/real_time"},
            {"BM_LoopProcessRoundTrip/1/manual_time", "BM_SocketpairRoundTrip/1/real_time"},
            {"BM_LoopProcessRoundTrip/1/manual_time", "BM_SameWorkRoundTrip/1/real_time"},
            {"BM_SameWorkRoundTrip/1/real_time", "BM_SocketpairRoundTrip/1/real_time"},
        });
}
