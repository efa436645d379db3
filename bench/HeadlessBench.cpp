// An "echo" call's round trip through the whole path: the development service (in this
// process) over the device WebSocket to the OrvellMac process, over IPC to the test agent
// process (under the Messages agent's name) and back, beside the floor measured in the same
// run: a bare WebSocket exchange of the same call and result texts whose client passes each
// call's bytes through a bare Unix-socket round trip to a thread before answering. Arg 0: small
// arguments; arg 1: a 1 MiB value. An iteration is a chain of kChain round trips. At the end it
// prints the resident memory of the idle OrvellMac and of the idle agent.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.hpp"
#include "devservice/DevService.hpp"
#include "kit/protocol/frames/FrameCoder.hpp"
#include "platform/files/UserDefaults.hpp"
#include "platform/process/ProcessStartup.hpp"

// Times chains of calls through a throwaway installation and sets them against a hand-made floor
// that builds its call with the same helper. Installation lays out a program folder, starts the
// service and spawns the application, and its destructor takes these down again; ready() must
// succeed before a call is timed. In the application's case each reply's callback makes the next
// call, while the floor runs a plain write and read loop against two threads. The first
// application run that gets ready also leaves two memory figures in globals, which main prints
// after the benchmarks.
extern char** environ;

namespace {

using namespace orvell;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The time reported is for a whole chain, so 8 round trips; the item counts are multiplied by this
// to give a rate per call.
constexpr int kChain = 8;

// Both stay -1 until an application run gets ready, and are then kept, since the library may enter
// the benchmark function several times.
long idleAppKiB = -1;
long idleAgentKiB = -1;

JSONObject echoArguments(std::int64_t which) {
    // 0 gives 32 bytes of text, any other value 1,048,576.
    return JSONObject{{"text", JSONValue(std::string(which == 0 ? 32 : 1024 * 1024, 'a'))}};
}

CallFrame echoCall(std::string id, std::int64_t which) {
    CallFrame call;
    call.id = std::move(id);
    call.connector = ConnectorID::messages;
    call.tool = "echo";
    call.arguments = echoArguments(which);
    call.agent = CallAgent{"a1", "Bench"};
    call.deadlineMilliseconds = 30'000;
    return call;
}

// VmRSS of a process in KiB, or -1.
long residentKiB(pid_t pid) {
    // For a pid of -1 there is no such file, so the loop reads nothing and the answer is -1 as
    // well.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // From "VmRSS:   5120 kB" the label's 6 characters are cut; stol skips the blanks and
            // stops before "kB", giving 5120.
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// Finds a process by its executable's link in /proc. The paths are compared as text, so the
// program must be given as the kernel spells it, without symbolic links. It must not be the
// caller's own program, which /proc/self would match too, a name that is no number.
pid_t processRunning(const fs::path& program) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        std::error_code ignored;
        // Entries that are no process, or whose link may not be read, give an empty path and so
        // never match.
        if (fs::read_symlink(entry.path() / "exe", ignored) == program) {
            return static_cast<pid_t>(std::stol(entry.path().filename().string()));
        }
    }
    return -1;
}

// OrvellMac and the test agent as OrvellMessages in a program folder of their own, with a home
// of their own, signed in to the service.
struct Installation {
    // Must stay declared before the service, whose initializer reads it; members are initialized
    // in order of declaration.
    fs::path folder;
    DevService service;
    pid_t app = -1;

    explicit Installation(fs::path where)
        : folder(std::move(where)),
          service(DevServiceOptions{.port = 0, .stateFolder = folder / "service"}) {
        const fs::path built = fs::read_symlink("/proc/self/exe").parent_path();
        fs::create_directories(folder / "bin");
        for (const char* name : {"home", "config", "data", "run"}) {
            fs::create_directories(folder / name);
        }
        // The XDG rules want the runtime directory open to its owner only.
        fs::permissions(folder / "run", fs::perms::owner_all);
        fs::create_directory_symlink(built.parent_path() / "lib", folder / "lib");
        fs::copy_file(built / "OrvellMac", folder / "bin" / "OrvellMac");
        fs::copy_file(built / "OrvellMac.Info.json", folder / "bin" / "OrvellMac.Info.json");
        // A copy rather than a link: /proc/<pid>/exe shows the resolved file, so through a link
        // processRunning would not find the agent under this name.
        fs::copy_file(built / "OrvellTestAgent", folder / "bin" / "OrvellMessages");
        // The options ask for port 0, so the base URL is read only once the service has started.
        service.start();
        UserDefaults defaults(folder / "config" / "Orvell" / "defaults.json");
        defaults.set("OrvellBaseURL", JSONValue(service.baseURL()));
        defaults.set("OrvellMessagesOn", JSONValue(true));
        defaults.set("OrvellMessagesSetUp", JSONValue(true));

        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            environment.emplace_back(*entry);
        }
        for (const auto& [name, sub] : {std::pair{"HOME", "home"},
                                        {"XDG_CONFIG_HOME", "config"},
                                        {"XDG_DATA_HOME", "data"},
                                        {"XDG_RUNTIME_DIR", "run"}}) {
            environment.push_back(std::string(name) + "=" + (folder / sub).string());
        }
        // These pointers lead into the strings above, so that vector must be complete by now; a
        // later push_back could move the strings and leave the pointers dangling.
        std::vector<char*> envp;
        for (std::string& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        std::string program = (folder / "bin" / "OrvellMac").string();
        std::string signIn = "--sign-in";
        char* argv[] = {program.data(), signIn.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's three standard streams go to /dev/null, which keeps its output out of the
        // benchmark's report.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // posix_spawn returns its error and may leave the pid unspecified on failure, hence the
        // reset to -1, which the destructor and ready() test.
        if (posix_spawn(&app, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
            app = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }

    ~Installation() {
        // The guard matters: kill with -1 would signal every process this user may signal. The
        // application is ended and reaped before its service stops and its folder goes.
        if (app > 0) {
            ::kill(app, SIGTERM);
            int status = 0;
            ::waitpid(app, &status, 0);
        }
        service.stop();
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code error;
        fs::remove_all(folder, error);
    }

    // Waits until an echo comes back (the device connected, the agent started).
    bool ready() {
        if (app < 0 || !service.waitForConnectedDevice(std::chrono::seconds(60))) {
            return false;
        }
        // A reply that is late, unanswered or not ok leads straight to the next attempt, under a
        // new id: "warm0", "warm1" and so on.
        for (int attempt = 0; attempt < 60; ++attempt) {
            auto reply = service.callTool(echoCall("warm" + std::to_string(attempt), 0));
            if (reply.wait_for(std::chrono::seconds(60)) == std::future_status::ready) {
                const DevCallReply answer = reply.get();
                if (answer.status == DevCallReply::Status::answered &&
                    answer.resultText.view().find("\"ok\":true") != std::string::npos) {
                    return true;
                }
            }
        }
        return false;
    }
};

void BM_AppEchoRoundTrip(benchmark::State& state) {
    // The process id keeps two runs at once apart. Later runs in this process use the same name
    // again, which works because the destructor has removed the folder.
    Installation installation(fs::temp_directory_path() /
                              ("orvell-bench-app-" + std::to_string(::getpid())));
    if (!installation.ready()) {
        state.SkipWithError("the application or its agent did not answer");
        return;
    }
    // Taken when both processes have served only the small warm-up calls, before a 1 MiB value
    // could raise the figures.
    if (idleAppKiB < 0) {
        idleAppKiB = residentKiB(installation.app);
        idleAgentKiB = residentKiB(processRunning(installation.folder / "bin" / "OrvellMessages"));
    }
    // Runs on across chains, so no call id comes twice within an installation.
    std::int64_t n = 0;
    const auto runChain = [&] {
        std::promise<bool> chainDone;
        // Counts replies still due: the call below the lambda starts the chain, replies 1 to 7
        // each start another, and the 8th brings this to 0 and ends it.
        int left = kChain;
        std::function<void(DevCallReply)> next = [&](DevCallReply reply) {
            if (reply.status != DevCallReply::Status::answered) {
                chainDone.set_value(false);
                return;
            }
            if (--left == 0) {
                chainDone.set_value(true);
                return;
            }
            installation.service.callTool(echoCall("c" + std::to_string(n++), state.range(0)),
                                          next);
        };
        installation.service.callTool(echoCall("c" + std::to_string(n++), state.range(0)), next);
        // Blocks this thread until a callback sets the promise; until then the callbacks use this
        // frame's locals by reference.
        return chainDone.get_future().get();
    };
    // One untimed chain at this run's size comes before the measured ones.
    if (!runChain()) {
        state.SkipWithError("a call was not answered");
        return;
    }
    for (auto _ : state) {
        if (!runChain()) {
            state.SkipWithError("a call was not answered");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kChain);
}

void writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    // A stream socket may take only part of a large message, so the loop goes on from where the
    // last write ended.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

bool readExactly(int fd, std::string& into, std::size_t count) {
    into.resize(count);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd, into.data() + done, count - done);
        // 0 means the other end has closed, which is how the agent thread's loop ends.
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The floor: the service's side writes the call text on a bare WebSocket; the other side hands
// its bytes through a Unix-socket round trip to a thread (the agent's hop) and answers the
// result text.
void BM_BareWebSocketAndIPCEcho(benchmark::State& state) {
    const CallFrame call = echoCall("c0", state.range(0));
    const std::string callText = FrameCoder::text(WorkerFrame::call(call));
    // The result carries the call's arguments back, so both directions are about equally large.
    // Both texts are made once, which leaves encoding out of the floor's time.
    const std::string resultText =
        FrameCoder::text(MacFrame::result(ResultFrame{"c0", CallOutcome::success(call.arguments)}));

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("no socketpair");
        return;
    }
    std::thread agent([fd = pair[1], size = callText.size()] {
        std::string buffer;
        // The whole message is taken before any is sent back. Echoing piece by piece could leave
        // both ends blocked in write with full buffers at 1 MiB.
        while (readExactly(fd, buffer, size)) {
            writeAll(fd, buffer);
        }
    });

    asio::io_context serverContext;
    // Port 0 lets the system choose. The acceptor listens from here on, so the client may connect
    // before accept is called.
    tcp::acceptor acceptor(serverContext, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    std::thread client([&, fd = pair[0]] {
        asio::io_context clientContext;
        websocket::stream<tcp::socket> ws(clientContext);
        ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        // Without this, Nagle's algorithm could hold back small writes and add delay to the round
        // trip.
        ws.next_layer().set_option(tcp::no_delay(true));
        ws.read_message_max(64u * 1024 * 1024);
        ws.write_buffer_bytes(256 * 1024);
        ws.handshake("127.0.0.1:" + std::to_string(port), "/");
        beast::flat_buffer buffer;
        std::string echoed;
        beast::error_code ec;
        for (;;) {
            ws.read(buffer, ec);
            if (ec) {
                return;
            }
            writeAll(fd, beast::buffers_to_string(buffer.data()));
            // read appends to the buffer, so the old message must be dropped before the next.
            buffer.consume(buffer.size());
            if (!readExactly(fd, echoed, callText.size())) {
                return;
            }
            ws.text(true);
            ws.write(asio::buffer(resultText), ec);
            if (ec) {
                return;
            }
        }
    });

    websocket::stream<tcp::socket> server(acceptor.accept());
    server.next_layer().set_option(tcp::no_delay(true));
    server.read_message_max(64u * 1024 * 1024);
    server.accept();
    beast::flat_buffer buffer;
    const auto runChain = [&] {
        for (int i = 0; i < kChain; ++i) {
            server.text(true);
            server.write(asio::buffer(callText));
            server.read(buffer);
            buffer.consume(buffer.size());
        }
    };
    // Untimed, like the first chain of the application's case.
    runChain();
    for (auto _ : state) {
        runChain();
    }
    server.close(websocket::close_code::normal);
    beast::error_code ec;
    // Reads on until the stream reports its end.
    while (!ec) {
        server.read(buffer, ec);
        buffer.consume(buffer.size());
    }
    // The client uses pair[0], so it is joined before the shutdown, which then ends the agent's
    // read; the descriptors are closed only when neither thread can use them.
    client.join();
    ::shutdown(pair[0], SHUT_RDWR);
    agent.join();
    ::close(pair[0]);
    ::close(pair[1]);
    state.SetItemsProcessed(state.iterations() * kChain);
}

// The work happens in other threads and processes, so wall time is what counts. This also adds
// "/real_time" to the names, which main's pairs must match.
BENCHMARK(BM_AppEchoRoundTrip)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_BareWebSocketAndIPCEcho)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    orvell::prepareProcess();
    const int status = orvell::bench::runWithRatios(
        argc, argv,
        {{"BM_AppEchoRoundTrip/0/real_time", "BM_BareWebSocketAndIPCEcho/0/real_time"},
         {"BM_AppEchoRoundTrip/1/real_time", "BM_BareWebSocketAndIPCEcho/1/real_time"}});
    // Shows -1 for both if no application run got ready, for example when a filter left it out.
    std::printf(
        "\nResident memory once idle: OrvellMac %ld KiB, one agent (OrvellMessages, the "
        "test agent) %ld KiB\n",
        idleAppKiB, idleAgentKiB);
    return status;
}
