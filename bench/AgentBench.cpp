// Calls to the test agent (the agent template around the scripted connector, in a process of
// its own under the Messages agent's name) beside the bare connection layer answering the same
// bytes in this process, in one run: a small "echo" call, and a call answered with a 4 MiB value.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/BenchSupport.hpp"
#include "kit/protocol/frames/CallFrame.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "kit/protocol/xpc/ConnectorXPCInterface.hpp"
#include "kit/protocol/xpc/OVConnectorXPCProtocol.hpp"
#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "platform/ipc/ConnectorXPCExport.hpp"
#include "platform/ipc/ConnectorXPCProxy.hpp"
#include "platform/ipc/IPCListener.hpp"
#include "platform/process/ProcessStartup.hpp"
#include "platform/runtime/OneShot.hpp"
#include "platform/runtime/SerialQueue.hpp"
#include "tests/support/PlainConnectorEndpoint.hpp"

// Times one call at a time through two paths and reports how much slower the first is. The agent
// path goes to a spawned process that is started on first use and then shared by the benchmarks.
// The bare path asks that same agent for its answer once, then serves those bytes from a listener
// inside this process. Both paths send the same encoded request and block in the same round-trip
// helper, so the difference left over is the agent's own work and the process boundary. The ratios
// are matched by benchmark name at the end.
extern char** environ;

namespace orvell {
namespace {

constexpr std::size_t kLarge = 4 * 1024 * 1024;

// The id and deadline are fixed, so equal arguments give an equal request that can be encoded
// once, outside the timed loops. The 30000 ms deadline equals the 30 seconds that roundTrip waits.
std::string callData(const std::string& tool, JSONObject arguments) {
    CallFrame call;
    call.id = "bench-call-1";
    call.tool = tool;
    call.arguments = std::move(arguments);
    call.agent = CallAgent{"agent-1", "Bench"};
    call.deadlineMilliseconds = 30000;
    return ConnectorPayload::encode(call);
}

std::string smallCall() {
    return callData("echo", {{"query", "a few words to look for"}, {"limit", 20}, {"page", "p1"}});
}
std::string largeCall() {
    return callData("fill", {{"bytes", static_cast<std::int64_t>(kLarge)}});
}

// Blocks the calling thread until the reply resolves `done`, whose copy in the callback shares its
// state. After 30 seconds without a reply the result is an empty string.
std::string roundTrip(OVConnectorXPCProtocol& remote, const std::string& request) {
    OneShot<std::string> done;
    remote.call(request, XPCReply<std::string>([done](std::string bytes) { done.resolve(bytes); }));
    return done.waitFor(std::chrono::seconds(30)).value_or("");
}

// The test agent, copied as bin/OrvellMessages into a folder of its own beside lib/.
struct RunningAgent {
    // The order matters: the folder and environment must be ready before the spawn, and the agent
    // must have printed "ready" before the client connects.
    RunningAgent() {
        char pattern[] = "/tmp/orvell-agent-bench-XXXXXX";
        folder = ::mkdtemp(pattern);
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
        std::filesystem::create_directories(folder / "bin");
        // A runtime folder is only used when it is ours alone.
        std::filesystem::create_directories(folder / "run");
        // Replaces whatever mode the umask left with 0700.
        std::filesystem::permissions(folder / "run", std::filesystem::perms::owner_all);
        // For this program at /x/bin/AgentBench the link points to /x/lib, so the copied agent
        // keeps a lib folder beside its bin folder.
        std::filesystem::create_directory_symlink(self.parent_path().parent_path() / "lib",
                                                  folder / "lib");
        const std::filesystem::path program = folder / "bin" / "OrvellMessages";
        // This is a real copy because a symlink would leave the running process's /proc exe link
        // naming OrvellTestAgent, not the name given to the verifier below.
        std::filesystem::copy_file(self.parent_path() / "OrvellTestAgent", program);
        ::setenv("XDG_RUNTIME_DIR", (folder / "run").c_str(), 1);

        int pipeEnds[2];
        if (::pipe(pipeEnds) != 0) {
            std::abort();
        }
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
        // These strings back the argv pointers and so must live until posix_spawn returns.
        const std::string selfText = self.string();
        std::string programText = program.string();
        char* argv[] = {programText.data(), const_cast<char*>("--allow-peer"),
                        const_cast<char*>(selfText.c_str()), nullptr};
        // posix_spawn returns an error number instead of setting errno. Passing `environ` hands
        // the child the XDG_RUNTIME_DIR set above.
        if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) {
            std::abort();
        }
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(pipeEnds[1]);
        // Our copy of the write end is closed by now, so a child that exits early gives end of
        // file below instead of a read that blocks forever.
        output = pipeEnds[0];
        std::string line;
        char c = 0;
        // Reads byte by byte and clears the text at each newline. With "starting\nready", the
        // newline drops "starting" and the loop stops at the "y", without waiting for another
        // newline.
        while (line != "ready" && ::read(output, &c, 1) == 1) {
            line = c == '\n' ? std::string() : line + c;
        }

        auto verifier = std::make_shared<ProgramPeerVerifier>(
            std::map<std::string, std::string, std::less<>>{
                {std::string(OrvellIdentity::messagesBundleIdentifier), "OrvellMessages"}},
            folder / "bin", ::geteuid());
        connection = IPCConnection::toService(
            std::string(OrvellIdentity::messagesMachServiceName),
            CodeSigningRequirement::peerRequirement(OrvellIdentity::messagesBundleIdentifier),
            clientQueue, IPCOptions{folder / "run" / "orvell", verifier});
        connection->setRemoteObjectInterface(ConnectorXPCInterface::connector());
        connection->resume();
        // A connection error ends the whole run, so failed calls are not timed as fast ones.
        remote = ConnectorXPCProxy::make(connection, [](const IPCError&) { std::abort(); });
    }
    ~RunningAgent() {
        connection.reset();
        ::kill(pid, SIGTERM);
        // Waits for the agent to exit, so that it is reaped and no longer running from the folder
        // when that is deleted.
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(output);
        // remove_all deletes the lib symlink itself and does not follow it into the real lib
        // folder.
        std::filesystem::remove_all(folder);
    }

    std::filesystem::path folder;
    pid_t pid = -1;
    // The read end stays open while the agent lives, because a later write to its stdout would
    // otherwise raise SIGPIPE.
    int output = -1;
    // Declared before the connection and proxy, so it is destroyed after them.
    SerialQueue clientQueue{"bench-client"};
    std::shared_ptr<IPCConnection> connection;
    std::shared_ptr<OVConnectorXPCProtocol> remote;
};

// The first call pays for copying and starting the agent, so each benchmark makes one call before
// its timed loop.
RunningAgent& agent() {
    static RunningAgent running;
    return running;
}

// Answers every call with fixed bytes.
class FixedAgent final : public testing::PlainConnectorEndpoint {
public:
    explicit FixedAgent(std::string answer) : answer_(std::move(answer)) {}
    // Ignores the request, so no tool work or JSON building is timed on this side.
    void call(std::string, XPCReply<std::string> reply) override { reply(answer_); }

private:
    std::string answer_;
};

// The connection layer alone: a listener in this process whose endpoint answers `answer` on
// its serial queue.
struct BareConnection {
    explicit BareConnection(std::string answer) {
        char pattern[] = "/tmp/orvell-bare-bench-XXXXXX";
        folder = ::mkdtemp(pattern);
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
        // Both ends live in this process, so the single identifier "bench.host", tied to this
        // executable's file name, serves as the requirement for listener and client alike.
        auto verifier = std::make_shared<ProgramPeerVerifier>(
            std::map<std::string, std::string, std::less<>>{
                {"bench.host", self.filename().string()}},
            self.parent_path(), ::geteuid());
        IPCOptions options{folder / "sockets", verifier};
        listener = std::make_unique<IPCListener>(
            "bench.agent", CodeSigningRequirement::peerRequirement("bench.host"), serverQueue,
            options);
        auto endpoint = std::make_shared<FixedAgent>(std::move(answer));
        // Each accepted connection gets its own export object around the one shared endpoint.
        listener->setDelegate([endpoint](const std::shared_ptr<IPCConnection>& connection) {
            connection->setExportedObject(std::make_shared<ConnectorXPCExport>(endpoint));
            return true;
        });
        // The listener has to be running before the client below connects to it.
        listener->resume();
        connection = IPCConnection::toService("bench.agent",
                                              CodeSigningRequirement::peerRequirement("bench.host"),
                                              clientQueue, options);
        connection->setRemoteObjectInterface(ConnectorXPCInterface::connector());
        connection->resume();
        remote = ConnectorXPCProxy::make(connection, [](const IPCError&) { std::abort(); });
    }
    ~BareConnection() {
        // The client goes first, then the listener, and the socket folder last.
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

void BM_AgentCall(benchmark::State& state) {
    const std::string request = state.range(0) ? largeCall() : smallCall();
    const std::string first = roundTrip(*agent().remote, request);
    // This untimed call also supplies the answer size used for the byte rate.
    if (first.find("\"ok\":true") == std::string::npos) {
        state.SkipWithError("the agent didn't answer");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(roundTrip(*agent().remote, request).size());
    }
    state.SetItemsProcessed(state.iterations());
    // Counts answer bytes only, taking every answer to be as long as the first: 10 iterations of a
    // 4 MiB answer count as 40 MiB.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * first.size()));
}

// The same request and the same answer bytes over the bare connection layer.
void BM_BareCall(benchmark::State& state) {
    const std::string request = state.range(0) ? largeCall() : smallCall();
    const std::string answer = roundTrip(*agent().remote, request);
    BareConnection bare(answer);
    // Compares the full bytes, so a truncated or missing answer stops the benchmark before timing.
    if (roundTrip(*bare.remote, request) != answer) {
        state.SkipWithError("no answer");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(roundTrip(*bare.remote, request).size());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}

// Arg 0 selects the small call and 1 the large one. Real time is needed because this thread mostly
// sleeps while other threads or the agent work, which its CPU time would miss.
BENCHMARK(BM_AgentCall)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_BareCall)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace orvell

int main(int argc, char** argv) {
    // As every program of ours starts.
    orvell::prepareProcess();
    // These names must match the registered ones exactly, including the "/real_time" that
    // UseRealTime appends. A pair whose name has no result is left out of the table without a
    // message.
    return orvell::bench::runWithRatios(argc, argv,
                                        {{"BM_AgentCall/0/real_time", "BM_BareCall/0/real_time"},
                                         {"BM_AgentCall/1/real_time", "BM_BareCall/1/real_time"}});
}
