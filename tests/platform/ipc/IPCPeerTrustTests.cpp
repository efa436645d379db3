// Programs of the same user that try to get served without being the required program: they
// connect, listen or inherit a socket and hand it to someone else. The peer program plays the
// genuine program, OrvellIPCIntruder everything else.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/protocol/xpc/ConnectorXPCInterface.hpp"
#include "platform/ipc/ConnectorXPCExport.hpp"
#include "platform/ipc/ConnectorXPCProxy.hpp"
#include "platform/ipc/IPCIOThread.hpp"
#include "platform/ipc/IPCListener.hpp"
#include "platform/ipc/IPCSocketFolder.hpp"
#include "platform/runtime/SerialQueue.hpp"
#include "tests/platform/ipc/IPCTesting.hpp"
#include "tests/support/TemporaryFolder.hpp"
#include "tests/support/programs/RawFrames.hpp"

namespace orvell {
namespace {

using testing::awaitValue;
using testing::ChildProcess;
using testing::HandlerLog;
using testing::RecordingAgent;
using testing::RecordingClient;

constexpr const char* kService = "test.agent";

std::filesystem::path peerProgram() {
    return testing::programFolder() / "OrvellIPCTestPeer";
}
std::filesystem::path intruderProgram() {
    return testing::programFolder() / "OrvellIPCIntruder";
}

// Holds the first check (on the I/O thread) until the test lets it go, so the test decides
// what the checked process runs by then.
class GatedVerifier final : public PeerVerifier {
public:
    explicit GatedVerifier(std::shared_ptr<const PeerVerifier> inner) : inner_(std::move(inner)) {}

    bool verify(const PeerCredentials& peer, const PeerRequirement& requirement) const override {
        {
            std::unique_lock lock(mutex_);
            opened_.wait_for(lock, testing::kGuard, [&] { return open_; });
        }
        return inner_->verify(peer, requirement);
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

private:
    std::shared_ptr<const PeerVerifier> inner_;
    mutable std::mutex mutex_;
    mutable std::condition_variable opened_;
    bool open_ = false;
};

class IPCPeerTrustTest : public ::testing::Test {
protected:
    std::filesystem::path sockets() const { return temp / "sockets"; }
    std::string socketPath() const {
        return (sockets() / (std::string(kService) + ".sock")).string();
    }
    IPCOptions options(
        std::shared_ptr<const PeerVerifier> verifier = testing::testVerifier()) const {
        return IPCOptions{sockets(), std::move(verifier)};
    }

    // Our listener, serving the peer program ("test.peer") with `agent`.
    std::unique_ptr<IPCListener> listen(
        std::shared_ptr<const PeerVerifier> verifier = testing::testVerifier()) {
        auto listener = std::make_unique<IPCListener>(
            kService, CodeSigningRequirement::peerRequirement("test.peer"), queue,
            options(std::move(verifier)));
        listener->setDelegate([this](const std::shared_ptr<IPCConnection>& connection) {
            connection->setExportedObject(std::make_shared<ConnectorXPCExport>(agent));
            connection->setRemoteObjectInterface(ConnectorXPCInterface::client());
            connection->setInvalidationHandler([record = invalidations] { record->add("x"); });
            return true;
        });
        listener->resume();
        return listener;
    }

    // Our client calling the listener, which must be the peer program: the call's reply, or
    // "invalidated" when the connection is refused; the connection's handlers in `handlers`.
    struct Call {
        std::shared_ptr<IPCConnection> connection;
        OneShot<std::string> answer;
    };
    Call callThePeer(HandlerLog& handlers,
                     std::shared_ptr<const PeerVerifier> verifier = testing::testVerifier()) {
        Call call{
            IPCConnection::toService(kService, CodeSigningRequirement::peerRequirement("test.peer"),
                                     queue, options(std::move(verifier))),
            {}};
        call.connection->setRemoteObjectInterface(ConnectorXPCInterface::connector());
        handlers.install(*call.connection);
        call.connection->resume();
        ConnectorXPCProxy::make(call.connection, [answer = call.answer](const IPCError& error) {
            answer.resolve(error.code == IPCErrorCode::invalidated ? "invalidated" : "other error");
        })->call("hello", XPCReply<std::string>([answer = call.answer](std::string reply) {
                     answer.resolve(reply);
                 }));
        return call;
    }

    std::vector<std::string> genuine(std::vector<std::string> tail) const {
        std::vector<std::string> arguments = testing::peerProgramArguments(sockets());
        arguments.insert(arguments.end(), tail.begin(), tail.end());
        return arguments;
    }

    testing::TemporaryFolder temp;
    SerialQueue queue{"trust"};
    std::shared_ptr<RecordingAgent> agent = std::make_shared<RecordingAgent>();
    std::shared_ptr<testing::Recorder> invalidations = std::make_shared<testing::Recorder>();
};

// Reads lines until one of `last`, keeping the others, and answers them all.
std::vector<std::string> linesUntil(ChildProcess& child, const std::vector<std::string>& last) {
    std::vector<std::string> lines;
    while (auto next = child.readLine()) {
        lines.push_back(*next);
        if (std::find(last.begin(), last.end(), *next) != last.end()) {
            break;
        }
    }
    return lines;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(IPCPeerTrustTest, AProcessThatHandsItsSocketToTheGenuineProgramOrOnIsRefused) {
    // Each case: how the intruder gets at a connection to our listener; in all of them its
    // frame is never handled and its connection is closed.
    struct Case {
        const char* name;
        std::vector<std::string> command;
        // What the genuine program says once it holds the checked pid ("holding") or was served.
        const char* genuineLine;
        bool gated;
        std::size_t servedCalls;
        // What the child says when the forged frame was refused, and when it was answered.
        const char* refusedLine = "forged closed";
        const char* answeredLine = "forged answered";
    };
    const std::vector<Case> cases{
        {"connects, then execs the genuine program in the checked pid while a child writes",
         {"connect-fork-exec", socketPath(), peerProgram().string(), "hold"},
         "holding",
         true,
         0},
        {"connects and writes a whole call, then execs the genuine program before it is read",
         {"connect-write-exec", socketPath(), peerProgram().string(), "watch"},
         "holding",
         true,
         0,
         "closed",
         "read reply"},
        {"is exec'd by the genuine program after it was served, holding its socket",
         genuine({"exec-after-call", kService, intruderProgram().string(), "write-forged"}),
         "served", false, 1},
        {"is handed the genuine program's socket over SCM_RIGHTS",
         {"receive-descriptor", peerProgram().string(), "--folder", sockets().string(),
          "pass-after-call", kService},
         "served",
         false,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        agent = std::make_shared<RecordingAgent>();
        invalidations = std::make_shared<testing::Recorder>();
        auto gate = std::make_shared<GatedVerifier>(testing::testVerifier());
        if (!c.gated) {
            gate->open();
        }
        auto listener = listen(gate);
        const bool intruderFirst = c.command.front() != "--folder";
        ChildProcess child(intruderFirst ? intruderProgram() : peerProgram(), c.command);
        std::vector<std::string> lines = linesUntil(child, {c.genuineLine});
        ASSERT_TRUE(has(lines, c.genuineLine));
        gate->open();
        std::vector<std::string> more = linesUntil(child, {c.refusedLine, c.answeredLine});
        lines.insert(lines.end(), more.begin(), more.end());
        EXPECT_TRUE(has(lines, c.refusedLine)) << ::testing::PrintToString(lines);
        EXPECT_FALSE(has(lines, c.answeredLine));
        ASSERT_TRUE(invalidations->waitFor(1));
        queue.sync([] {});
        // The genuine call (if any) was served; the forged one never reached the agent.
        EXPECT_EQ(agent->log.entries().size(), c.servedCalls);
        for (const std::string& entry : agent->log.entries()) {
            EXPECT_EQ(entry, "call 7");
        }
    }
}

TEST_F(IPCPeerTrustTest, AChildThatAnswersTheChallengeAndThenBecomesTheGenuineProgramIsRefused) {
    // The intruder connects and becomes the genuine program before our check of it; its child
    // reads the challenge, writes the answer and a call at once, and becomes the genuine program
    // too before we read them (our I/O thread is held from just after the challenge went out).
    auto gate = std::make_shared<GatedVerifier>(testing::testVerifier());
    auto listener = std::make_unique<IPCListener>(
        kService, CodeSigningRequirement::peerRequirement("test.peer"), queue, options(gate));
    OneShot<bool> held;
    OneShot<bool> release;
    listener->setDelegate([&](const std::shared_ptr<IPCConnection>& connection) {
        connection->setExportedObject(std::make_shared<ConnectorXPCExport>(agent));
        connection->setInvalidationHandler([record = invalidations] { record->add("x"); });
        // Runs once the listener has resumed the connection, which posts its challenge to the
        // I/O thread first.
        queue.post([held, release] {
            IPCIOThread::executor().post([held, release] {
                held.resolve(true);
                (void)release.waitFor(testing::kGuard);
            });
        });
        return true;
    });
    listener->resume();
    ChildProcess intruder(intruderProgram(), {"connect-fork-answer-exec", socketPath(),
                                              peerProgram().string(), "watch"});
    ASSERT_TRUE(intruder.waitForLine("holding"));
    gate->open();
    ASSERT_TRUE(awaitValue(held));
    const bool childHolds = intruder.waitForLine("holding");
    release.resolve(true);
    ASSERT_TRUE(childHolds);
    std::vector<std::string> lines = linesUntil(intruder, {"closed", "read reply"});
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "closed") << ::testing::PrintToString(lines);
    ASSERT_TRUE(invalidations->waitFor(1));
    queue.sync([] {});
    EXPECT_TRUE(agent->log.entries().empty());
}

TEST_F(IPCPeerTrustTest, AClientRefusesTheAcceptedFrameOfAChildOfTheProcessThatListens) {
    IPCSocketFolder::prepare(sockets());
    ChildProcess intruder(intruderProgram(),
                          {"listen-fork-exec", socketPath(), peerProgram().string(), "hold"});
    ASSERT_TRUE(intruder.waitForLine("listening"));
    ASSERT_TRUE(intruder.waitForLine("holding"));
    // The pid that listens runs the genuine program by now; its child writes.
    HandlerLog handlers;
    Call call = callThePeer(handlers);
    EXPECT_EQ(awaitValue(call.answer), "invalidated");
    ASSERT_TRUE(handlers.log.waitFor(1));
    EXPECT_EQ(handlers.log.entries(), std::vector<std::string>{"invalidated"});
}

TEST_F(IPCPeerTrustTest, AClientRefusesAListenerThatWroteItsAnswerBeforeRunningTheGenuineProgram) {
    IPCSocketFolder::prepare(sockets());
    ChildProcess intruder(intruderProgram(),
                          {"listen-write-exec", socketPath(), peerProgram().string(), "watch"});
    ASSERT_TRUE(intruder.waitForLine("listening"));
    // Our check of the listener waits until the pid that listens runs the genuine program, as a
    // busy client's check may come late.
    auto gate = std::make_shared<GatedVerifier>(testing::testVerifier());
    HandlerLog handlers;
    Call call = callThePeer(handlers, gate);
    ASSERT_TRUE(intruder.waitForLine("holding"));
    gate->open();
    EXPECT_EQ(awaitValue(call.answer), "invalidated");
    ASSERT_TRUE(handlers.log.waitFor(1));
    EXPECT_EQ(handlers.log.entries(), std::vector<std::string>{"invalidated"});
    // The call itself never went out to it.
    std::vector<std::string> lines = linesUntil(intruder, {"closed"});
    EXPECT_FALSE(has(lines, "read call")) << ::testing::PrintToString(lines);
}

TEST_F(IPCPeerTrustTest, TheGenuineProgramIsServedThroughALinkOrAnOpenFile) {
    std::filesystem::create_directories(temp / "links");
    std::filesystem::create_symlink(peerProgram(), temp / "links" / "peer");
    auto listener = listen();
    const std::vector<std::string> connect = genuine({"connect", kService, "test.host"});
    {
        ChildProcess linked(temp / "links" / "peer", connect);
        EXPECT_EQ(linked.wait(), 0);
    }
    std::vector<std::string> fexecve{"fexecve", peerProgram().string()};
    fexecve.insert(fexecve.end(), connect.begin(), connect.end());
    ChildProcess opened(intruderProgram(), fexecve);
    EXPECT_EQ(opened.wait(), 0);
    EXPECT_EQ(agent->log.entries(), (std::vector<std::string>{"call 256", "call 256"}));
}

TEST_F(IPCPeerTrustTest, AnotherProgramMountedOverTheGenuineOneInAPrivateNamespaceIsRefused) {
    if (std::system("unshare -Urm true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "unprivileged user and mount namespaces are off here";
    }
    // A copy of the genuine program is another file; mounted over the genuine one it is what
    // the program's path names in that namespace.
    std::filesystem::copy_file(peerProgram(), temp / "copy");
    auto listener = listen();
    std::string command = "mount --bind '" + (temp / "copy").string() + "' '" +
                          peerProgram().string() + "' && exec '" + peerProgram().string() + "'";
    // It calls on a bare socket, so only our listener's check decides.
    for (const std::string& argument : genuine({"exec-after-call", kService, "/bin/true"})) {
        command += " '" + argument + "'";
    }
    ChildProcess mounted("/usr/bin/unshare", {"-Urm", "/bin/sh", "-c", command});
    EXPECT_EQ(mounted.readRemainingLines(), std::vector<std::string>{"not served"});
    EXPECT_TRUE(agent->log.entries().empty());
}

}  // namespace
}  // namespace orvell
