// What peers can make a listener spend: memory for frames they only announce, and room for
// connections that never finish the handshake.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kit/protocol/xpc/ConnectorXPCInterface.hpp"
#include "platform/ipc/ConnectorXPCExport.hpp"
#include "platform/ipc/ConnectorXPCProxy.hpp"
#include "platform/ipc/IPCListener.hpp"
#include "platform/logging/Logger.hpp"
#include "platform/runtime/SerialQueue.hpp"
#include "tests/platform/ipc/IPCTesting.hpp"
#include "tests/support/TemporaryFolder.hpp"
#include "tests/support/programs/RawFrames.hpp"

namespace orvell {
namespace {

using testing::awaitValue;
using testing::ChildProcess;
using testing::RawEnd;

// Also names the socket: socketPath() turns it into "test.agent.sock" inside the sockets folder.
constexpr const char* kService = "test.agent";

// The most memory the process has held at once, in bytes (VmHWM).
std::size_t peakMemoryOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) {
            // The prefix is six characters long. From "VmHWM:   5120 kB" stoull skips the blanks,
            // reads 5120 and stops at the unit, giving 5242880 bytes.
            return std::stoull(line.substr(6)) * 1024;
        }
    }
    ADD_FAILURE() << "no VmHWM for process " << pid;
    return 0;
}

// Appends the lowest `bytes` bytes of the value, most significant first. For 258 in 4 bytes the
// shifts 24, 16, 8 and 0 give 00 00 01 02.
void putInteger(std::string& out, std::uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xff));
    }
}

// The start of a call whose one data argument is announced as `length` bytes, with the first
// `sent` of them.
std::string announcement(std::size_t length, std::size_t sent) {
    const std::string selector = "call:reply:";
    std::string bytes;
    // The frame's length leaves out these four bytes themselves. It adds up the kind, an
    // eight-byte number, the selector's length and its 11 characters, the argument count, the
    // argument's kind, its length and the data: 33 + length. It has to match what is written
    // below, or the frame would announce a different size from its argument.
    putInteger(bytes, 1 + 8 + 4 + selector.size() + 4 + 1 + 4 + length, 4);
    bytes.push_back(static_cast<char>(IPCFrameKind::call));
    putInteger(bytes, 9, 8);
    putInteger(bytes, selector.size(), 4);
    bytes += selector;
    putInteger(bytes, 1, 4);
    bytes.push_back(static_cast<char>(IPCValue::Kind::data));
    putInteger(bytes, length, 4);
    // The data stops after `sent` bytes, so a reader is left waiting for the rest of the frame.
    return bytes + std::string(sent, 'a');
}

class IPCBudgetTest : public ::testing::Test {
protected:
    std::filesystem::path sockets() const { return temp / "sockets"; }
    std::string socketPath() const {
        return (sockets() / (std::string(kService) + ".sock")).string();
    }
    IPCOptions options() const { return IPCOptions{sockets(), testing::testVerifier()}; }

    // The requirement names whom the client expects at the other end: "test.peer" for the child
    // process, "test.host" when this program is the listener.
    std::shared_ptr<IPCConnection> connect(const std::string& requirement) {
        auto connection = IPCConnection::toService(
            kService, CodeSigningRequirement::peerRequirement(requirement), queue, options());
        connection->setRemoteObjectInterface(ConnectorXPCInterface::connector());
        connection->resume();
        return connection;
    }

    testing::TemporaryFolder temp;
    SerialQueue queue{"budget"};
};

// A call's reply, or the error's description.
std::string callAndWait(const std::shared_ptr<IPCConnection>& connection, std::string data) {
    // Both the error handler and the reply resolve this one value. The "error: " prefix makes a
    // failed call show up as readable text in the caller's comparison.
    OneShot<std::string> answer;
    ConnectorXPCProxy::make(connection, [=](const IPCError& error) {
        answer.resolve("error: " + error.description);
    })->localSettings(std::move(data), XPCReply<std::string>([=](std::string reply) {
                          answer.resolve(reply);
                      }));
    return awaitValue(answer);
}

TEST_F(IPCBudgetTest, FramesAnnouncedButNotSentCostTheListenerWhatWasSent) {
    std::vector<std::string> arguments = testing::peerProgramArguments(sockets());
    arguments.insert(arguments.end(), {"serve", kService, "test.host"});
    // The listener runs in a process of its own, so its memory can be read apart from what this
    // test allocates.
    ChildProcess listener(testing::programFolder() / "OrvellIPCTestPeer", arguments);
    ASSERT_TRUE(listener.waitForLine("ready"));
    auto checked = connect("test.peer");
    // A full round trip before the first reading, so that the cost of first use counts in `before`
    // and not as growth.
    ASSERT_EQ(callAndWait(checked, "warm"), "warm");
    const std::size_t before = peakMemoryOf(listener.pid());

    // Six checked connections announce a frame of the largest size and send a little of it.
    std::vector<std::unique_ptr<RawEnd>> announcing;
    for (int i = 0; i < 6; ++i) {
        const int fd = raw::connectTo(socketPath());
        ASSERT_GE(fd, 0);
        // Kept until the test ends; a closed connection would let the listener drop the unfinished
        // frame.
        announcing.push_back(std::make_unique<RawEnd>(fd));
        // The handshake is completed first, because these frames must come from connections the
        // listener has accepted as checked.
        ASSERT_TRUE(announcing.back()->greetListener());
        // With the 33 bytes around the data, the frame comes to the maximum less 31, so it is
        // under the cap and can't be refused for its size. Only 4096 bytes of data follow.
        announcing.back()->write(announcement(IPCFrame::maximumLength - 64, 4096));
    }
    // The listener reads its connections in turn on one thread: once a later message is
    // answered, what came before has been read.
    ASSERT_EQ(callAndWait(checked, "after"), "after");
    ASSERT_EQ(callAndWait(checked, "again"), "again");

    // The figure is a peak, so memory taken and given back between the readings still counts.
    const std::size_t grown = peakMemoryOf(listener.pid()) - before;
    // Six connections sent about 24 KiB in all. Frames of 4 MiB are known to cross a connection,
    // so six held at their announced length would take over 24 MiB and fail this bound.
    EXPECT_LT(grown, std::size_t{8} * 1024 * 1024);
}

TEST_F(IPCBudgetTest, PastTheCapsNewConnectionsAreClosedAtOnceWhileCheckedOnesAreServed) {
    auto agent = std::make_shared<testing::RecordingAgent>();
    auto listen = [&] {
        auto listener = std::make_unique<IPCListener>(
            kService, CodeSigningRequirement::peerRequirement("test.host"), queue, options());
        listener->setDelegate([agent](const std::shared_ptr<IPCConnection>& connection) {
            connection->setExportedObject(std::make_shared<ConnectorXPCExport>(agent));
            return true;
        });
        listener->resume();
        return listener;
    };
    // Opens a bare socket that doesn't take part in the handshake until the test makes it do so.
    auto open = [&] {
        const int fd = raw::connectTo(socketPath());
        EXPECT_GE(fd, 0);
        return std::make_unique<RawEnd>(fd);
    };

    {
        SCOPED_TRACE("connections that never answer the challenge");
        ScopedLogCapture log;
        auto listener = listen();
        auto checked = connect("test.host");
        // The answered call shows that this connection has passed its check, so it doesn't use up
        // one of the unchecked places filled below.
        ASSERT_EQ(callAndWait(checked, "first"), "first");
        std::vector<std::unique_ptr<RawEnd>> unchecked;
        std::vector<std::string> challenges;
        for (std::size_t i = 0; i < IPCListener::maximumUncheckedConnections; ++i) {
            unchecked.push_back(open());
            // A challenge proves that the listener took this connection in. One past the cap is
            // closed instead, so the loop also shows that the cap isn't reached early.
            std::optional<std::string> challenge = unchecked.back()->readChallenge();
            ASSERT_TRUE(challenge.has_value()) << i;
            challenges.push_back(*challenge);
        }
        for (int i = 0; i < 2; ++i) {
            EXPECT_TRUE(open()->closedByPeer());
        }
        EXPECT_EQ(callAndWait(checked, "still"), "still");
        // Said once, not for every connection closed.
        std::vector<std::string> lines = log.messages();
        // Two connections were closed above, yet one line is expected.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) {
                                    return line.starts_with("Closing new connections to");
                                }),
                  1);

        // One that answers makes room for another.
        unchecked.front()->write(IPCFrame::hello(challenges.front(), raw::ownChallenge()).encode());
        // Waits for the listener's answer to the hello. By then the connection counts as checked,
        // so the place is free before the next one is opened.
        ASSERT_TRUE(unchecked.front()->readFrame().has_value());
        EXPECT_TRUE(open()->readChallenge().has_value());
    }
    {
        SCOPED_TRACE("checked connections");
        // The first listener and its connections ended with the block above, so the counts start
        // again from zero on the same socket path.
        auto listener = listen();
        auto checked = connect("test.host");
        ASSERT_EQ(callAndWait(checked, "first"), "first");
        std::vector<std::unique_ptr<RawEnd>> more;
        // The 1 stands for `checked`, which takes up a place too: the loop opens one connection
        // fewer than the maximum.
        while (more.size() + 1 < IPCListener::maximumConnections) {
            more.push_back(open());
            ASSERT_TRUE(more.back()->greetListener()) << more.size();
        }
        // This one is refused though no connection is left unchecked, so it is the total that is
        // being enforced.
        EXPECT_TRUE(open()->closedByPeer());
        EXPECT_EQ(callAndWait(checked, "still"), "still");
    }
}

}  // namespace
}  // namespace orvell
