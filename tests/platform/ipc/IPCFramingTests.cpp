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

namespace orvell {
namespace {

using testing::awaitValue;
using testing::HandlerLog;

constexpr const char* kService = "test.raw";

sockaddr_un addressOf(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1,
                  static_cast<int>(std::chrono::milliseconds(testing::kGuard).count())) == 1;
}

// One end of a stream socket, read with a guard time.
class RawEnd {
public:
    explicit RawEnd(int fd) : fd_(fd) {}
    ~RawEnd() { ::close(fd_); }

    void write(const std::string& bytes) {
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // The next frame the other side sent, or none when the stream ended.
    std::optional<IPCFrame> readFrame() {
        for (;;) {
            if (auto frame = reader_.next()) {
                return frame;
            }
            if (!readable(fd_)) {
                ADD_FAILURE() << "nothing to read within the guard time";
                return std::nullopt;
            }
            std::span<char> room = reader_.prepare();
            const ssize_t count = ::read(fd_, room.data(), room.size());
            if (count <= 0) {
                return std::nullopt;
            }
            reader_.commit(static_cast<std::size_t>(count));
        }
    }
    // True when the other side has closed the stream already; never waits.
    bool closedNow() {
        char byte;
        return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }
    // Sends `bytes` until they are out or the other side has gone; false then.
    bool send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // True when the other side has closed the stream.
    bool closedByPeer() {
        char byte;
        return readable(fd_) && ::read(fd_, &byte, 1) == 0;
    }

private:
    int fd_;
    IPCFrameReader reader_;
};

std::string header(std::uint32_t length) {
    return {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
            static_cast<char>(length >> 8), static_cast<char>(length)};
}

struct BrokenStream {
    const char* name;
    std::string bytes;
};

const std::vector<BrokenStream>& brokenStreams() {
    static const std::vector<BrokenStream> streams{
        {"a length over the cap", header(IPCFrame::maximumLength + 1)},
        {"an empty body", header(0)},
        {"a body of an unknown kind", header(9) + std::string(9, '\x09')},
        {"a second accepted frame", IPCFrame::accepted().encode()},
    };
    return streams;
}

class IPCFramingTest : public ::testing::Test {
protected:
    IPCOptions options() const { return IPCOptions{temp / "sockets", testing::testVerifier()}; }

    testing::TemporaryFolder temp;
    SerialQueue queue{"ipc"};
};

TEST_F(IPCFramingTest, TheListenersSideClosesOnABrokenStream) {
    for (const BrokenStream& broken : brokenStreams()) {
        SCOPED_TRACE(broken.name);
        HandlerLog handlers;
        auto agent = std::make_shared<testing::RecordingAgent>();
        IPCListener listener(kService, CodeSigningRequirement::peerRequirement("test.host"), queue,
                             options());
        listener.setDelegate([&](const std::shared_ptr<IPCConnection>& connection) {
            connection->setExportedObject(std::make_shared<ConnectorXPCExport>(agent));
            handlers.install(*connection);
            return true;
        });
        listener.resume();

        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = addressOf(listener.socketPath());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        RawEnd raw(fd);
        std::optional<IPCFrame> first = raw.readFrame();
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->kind, IPCFrameKind::accepted);
        // A well-formed message is served first...
        raw.write(IPCFrame{IPCFrameKind::oneWay, 1, "acknowledgeEvent:", {IPCValue::text("e1")}}
                      .encode());
        ASSERT_TRUE(agent->log.waitFor(1));
        // ...then the broken bytes end the connection.
        raw.write(broken.bytes);
        EXPECT_TRUE(raw.closedByPeer());
        ASSERT_TRUE(handlers.log.waitFor(1));
        EXPECT_EQ(handlers.log.entries(), std::vector<std::string>{"invalidated"});
        EXPECT_EQ(agent->log.entries(), std::vector<std::string>{"ack e1"});
    }
}

class RawListener {
public:
    explicit RawListener(const std::filesystem::path& path, int backlog = 4)
        : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address = addressOf(path);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, backlog), 0);
    }
    ~RawListener() { ::close(fd_); }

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
    RawListener server(IPCSocketFolder::socketPath(temp / "sockets", kService));
    for (const BrokenStream& broken : brokenStreams()) {
        SCOPED_TRACE(broken.name);
        HandlerLog handlers;
        auto connection = IPCConnection::toService(
            kService, CodeSigningRequirement::peerRequirement("test.host"), queue, options());
        connection->setRemoteObjectInterface(ConnectorXPCInterface::connector());
        handlers.install(*connection);
        connection->resume();
        OneShot<IPCError> failed;
        auto remote =
            ConnectorXPCProxy::make(connection, [=](const IPCError& e) { failed.resolve(e); });
        remote->call("c", XPCReply<std::string>([](std::string) { ADD_FAILURE(); }));

        auto end = server.accept();
        ASSERT_NE(end, nullptr);
        end->write(IPCFrame::accepted().encode());
        std::optional<IPCFrame> call = end->readFrame();
        ASSERT_TRUE(call.has_value());
        EXPECT_EQ(call->selector, "call:reply:");
        end->write(broken.bytes);

        EXPECT_EQ(awaitValue(failed).code, IPCErrorCode::interrupted);
        EXPECT_TRUE(end->closedByPeer());
        ASSERT_TRUE(handlers.log.waitFor(1));
        EXPECT_EQ(handlers.log.entries(), std::vector<std::string>{"interrupted"});

        // The next call connects again and is answered.
        OneShot<std::string> reply;
        remote->call("d", XPCReply<std::string>([=](std::string r) { reply.resolve(r); }));
        auto again = server.accept();
        ASSERT_NE(again, nullptr);
        again->write(IPCFrame::accepted().encode());
        std::optional<IPCFrame> second = again->readFrame();
        ASSERT_TRUE(second.has_value());
        again->write(
            IPCFrame{IPCFrameKind::reply, second->id, "", {IPCValue::data("answer")}}.encode());
        EXPECT_EQ(awaitValue(reply), "answer");
        EXPECT_FALSE(connection->isInvalidated());
    }
}

TEST_F(IPCFramingTest, AClientIsInvalidatedByAListenerThatDoesNotAcceptFirst) {
    IPCSocketFolder::prepare(temp / "sockets");
    RawListener server(IPCSocketFolder::socketPath(temp / "sockets", kService));
    const std::vector<BrokenStream> openings{
        {"a reply before the accepted frame",
         IPCFrame{IPCFrameKind::reply, 1, "", {IPCValue::data("x")}}.encode()},
        {"a closed stream", ""},
        {"a length over the cap", header(IPCFrame::maximumLength + 1)},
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
        ConnectorXPCProxy::make(connection, [=](const IPCError& e) {
            failed.resolve(e);
        })->call("c", XPCReply<std::string>([](std::string) { ADD_FAILURE(); }));
        {
            auto end = server.accept();
            ASSERT_NE(end, nullptr);
            end->write(opening.bytes);
        }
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
    end->write(IPCFrame::accepted().encode());
    std::optional<IPCFrame> call = end->readFrame();
    ASSERT_TRUE(call.has_value());
    // An answer to an id nobody waits for is dropped; one of the wrong kinds fails the call.
    end->write(IPCFrame{IPCFrameKind::reply, call->id + 100, "", {IPCValue::data("x")}}.encode());
    end->write(IPCFrame{IPCFrameKind::reply, call->id, "", {IPCValue::text("not data")}}.encode());
    const IPCError error = awaitValue(failed);
    EXPECT_EQ(error.code, IPCErrorCode::remoteFailure);
    EXPECT_EQ(error.description, "The reply to call:reply: is not of its kinds.");

    remote->call("d", XPCReply<std::string>([=](std::string r) { replied.resolve(r); }));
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
    ASSERT_TRUE(raw.readFrame().has_value());
    std::shared_ptr<IPCConnection> connection = awaitValue(served);

    // Calls whose 4 MiB answers are never read, until the listener's side lets go.
    const std::string call = IPCFrame{IPCFrameKind::call,
                                      1,
                                      "localSettings:reply:",
                                      {IPCValue::data(std::string(4 * 1024 * 1024, 's'))}}
                                 .encode();
    const std::size_t most = 2 * IPCConnection::maximumQueuedBytes / (4 * 1024 * 1024);
    std::size_t sent = 0;
    while (sent < most && raw.send(call)) {
        ++sent;
    }
    EXPECT_LT(sent, most);
    ASSERT_TRUE(handlers.log.waitFor(1));
    EXPECT_EQ(handlers.log.entries(), std::vector<std::string>{"invalidated"});
    EXPECT_GE(agent->log.entries().size(), IPCConnection::maximumQueuedBytes / (4 * 1024 * 1024));
    EXPECT_EQ(connection->queuedByteCount(), 0u);
}

TEST_F(IPCFramingTest, AClientWaitsOutAFullBacklogWithinItsPatience) {
    IPCSocketFolder::prepare(temp / "sockets");
    const auto path = IPCSocketFolder::socketPath(temp / "sockets", kService);
    RawListener listener(path, 2000);
    // Junk connections until the backlog is full.
    std::vector<int> junk;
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
    for (std::size_t i = 0; i <= junk.size() && !client; ++i) {
        std::unique_ptr<RawEnd> end = listener.accept();
        ASSERT_TRUE(end);
        if (!end->closedNow()) {
            client = std::move(end);
        }
    }
    ASSERT_TRUE(client);
    client->write(IPCFrame::accepted().encode());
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
    std::vector<std::unique_ptr<IPCListener>> listeners;
    listeners.push_back(make());
    listeners.push_back(make());
    std::atomic<int> serving{-1};
    std::atomic<int> refused{0};
    std::vector<std::thread> starts;
    for (int i = 0; i < 2; ++i) {
        starts.emplace_back([&, i] {
            try {
                listeners[static_cast<std::size_t>(i)]->resume();
                serving = i;
            } catch (const std::system_error& error) {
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
    ASSERT_EQ(::unlink(path.c_str()), 0);
    RawListener other(path);
    winner.invalidate();
    EXPECT_TRUE(std::filesystem::is_socket(path));
}

}  // namespace
}  // namespace orvell
