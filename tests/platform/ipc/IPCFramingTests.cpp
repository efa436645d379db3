// What a connection does with a stream that breaks the framing: a frame over the cap, an empty
// or malformed body, or frames out of turn. The other end is a raw socket in this process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kit/protocol/xpc/ConnectorXPCInterface.hpp"
#include "platform/ipc/ConnectorXPCExport.hpp"
#include "platform/ipc/ConnectorXPCProxy.hpp"
#include "platform/ipc/IPCFrame.hpp"
#include "platform/ipc/IPCFrameReader.hpp"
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
using testing::HandlerLog;
using testing::RawEnd;
using testing::readable;

// Sets the two ends of a connection against a raw Unix socket that writes whatever bytes a case
// needs, and checks how the connection ends. For the listener's side, a bare client connects to a
// real IPCListener; for the client's side, RawListener accepts what IPCConnection::toService
// opens. A listener's connection that breaks is invalidated. A client's is interrupted and can
// connect again if the handshake was complete, but invalidated if it was not. Results arrive
// asynchronously, so a test waits on a log or a OneShot before it compares entries.
constexpr const char* kService = "test.raw";

// The struct starts zeroed and the copy stops one byte short of the array, so the path is
// terminated whatever its length. On Linux that leaves 107 characters for the path, which is why
// the folder must not be nested deeply.
sockaddr_un addressOf(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// Writes the length as four bytes, highest first, since each cast keeps only the low eight bits of
// the shifted value. A length of 258 (0x0102) becomes 00 00 01 02.
std::string header(std::uint32_t length) {
    return {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
            static_cast<char>(length >> 8), static_cast<char>(length)};
}

struct BrokenStream {
    const char* name;
    std::string bytes;
};

// Streams that are wrong only after a completed handshake, shared by the listener's and the
// client's test. The length over the cap comes without a body, so the connection has to end on the
// header alone. The unknown kind comes with all nine bytes its header promises, so the connection
// is not left waiting for more. The last two are well-formed frames that arrive out of turn.
const std::vector<BrokenStream>& brokenStreams() {
    static const std::vector<BrokenStream> streams{
        {"a length over the cap", header(IPCFrame::maximumLength + 1)},
        {"an empty body", header(0)},
        {"a body of an unknown kind", header(9) + std::string(9, '\x09')},
        {"a second accepted frame", IPCFrame::accepted(raw::ownChallenge()).encode()},
        {"a hello on an open connection",
         IPCFrame::hello(raw::ownChallenge(), raw::ownChallenge()).encode()},
    };
    return streams;
}

class IPCFramingTest : public ::testing::Test {
protected:
    // Both ends take the socket folder from here, so a client finds the listener by the service
    // name alone.
    IPCOptions options() const { return IPCOptions{temp / "sockets", testing::testVerifier()}; }

    // A listener serving `agent` to this program, its connections' handlers in `handlers`.
    std::unique_ptr<IPCListener> listen(const std::shared_ptr<testing::RecordingAgent>& agent,
                                        HandlerLog& handlers) {
        auto listener = std::make_unique<IPCListener>(
            kService, CodeSigningRequirement::peerRequirement("test.host"), queue, options());
        // The delegate copies the agent's pointer but refers to the caller's HandlerLog, so the
        // log must outlive the listener. The tests declare it first for that reason. Handlers are
        // installed before the delegate returns, so even a connection that breaks in its handshake
        // is logged.
        listener->setDelegate([agent, &handlers](const std::shared_ptr<IPCConnection>& connection) {
            connection->setExportedObject(std::make_shared<ConnectorXPCExport>(agent));
            handlers.install(*connection);
            return true;
        });
        // Comes after setDelegate, so no client can connect while there is nobody to set up its
        // connection.
        listener->resume();
        return listener;
    }

    // A bare connection to `listener`.
    static std::unique_ptr<RawEnd> connectTo(const IPCListener& listener) {
        // A failed connect is only an EXPECT because gtest's ASSERT macros return without a value,
        // which a function with a result does not allow. The caller's greeting or read then fails
        // in turn.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = addressOf(listener.socketPath());
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return std::make_unique<RawEnd>(fd);
    }

    // Declared before the queue and so destroyed after it: the queue is gone before the folder
    // that holds the sockets.
    testing::TemporaryFolder temp;
    SerialQueue queue{"ipc"};
};

// Each round has its own listener, log and agent, all gone at the end of the round, so the next
// can listen on the same path and starts with empty logs.
TEST_F(IPCFramingTest, TheListenersSideClosesOnABrokenStream) {
    for (const BrokenStream& broken : brokenStreams()) {
        SCOPED_TRACE(broken.name);
        HandlerLog handlers;
        auto agent = std::make_shared<testing::RecordingAgent>();
        auto listener = listen(agent, handlers);
        auto raw = connectTo(*listener);
        ASSERT_TRUE(raw->greetListener());
        // A well-formed message is served first...
        raw->write(IPCFrame{IPCFrameKind::oneWay, 1, "acknowledgeEvent:", {IPCValue::text("e1")}}
                       .encode());
        // Waiting here makes sure the good message was handled before the broken bytes are
        // written. Otherwise the check of the agent's log below would depend on timing.
        ASSERT_TRUE(agent->log.waitFor(1));
        // ...then the broken bytes end the connection.
        raw->write(broken.bytes);
        EXPECT_TRUE(raw->closedByPeer());
        ASSERT_TRUE(handlers.log.waitFor(1));
        EXPECT_EQ(handlers.log.entries(), std::vector<std::string>{"invalidated"});
        // Still the one entry from before: nothing in the broken bytes reached the agent.
        EXPECT_EQ(agent->log.entries(), std::vector<std::string>{"ack e1"});
    }
}

TEST_F(IPCFramingTest, TheListenersSideClosesAClientThatDoesNotAnswerItsChallenge) {
    struct Opening {
        const char* name;
        // What the client sends first, given the listener's challenge.
        std::function<std::string(const std::string&)> bytes;
    };
    // Used where a case needs a challenge that is not the listener's, both as a false echo and as
    // the client's own.
    const std::string own = raw::ownChallenge();
    // Each opening is a function because the listener's challenge is known only after connecting.
    // Cases that test one defect echo it correctly, so that the rest of the frame cannot be the
    // reason for the refusal.
    const std::vector<Opening> openings{
        {"a call before the hello",
         [](const std::string&) {
             return IPCFrame{IPCFrameKind::oneWay, 1, "acknowledgeEvent:", {IPCValue::text("e")}}
                 .encode();
         }},
        {"a hello that echoes another challenge",
         [&](const std::string&) { return IPCFrame::hello(own, own).encode(); }},
        {"a hello without a challenge of its own",
         [](const std::string& challenge) {
             // Built by hand with a single argument, since IPCFrame::hello takes both the echo and
             // the client's own challenge.
             return IPCFrame{IPCFrameKind::hello, 0, {}, {IPCValue::data(challenge)}}.encode();
         }},
        {"a hello with a short challenge of its own",
         [](const std::string& challenge) { return IPCFrame::hello(challenge, "short").encode(); }},
        {"a welcome instead of a hello",
         [](const std::string& challenge) { return IPCFrame::welcome(challenge).encode(); }},
        {"a frame longer than a hello can be",
         [](const std::string&) { return header(IPCFrame::maximumHandshakeLength + 1); }},
        {"the echo, then a call, in one frame",
         [](const std::string& challenge) {
             // The first two arguments are a valid hello; only the surplus third one is wrong.
             IPCFrame frame = IPCFrame::hello(challenge, raw::ownChallenge());
             frame.arguments.push_back(IPCValue::text("e"));
             return frame.encode();
         }},
    };
    for (const Opening& opening : openings) {
        SCOPED_TRACE(opening.name);
        HandlerLog handlers;
        auto agent = std::make_shared<testing::RecordingAgent>();
        auto listener = listen(agent, handlers);
        auto raw = connectTo(*listener);
        // Takes the listener's first frame off the stream without answering it, where
        // greetListener would complete the handshake.
        std::optional<std::string> challenge = raw->readChallenge();
        ASSERT_TRUE(challenge.has_value());
        raw->write(opening.bytes(*challenge));
        EXPECT_TRUE(raw->closedByPeer());
        ASSERT_TRUE(handlers.log.waitFor(1));
        EXPECT_EQ(handlers.log.entries(), std::vector<std::string>{"invalidated"});
        // Matters most for the first case, whose call is well-formed and would be logged if it
        // were served before the handshake.
        EXPECT_TRUE(agent->log.entries().empty());
    }
}

// A listening socket without any protocol of its own: the test decides what each accepted end
// says, and when.
class RawListener {
public:
    // The folder must exist and the path must be free, as bind fails on a path that is already
    // there. Callers therefore prepare the folder, or unlink the old socket, first.
    explicit RawListener(const std::filesystem::path& path, int backlog = 4)
        : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address = addressOf(path);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, backlog), 0);
    }
    ~RawListener() { ::close(fd_); }

    // Waits for a pending connection before accepting, so a client that never comes fails the test
    // instead of hanging it. The failure is recorded here, but callers still have to check for
    // null.
    std::unique_ptr<RawEnd> accept() {
        if (!readable(fd_)) {
            ADD_FAILURE() << "no connection within the guard time";
            return nullptr;
        }
        return std::make_unique<RawEnd>(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    int fd_;
};

TEST_F(IPCFramingTest, AClientIsInterruptedByABrokenStreamAndConnectsAgain) {
    IPCSocketFolder::prepare(temp / "sockets");
    // One server outlives all the rounds and accepts twice in each: the connection that breaks,
    // then the one that replaces it.
    RawListener server(IPCSocketFolder::socketPath(temp / "sockets", kService));
    for (const BrokenStream& broken : brokenStreams()) {
        SCOPED_TRACE(broken.name);
        HandlerLog handlers;
        auto connection = IPCConnection::toService(
            kService, CodeSigningRequirement::peerRequirement("test.host"), queue, options());
        connection->setRemoteObjectInterface(ConnectorXPCInterface::connector());
        handlers.install(*connection);
        connection->resume();
        // Copies of a OneShot share one result: the handler resolves its captured copy and the
        // test awaits this one.
        OneShot<IPCError> failed;
        auto remote =
            ConnectorXPCProxy::make(connection, [=](const IPCError& e) { failed.resolve(e); });
        remote->call("c", XPCReply<std::string>([](std::string) { ADD_FAILURE(); }));

        auto end = server.accept();
        ASSERT_NE(end, nullptr);
        ASSERT_TRUE(end->greetClient());
        // Reading the call off the socket proves that it is outstanding when the stream breaks, so
        // its error must come from the break.
        std::optional<IPCFrame> call = end->readFrame();
        ASSERT_TRUE(call.has_value());
        EXPECT_EQ(call->selector, "call:reply:");
        end->write(broken.bytes);

        EXPECT_EQ(awaitValue(failed).code, IPCErrorCode::interrupted);
        EXPECT_TRUE(end->closedByPeer());
        ASSERT_TRUE(handlers.log.waitFor(1));
        // The connection's handler and the call's error handler are told separately, so both are
        // checked.
        EXPECT_EQ(handlers.log.entries(), std::vector<std::string>{"interrupted"});

        // The next call connects again and is answered.
        OneShot<std::string> reply;
        // Uses the same proxy and connection as the failed call: an interruption does not require
        // new ones.
        remote->call("d", XPCReply<std::string>([=](std::string r) { reply.resolve(r); }));
        auto again = server.accept();
        ASSERT_NE(again, nullptr);
        ASSERT_TRUE(again->greetClient());
        std::optional<IPCFrame> second = again->readFrame();
        ASSERT_TRUE(second.has_value());
        // The reply carries the id of the call it answers, and its value is data, the kind this
        // reply expects. Text would fail the call, as a later test shows.
        again->write(
            IPCFrame{IPCFrameKind::reply, second->id, "", {IPCValue::data("answer")}}.encode());
        EXPECT_EQ(awaitValue(reply), "answer");
        EXPECT_FALSE(connection->isInvalidated());
    }
}

TEST_F(IPCFramingTest, AClientIsInvalidatedByAListenerThatDoesNotAcceptFirst) {
    IPCSocketFolder::prepare(temp / "sockets");
    RawListener server(IPCSocketFolder::socketPath(temp / "sockets", kService));
    // A correct first frame, put before the later cases to carry the client one step further, to
    // where it waits for the welcome.
    const std::string accepted = IPCFrame::accepted(raw::ownChallenge()).encode();
    const std::string reply = IPCFrame{IPCFrameKind::reply, 1, "", {IPCValue::data("x")}}.encode();
    const std::vector<BrokenStream> openings{
        {"a reply before the accepted frame", reply},
        {"a closed stream", ""},
        {"a length over the cap", header(IPCFrame::maximumLength + 1)},
        {"an accepted frame without a challenge",
         IPCFrame{IPCFrameKind::accepted, 0, {}, {}}.encode()},
        {"a closed stream after the accepted frame", accepted},
        {"a reply before the welcome", accepted + reply},
        {"a welcome that echoes another challenge",
         accepted + IPCFrame::welcome(raw::ownChallenge()).encode()},
        {"a frame longer than a welcome can be",
         accepted + header(IPCFrame::maximumHandshakeLength + 1)},
    };
    for (const BrokenStream& opening : openings) {
        SCOPED_TRACE(opening.name);
        HandlerLog handlers;
        auto connection = IPCConnection::toService(
            kService, CodeSigningRequirement::peerRequirement("test.host"), queue, options());
        connection->setRemoteObjectInterface(ConnectorXPCInterface::connector());
        handlers.install(*connection);
        connection->resume();
        OneShot<IPCError> failed;
        // The proxy is a temporary that is gone after this statement, yet the pending call still
        // reports its error.
        ConnectorXPCProxy::make(connection, [=](const IPCError& e) {
            failed.resolve(e);
        })->call("c", XPCReply<std::string>([](std::string) { ADD_FAILURE(); }));
        {
            // The block ends the raw end's life right after the write. That supplies the close in
            // the two cases named for a closed stream.
            auto end = server.accept();
            ASSERT_NE(end, nullptr);
            end->write(opening.bytes);
        }
        // Not interrupted, as in the test above: here the other end never completed the handshake.
        EXPECT_EQ(awaitValue(failed).code, IPCErrorCode::invalidated);
        ASSERT_TRUE(handlers.log.waitFor(1));
        EXPECT_EQ(handlers.log.entries(), std::vector<std::string>{"invalidated"});
    }
}

TEST_F(IPCFramingTest, RepliesToUnknownIdsAndOfWrongKindsAreHandled) {
    IPCSocketFolder::prepare(temp / "sockets");
    RawListener server(IPCSocketFolder::socketPath(temp / "sockets", kService));
    auto connection = IPCConnection::toService(
        kService, CodeSigningRequirement::peerRequirement("test.host"), queue, options());
    connection->setRemoteObjectInterface(ConnectorXPCInterface::connector());
    connection->resume();
    OneShot<IPCError> failed;
    OneShot<std::string> replied;
    auto remote =
        ConnectorXPCProxy::make(connection, [=](const IPCError& e) { failed.resolve(e); });
    remote->call("c", XPCReply<std::string>([](std::string) { ADD_FAILURE(); }));
    auto end = server.accept();
    ASSERT_NE(end, nullptr);
    ASSERT_TRUE(end->greetClient());
    std::optional<IPCFrame> call = end->readFrame();
    ASSERT_TRUE(call.has_value());
    // An answer to an id nobody waits for is dropped; one of the wrong kinds fails the call.
    end->write(IPCFrame{IPCFrameKind::reply, call->id + 100, "", {IPCValue::data("x")}}.encode());
    // Follows the stray reply on the same stream. The stray one has the right kind of value, so
    // matching it to this call by mistake would run the reply block and fail the test.
    end->write(IPCFrame{IPCFrameKind::reply, call->id, "", {IPCValue::text("not data")}}.encode());
    const IPCError error = awaitValue(failed);
    EXPECT_EQ(error.code, IPCErrorCode::remoteFailure);
    EXPECT_EQ(error.description, "The reply to call:reply: is not of its kinds.");

    remote->call("d", XPCReply<std::string>([=](std::string r) { replied.resolve(r); }));
    // Read from the same end without another accept, which shows that the failed call left the
    // connection open.
    std::optional<IPCFrame> next = end->readFrame();
    ASSERT_TRUE(next.has_value());
    end->write(IPCFrame{IPCFrameKind::reply, next->id, "", {IPCValue::data("fine")}}.encode());
    EXPECT_EQ(awaitValue(replied), "fine");
}

}  // namespace
}  // namespace orvell

namespace orvell {
namespace {

TEST_F(IPCFramingTest, APeerThatNeverReadsIsDroppedAtTheCapAndItsBytesReleased) {
    auto agent = std::make_shared<testing::RecordingAgent>();
    HandlerLog handlers;
    // Carries the listener's connection from the delegate to the test. Holding it keeps the object
    // alive after it is invalidated, so its byte count can still be read at the end.
    OneShot<std::shared_ptr<IPCConnection>> served;
    IPCListener listener(kService, CodeSigningRequirement::peerRequirement("test.host"), queue,
                         options());
    listener.setDelegate([&](const std::shared_ptr<IPCConnection>& connection) {
        connection->setExportedObject(std::make_shared<ConnectorXPCExport>(agent));
        handlers.install(*connection);
        served.resolve(connection);
        return true;
    });
    listener.resume();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = addressOf(listener.socketPath());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    RawEnd raw(fd);
    ASSERT_TRUE(raw.greetListener());
    std::shared_ptr<IPCConnection> connection = awaitValue(served);

    // Calls whose 4 MiB answers are never read, until the listener's side lets go.
    const std::string call = IPCFrame{IPCFrameKind::call,
                                      1,
                                      "localSettings:reply:",
                                      {IPCValue::data(std::string(4 * 1024 * 1024, 's'))}}
                                 .encode();
    // Twice as many calls as it takes to fill the queue with answers. With a cap of 16 MiB, for
    // example, this would be 2 * 16 / 4 = 8.
    const std::size_t most = 2 * IPCConnection::maximumQueuedBytes / (4 * 1024 * 1024);
    std::size_t sent = 0;
    // Ends when a send fails because the other side has closed. The bound keeps the loop finite if
    // the cap is not applied, and the check below then fails.
    while (sent < most && raw.send(call)) {
        ++sent;
    }
    EXPECT_LT(sent, most);
    ASSERT_TRUE(handlers.log.waitFor(1));
    EXPECT_EQ(handlers.log.entries(), std::vector<std::string>{"invalidated"});
    // The connection must not be dropped early: fewer answers than this could not have filled the
    // queue.
    EXPECT_GE(agent->log.entries().size(), IPCConnection::maximumQueuedBytes / (4 * 1024 * 1024));
    EXPECT_EQ(connection->queuedByteCount(), 0u);
}

TEST_F(IPCFramingTest, AClientWaitsOutAFullBacklogWithinItsPatience) {
    IPCSocketFolder::prepare(temp / "sockets");
    const auto path = IPCSocketFolder::socketPath(temp / "sockets", kService);
    // The system may cut the backlog to its own limit (net.core.somaxconn on Linux); the check on
    // the junk count below catches that.
    RawListener listener(path, 2000);
    // Junk connections until the backlog is full.
    std::vector<int> junk;
    // Non-blocking sockets make connect fail with EAGAIN once the backlog is full, where a
    // blocking one would wait. The 100 attempts beyond the backlog leave room to reach that point.
    for (int i = 0; i < 2100; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address = addressOf(path);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            EXPECT_EQ(errno, EAGAIN);
            ::close(fd);
            break;
        }
        junk.push_back(fd);
    }
    ASSERT_GE(junk.size(), 2000u);

    auto connection = IPCConnection::toService(
        kService, CodeSigningRequirement::peerRequirement("test.host"), queue, options());
    connection->setRemoteObjectInterface(ConnectorXPCInterface::connector());
    connection->resume();
    OneShot<std::string> answer;
    // Errors and replies go into the same OneShot, so one check shows that the client has neither
    // given up nor been answered. The prefix tells them apart at the end.
    ConnectorXPCProxy::make(connection, [=](const IPCError& error) {
        answer.resolve("error: " + error.description);
    })->call("hello", XPCReply<std::string>([=](std::string reply) { answer.resolve(reply); }));
    // By the time the I/O thread runs this, the client has met the full backlog.
    OneShot<bool> tried;
    IPCIOThread::executor().post([=] { tried.resolve(true); });
    ASSERT_TRUE(awaitValue(tried));
    EXPECT_FALSE(answer.isResolved());

    for (int fd : junk) {
        ::close(fd);
    }
    // The junk reads as closed; the connection that stays open is the client's.
    std::unique_ptr<RawEnd> client;
    // A closed junk connection keeps its place in the backlog until it is accepted, so this loop
    // is what makes room for the client. The bound is one more than the junk: with 2001 of them,
    // the client is at the latest the 2002nd.
    for (std::size_t i = 0; i <= junk.size() && !client; ++i) {
        std::unique_ptr<RawEnd> end = listener.accept();
        ASSERT_TRUE(end);
        if (!end->closedNow()) {
            client = std::move(end);
        }
    }
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->greetClient());
    std::optional<IPCFrame> call = client->readFrame();
    ASSERT_TRUE(call.has_value());
    client->write(
        IPCFrame{IPCFrameKind::reply, call->id, {}, {IPCValue::data("hello back")}}.encode());
    EXPECT_EQ(awaitValue(answer), "hello back");
}

TEST_F(IPCFramingTest, OfTwoListenersStartedTogetherOneServesAndNeitherRemovesAnotherSocket) {
    auto make = [&] {
        return std::make_unique<IPCListener>(
            kService, CodeSigningRequirement::peerRequirement("test.host"), queue, options());
    };
    // Both are built before a thread starts, so the threads only read the vector and each resumes
    // its own listener.
    std::vector<std::unique_ptr<IPCListener>> listeners;
    listeners.push_back(make());
    listeners.push_back(make());
    std::atomic<int> serving{-1};
    std::atomic<int> refused{0};
    std::vector<std::thread> starts;
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs.
        starts.emplace_back([&, i] {
            try {
                listeners[static_cast<std::size_t>(i)]->resume();
                serving = i;
            } catch (const std::system_error& error) {
                // Caught inside the thread, since an exception that leaves a thread's function
                // ends the program. Any error other than an address in use fails the test.
                EXPECT_EQ(error.code(), std::errc::address_in_use) << error.what();
                ++refused;
            }
        });
    }
    for (std::thread& start : starts) {
        start.join();
    }
    ASSERT_NE(serving.load(), -1);
    EXPECT_EQ(refused.load(), 1);
    IPCListener& winner = *listeners[static_cast<std::size_t>(serving.load())];

    // Another listener has taken the path over since: invalidating leaves its socket alone.
    const std::filesystem::path path = winner.socketPath();
    // The path has to be free before RawListener can bind to it.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    RawListener other(path);
    winner.invalidate();
    // Had the winner unlinked by path alone, the other listener's socket would be gone now.
    EXPECT_TRUE(std::filesystem::is_socket(path));
}

}  // namespace
}  // namespace orvell
