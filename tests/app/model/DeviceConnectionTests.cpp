/*
 * Drives a DeviceConnection over a scripted socket on a hand-turned loop, so neither time nor
 * network moves until a test says so. A test connects, makes the fake socket deliver, fail or
 * complete writes, turns the loop, and then compares the recorded events, the frames sent and the
 * captured log. Together the tests pin down a life cycle: an open, frames in and out with a
 * heartbeat beside them, and one end at most. Replacing or tearing down a connection reports no
 * end, and what the old socket does later must not reach the callbacks.
 */
#include "app/model/DeviceConnection.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kit/protocol/frames/DeviceProtocol.hpp"
#include "platform/runtime/ManualLoop.hpp"
#include "tests/support/FakeWebSocket.hpp"

namespace orvell::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeWebSocket;
using testing::FakeWebSocketSession;

constexpr const char* kURL = "wss://orvell.example/devices/connect";

// One connection on a ManualLoop with a scripted socket, and everything it reported.
struct Fixture {
    // Declared first so that it is destroyed last, after the fixture's handles to the connection
    // and the session. The log capture comes last, so it records from after the connection was
    // made.
    ManualLoop loop;
    std::shared_ptr<FakeWebSocketSession> session = std::make_shared<FakeWebSocketSession>();
    std::shared_ptr<DeviceConnection> connection =
        DeviceConnection::make(loop, session, "com.quillon.Orvell");
    std::vector<std::string> events;  // "open", "frame:<kind>", "end:<description>"
    ScopedLogCapture log;

    // The callbacks capture this, so a fixture has to stay where it was built; a copy's connection
    // would go on writing into the first fixture's events.
    Fixture() {
        connection->onOpen = [this] { events.push_back("open"); };
        connection->onFrame = [this](WorkerFrame frame) {
            events.push_back("frame:" + std::to_string(static_cast<int>(frame.kind())));
        };
        connection->onEnd = [this](ConnectionEnd end) {
            events.push_back("end:" + end.description());
        };
    }

    // Gives the socket made by this very call. After a second call the earlier reference still
    // means the old socket, which the replace tests rely on.
    FakeWebSocket& connect() {
        connection->connect(kURL, "token-1");
        return session->last();
    }
    std::vector<std::string> ends() const {
        std::vector<std::string> out;
        for (const auto& e : events) {
            // rfind with position 0 can match at the start and nowhere else, so this is a prefix
            // test.
            if (e.rfind("end:", 0) == 0)
                out.push_back(e);
        }
        return out;
    }
};

// Uses the same cast and prefix as the onFrame callback above, so a received pong can be compared
// as a plain string.
const std::string kPong = "frame:" + std::to_string(static_cast<int>(WorkerFrame::Kind::pong));

// JSON has no way to write NaN, so this frame can be built but not encoded. It feeds the failure
// paths of send and sendWithDeadline.
MacFrame nanFrame() {
    JSONObject value{{"x", JSONValue(std::numeric_limits<double>::quiet_NaN())}};
    return MacFrame::result(ResultFrame{"call-1", CallOutcome::success(value)});
}

TEST(DeviceConnectionOpen, StartsTheSocketWithTheTokenAndCallsOnOpenBeforeTheHandshake) {
    Fixture f;
    auto& socket = f.connect();
    EXPECT_TRUE(socket.started());
    EXPECT_EQ(socket.request().url, kURL);
    ASSERT_EQ(socket.request().headers.size(), 1u);
    EXPECT_EQ(socket.request().headers[0],
              (std::pair<std::string, std::string>{"Authorization", "Bearer token-1"}));
    // The loop hasn't been turned yet, so onOpen must have run inside connect() itself, before any
    // answer from the service.
    EXPECT_EQ(f.events, std::vector<std::string>{"open"});
    EXPECT_TRUE(socket.hasPendingReceive());
    // The upgrade is refused afterwards: the end follows the open.
    socket.setHttpStatus(401);
    // This text is missing from the expected end: with status 401 the error is not consulted.
    socket.fail("Orvell refused the connection.");
    f.loop.runUntilIdle();
    EXPECT_EQ(f.events, (std::vector<std::string>{"open", "end:unauthorized"}));
    EXPECT_FALSE(f.connection->isOpen());
    // The socket is cancelled with 1000 even though it had already failed by itself.
    EXPECT_EQ(socket.cancelCode(), 1000);
    EXPECT_TRUE(f.log.contains("Connection ended: unauthorized"));
}

// The order of precedence is status 401, then close codes 4002, 4001 and 4000, and the error text
// for what remains. So 401 with 4002 gives unauthorized, 4001 with an error gives
// disconnectedByPerson, and 503 without a close code falls through to dropped with the error text.
TEST(DeviceConnectionEnd, IsDerivedFromStatusCloseCodeAndError) {
    struct Case {
        const char* name;
        std::optional<unsigned> status;
        std::optional<std::uint16_t> code;
        std::optional<std::string> reason;
        std::string expected;
    };
    // In the row with invalid bytes, the lone FF becomes the replacement character EF BF BD, so
    // three bytes go in and five come out. The literals are split before the b because b is a hex
    // digit and would otherwise be read as part of the escape.
    const std::vector<Case> cases = {
        {"401 wins over any close state", 401, 4002, "old", "end:unauthorized"},
        {"401 with a close 1000", 401, 1000, std::nullopt, "end:unauthorized"},
        {"4002 with a reason", 101, 4002, "Update Orvell", "end:protocolMismatch(Update Orvell)"},
        {"4002 without a reason", 101, 4002, std::nullopt, "end:protocolMismatch"},
        {"4002 with an empty reason", 101, 4002, "", "end:protocolMismatch"},
        {"4002 with invalid bytes in the reason", 101, 4002,
         "a\xFF"
         "b",
         "end:protocolMismatch(a\xEF\xBF\xBD"
         "b)"},
        {"4001 together with an error", 101, 4001, "bye", "end:disconnectedByPerson"},
        {"4000", 101, 4000, std::nullopt, "end:replaced"},
        {"1000 from the service uses the error", 101, 1000, "fine",
         "end:dropped(Orvell closed the connection.)"},
        {"a plain transport error", std::nullopt, std::nullopt, std::nullopt,
         "end:dropped(Orvell closed the connection.)"},
        {"a refused upgrade other than 401", 503, std::nullopt, std::nullopt,
         "end:dropped(Orvell closed the connection.)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto& socket = f.connect();
        // A case without a status or code leaves the fake as it was, which is how a transport
        // error with no answer at all is played.
        if (c.status)
            socket.setHttpStatus(*c.status);
        if (c.code)
            socket.setClose(*c.code, c.reason);
        // The same error goes into each case, so its text in a result shows that neither the
        // status nor the close code decided the end.
        socket.fail("Orvell closed the connection.");
        f.loop.runUntilIdle();
        EXPECT_EQ(f.ends(), std::vector<std::string>{c.expected});
        EXPECT_FALSE(f.connection->isOpen());
    }
}

// Two failed writes and a failed receive are all waiting when the loop turns. The first one
// handled ends the connection and the others must find nothing left to end.
TEST(DeviceConnectionEnd, AFailedSendOrPingEndsTheConnectionOnce) {
    Fixture f;
    auto& socket = f.connect();
    f.connection->send(MacFrame::ping());
    f.connection->send(MacFrame::ping());
    // The index counts writes in the order they were sent, starting at 0.
    socket.completeWrite(0, WebSocketError{"The connection to Orvell was lost."});
    socket.completeWrite(1, WebSocketError{"The connection to Orvell was lost."});
    socket.fail("The connection to Orvell was lost.");
    f.loop.runUntilIdle();
    EXPECT_EQ(f.ends(),
              std::vector<std::string>{"end:dropped(The connection to Orvell was lost.)"});

    // After the finish nothing of that socket does anything, ticks included.
    f.events.clear();
    // Five minutes would hold ten 30-second ticks if the heartbeat were still running.
    f.loop.advance(5min);
    EXPECT_TRUE(f.events.empty());
    EXPECT_EQ(socket.sent().size(), 2u);  // no ping after the end
}

TEST(DeviceConnectionReplace, ConnectWhileOpenClosesTheOldSocketSilently) {
    Fixture f;
    auto& first = f.connect();
    f.connection->send(MacFrame::ping());
    auto& second = f.connect();
    EXPECT_EQ(first.cancelCode(), 1000);
    // No cancel code at all: closing the old socket must not touch its successor.
    EXPECT_FALSE(second.cancelCode());
    // The old socket's late receive error and late send completion are ignored.
    first.setClose(4000, std::nullopt);
    first.fail("Orvell closed the connection.");
    first.completeWrite(0, WebSocketError{"The connection to Orvell was lost."});
    f.loop.runUntilIdle();
    // A close code of 4000 normally reads as replaced, so an end event here would mean that the
    // old socket's failure had been taken for the new one's.
    EXPECT_EQ(f.events, (std::vector<std::string>{"open", "open"}));
    EXPECT_TRUE(f.connection->isOpen());
    // The new one still works.
    ASSERT_TRUE(second.deliverText(std::string(DeviceProtocol::pongText)));
    f.loop.runUntilIdle();
    EXPECT_EQ(f.events.back(), kPong);
    // One receive takes one message, so the connection has to ask again after each; without that
    // the next frame would never be read.
    EXPECT_TRUE(second.hasPendingReceive());
}

TEST(DeviceConnectionReplace, TeardownReportsNoEndAndMovesTheGeneration) {
    Fixture f;
    auto& socket = f.connect();
    const auto g = f.connection->generation();
    f.connection->teardown();
    // Only growth is checked, so code that compares generations must not count on a particular
    // step.
    EXPECT_GT(f.connection->generation(), g);
    EXPECT_EQ(socket.cancelCode(), 1000);
    socket.fail("Orvell closed the connection.");
    // Two minutes is beyond the 75 seconds of silence that end an open connection, so a heartbeat
    // left running would show up as an end.
    f.loop.advance(2min);
    EXPECT_EQ(f.events, std::vector<std::string>{"open"});
    // send with no socket is silent.
    f.connection->send(MacFrame::ping());
    EXPECT_TRUE(socket.sent().empty());
}

// Silence is looked at on the 30-second ticks and not in between. At 30 s and 60 s it is below the
// limit and a ping goes out; 75 s passes unnoticed, and the tick at 90 s ends the connection in
// place of a third ping. The pings sent do not count as hearing from the service.
TEST(DeviceConnectionHeartbeat, PingsEvery30SecondsAndDropsASilentService) {
    Fixture f;
    auto& socket = f.connect();
    f.loop.advance(29s);
    EXPECT_TRUE(socket.sent().empty());
    f.loop.advance(1s);
    EXPECT_EQ(socket.sent(), std::vector<std::string>{std::string(DeviceProtocol::pingText)});
    f.loop.advance(30s);
    EXPECT_EQ(socket.sent().size(), 2u);
    EXPECT_TRUE(f.ends().empty());
    f.loop.advance(30s);                  // 90 s of silence
    EXPECT_EQ(socket.sent().size(), 2u);  // no ping at 90 s
    EXPECT_EQ(f.ends(),
              std::vector<std::string>{"end:dropped(No answer from Orvell for 75 seconds.)"});
    EXPECT_EQ(socket.cancelCode(), 1000);
    EXPECT_TRUE(f.log.contains("Connection ended: dropped(No answer from Orvell for 75 seconds.)"));
    f.loop.advance(10min);
    EXPECT_EQ(f.ends().size(), 1u);
}

// The limit is strict. A message at 15 s leaves exactly 75 s at the 90 s tick, which passes; one
// at 14.999 s leaves 75.001 s, which drops.
TEST(DeviceConnectionHeartbeat, SilenceIsMeasuredFromTheLastMessageAtEachTick) {
    struct Case {
        const char* name;
        MainLoop::Duration heardAt;  // since connect
        bool dropsAt90;
    };
    const std::vector<Case> cases = {
        {"a pong at 70 s", 70s, false},
        {"exactly 75 s of silence", 15s, false},
        {"75.001 s of silence", 14999ms, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto& socket = f.connect();
        f.loop.advance(c.heardAt);
        ASSERT_TRUE(socket.deliverText(std::string(DeviceProtocol::pongText)));
        // The loop already stands at heardAt, so adding the remainder lands on 90 s after connect
        // in every case: 15 s plus 75 s, for instance.
        f.loop.advanceTo(f.loop.now() + (90s - c.heardAt));
        EXPECT_EQ(f.ends().size(), c.dropsAt90 ? 1u : 0u);
        EXPECT_EQ(f.connection->isOpen(), !c.dropsAt90);
        // Pings went out at 30 s and 60 s in all cases; the third, at 90 s, exists only if that
        // tick didn't drop the connection.
        EXPECT_EQ(socket.sent().size(), c.dropsAt90 ? 2u : 3u);
    }
}

TEST(DeviceConnectionHeartbeat, AFailedPingEndsTheConnection) {
    Fixture f;
    auto& socket = f.connect();
    f.loop.advance(30s);
    // Nothing was sent by hand, so write 0 is the heartbeat's own ping.
    socket.completeWrite(0, WebSocketError{"The connection to Orvell was lost."});
    f.loop.runUntilIdle();
    EXPECT_EQ(f.ends(),
              std::vector<std::string>{"end:dropped(The connection to Orvell was lost.)"});
}

TEST(DeviceConnectionReceive, HandlesTextAndBinaryAlikeAndCountsEveryMessageAsHeard) {
    Fixture f;
    auto& socket = f.connect();
    ASSERT_TRUE(socket.deliver(
        WebSocketMessage{WebSocketMessage::Kind::binary, std::string(DeviceProtocol::pongText)}));
    f.loop.runUntilIdle();
    EXPECT_EQ(f.events.back(), kPong);

    // Undecodable messages are logged, without their text, and still count as heard.
    struct Case {
        const char* name;
        WebSocketMessage message;
        std::string logged;
    };
    // In the second row the type is a, a newline, b and 100 x, 103 characters in all. The cut to
    // 64 keeps the first three and 61 x, and the newline is escaped after that, so the longer
    // escape doesn't use up any of the 64.
    const std::vector<Case> cases = {
        {"unknown type",
         {WebSocketMessage::Kind::text, R"({"type":"launch","secret":"s3cr3t"})"},
         "Ignored a frame: This version doesn't understand \"launch\" frames."},
        {"unknown type with control characters, cut to 64",
         {WebSocketMessage::Kind::text,
          "{\"type\":\"a\\nb" + std::string(100, 'x') + "\",\"secret\":\"s3cr3t\"}"},
         "Ignored a frame: This version doesn't understand \"a\\u000ab" + std::string(61, 'x') +
             "\" frames."},
        {"not JSON", {WebSocketMessage::Kind::text, "s3cr3t"}, "Ignored a frame: "},
        {"binary with invalid bytes",
         {WebSocketMessage::Kind::binary, "{\"type\":\"s3cr3t\xFF\"}"},
         "Ignored a frame: This version doesn't understand \"s3cr3t\xEF\xBF\xBD\" frames."},
    };
    // The cases share one connection and arrive at 40, 80, 120 and 160 s. If undecodable messages
    // didn't count as heard, the last good one at 0 s would lead to a drop at the 90 s tick.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, so that exactly one line can be expected below.
        f.log.sink().clear();
        f.loop.advance(40s);
        ASSERT_TRUE(socket.deliver(c.message));
        f.loop.runUntilIdle();
        const auto messages = f.log.messages();
        ASSERT_EQ(messages.size(), 1u);
        // Compares the beginning only, which leaves the parser's own wording free in the row that
        // isn't JSON.
        EXPECT_EQ(messages[0].rfind(c.logged, 0), 0u) << messages[0];
        // In that row the marker is the frame type itself, which the log line names on purpose; in
        // the others it is content and must stay out.
        if (std::string(c.name) != "binary with invalid bytes") {
            EXPECT_EQ(messages[0].find("s3cr3t"), std::string::npos);
        }
        EXPECT_TRUE(f.connection->isOpen());
        EXPECT_TRUE(socket.hasPendingReceive());
    }
    // Every undecodable message was heard: 160 s in, nothing dropped.
    EXPECT_TRUE(f.ends().empty());
}

TEST(DeviceConnectionReceive, WithoutOnFrameNothingIsDecoded) {
    Fixture f;
    f.connection->onFrame = nullptr;
    auto& socket = f.connect();
    ASSERT_TRUE(socket.deliverText("not a frame"));
    f.loop.runUntilIdle();
    // The same text with a callback set would have logged an ignored frame, so an empty log shows
    // that the decoder wasn't reached.
    EXPECT_TRUE(f.log.messages().empty());
    EXPECT_TRUE(socket.hasPendingReceive());
}

// Because encoding comes first, a frame that can't be encoded is logged whether or not there is a
// socket. It costs only that frame: the connection stays open and the next send works, unlike in
// sendWithDeadline.
TEST(DeviceConnectionSend, EncodesBeforeLookingAtTheSocket) {
    Fixture f;
    f.connection->send(nanFrame());  // closed: still logged
    EXPECT_EQ(f.log.messages().size(), 1u);
    auto& socket = f.connect();
    f.connection->send(nanFrame());
    EXPECT_EQ(f.log.messages().size(), 2u);
    EXPECT_EQ(f.log.messages()[1].rfind("A frame didn't encode: ", 0), 0u);
    EXPECT_EQ(f.log.sink().entries()[1].level, LogLevel::error);
    EXPECT_TRUE(socket.sent().empty());
    EXPECT_TRUE(f.connection->isOpen());
    f.connection->send(MacFrame::ping());
    EXPECT_EQ(socket.sent(), std::vector<std::string>{R"({"type":"ping"})"});
}

// The completed write and the deadline compete for a single completion, and whichever comes first
// also closes the socket. An end, a new connect or a teardown in the meantime discards the
// completion, hence the zeros.
TEST(DeviceConnectionSendWithDeadline, CallsTheCompletionAtMostOnce) {
    enum class Race {
        closed,
        unencodable,
        writeFirst,
        deadlineFirst,
        finishFirst,
        connectFirst,
        teardownFirst
    };
    struct Case {
        const char* name;
        Race race;
        int completions;
    };
    const std::vector<Case> cases = {
        {"closed", Race::closed, 1},
        {"unencodable", Race::unencodable, 1},
        {"the write completes first", Race::writeFirst, 1},
        {"the deadline comes first", Race::deadlineFirst, 1},
        {"finish comes first", Race::finishFirst, 0},
        {"connect comes first", Race::connectFirst, 0},
        {"teardown comes first", Race::teardownFirst, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        int completions = 0;
        auto count = [&] { ++completions; };
        if (c.race == Race::closed) {
            f.connection->sendWithDeadline(MacFrame::ping(), 1.5, count);
            EXPECT_EQ(completions, 1);  // at once
            // Leaves before a socket exists, since the checks below need one.
            continue;
        }
        auto& socket = f.connect();
        f.connection->sendWithDeadline(c.race == Race::unencodable ? nanFrame() : MacFrame::ping(),
                                       1.5, count);
        switch (c.race) {
            case Race::unencodable:
                EXPECT_EQ(completions, 1);
                EXPECT_EQ(socket.cancelCode(), 1000);
                break;
            case Race::writeFirst:
                // One second is inside the 1.5 second deadline. The ten seconds added after the
                // switch then pass it, so a timer left running would count a second completion.
                f.loop.advance(1s);
                socket.completeWrite(0);
                f.loop.runUntilIdle();
                EXPECT_EQ(completions, 1);
                EXPECT_EQ(socket.cancelCode(), 1000);
                break;
            case Race::deadlineFirst:
                // Stops one millisecond short to show that the deadline is in seconds and isn't
                // early.
                f.loop.advance(1499ms);
                EXPECT_EQ(completions, 0);
                f.loop.advance(1ms);
                EXPECT_EQ(completions, 1);
                EXPECT_EQ(socket.cancelCode(), 1000);
                // A write that completes after its deadline must leave the count at 1, which is
                // checked after the switch.
                socket.completeWrite(0);
                break;
            case Race::finishFirst:
                socket.fail("Orvell closed the connection.");
                f.loop.runUntilIdle();
                socket.completeWrite(0);
                break;
            case Race::connectFirst:
                f.connect();
                // This is still the first socket; its late completion must not be taken for a
                // write on the new one.
                socket.completeWrite(0);
                break;
            case Race::teardownFirst:
                f.connection->teardown();
                break;
            case Race::closed:
                break;
        }
        f.loop.advance(10s);
        EXPECT_EQ(completions, c.completions);
        // With connectFirst the second socket may be open, so that case is exempt.
        EXPECT_FALSE(f.connection->isOpen() && c.race != Race::connectFirst);
        // A send error is never reported as an end here.
        if (c.race != Race::finishFirst) {
            EXPECT_TRUE(f.ends().empty());
        }
    }
}

TEST(DeviceConnectionLifetime, DestroyedWithATimerAReceiveAndAWritePending) {
    ManualLoop loop;
    auto session = std::make_shared<FakeWebSocketSession>();
    int calls = 0;
    {
        auto connection = DeviceConnection::make(loop, session, "com.quillon.Orvell");
        connection->onEnd = [&](ConnectionEnd) { ++calls; };
        connection->onFrame = [&](WorkerFrame) { ++calls; };
        connection->connect(kURL, "token-1");
        connection->send(MacFrame::ping());
        connection->sendWithDeadline(MacFrame::ping(), 1.5, [&] { ++calls; });
    }
    // The session lives outside the block, so its last socket can still be driven after the
    // connection's handle is gone. Whatever it reports now must find no callback to run.
    auto& socket = session->last();
    socket.completeWrite(0, WebSocketError{"lost"});
    socket.completeWrite(1);
    socket.deliverText(std::string(DeviceProtocol::pongText));
    // Goes past the 1.5 second deadline and several heartbeat ticks, the timers that were pending
    // at destruction.
    loop.advance(5min);
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace orvell::app
