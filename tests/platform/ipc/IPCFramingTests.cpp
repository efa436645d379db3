// What a connection does with a stream that breaks the framing: a frame over the cap, an empty
// or malformed body, or frames out of turn. The other end is a raw socket in this process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kit/protocol/xpc/ConnectorXPCInterface.hpp"
#include "platform/ipc/ConnectorXPCExport.hpp"
#include "platform/ipc/ConnectorXPCProxy.hpp"
#include "platform/ipc/IPCFrame.hpp"
#include "platform/ipc/IPCFrameReader.hpp"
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
    explicit RawListener(const std::filesystem::path& path)
        : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address = addressOf(path);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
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
