// The device connection on a real loop and a real socket, against the development service on
// 127.0.0.1. Every wait ends when what it waits for happens or a generous guard passes.

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "app/model/DeviceConnection.hpp"
#include "devservice/DevService.hpp"
#include "kit/protocol/frames/FrameCoder.hpp"
#include "platform/runtime/AsioLoop.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::app {
namespace {

using namespace std::chrono_literals;

// Long enough that a working run ends far earlier; a wait lasts this long when its condition
// doesn't come true.
constexpr auto kGuard = 30s;

// Runs the loop until `done` holds or the guard passes; answers `done()`.
bool runUntil(AsioLoop& loop, const std::function<bool()>& done,
              MainLoop::Duration guard = kGuard) {
    const auto deadline = loop.now() + guard;
    std::function<void()> check;
    // Each check either stops the loop or arms one more timer, not both. No timer is therefore
    // left holding a reference to the local `check` once run() has returned.
    check = [&] {
        if (done() || loop.now() >= deadline) {
            loop.stop();
            return;
        }
        // Going back through a timer instead of looping here lets the loop handle socket events
        // between two checks.
        loop.after(2ms, [&] { check(); });
    };
    loop.post([&] { check(); });
    loop.run();
    // The loop stops in the same way for success and for the guard, so asking `done` again is what
    // tells the two apart.
    return done();
}

DevServiceOptions options(const testing::TemporaryFolder& folder) {
    DevServiceOptions options;
    // Port 0 makes the system pick a free port, so runs side by side don't collide; url() asks the
    // service for the real one.
    options.port = 0;
    options.stateFolder = folder.path();
    return options;
}

// The declaration order matters: `folder` must exist before `service`, whose initializer reads its
// path, and it outlives the service because members are destroyed in reverse.
struct Loopback {
    testing::TemporaryFolder folder;
    DevService service{options(folder)};
    AsioLoop loop;
    std::shared_ptr<DeviceConnection> connection;
    int opens = 0;
    std::vector<WorkerFrame> frames;
    std::vector<ConnectionEnd> ends;
    DevDeviceCredentials device;

    Loopback() {
        service.start();
        device = service.createDevice("installation-1");
        connection =
            DeviceConnection::make(loop, makeBeastWebSocketSession(), "com.quillon.Orvell");
        // The callbacks capture `this`, so the fixture must stay where it was built while the
        // connection can still call them.
        connection->onOpen = [this] {
            ++opens;
            HelloFrame hello;
            hello.appVersion = "1.0";
            hello.osVersion = "Debian 12";
            connection->send(MacFrame::hello(hello));
        };
        connection->onFrame = [this](WorkerFrame frame) { frames.push_back(std::move(frame)); };
        connection->onEnd = [this](ConnectionEnd end) { ends.push_back(std::move(end)); };
    }
    // `frames` and `ends` are declared after `connection` and would be destroyed before it.
    // Letting go of the connection here happens while the vectors its callbacks write to still
    // exist.
    ~Loopback() { connection.reset(); }

    std::string url() const {
        return "ws://127.0.0.1:" + std::to_string(service.port()) + "/devices/connect";
    }
    void connect() { connection->connect(url(), device.deviceToken); }
    // Connects and waits until the service has the hello.
    void connectAndWaitForHello() {
        connect();
        // The upgrade finishes on the loop, so the test has to run it; connect() alone doesn't get
        // the hello to the service.
        ASSERT_TRUE(runUntil(loop, [&] { return service.connectedDeviceId().has_value(); }));
    }
    bool waitForEnd() {
        return runUntil(loop, [&] { return !ends.empty(); });
    }
};

TEST(DeviceConnectionLoopback, SendsTheTokenAndTheHelloFirstAndHearsPongs) {
    Loopback l;
    l.connectAndWaitForHello();
    EXPECT_EQ(l.opens, 1);
    // The service only takes the upgrade with the device's bearer token.
    EXPECT_EQ(l.service.connectedDeviceId(), l.device.deviceId);
    const auto received = l.service.receivedFrames();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received[0].frame.kind(), MacFrame::Kind::hello);
    // Encoding the decoded frame again must give the text that arrived, so the wire form is
    // exactly what FrameCoder writes.
    EXPECT_EQ(received[0].text.view(), FrameCoder::text(received[0].frame));
    // These two searches check that the JSON is compact: `"type": "hello"` would match the first
    // pattern, while `"type":"hello"` doesn't.
    EXPECT_EQ(received[0].text.view().find("\": "), std::string::npos);
    EXPECT_EQ(received[0].text.view().find(", \""), std::string::npos);

    l.connection->send(MacFrame::ping());
    ASSERT_TRUE(runUntil(l.loop, [&] {
        // The empty check has to come first, since back() on an empty vector is undefined.
        return !l.frames.empty() && l.frames.back().kind() == WorkerFrame::Kind::pong;
    }));
    EXPECT_TRUE(l.ends.empty());
}

TEST(DeviceConnectionLoopback, ARevokedTokenOpensThenEndsUnauthorized) {
    Loopback l;
    // The device is disconnected at the service while the client keeps its token, so the client
    // finds out only from the refused upgrade.
    ASSERT_TRUE(l.service.disconnectDevice(l.device.deviceId));
    // The loop doesn't run between this call and the check of `opens`, so onOpen must be called
    // inside connect() itself. The refusal can arrive only once waitForEnd() runs the loop.
    l.connect();
    EXPECT_EQ(l.opens, 1);  // before the handshake
    ASSERT_TRUE(l.waitForEnd());
    EXPECT_EQ(l.ends, std::vector<ConnectionEnd>{ConnectionEnd::unauthorized()});
}

TEST(DeviceConnectionLoopback, CloseCodesOfTheServiceGiveTheirEnds) {
    struct Case {
        std::uint16_t code;
        std::string reason;
        ConnectionEnd expected;
    };
    // Code 4002 passes its reason on, and an empty reason becomes no reason at all rather than an
    // empty text. For code 1000 the service's own word, "bye", is replaced by a fixed sentence.
    const std::vector<Case> cases = {
        {4000, "", ConnectionEnd::replaced()},
        {4001, "", ConnectionEnd::disconnectedByPerson()},
        {4002, "Update Orvell to keep using it.",
         ConnectionEnd::protocolMismatch("Update Orvell to keep using it.")},
        {4002, "", ConnectionEnd::protocolMismatch(std::nullopt)},
        {1000, "bye", ConnectionEnd::dropped("Orvell closed the connection.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // A new fixture for each case gives it an empty `ends` and a connection that hasn't been
        // closed yet.
        Loopback l;
        l.connectAndWaitForHello();
        ASSERT_TRUE(l.service.closeDevice(c.code, c.reason));
        ASSERT_TRUE(l.waitForEnd());
        EXPECT_EQ(l.ends, std::vector<ConnectionEnd>{c.expected});
        EXPECT_FALSE(l.connection->isOpen());
    }
}

TEST(DeviceConnectionLoopback, AMessageOver16MiBDropsTheConnection) {
    Loopback l;
    l.connectAndWaitForHello();
    CallFrame call;
    call.id = "call-big";
    call.connector = ConnectorID::files;
    call.tool = "read_file";
    // The padding alone is 16 * 1024 * 1024 = 16,777,216 bytes, so the JSON around it takes the
    // message over 16 MiB.
    call.arguments.set("padding", std::string(16 * 1024 * 1024, 'a'));
    call.deadlineMilliseconds = 1000;
    auto reply = l.service.callTool(call);
    ASSERT_TRUE(l.waitForEnd());
    EXPECT_EQ(l.ends, std::vector<ConnectionEnd>{
                          ConnectionEnd::dropped("A message from Orvell was too large.")});
    // Ending the connection isn't enough: the oversized call must not have been handed to onFrame
    // before the drop either.
    for (const auto& frame : l.frames)
        EXPECT_NE(frame.kind(), WorkerFrame::Kind::call);
}

TEST(DeviceConnectionLoopback, AnUnreachableServiceEndsDropped) {
    Loopback l;
    // The address is read while the service is up, so the connection goes to a real port that has
    // just lost its listener.
    const std::string url = l.url();
    l.service.stop();
    l.connection->connect(url, l.device.deviceToken);
    ASSERT_TRUE(l.waitForEnd());
    // Exactly one end may be reported, and the fatal check also guards the index on the next line.
    ASSERT_EQ(l.ends.size(), 1u);
    EXPECT_EQ(l.ends[0], ConnectionEnd::dropped("Orvell can't be reached."));
}

}  // namespace
}  // namespace orvell::app
