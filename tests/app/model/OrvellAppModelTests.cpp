/*
 * Drives the application model through a harness with fake agents, sockets, HTTP and power
 * services, on a loop whose time moves when a test advances it. A test first sets defaults,
 * credentials and agent answers, because the model reads them when it is made or started. It then
 * calls `started()`, feeds in worker frames, agent events or system messages, and lets the loop
 * run. The outcome is read from the frames on the fake socket, the requests each fake agent got,
 * the activity list and the stored credentials. As time is simulated, deadlines and reconnect
 * waits are checked to the millisecond.
 */
#include "app/model/OrvellAppModel.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/protocol/frames/FrameCoder.hpp"
#include "kit/protocol/setup/URLParts.hpp"
#include "platform/logging/Logger.hpp"
#include "tests/support/AppModelHarness.hpp"

namespace orvell::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgent;
using testing::FakeWebSocket;

// The refusal text is the same for each reason a connector isn't on, so the service can't tell
// from it whether the connector was switched off, never set up or lacks a permission.
const std::string kPaused = "The person paused Orvell on their Mac.";

using Harness = testing::AppModelHarness;
using testing::manifestJson;

// `agent` names the app that makes the call. Passing `std::nullopt` stands for a call without an
// app, such as one from the rules editor. The deadline is in milliseconds.
CallFrame callFor(ConnectorID connector, std::string id = "c1",
                  std::optional<CallAgent> agent = CallAgent{"a1", "Pal"},
                  std::int64_t deadline = 30'000) {
    CallFrame call;
    call.id = std::move(id);
    call.connector = connector;
    call.tool = "list_things";
    call.agent = std::move(agent);
    call.deadlineMilliseconds = deadline;
    return call;
}

// Uses `EXPECT` because a function that returns a value can't use `ASSERT`. If there is no result,
// the failure is already recorded and a made-up success is returned, so that `front()` isn't
// called on an empty list.
ResultFrame onlyResult(Harness& h) {
    std::vector<MacFrame> results = h.sentOf(MacFrame::Kind::result);
    EXPECT_EQ(results.size(), 1u);
    if (results.empty()) {
        return ResultFrame{"", CallOutcome::success({})};
    }
    return *results.front().ifResult();
}

// ---- relay ----

TEST(OrvellAppModelRelay, RefusesCallsOfConnectorsThatAreNotOnWithoutAskingTheAgent) {
    // `wanted` is the person's switch and `setUp` records a finished set-up. `manifest` replaces
    // what the agent reports, and without one the harness's own answer stays.
    struct Case {
        const char* name;
        bool wanted;
        bool setUp;
        std::optional<std::string> manifest;
    };
    // In each case something different is missing. In the last, both flags are set and only the
    // permission reported by the agent keeps the connector from being on.
    const std::vector<Case> cases{
        {"off", false, true, std::nullopt},
        {"never set up", true, false, std::nullopt},
        {"needs Full Disk Access", true, true,
         manifestJson("messages", "NEEDS_PERMISSION",
                      R"({"kind":"FULL_DISK_ACCESS","status":"DENIED"})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.storeCredentials();
        h.defaults.set("OrvellMessagesOn", JSONValue(c.wanted));
        h.defaults.set("OrvellMessagesSetUp", JSONValue(c.setUp));
        if (c.manifest) {
            h.agent(ConnectorID::messages).answer("manifestWithReply:", *c.manifest);
        }
        OrvellAppModel& model = h.started();
        // Starting the model already sends requests to the agent, so the check below compares with
        // this count instead of zero.
        const std::size_t asked = h.agent(ConnectorID::messages).sent().size();
        model.handleFrame(WorkerFrame::call(callFor(ConnectorID::messages)));
        h.loop.runUntilIdle();

        const ResultFrame result = onlyResult(h);
        EXPECT_EQ(result.id, "c1");
        ASSERT_NE(result.outcome.ifFailure(), nullptr);
        EXPECT_EQ(result.outcome.ifFailure()->code, ConnectorErrorCode::paused);
        EXPECT_EQ(result.outcome.ifFailure()->message, kPaused);
        // The unchanged count shows that the refusal is decided in the model and the call never
        // gets to the agent.
        EXPECT_EQ(h.agent(ConnectorID::messages).sent().size(), asked);
        EXPECT_EQ(h.activityTexts(), std::vector<std::string>{"Pal: refused, Orvell is paused"});
    }
}

// The deadline travels with the call, here 1500 ms. Nothing may be sent at 1499 ms, and the
// failure has to go out at 1500 ms.
TEST(OrvellAppModelRelay, ASilentAgentFailsTheCallAtItsDeadlineExactly) {
    Harness h;
    h.storeCredentials();
    h.turnedOn(ConnectorDescriptor::photos());
    h.started();
    h.agent(ConnectorID::photos).never("call:reply:");
    h.model->handleFrame(
        WorkerFrame::call(callFor(ConnectorID::photos, "c9", CallAgent{"a", "Pal"}, 1500)));
    // Lets the call reach the agent without moving the clock, so the 1500 ms are counted from
    // here.
    h.loop.runUntilIdle();
    h.loop.advance(1499ms);
    EXPECT_TRUE(h.sentOf(MacFrame::Kind::result).empty());
    h.loop.advance(1ms);
    const ResultFrame result = onlyResult(h);
    EXPECT_EQ(result.id, "c9");
    ASSERT_NE(result.outcome.ifFailure(), nullptr);
    EXPECT_EQ(result.outcome.ifFailure()->code, ConnectorErrorCode::internalError);
    // The service gets a text that names the silent agent, while the activity list below says just
    // that a call failed.
    EXPECT_EQ(result.outcome.ifFailure()->message, "Orvell Photos didn't answer on the Mac.");
    EXPECT_EQ(h.activityTexts(), std::vector<std::string>{"Pal: a call failed"});
}

// The agent answers under the id `unknown`, yet the result goes out as `c2`: the model uses the id
// of the call it relayed, not the one in the reply.
TEST(OrvellAppModelRelay, AnswersUnderTheCallsIdAndRecordsOnlyCallsOfAnApp) {
    struct Case {
        const char* name;
        std::optional<CallAgent> agent;
        std::size_t entries;
    };
    // A call without an app is relayed like any other but leaves no entry in the activity list.
    for (const Case& c : std::vector<Case>{{"named app", CallAgent{"a1", "Pal"}, 1},
                                           {"rules editor", std::nullopt, 0}}) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.storeCredentials();
        h.turnedOn(ConnectorDescriptor::notes());
        // The agent never sent a manifest; the slot is on all the same.
        h.agent(ConnectorID::notes)
            .answer("call:reply:", R"({"id":"unknown","ok":true,"type":"result","value":{"n":1}})");
        h.started();
        h.model->handleFrame(WorkerFrame::call(callFor(ConnectorID::notes, "c2", c.agent)));
        h.loop.runUntilIdle();
        const ResultFrame result = onlyResult(h);
        EXPECT_EQ(result.id, "c2");
        EXPECT_TRUE(result.outcome.isSuccess());
        EXPECT_EQ(h.model->activity().entries().size(), c.entries);
    }
}

// The slow call comes first and takes 5 s, the fast one second and takes 1 s. `fast` can be
// answered first only if the second call doesn't wait for the first.
TEST(OrvellAppModelRelay, CallsRunSideBySide) {
    Harness h;
    h.storeCredentials();
    h.turnedOn(ConnectorDescriptor::notes());
    h.turnedOn(ConnectorDescriptor::files());
    h.agent(ConnectorID::notes)
        .answerAfter("call:reply:", 5s, R"({"id":"slow","ok":true,"type":"result","value":{}})");
    h.agent(ConnectorID::files)
        .answerAfter("call:reply:", 1s, R"({"id":"fast","ok":true,"type":"result","value":{}})");
    h.started();
    h.model->handleFrame(WorkerFrame::call(callFor(ConnectorID::notes, "slow")));
    h.model->handleFrame(WorkerFrame::call(callFor(ConnectorID::files, "fast")));
    // Ten seconds would be enough even for one call after the other (5 + 1), so a relay that ran
    // them in turn would fail on the order below and not on the count.
    h.loop.advance(10s);
    const std::vector<MacFrame> results = h.sentOf(MacFrame::Kind::result);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].ifResult()->id, "fast");
    EXPECT_EQ(results[1].ifResult()->id, "slow");
}

// ---- welcome and policies ----

ConnectorPoliciesFrame<> policiesFor(ConnectorID id) {
    // One rule is enough, as the tests look at the requests a policies frame sets off and not at
    // the rules in it.
    ConnectorPoliciesFrame<> frame;
    frame.connector = id;
    frame.agents.push_back(AgentPolicy<JSONValue>{"a1", "Pal", AccessLevel::off, JSONValue()});
    return frame;
}

TEST(OrvellAppModelFrames, AWelcomeMarksEverySlotForOneReplayAtItsNextPolicies) {
    Harness h;
    h.storeCredentials();
    h.started();
    // The welcome carries an event id for Messages and none for Reminders, so both forms of the
    // replay request are covered.
    h.welcome({{"messages", "e7"}});
    for (ConnectorID id : {ConnectorID::messages, ConnectorID::reminders}) {
        h.agent(id).answer("localStatusWithReply:", R"({"sendingPaused":[]})");
    }
    // Both agents were already asked things during the start, so what follows is indexed from
    // these counts.
    const std::size_t messagesBefore = h.agent(ConnectorID::messages).sent().size();
    const std::size_t remindersBefore = h.agent(ConnectorID::reminders).sent().size();
    h.model->handleFrame(WorkerFrame::policies(policiesFor(ConnectorID::messages)));
    h.model->handleFrame(WorkerFrame::policies(policiesFor(ConnectorID::reminders)));
    h.loop.runUntilIdle();

    const auto& messages = h.agent(ConnectorID::messages).sent();
    // Three requests in a fixed order: the rules first, then the replay, then the local status.
    // The agent has its rules before it is asked to send old events again.
    ASSERT_EQ(messages.size(), messagesBefore + 3);
    EXPECT_EQ(messages[messagesBefore].selector, "setPolicies:reply:");
    EXPECT_EQ(messages[messagesBefore + 1].selector, "replayEventsAfterEventId:reply:");
    // `e7` is the id from the welcome, so the agent replays just what came after it.
    EXPECT_EQ(messages[messagesBefore + 1].argument, std::optional<std::string>("e7"));
    EXPECT_EQ(messages[messagesBefore + 2].selector, "localStatusWithReply:");
    const auto& reminders = h.agent(ConnectorID::reminders).sent();
    ASSERT_EQ(reminders.size(), remindersBefore + 3);
    EXPECT_EQ(reminders[remindersBefore + 1].selector, "replayEventsAfterEventId:reply:");
    // The welcome held no id for Reminders. The replay is asked for all the same, without a
    // starting point.
    EXPECT_EQ(reminders[remindersBefore + 1].argument, std::nullopt);
    // The model keeps the rules it last passed on.
    EXPECT_TRUE(h.model->slot(ConnectorID::messages)->lastPolicies.get().has_value());

    // A second policies frame asks no replay.
    h.model->handleFrame(WorkerFrame::policies(policiesFor(ConnectorID::messages)));
    h.loop.runUntilIdle();
    const auto& again = h.agent(ConnectorID::messages).sent();
    // 3 requests from the first frame and 2 from this one make 5. The welcome's mark was used up
    // by the first frame, so the replay is missing here.
    ASSERT_EQ(again.size(), messagesBefore + 5);
    EXPECT_EQ(again[messagesBefore + 3].selector, "setPolicies:reply:");
    EXPECT_EQ(again[messagesBefore + 4].selector, "localStatusWithReply:");
}

TEST(OrvellAppModelFrames, AWelcomeWithAnotherLabelRewritesTheCredentials) {
    // `notifications` is how often the account observers should be called.
    struct Case {
        const char* label;
        int notifications;
    };
    // The first label equals the stored one, so nothing changes and nobody is told. Its expected 0
    // also shows that observing doesn't call the observer by itself.
    for (const Case& c : std::vector<Case>{{"pat@example.com", 0}, {"Pat at work", 1}}) {
        SCOPED_TRACE(c.label);
        Harness h;
        h.storeCredentials();
        h.started();
        int told = 0;
        Observation watch = h.model->observeAccount([&](const AccountState&) { ++told; });
        h.welcome({}, c.label);
        EXPECT_EQ(told, c.notifications);
        // The device id and token stay as they were stored. The label alone follows the welcome,
        // in the account state as well as in the keychain.
        const DeviceCredentials expected{"dev-1", "token-1", c.label};
        EXPECT_EQ(h.model->account(), AccountState::signedIn(expected));
        EXPECT_EQ(h.model->credentialStore().load(), std::optional<DeviceCredentials>(expected));
        EXPECT_EQ(h.model->connection(), ConnectionStatus::connected());
    }
}

// Photos isn't turned on in this test. An acknowledgement is passed to its agent anyway.
TEST(OrvellAppModelFrames, AnAckReachesTheAgent) {
    Harness h;
    h.storeCredentials();
    h.started();
    h.model->handleFrame(WorkerFrame::ack(AckFrame{ConnectorID::photos, "e3"}));
    h.loop.runUntilIdle();
    const auto& sent = h.agent(ConnectorID::photos).sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().selector, "acknowledgeEvent:");
    EXPECT_EQ(sent.back().argument, std::optional<std::string>("e3"));
}

// ---- events ----

TEST(OrvellAppModelEvents, ForwardsEventsOnlyWhenConnectedAndOn) {
    // `welcomed` stands for a connection the service has accepted. A started model without a
    // welcome is still connecting.
    struct Case {
        const char* name;
        bool welcomed;
        bool on;
        std::size_t forwarded;
    };
    // Each of the first two cases differs from the last in a single condition, which shows that
    // both are needed. An event that doesn't meet them isn't sent.
    for (const Case& c : std::vector<Case>{{"connecting", false, true, 0},
                                           {"connector off", true, false, 0},
                                           {"connected and on", true, true, 1}}) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.storeCredentials();
        h.turnedOn(ConnectorDescriptor::reminders(), c.on);
        h.started();
        if (c.welcomed) {
            h.welcome();
        }
        EventFrame event;
        event.connector = ConnectorID::reminders;
        event.name = "reminder.changed";
        event.eventId = "e1";
        // Calls the model directly with a finished frame. The next test goes the longer way,
        // through the agent's endpoint and its JSON text.
        h.model->connectorEmittedEvent(event);
        h.loop.runUntilIdle();
        EXPECT_EQ(h.sentOf(MacFrame::Kind::event).size(), c.forwarded);
    }
}

TEST(OrvellAppModelEvents, AnAgentsEventReachesTheServiceThroughItsEndpoint) {
    Harness h;
    h.storeCredentials();
    h.turnedOn(ConnectorDescriptor::reminders());
    h.started();
    h.welcome();
    // The endpoint exists because the model opened a connection to this agent during its start.
    ASSERT_NE(h.agent(ConnectorID::reminders).endpoint(), nullptr);
    h.agent(ConnectorID::reminders)
        .endpoint()
        ->connectorDidEmitEvent(
            R"({"connector":"reminders","data":{},"eventId":"e2","name":"x","occurredAtMilliseconds":5})");
    h.loop.runUntilIdle();
    const std::vector<MacFrame> events = h.sentOf(MacFrame::Kind::event);
    // Exactly one frame: the event isn't sent twice on its way from the endpoint to the socket.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].ifEvent()->eventId, "e2");
}

// ---- hello ----

TEST(OrvellAppModelHello, ReportsEachSlotsStateAsTheServiceShouldSeeIt) {
    Harness h;
    // Messages on and ready; Notes wanted but needing the person; Photos not wanted; the rest
    // never answered.
    h.turnedOn(ConnectorDescriptor::messages());
    // Sets the wish but not the flag for a finished set-up. The Notes manifest has the same
    // default state as the Messages one, so the `needsPermission` expected below comes from the
    // missing set-up.
    h.defaults.set("OrvellNotesOn", JSONValue(true));
    h.agent(ConnectorID::messages).answer("manifestWithReply:", manifestJson("messages"));
    h.agent(ConnectorID::notes).answer("manifestWithReply:", manifestJson("notes"));
    h.agent(ConnectorID::photos).answer("manifestWithReply:", manifestJson("photos"));
    // Uses `make()` and a separate start, without stored credentials, so the test can look at the
    // signed-out state before it sets an account.
    h.make();
    h.model->start();
    h.loop.runUntilIdle();
    EXPECT_TRUE(h.sockets->sockets.empty());  // signed out: no socket, no hello

    // Puts the account in place directly. No sign-in runs, and setting it isn't relied on to
    // connect, hence the call to `connect()`.
    h.model->setAccount(AccountState::signedIn(DeviceCredentials{"dev-1", "token-1", "pat"}));
    h.model->connect();
    h.loop.runUntilIdle();
    const std::vector<MacFrame> hellos = h.sentOf(MacFrame::Kind::hello);
    ASSERT_EQ(hellos.size(), 1u);
    const HelloFrame& hello = *hellos[0].ifHello();
    EXPECT_EQ(hello.protocolVersion, 1);
    EXPECT_EQ(hello.appVersion, "1.2");
    EXPECT_EQ(hello.appleAccount, std::nullopt);
    // Three of the six slots are listed, in slot order. Those whose agents gave no manifest are
    // left out instead of being reported in some state.
    ASSERT_EQ(hello.connectors.size(), 3u);
    EXPECT_EQ(hello.connectors[0].id, ConnectorID::messages);
    EXPECT_EQ(hello.connectors[0].state, ConnectorState::ready);
    EXPECT_EQ(hello.connectors[1].id, ConnectorID::notes);
    EXPECT_EQ(hello.connectors[1].state, ConnectorState::needsPermission);
    EXPECT_EQ(hello.connectors[2].id, ConnectorID::photos);
    // The Photos agent reports itself ready, but the person doesn't want it, and the wish decides.
    EXPECT_EQ(hello.connectors[2].state, ConnectorState::paused);
    // Checks the raw text: without an Apple account the key is left out altogether, not sent as
    // null.
    EXPECT_EQ(h.socket().sent().front().find("appleAccount"), std::string::npos);
}

TEST(OrvellAppModelHello, EmptyWithoutManifestsAndSentAgainOnlyAfterAChange) {
    Harness h;
    h.storeCredentials();
    h.started();
    // A hello goes out at the start even when there is nothing to list, so the counts below start
    // from 1.
    ASSERT_EQ(h.sentOf(MacFrame::Kind::hello).size(), 1u);
    EXPECT_TRUE(h.sentOf(MacFrame::Kind::hello)[0].ifHello()->connectors.empty());

    // A refresh that changes nothing sends nothing.
    spawn(h.loop, h.model->connectorChanged(ConnectorID::files));
    h.loop.runUntilIdle();
    EXPECT_EQ(h.sentOf(MacFrame::Kind::hello).size(), 1u);

    // A changed manifest does.
    h.agent(ConnectorID::files).answer("manifestWithReply:", manifestJson("files"));
    spawn(h.loop, h.model->connectorChanged(ConnectorID::files));
    h.loop.runUntilIdle();
    EXPECT_EQ(h.sentOf(MacFrame::Kind::hello).size(), 2u);

    // So does another Apple account, once.
    h.agent(ConnectorID::messages)
        .answer("localSettings:reply:", R"({"appleAccount":"pat@icloud.example"})");
    // Asked twice with the same answer: the first finds a new account and sends the third hello,
    // the second finds no difference and sends none.
    spawn(h.loop, h.model->refreshAppleAccount());
    h.loop.runUntilIdle();
    spawn(h.loop, h.model->refreshAppleAccount());
    h.loop.runUntilIdle();
    const std::vector<MacFrame> hellos = h.sentOf(MacFrame::Kind::hello);
    ASSERT_EQ(hellos.size(), 3u);
    EXPECT_EQ(hellos[2].ifHello()->appleAccount, std::optional<std::string>("pat@icloud.example"));
}

// ---- lifecycle ----

TEST(OrvellAppModelLifecycle, DropsBackOffAndAWelcomeStartsAgain) {
    Harness h;
    h.storeCredentials();
    h.started();
    // The wait doubles from 1 s up to 32 s. The next step would be 64 s but is capped at 60 s, and
    // it stays there.
    const std::vector<std::chrono::seconds> waits{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
    for (std::size_t i = 0; i < waits.size(); ++i) {
        SCOPED_TRACE(i);
        const std::size_t before = h.sockets->sockets.size();
        // A drop without a close code or an HTTP status, as when the network fails.
        h.end(std::nullopt);
        EXPECT_EQ(h.model->connection(),
                  ConnectionStatus::offline(std::string("The network connection was lost.")));
        // Stops 1 ms short of the wait, so a reconnect that comes too early is caught as surely as
        // one that comes too late.
        h.loop.advance(waits[i] - 1ms);
        EXPECT_EQ(h.sockets->sockets.size(), before);
        h.loop.advance(1ms);
        EXPECT_EQ(h.sockets->sockets.size(), before + 1);
        EXPECT_EQ(h.model->connection(), ConnectionStatus::connecting());
    }
    // These sockets were opened without ever being welcomed, and so the counter kept rising. Only
    // the welcome sets it back to 0, not a socket that opens.
    h.welcome();
    EXPECT_EQ(h.model->reconnectAttempt(), 0);
    const std::size_t before = h.sockets->sockets.size();
    h.end(std::nullopt);
    // After the reset the wait is 1 s again. Without it, it would still be 60 s and no socket
    // would appear here.
    h.loop.advance(1s);
    EXPECT_EQ(h.sockets->sockets.size(), before + 1);
}

TEST(OrvellAppModelLifecycle, AnotherConnectionTakingOverWaitsAMinuteAndKeepsTheCounter) {
    Harness h;
    h.storeCredentials();
    h.started();
    // A plain drop and its reconnect bring the counter to 1, so that the test can tell a kept
    // counter from one that was reset or raised.
    h.end(std::nullopt);
    h.loop.advance(1s);
    ASSERT_EQ(h.model->reconnectAttempt(), 1);
    const std::size_t before = h.sockets->sockets.size();
    h.end(4000);
    EXPECT_EQ(h.model->connection(),
              ConnectionStatus::offline(std::string("Another connection from this Mac took over")));
    EXPECT_EQ(h.model->reconnectAttempt(), 1);
    // The wait after 4000 is a fixed minute and doesn't follow the counter, which would give 2 s
    // at this point. It keeps two connections of one Mac from pushing each other out in quick
    // turns.
    h.loop.advance(59s);
    EXPECT_EQ(h.sockets->sockets.size(), before);
    h.loop.advance(1s);
    EXPECT_EQ(h.sockets->sockets.size(), before + 1);
}

TEST(OrvellAppModelLifecycle, TheServiceRefusingTheDeviceSignsItOutLocally) {
    // A refusal arrives either as a close code on an open socket or as an HTTP status when the
    // socket is being opened. Each case sets one of the two.
    struct Case {
        const char* name;
        std::optional<std::uint16_t> code;
        std::optional<unsigned> status;
        std::string text;
    };
    for (const Case& c :
         std::vector<Case>{{"401", std::nullopt, 401u, "Orvell signed this Mac out"},
                           {"4001", 4001, std::nullopt, "This Mac was disconnected on the web"}}) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.storeCredentials();
        // Gives the model a power assertion to hold, so its release can be checked after the
        // sign-out.
        h.defaults.set("OrvellKeepAwake", JSONValue(true));
        h.started();
        // Leaves rules in a slot, so that clearing them below isn't true from the start.
        h.model->handleFrame(WorkerFrame::policies(policiesFor(ConnectorID::notes)));
        h.loop.runUntilIdle();
        ASSERT_FALSE(h.power.held.empty());
        const std::size_t sockets = h.sockets->sockets.size();
        h.end(c.code, c.status);
        // Five minutes is well past the longest reconnect wait of 60 s, so a reconnect still
        // planned would have opened a socket by now.
        h.loop.advance(5min);

        EXPECT_EQ(h.model->account(), AccountState::signedOut());
        EXPECT_EQ(h.model->credentialStore().load(), std::nullopt);
        EXPECT_EQ(h.model->connection(), ConnectionStatus::offline(c.text));
        // The rules belong to the account, so a slot must not keep them for whoever signs in next.
        for (const auto& slot : h.model->slots()) {
            EXPECT_FALSE(slot->lastPolicies.get().has_value());
        }
        EXPECT_EQ(h.model->accountSetup().setup.get(), std::nullopt);
        ASSERT_FALSE(h.model->activity().entries().empty());
        EXPECT_EQ(h.model->activity().entries().front().text, c.text);
        EXPECT_TRUE(h.model->activity().entries().front().isRefusal);
        EXPECT_TRUE(h.power.held.empty());
        EXPECT_EQ(h.sockets->sockets.size(), sockets);  // no reconnect
        // The service has already dropped the device, so the sign-out stays on the Mac and no
        // request is made for it.
        for (const HttpRequest& r : h.http.requests) {
            EXPECT_EQ(r.url.find("devices/sign-out"), std::string::npos);
        }
    }
}

TEST(OrvellAppModelLifecycle, AProtocolMismatchWaitsForANetworkChange) {
    Harness h;
    h.storeCredentials();
    h.started();
    // The close reason is carried into the status text.
    h.end(4002, std::nullopt, std::string("Update Orvell"));
    EXPECT_EQ(h.model->connection(), ConnectionStatus::needsUpdate(std::string("Update Orvell")));
    const std::size_t sockets = h.sockets->sockets.size();
    // Time, an explicit connect and waking up must each leave the connection closed, since none of
    // them changes what the service speaks.
    h.loop.advance(10min);
    h.model->connect();
    h.model->didWake();
    // The network was already there, so this report is no change and doesn't count as one.
    h.network(true);
    h.loop.runUntilIdle();
    EXPECT_EQ(h.sockets->sockets.size(), sockets);

    // Losing the network replaces the status that asks for an update. That is what allows the
    // return of the network to connect again.
    h.network(false);
    h.loop.runUntilIdle();
    EXPECT_EQ(h.model->connection(), ConnectionStatus::offline(std::string("No network")));
    h.network(true);
    h.loop.runUntilIdle();
    EXPECT_EQ(h.sockets->sockets.size(), sockets + 1);
    EXPECT_EQ(h.model->connection(), ConnectionStatus::connecting());
}

// Runs with both values of the setting, because the sleep frame tells the service which one
// applies.
TEST(OrvellAppModelLifecycle, SleepSendsOneFrameClosesAndWakeReconnects) {
    for (bool keepAwake : {false, true}) {
        SCOPED_TRACE(keepAwake);
        Harness h;
        h.storeCredentials();
        h.defaults.set("OrvellKeepAwake", JSONValue(keepAwake));
        h.started();
        h.welcome();
        // Kept because the wake opens another socket, after which `socket()` need not mean this
        // one.
        FakeWebSocket& socket = h.socket();
        const std::size_t sockets = h.sockets->sockets.size();
        h.sleep->send(PowerMessage::systemWillSleep, 41);
        h.loop.runUntilIdle();
        EXPECT_EQ(h.model->connection(), ConnectionStatus::offline(std::string("Asleep")));
        const std::vector<MacFrame> sleeps = h.sentOf(MacFrame::Kind::sleep);
        ASSERT_EQ(sleeps.size(), 1u);
        EXPECT_EQ(sleeps[0].ifSleep()->keepAwake, keepAwake);
        // The sleep frame has to be the last thing sent on this socket, in exactly this form.
        EXPECT_EQ(h.socket().sent().back(), std::string(R"({"keepAwake":)") +
                                                (keepAwake ? "true" : "false") +
                                                R"(,"type":"sleep"})");
        // Sleep isn't allowed yet: the answer to the system is held back to leave the frame time
        // to go out.
        EXPECT_TRUE(h.sleep->answers.empty());
        h.loop.advance(1500ms);
        // By 1.5 s the system has its answer and the socket has been cancelled.
        EXPECT_EQ(h.sleep->answers.size(), 1u);
        EXPECT_TRUE(socket.cancelCode().has_value());
        // More time must bring neither a second answer to the same message nor a reconnect while
        // the Mac is asleep.
        h.loop.advance(5s);
        EXPECT_EQ(h.sleep->answers.size(), 1u);
        EXPECT_EQ(h.sockets->sockets.size(), sockets);

        h.wake();
        h.loop.runUntilIdle();
        EXPECT_EQ(h.sockets->sockets.size(), sockets + 1);
    }
}

// With no connection there is no frame to wait for, so the answer comes without the clock being
// moved.
TEST(OrvellAppModelLifecycle, SleepWhileSignedOutAllowsAtOnce) {
    Harness h;
    h.started();
    h.sleep->send(PowerMessage::systemWillSleep, 9);
    h.loop.runUntilIdle();
    EXPECT_EQ(h.sleep->answers.size(), 1u);
    EXPECT_EQ(h.model->connection(), ConnectionStatus::offline(std::string("Asleep")));
}

TEST(OrvellAppModelLifecycle, TheNetworkComingBackReconnectsOnce) {
    Harness h;
    h.storeCredentials();
    h.started();
    const std::size_t sockets = h.sockets->sockets.size();
    // Repeats each state on purpose. The change from false to true connects, and the second true
    // must not open another socket.
    for (bool satisfied : {false, false, true, true}) {
        h.network(satisfied);
        h.loop.runUntilIdle();
    }
    EXPECT_EQ(h.sockets->sockets.size(), sockets + 1);
}

// A reconnect waiting for its time can be cancelled or has to be left alone. The two blocks show
// one case of each.
TEST(OrvellAppModelLifecycle, PendingReconnects) {
    // Cancelled during its wait: never connects.
    {
        Harness h;
        h.storeCredentials();
        h.started();
        h.end(std::nullopt);
        ASSERT_TRUE(h.model->hasPendingReconnect());
        const std::size_t sockets = h.sockets->sockets.size();
        // Going to sleep cancels the wait. Two minutes is longer than any reconnect wait, so a
        // timer that was left running would show.
        h.sleep->send(PowerMessage::systemWillSleep, 1);
        h.loop.advance(2min);
        EXPECT_EQ(h.sockets->sockets.size(), sockets);
    }
    // connect while signed out leaves it alone.
    {
        Harness h;
        h.storeCredentials();
        h.started();
        h.end(std::nullopt);
        const AccountState signedIn = h.model->account();
        // Changes the account without going through a sign-out, so the waiting reconnect is still
        // there when `connect()` is called.
        h.model->setAccount(AccountState::signedOut());
        h.model->connect();
        EXPECT_TRUE(h.model->hasPendingReconnect());
        // Signed in again before the wait is over, so the reconnect finds an account when its time
        // comes and opens a socket after the usual 1 s.
        h.model->setAccount(signedIn);
        const std::size_t sockets = h.sockets->sockets.size();
        h.loop.advance(1s);
        EXPECT_EQ(h.sockets->sockets.size(), sockets + 1);
    }
}

// ---- creation and start ----

TEST(OrvellAppModelStart, CreationSignsInFromStoredCredentialsAndDropsTheOldPauseKey) {
    Harness h;
    // A key that is no longer used. Making the model removes it from the defaults.
    h.defaults.set("OrvellPausedAll", JSONValue(true));
    h.defaults.set("OrvellKeepAwake", JSONValue(true));
    h.storeCredentials();
    OrvellAppModel& model = h.make();
    EXPECT_EQ(h.defaults.value("OrvellPausedAll"), std::nullopt);
    EXPECT_TRUE(model.account().isSignedIn());
    // The power assertion is taken when the model is made, before `start()`.
    EXPECT_EQ(h.power.held.size(), 1u);
    // Making the model must stay quiet: no socket is opened and no agent is asked until `start()`.
    EXPECT_TRUE(h.sockets->sockets.empty());
    for (ConnectorID id : {ConnectorID::messages, ConnectorID::files}) {
        EXPECT_TRUE(h.agent(id).sent().empty());
    }
    std::vector<ConnectorID> order;
    for (const auto& slot : model.slots()) {
        order.push_back(slot->id());
    }
    // The order of the slots is fixed. The hello's connector list and the application checks
    // follow it.
    EXPECT_EQ(order, (std::vector<ConnectorID>{ConnectorID::messages, ConnectorID::reminders,
                                               ConnectorID::notes, ConnectorID::photos,
                                               ConnectorID::files, ConnectorID::browser}));
}

TEST(OrvellAppModelStart, StartsOnce) {
    Harness h;
    h.arguments = {"OrvellMac"};
    h.storeCredentials();
    h.started();
    // The counts are taken after the first start, so any repeated registration, sleep watcher or
    // socket from the second one shows as a difference.
    const std::size_t calls = h.loginItems.calls.size();
    const int registrations = h.sleep->registrations;
    const std::size_t sockets = h.sockets->sockets.size();
    h.model->start();
    h.loop.runUntilIdle();
    EXPECT_EQ(h.loginItems.calls.size(), calls);
    EXPECT_EQ(h.sleep->registrations, registrations);
    EXPECT_EQ(h.sockets->sockets.size(), sockets);
    // Makes sure the first start did connect. Otherwise the comparison above could hold with
    // nothing but zeros.
    EXPECT_EQ(sockets, 1u);
}

// With this argument the start does nothing but unregister the agents and quit. Credentials are
// stored to show that even a signed-in Mac doesn't connect then.
TEST(OrvellAppModelStart, UnregisterHelperUnregistersAllAndQuits) {
    Harness h;
    h.arguments = {"OrvellMac", "--unregister-helper"};
    h.storeCredentials();
    h.started();
    // Built from the descriptors, so a new connector is covered without a change here. The order
    // has to match too.
    std::vector<std::string> expected;
    for (const ConnectorDescriptor& d : ConnectorDescriptor::all()) {
        expected.push_back("unregister " + d.launchAgentPlistName);
    }
    EXPECT_EQ(h.loginItems.calls, expected);
    EXPECT_EQ(h.terminations, 1);
    EXPECT_TRUE(h.sockets->sockets.empty());
    for (const ConnectorDescriptor& d : ConnectorDescriptor::all()) {
        EXPECT_EQ(h.agent(d.id).connectionsOpened(), 0);
    }
}

TEST(OrvellAppModelStart, ANewBuildRestartsTheEnabledAgents) {
    // `stored` is the build noted at the last launch, `build` the one in the running bundle.
    // Either can be missing.
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        std::optional<std::string> build;
        bool restarts;
    };
    // A restart needs a build that differs from the noted one. A first launch counts as different,
    // while a bundle without a build never restarts the agents.
    for (const Case& c : std::vector<Case>{{"first launch", std::nullopt, "12", true},
                                           {"same build", "12", "12", false},
                                           {"new build", "11", "12", true},
                                           {"no build", "11", std::nullopt, false}}) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.arguments = {"OrvellMac"};
        h.bundle = c.build ? BundleInformation(JSONObject{{"CFBundleVersion", JSONValue(*c.build)}})
                           : BundleInformation();
        if (c.stored) {
            h.defaults.set("OrvellLastLaunchedBuild", JSONValue(*c.stored));
        }
        h.loginItems.statusAfterRegister = LoginItemStatus::enabled;
        // Notes waits for the person's approval, so it isn't enabled and must be left out of the
        // restarts.
        h.loginItems.statuses[ConnectorDescriptor::notes().launchAgentPlistName] =
            LoginItemStatus::requiresApproval;
        h.started();
        std::vector<std::string> restarts;
        for (const std::string& call : h.loginItems.calls) {
            if (call.starts_with("restart ")) {
                restarts.push_back(call);
            }
        }
        // --no-helpers is this process's option, read once; the test program runs without it.
        if (c.restarts) {
            // Six agents less Notes, which isn't enabled, leaves 5.
            EXPECT_EQ(restarts.size(), 5u);
        } else {
            EXPECT_TRUE(restarts.empty());
        }
        for (const std::string& r : restarts) {
            EXPECT_EQ(r.find(ConnectorDescriptor::notes().launchAgentPlistName), std::string::npos);
        }
        // The noted build follows the bundle. In the `no build` case the noted `11` is removed as
        // well, so a later launch with a build counts as a first one.
        EXPECT_EQ(h.defaults.value("OrvellLastLaunchedBuild"),
                  c.build ? std::optional<JSONValue>(JSONValue(*c.build)) : std::nullopt);
    }
}

TEST(OrvellAppModelStart, ASetupStillNeededOpensTheMainWindowOnce) {
    for (bool alreadyOpen : {false, true}) {
        SCOPED_TRACE(alreadyOpen);
        Harness h;
        h.make();
        std::vector<AppWindow> opened;
        // Has to be set between `make()` and `start()`, because the window is asked for during the
        // start.
        h.model->windowOpener = [&](AppWindow w) { opened.push_back(w); };
        // Tells the model that the main window is already there, in which case it must not ask for
        // it again.
        if (alreadyOpen) {
            h.model->windowDidOpen(AppWindow::main);
        }
        h.model->start();
        h.loop.runUntilIdle();
        EXPECT_EQ(opened,
                  alreadyOpen ? std::vector<AppWindow>{} : std::vector<AppWindow>{AppWindow::main});
    }
}

// The limit is exclusive: exactly 120 s after a call the model isn't quiet yet, 1 ms later it is.
TEST(OrvellAppModelStart, QuietStrictlyAfterTwoMinutesWithoutACall) {
    Harness h;
    h.started();
    // A model that has had no call at all counts as quiet.
    EXPECT_TRUE(h.model->isQuiet());
    // Notes was never turned on, so this call is refused. It ends the quiet time nevertheless.
    h.model->handleFrame(WorkerFrame::call(callFor(ConnectorID::notes)));
    h.loop.advance(120s);
    EXPECT_FALSE(h.model->isQuiet());
    h.loop.advance(1ms);
    EXPECT_TRUE(h.model->isQuiet());
}

// The model has to keep track of which windows are open: closing the main one changes nothing
// while the diagnostics window remains, and only the last one to close takes the icon away.
TEST(OrvellAppModelStart, TheDockIconStaysWhileAnyWindowIsOpen) {
    Harness h;
    h.make();
    h.model->windowDidOpen(AppWindow::main);
    h.model->windowDidOpen(AppWindow::diagnostics);
    h.model->windowDidClose(AppWindow::main);
    EXPECT_EQ(h.activation.policy, ApplicationActivation::Policy::regular);
    h.model->windowDidClose(AppWindow::diagnostics);
    EXPECT_EQ(h.activation.policy, ApplicationActivation::Policy::accessory);
}

// ---- application checks ----

TEST(OrvellAppModelChecks, TheConnectedDetailFollowsTheStatus) {
    Harness h;
    // With this argument the service is on the Mac itself, so the text for a connected model is
    // the loopback address.
    h.arguments = {"OrvellMac", "--local"};
    h.make();
    struct Case {
        ConnectionStatus status;
        std::string text;
    };
    // An offline status shows its own text if it has one and "Offline" if not. For a needed update
    // the text that came with it (`old`) is replaced by a fixed sentence.
    const std::vector<Case> cases{
        {ConnectionStatus::offline(), "Offline"},
        {ConnectionStatus::offline(std::string("Asleep")), "Asleep"},
        {ConnectionStatus::needsUpdate(std::string("old")), "This Orvell needs a newer app."},
        {ConnectionStatus::connecting(), "Connecting\u2026"},
        {ConnectionStatus::connected(), "127.0.0.1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(h.model->connectionText(c.status), c.text);
    }
}

TEST(OrvellAppModelChecks, ListsAccountConnectionAgentsAndSigning) {
    Harness h;
    // Messages and Reminders get different login item states, so a failing and a passing agent
    // check are both seen.
    h.loginItems.statuses[ConnectorDescriptor::messages().launchAgentPlistName] =
        LoginItemStatus::requiresApproval;
    h.loginItems.statuses[ConnectorDescriptor::reminders().launchAgentPlistName] =
        LoginItemStatus::enabled;
    h.agent(ConnectorID::reminders).answer("manifestWithReply:", manifestJson("reminders"));
    h.started();
    const std::vector<DiagnosticCheck> checks = h.model->appChecks();
    // Two checks for the account and the connection, two for each of the six agents, and one for
    // signing: 15.
    ASSERT_EQ(checks.size(), 2u + 12u + 1u);
    EXPECT_EQ(checks[0],
              (DiagnosticCheck{"signed-in", "Signed in to Orvell", false, std::nullopt}));
    EXPECT_EQ(checks[1],
              (DiagnosticCheck{"connected", "Connected to Orvell", false, std::string("Offline")}));
    // The Messages checks have the plain ids `helper` and `xpc`. The other agents put their own
    // name in front, as in `reminders-helper` below.
    EXPECT_EQ(checks[2],
              (DiagnosticCheck{"helper", "Orvell Messages is registered", false,
                               std::string("Waiting for you to allow it in Login Items")}));
    EXPECT_EQ(checks[3], (DiagnosticCheck{"xpc", "Orvell Messages answers", false,
                                          std::string("No answer over XPC.")}));
    EXPECT_EQ(checks[4].id, "reminders-helper");
    EXPECT_TRUE(checks[4].passed);
    EXPECT_EQ(checks[5],
              (DiagnosticCheck{"reminders-xpc", "Orvell Reminders answers", true, std::nullopt}));
    // Files is the fifth slot, so its pair starts at 2 + 4 × 2 = 10, with the registration at 10
    // and the answer at 11.
    EXPECT_EQ(checks[11].id, "files-xpc");
    EXPECT_EQ(checks[11].detail, std::optional<std::string>("No answer over XPC."));
    EXPECT_EQ(checks.back().id, "signing");
    EXPECT_TRUE(checks.back().passed);
}

TEST(OrvellAppModelChecks, TheDiagnosticsWindowRefreshesThroughTheModel) {
    Harness h;
    h.agent(ConnectorID::files).answer("manifestWithReply:", manifestJson("files"));
    h.make();
    // Runs the window's own refresh, which asks the agents through the model. Nothing has started
    // the model here, so the passing Files check can come only from this.
    spawn(h.loop, h.model->diagnostics().run());
    h.loop.runUntilIdle();
    const std::vector<DiagnosticCheck>& checks = h.model->diagnostics().appChecks.get();
    ASSERT_EQ(checks.size(), 15u);
    EXPECT_TRUE(checks[11].passed);  // files-xpc, after the refresh

    // Gone during a refresh: nothing runs on.
    h.agent(ConnectorID::messages).never("manifestWithReply:");
    spawn(h.loop, h.model->diagnostics().run());
    h.loop.runUntilIdle();
    h.model.reset();
    // Lets any timeout of the suspended refresh run out. There is no expectation: the test fails
    // by crashing, or under a memory checker, if something still uses the model.
    h.loop.advance(1min);
}

// ---- the model going away ----

TEST(OrvellAppModelLifetime, LateCallbacksTouchNothingOnceTheModelIsGone) {
    Harness h;
    h.storeCredentials();
    h.turnedOn(ConnectorDescriptor::photos());
    // Sets up one piece of unfinished work after another: a call without an answer, rules whose
    // reply takes 3 s and, further down, a reconnect that waits.
    h.agent(ConnectorID::photos).never("call:reply:");
    h.agent(ConnectorID::notes).answerAfter("setPolicies:reply:", 3s, "");
    h.started();
    h.model->handleFrame(WorkerFrame::call(callFor(ConnectorID::photos)));
    h.model->handleFrame(WorkerFrame::policies(policiesFor(ConnectorID::notes)));
    h.end(std::nullopt);  // a reconnect waits
    h.loop.runUntilIdle();
    // Holding the endpoint keeps it alive after the model is gone, as an agent's connection might,
    // so the late calls below reach a real object whose model no longer exists.
    std::shared_ptr<OVConnectorClientXPCProtocol> endpoint =
        h.agent(ConnectorID::photos).endpoint();
    ASSERT_NE(endpoint, nullptr);

    h.model.reset();
    // From here on, each source that can call back does so: the agent's endpoint, a crash, sleep,
    // wake and the network.
    endpoint->connectorDidEmitEvent(
        R"({"connector":"photos","data":{},"eventId":"e2","name":"x","occurredAtMilliseconds":5})");
    endpoint->connectorDidChange();
    h.agent(ConnectorID::photos).crash();
    h.sleep->send(PowerMessage::systemWillSleep, 3);
    h.wake();
    h.network(false);
    // Ten minutes covers the 3 s reply, the call's 30 s deadline and the waiting reconnect.
    h.loop.advance(10min);
    // The sleep watcher answered by itself; nothing else ran.
    EXPECT_LE(h.sleep->answers.size(), 1u);
}

// ---- connectors on and off ----

TEST(OrvellAppModelConnectors, TurningOnAndOff) {
    Harness h;
    h.storeCredentials();
    h.turnedOn(ConnectorDescriptor::messages());
    h.agent(ConnectorID::messages).answer("manifestWithReply:", manifestJson("messages"));
    h.started();
    const std::size_t hellos = h.sentOf(MacFrame::Kind::hello).size();

    // Neither call changes what the person wants, so the service isn't told and nothing is
    // recorded.
    h.model->turnOn(ConnectorID::messages);  // already wanted
    h.model->turnOff(ConnectorID::photos);   // not wanted
    EXPECT_EQ(h.sentOf(MacFrame::Kind::hello).size(), hellos);
    EXPECT_TRUE(h.activityTexts().empty());

    h.model->turnOff(ConnectorID::messages);
    h.model->turnOn(ConnectorID::messages);
    // The activity list has the newest entry first, so the later "on" stands before "off".
    EXPECT_EQ(h.activityTexts(),
              (std::vector<std::string>{"You turned Messages on", "You turned Messages off"}));
    const std::vector<MacFrame> sent = h.sentOf(MacFrame::Kind::hello);
    // One hello for each real change, sent from within the calls: the loop isn't run in between.
    ASSERT_EQ(sent.size(), hellos + 2);
    // Messages is the first slot and the only one with a manifest, so index 0 is its entry. Off is
    // reported as paused, not by leaving the connector out.
    EXPECT_EQ(sent[hellos].ifHello()->connectors.at(0).state, ConnectorState::paused);
    EXPECT_EQ(sent[hellos + 1].ifHello()->connectors.at(0).state, ConnectorState::ready);
}

TEST(OrvellAppModelConnectors, SettingUpAskForTheOnePromptOnly) {
    // The Photos permission before and after the prompt. The cases combine them into what the
    // agent reports at each point.
    const std::string undetermined = R"({"kind":"PHOTOS","status":"NOT_DETERMINED"})";
    const std::string granted = R"({"kind":"PHOTOS","status":"GRANTED"})";
    struct Case {
        // `afterPrompt` is the manifest the agent gives once the prompt has been shown. Empty
        // leaves the first answer in place.
        const char* name;
        ConnectorID id;
        std::optional<std::string> manifest;  // none: the agent never answers
        std::string afterPrompt;
        bool complete;
    };
    const std::vector<Case> cases{
        {"one undetermined item", ConnectorID::photos,
         manifestJson("photos", "NEEDS_PERMISSION", undetermined),
         manifestJson("photos", "READY", granted), true},
        {"prompt did not complete", ConnectorID::photos,
         manifestJson("photos", "NEEDS_PERMISSION", undetermined),
         manifestJson("photos", "NEEDS_PERMISSION", undetermined), false},
        {"three items", ConnectorID::messages,
         manifestJson("messages", "NEEDS_PERMISSION",
                      R"({"kind":"FULL_DISK_ACCESS","status":"NOT_DETERMINED"})"),
         "", false},
        {"silent agent", ConnectorID::photos, std::nullopt, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.storeCredentials();
        FakeAgent& agent = h.agent(c.id);
        if (c.manifest) {
            agent.answer("manifestWithReply:", *c.manifest);
        } else {
            agent.never("manifestWithReply:");
        }
        // The prompt takes a second to be answered, which leaves room to change the manifest while
        // it is open.
        agent.answerAfter("requestPermission:reply:", 1s, "GRANTED");
        h.started();
        // Stays empty until the coroutine is done, so a set-up that never ends can be told from
        // one that ends with false.
        std::optional<bool> result;
        // Takes pointers as parameters instead of capturing, so what the coroutine needs is kept
        // in its own frame.
        auto run = [](OrvellAppModel* model, ConnectorID id,
                      std::optional<bool>* out) -> Task<void> {
            Task<bool> setUp = model->setUpConnector(id);
            *out = co_await std::move(setUp);
        };
        spawn(h.loop, run(h.model.get(), c.id, &result));
        // Enough for the first manifest to be read and the prompt to be asked for, but short of
        // the reply at 1 s. Changed any earlier, the manifest would show no open item and there
        // would be no prompt.
        h.loop.advance(100ms);
        if (!c.afterPrompt.empty()) {
            agent.answer("manifestWithReply:", c.afterPrompt);
        }
        // Long enough for a silent agent to be given up on, so that case ends with a result as
        // well.
        h.loop.advance(5min);
        ASSERT_TRUE(result.has_value());
        // The agent replies `GRANTED` in each case where it is asked. Only the manifest read
        // afterwards decides, which is why the second Photos case ends with false.
        EXPECT_EQ(*result, c.complete);
        bool asked = false;
        for (const FakeAgent::Sent& s : agent.sent()) {
            if (s.selector == "requestPermission:reply:") {
                asked = true;
                EXPECT_EQ(s.argument, std::optional<std::string>("PHOTOS"));
            }
        }
        // A prompt is shown for Photos if its agent answers. Messages gets none, although its
        // manifest lists an open item too.
        EXPECT_EQ(asked, c.id == ConnectorID::photos && c.manifest.has_value());
        if (c.complete) {
            EXPECT_TRUE(h.model->slot(c.id)->isOn());
            EXPECT_EQ(h.activityTexts(), std::vector<std::string>{"You turned Photos on"});
        }
    }
}

TEST(OrvellAppModelConnectors, FinishingTurningOn) {
    // Never set up and not complete: the wish is withdrawn.
    {
        Harness h;
        // Sets the wish alone, without the flag for a finished set-up.
        h.defaults.set("OrvellPhotosOn", JSONValue(true));
        h.started();
        h.model->finishTurningOn(ConnectorID::photos);
        EXPECT_FALSE(h.model->slot(ConnectorID::photos)->isWanted());
    }
    // Messages asks for the Apple account; hello again only when it changed.
    Harness h;
    h.storeCredentials();
    h.turnedOn(ConnectorDescriptor::messages());
    h.started();
    const std::size_t hellos = h.sentOf(MacFrame::Kind::hello).size();
    h.model->finishTurningOn(ConnectorID::messages);
    h.loop.runUntilIdle();
    // The first finish sends one hello although no Apple account is known.
    EXPECT_EQ(h.sentOf(MacFrame::Kind::hello).size(), hellos + 1);
    h.agent(ConnectorID::messages)
        .answer("localSettings:reply:", R"({"appleAccount":"pat@icloud.example"})");
    h.model->finishTurningOn(ConnectorID::messages);
    h.loop.runUntilIdle();
    const std::vector<MacFrame> sent = h.sentOf(MacFrame::Kind::hello);
    // 1 hello from the first finish and 2 from the second make 3: one for the finish itself and
    // one more because the Apple account is new.
    ASSERT_EQ(sent.size(), hellos + 3);
    EXPECT_EQ(sent.back().ifHello()->appleAccount,
              std::optional<std::string>("pat@icloud.example"));
}

TEST(OrvellAppModelConnectors, ResumingSendingIsRecordedEvenUnconfirmed) {
    Harness h;
    h.started();
    // The agent never confirms. The entry is expected all the same, because it records what the
    // person did and not what the agent made of it.
    h.agent(ConnectorID::messages).never("resumeSendingWithAgentId:reply:");
    spawn(h.loop, h.model->resumeSending(ConnectorID::messages, "a1"));
    h.loop.advance(30s);
    EXPECT_EQ(h.activityTexts(), std::vector<std::string>{"You resumed sending"});
}

TEST(OrvellAppModelConnectors, NamesAndWhatNeedsThePerson) {
    Harness h;
    h.storeCredentials();
    h.turnedOn(ConnectorDescriptor::notes());
    h.turnedOn(ConnectorDescriptor::reminders());
    h.agent(ConnectorID::notes)
        .answer("manifestWithReply:", manifestJson("notes", "NEEDS_PERMISSION",
                                                   R"({"kind":"AUTOMATION","status":"DENIED"})"));
    h.started();
    OrvellAppModel& m = *h.model;
    EXPECT_EQ(m.appName(ShareableApp::account(AccountCapability::email)), "Email");
    EXPECT_EQ(m.appName(ShareableApp::account(AccountCapability::calendar)), "Calendar");
    EXPECT_EQ(m.appName(ShareableApp::account(AccountCapability::files)), "Drive");
    EXPECT_EQ(m.appName(ShareableApp::mac(ConnectorID::notes)), "Notes");
    // "Safari" is the name as long as no default browser is known. Once one is set, its own name
    // is used.
    EXPECT_EQ(m.appName(ShareableApp::mac(ConnectorID::browser)), "Safari");
    m.slot(ConnectorID::browser)
        ->setup()
        .defaultBrowser.set(
            DefaultBrowser{BrowserKind::chrome, "Chromium", "org.chromium.Chromium"});
    EXPECT_EQ(m.appName(ShareableApp::mac(ConnectorID::browser)), "Chromium");

    // Reminders is on as well but has reported no missing permission, so it isn't listed.
    EXPECT_EQ(m.appsNeedingYou(), std::vector<ShareableApp>{ShareableApp::mac(ConnectorID::notes)});
    // One app is called by its name. From two on, the line gives just the number.
    EXPECT_EQ(m.needsYouLine(), std::optional<std::string>("Notes needs your OK"));
    DeviceSetup document;
    document.accounts.push_back(
        DeviceSetup::Account{"google", "pat@example.com", {AccountCapability::calendar}, false});
    m.accountSetup().setup.set(document);
    // Apps of an account come before those on the Mac, whichever was added first.
    EXPECT_EQ(m.appsNeedingYou(),
              (std::vector<ShareableApp>{ShareableApp::account(AccountCapability::calendar),
                                         ShareableApp::mac(ConnectorID::notes)}));
    EXPECT_EQ(m.needsYouLine(), std::optional<std::string>("2 apps need your OK"));

    // needsSetup: no document, onboarding under way, onboarding done, signed out.
    EXPECT_FALSE(m.needsSetup());
    // The document so far has no onboarding part, and that counts as nothing left to set up. An
    // onboarding step other than `DONE` does ask for it.
    document.onboarding = DeviceSetup::Onboarding{{}, "CONNECT"};
    m.accountSetup().setup.set(document);
    EXPECT_TRUE(m.needsSetup());
    document.onboarding->current = "DONE";
    m.accountSetup().setup.set(document);
    EXPECT_FALSE(m.needsSetup());
    // Without an account the set-up is needed again, even though the onboarding was finished.
    m.forgetDevice(std::nullopt);
    EXPECT_TRUE(m.needsSetup());
}

// ---- send approvals and sent messages ----

SendApprovalRequest approval(std::int64_t timeout, std::string chat = "Family") {
    // The timeout is in milliseconds and tells how long the agent waits for an answer.
    SendApprovalRequest request;
    request.agentName = "Pal";
    request.chatName = std::move(chat);
    request.text = "hello";
    request.timeoutMilliseconds = timeout;
    return request;
}

TEST(OrvellAppModelApprovals, TheDeadlineRefusesOneSecondBeforeTheAgentGivesUp) {
    struct Case {
        std::int64_t timeout;
        std::chrono::milliseconds wait;
    };
    // The wait is the timeout less one second, but at least one second: 20 000 ms gives 19 s,
    // while 1000 ms would give 0 and 500 ms less than that, so both are raised to 1 s.
    for (const Case& c : std::vector<Case>{{20'000, 19s}, {1'000, 1s}, {500, 1s}}) {
        SCOPED_TRACE(c.timeout);
        Harness h;
        h.started();
        std::vector<bool> answers;
        h.model->approvalRequested(approval(c.timeout), [&](bool a) { answers.push_back(a); });
        h.loop.runUntilIdle();
        EXPECT_EQ(h.panel.shows, 1);
        h.loop.advance(c.wait - 1ms);
        EXPECT_TRUE(answers.empty());
        h.loop.advance(1ms);
        // Exactly one answer, and it is a refusal: silence is never taken as permission to send.
        EXPECT_EQ(answers, std::vector<bool>{false});
        EXPECT_EQ(h.panel.shown, nullptr);
        // The panel and the pending request are cleared together, so no later decision can be made
        // on a request that is over.
        EXPECT_EQ(h.model->pendingApproval.get(), nullptr);
        ASSERT_EQ(h.activityTexts(),
                  std::vector<std::string>{"A send waited too long for you and wasn't sent"});
        EXPECT_TRUE(h.model->activity().entries().front().isRefusal);
    }
}

TEST(OrvellAppModelApprovals, DecisionsAndANewerRequest) {
    Harness h;
    h.started();
    std::vector<std::string> answers;
    h.model->approvalRequested(approval(20'000, "first"), [&](bool a) {
        answers.push_back(std::string("first ") + (a ? "yes" : "no"));
    });
    h.loop.advance(5s);
    // A newer request takes the panel, and the older one is refused at once so that its agent
    // isn't left waiting.
    h.model->approvalRequested(approval(20'000, "second"), [&](bool a) {
        answers.push_back(std::string("second ") + (a ? "yes" : "no"));
    });
    EXPECT_EQ(answers, std::vector<std::string>{"first no"});
    ASSERT_NE(h.panel.shown, nullptr);
    EXPECT_EQ(h.panel.shown->request.chatName, "second");
    // 5 + 15 = 20 s since the first request, past its limit of 19 s. The second runs until 5 + 19
    // = 24 s, so it must still be shown, and the first's timer must not end it.
    h.loop.advance(15s);  // the first's deadline passes
    EXPECT_NE(h.panel.shown, nullptr);
    // Being replaced by a newer request isn't recorded, unlike a request that ran out of time.
    EXPECT_TRUE(h.activityTexts().empty());

    h.panel.decide(true);
    // The second's own limit passes as well. A decided request must not be answered again by its
    // timer.
    h.loop.advance(1min);
    EXPECT_EQ(answers, (std::vector<std::string>{"first no", "second yes"}));
    EXPECT_EQ(h.panel.shown, nullptr);
    EXPECT_TRUE(h.activityTexts().empty());
}

// The agent that asked went away (killed while the person read the prompt): the answer can't
// reach it any more, so the prompt goes and says why; another agent's loss leaves it.
TEST(OrvellAppModelApprovals, ARequestWhoseAgentWentAwayIsWithdrawn) {
    Harness h;
    h.started();
    ASSERT_NE(h.agent(ConnectorID::messages).endpoint(), nullptr);  // a connection is up
    std::vector<bool> answers;
    // The last argument ties the request to the agent that asked, which is how the model knows
    // whose loss ends it.
    h.model->approvalRequested(
        approval(20'000), [&](bool send) { answers.push_back(send); }, ConnectorID::messages);
    h.loop.runUntilIdle();
    ASSERT_NE(h.panel.shown, nullptr);

    // Another agent's crash leaves the request where it is.
    h.agent(ConnectorID::notes).crash();
    h.loop.runUntilIdle();
    EXPECT_NE(h.panel.shown, nullptr);
    EXPECT_TRUE(h.activityTexts().empty());

    h.agent(ConnectorID::messages).crash();
    h.loop.runUntilIdle();
    EXPECT_EQ(h.panel.shown, nullptr);
    EXPECT_EQ(h.model->pendingApproval.get(), nullptr);
    // The callback is still called, once and with false, although the agent that asked is gone.
    EXPECT_EQ(answers, std::vector<bool>{false});
    EXPECT_EQ(h.activityTexts(),
              std::vector<std::string>{
                  "Orvell Messages stopped before you answered; the message wasn't sent"});
    h.loop.advance(30s);  // its deadline passes: nothing more happens
    EXPECT_EQ(h.activityTexts().size(), 1u);
}

TEST(OrvellAppModelApprovals, SentMessagesAreLoggedAndListedNewestFirst) {
    // Made before the harness, so lines logged while the model is being made are captured too.
    ScopedLogCapture capture;
    Harness h;
    h.started();
    SentMessageRecord first;
    first.text = "one";
    SentMessageRecord second;
    second.text = "two";
    h.model->connectorSent(first);
    h.model->connectorSent(second);
    ASSERT_EQ(h.model->sentMessages().records.get().size(), 2u);
    EXPECT_EQ(h.model->sentMessages().records.get()[0].text, "two");
    const auto status = std::filesystem::status(h.model->sentLog().url);
    // The log holds message texts, so only its owner may read or write it.
    EXPECT_EQ(status.permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // A log that can't be written: the line is logged and the list read again.
    std::filesystem::remove(h.model->sentLog().url);
    // A folder in place of the file makes writing fail whoever runs the test, which taking away
    // permissions wouldn't do for root.
    std::filesystem::create_directory(h.model->sentLog().url);
    h.model->connectorSent(first);
    // The list is taken from the log and not from memory. As the log can't be read either, the
    // list ends up empty.
    EXPECT_TRUE(h.model->sentMessages().records.get().empty());
    bool logged = false;
    for (const std::string& line : capture.messages()) {
        logged = logged || line.starts_with("The send log couldn't be written: ");
    }
    EXPECT_TRUE(logged);
}

// ---- sign-in, sign-out and links ----

const std::string kCredentials =
    R"({"deviceId":"dev-9","deviceToken":"tok-9","accountLabel":"pat@example.com"})";

// Answers the web sign-in as the browser would, sending back the `state` found in the opened
// address together with a code. It has to be read each time because it belongs to that one
// sign-in. The address is expected to hold a `state`, as nothing checks for it here.
void answerWithCode(Harness& h) {
    h.auth.answer = [](const std::string& url) {
        auto parts = URLParts::absolute(url);
        const std::string state = *parts->firstItem("state")->value;
        return WebAuthResult("orvell-mac://signed-in?state=" + state + "&code=c1");
    };
}

TEST(OrvellAppModelAccount, SignInOutcomes) {
    // `status` is the HTTP status of the token request. It plays no part in the cancelled case,
    // which never asks for a token.
    struct Case {
        const char* name;
        bool cancelled;
        int status;
        std::optional<std::string> error;
    };
    // Cancelling is the person's choice and leaves no error. For a 401 the Mac shows its own
    // sentence, not the `gone` the service sent.
    for (const Case& c : std::vector<Case>{
             {"cancelled", true, 200, std::nullopt},
             {"expired", false, 401,
              std::string("The sign-in code expired or was already used. Try again.")}}) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.started();
        if (!c.cancelled) {
            answerWithCode(h);
            h.http.answer("devices/token", c.status, R"({"message":"gone"})");
        }
        spawn(h.loop, h.model->signIn());
        h.loop.runUntilIdle();
        EXPECT_EQ(h.model->account(), AccountState::signedOut());
        EXPECT_EQ(h.model->signInError.get(), c.error);
    }
}

TEST(OrvellAppModelAccount, ASuccessfulSignInConnectsAndOpensSetupOnce) {
    ScopedLogCapture capture;
    Harness h;
    h.started();
    answerWithCode(h);
    h.http.answer("devices/token", 200, kCredentials);
    h.http.answer("devices/setup", 200, "{}");
    // Started twice in a row: the second finds a sign-in already running and does nothing, so one
    // page is opened, not two.
    spawn(h.loop, h.model->signIn());
    spawn(h.loop, h.model->signIn());
    h.loop.runUntilIdle();
    EXPECT_EQ(h.auth.urls.size(), 1u);
    EXPECT_TRUE(h.model->account().isSignedIn());
    EXPECT_EQ(h.activityTexts(), std::vector<std::string>{"Signed in as pat@example.com"});
    // The fake socket sends no welcome by itself, so the model stays at connecting.
    EXPECT_EQ(h.model->connection(), ConnectionStatus::connecting());
    ASSERT_EQ(h.sockets->sockets.size(), 1u);
    EXPECT_TRUE(h.model->credentialStore().load().has_value());
    // Both requests are looked for by the end of their address, wherever they come in the order.
    bool askedSetup = false;
    bool askedPage = false;
    for (const HttpRequest& r : h.http.requests) {
        askedSetup = askedSetup || r.url.ends_with("devices/setup");
        askedPage = askedPage || r.url.ends_with("devices/web-session");
    }
    EXPECT_TRUE(askedSetup);
    EXPECT_TRUE(askedPage);

    // No log line holds the token or an address; a drop's status text holds neither.
    h.end(std::nullopt);
    for (const std::string& line : capture.messages()) {
        EXPECT_EQ(line.find("tok-9"), std::string::npos) << line;
        EXPECT_EQ(line.find("://"), std::string::npos) << line;
    }
    // The text must be there, or the search after it would prove nothing.
    ASSERT_TRUE(h.model->connection().text.has_value());
    EXPECT_EQ(h.model->connection().text->find("://"), std::string::npos);
}

TEST(OrvellAppModelAccount, ARefusedKeychainLeavesTheMacSignedOut) {
    Harness h;
    std::filesystem::remove(h.folder / "keychain.json");
    // A folder where the keychain file belongs makes saving fail. It is put there before the
    // start.
    std::filesystem::create_directory(h.folder / "keychain.json");
    h.started();
    answerWithCode(h);
    h.http.answer("devices/token", 200, kCredentials);
    spawn(h.loop, h.model->signIn());
    h.loop.runUntilIdle();
    // The token was received but couldn't be stored, so the account isn't kept either. Otherwise
    // the Mac would be signed out again after its next launch.
    EXPECT_EQ(h.model->account(), AccountState::signedOut());
    ASSERT_TRUE(h.model->signInError.get().has_value());
    EXPECT_TRUE(h.model->signInError.get()->starts_with("The Keychain refused: "));
}

TEST(OrvellAppModelAccount, SigningOut) {
    // While a sign-in runs: nothing.
    {
        Harness h;
        h.started();
        // Leaves the token request open, which holds the account in the signing-in state.
        h.http.holdUnanswered(true);
        answerWithCode(h);
        spawn(h.loop, h.model->signIn());
        h.loop.runUntilIdle();
        ASSERT_EQ(h.model->account().kind, AccountState::Kind::signingIn);
        // There is no device to sign out yet, so the request is ignored and the sign-in goes on.
        spawn(h.loop, h.model->signOut());
        h.loop.runUntilIdle();
        EXPECT_EQ(h.model->account().kind, AccountState::Kind::signingIn);
    }
    // The socket closes before the service is asked; a failed request still signs out.
    Harness h;
    h.storeCredentials();
    h.started();
    h.welcome();
    // The service can't be reached, but the person still has to be able to sign out of this Mac.
    h.http.failAll("offline");
    spawn(h.loop, h.model->signOut());
    h.loop.runUntilIdle();
    EXPECT_TRUE(h.socket().cancelCode().has_value());
    ASSERT_FALSE(h.http.requests.empty());
    // The request was tried, so its failure, and not its absence, is what the checks below cover.
    EXPECT_TRUE(h.http.requests.back().url.ends_with("devices/sign-out"));
    EXPECT_EQ(h.model->account(), AccountState::signedOut());
    // Signing out by choice leaves a plain offline status. The text about being signed out belongs
    // to a refusal by the service.
    EXPECT_EQ(h.model->connection(), ConnectionStatus::offline());
    EXPECT_EQ(h.model->credentialStore().load(), std::nullopt);
}

TEST(OrvellAppModelAccount, LinksFromOutside) {
    // `opens` is whether the link brings up a window, and `sheet` is the connector whose set-up
    // sheet it asks for.
    struct Case {
        const char* url;
        bool signedIn;
        bool opens;
        std::optional<ConnectorID> sheet;
    };
    // A set-up link shows its sheet only when signed in, and when signed out it still opens the
    // window. Links that would turn something off or report a sign-out are ignored, so another
    // program can't do that with a link.
    const std::vector<Case> cases{
        {"orvell-mac://setup/photos", true, true, ConnectorID::photos},
        {"orvell-mac://setup/photos?ask=1", true, true, ConnectorID::photos},
        {"orvell-mac://setup/photos?ask=1", false, true, std::nullopt},
        {"orvell-mac://open", true, true, std::nullopt},
        {"orvell-mac://turn-off/photos", true, false, std::nullopt},
        {"orvell-mac://signed-out", true, false, std::nullopt},
        {"not a link", true, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.url) + (c.signedIn ? " signed in" : " signed out"));
        ScopedLogCapture capture;
        Harness h;
        if (c.signedIn) {
            h.storeCredentials();
        }
        h.started();
        std::vector<AppWindow> opened;
        // Set after the start, so the window a signed-out model asks for by itself isn't counted
        // as opened by the link.
        h.model->windowOpener = [&](AppWindow w) { opened.push_back(w); };
        h.model->handleLink(c.url);
        h.loop.runUntilIdle();
        EXPECT_EQ(opened.size(), c.opens ? 1u : 0u);
        EXPECT_EQ(h.model->webWindow().setupSheet.get(),
                  c.sheet ? std::optional<ConnectorSheet>(ConnectorSheet{*c.sheet}) : std::nullopt);
        // A link either opens a window or is logged as ignored, never both and never neither.
        EXPECT_EQ(capture.contains("Ignored a orvell-mac link"), !c.opens);
    }
}

}  // namespace
}  // namespace orvell::app
