// The Reminders agent in the test process, over the IPC layer, on task folders in a temporary
// folder: access and the manifest, calls, the scan that follows each policies frame that reads
// (after its reply, and none after one that doesn't), permission answers, the answers that never
// wait for the agent's queue, replays and acknowledgements, and the folder watcher on real
// inotify.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>

#include "agents/common/AgentService.hpp"
#include "agents/reminders/RemindersAgentConnector.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "platform/system/SystemVersion.hpp"
#include "tests/agents/AgentTesting.hpp"

namespace orvell {
namespace {

namespace fs = std::filesystem;
using testing::AgentClient;
using testing::awaitValue;

// Creates missing folders and replaces a file that exists. Binary mode keeps the "\r\n" line ends
// as written, and the stream closes at the end of the statement, so the file is complete when the
// function returns.
void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Now, as a UTC date-time of iCalendar: the events of changes made now stay in the replay window.
std::string nowStamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    // The result takes 16 characters: eight for the date, "T", six for the time and "Z". With the
    // terminator that fits well within 32.
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

// Builds a calendar with one task. `uid` and `title` go in unescaped, so pass plain text without
// commas, semicolons or line breaks. The creation stamp is taken before the modification stamp's
// text is used, and both are the present second or nearly so.
std::string taskText(const std::string& uid, const std::string& title) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VTODO\r\nUID:" + uid +
           "\r\nSUMMARY:" + title + "\r\nCREATED:" + nowStamp() +
           "\r\nLAST-MODIFIED:" + nowStamp() + "\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
}

// Every list visible; changes allowed in `changeListIds`.
std::string policiesData(const std::vector<std::string>& changeListIds = {}) {
    // With no argument the array stays empty, and the app may read each list but change none.
    JSONArray change;
    for (const std::string& id : changeListIds) {
        change.push_back(id);
    }
    JSONObject rules{{"lists", JSONObject{{"mode", "ALL"}, {"listIds", JSONArray{}}}},
                     {"changeListIds", std::move(change)}};
    // The rules travel as plain JSON, matching `AgentService<JSONValue>` below. The agent id "app"
    // is the one `callData` uses, so these rules cover the calls made here.
    ConnectorPoliciesFrame<JSONValue> frame;
    frame.connector = ConnectorID::reminders;
    frame.agents.push_back(AgentPolicy<JSONValue>{"app", "App", AccessLevel::write, rules});
    return ConnectorPayload::encode(frame);
}

std::string callData(const std::string& tool, JSONObject arguments) {
    CallFrame call;
    call.id = "c1";
    call.connector = ConnectorID::reminders;
    call.tool = tool;
    call.arguments = std::move(arguments);
    call.agent = CallAgent{"app", "App"};
    call.deadlineMilliseconds = 60000;
    return ConnectorPayload::encode(call);
}

// Compares at position 0 alone, so "event " picks out events and passes over "changed" and
// "policies replied". The order of the log is kept.
std::vector<std::string> entriesStartingWith(const AgentClient& client, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& entry : client.log->entries()) {
        if (entry.rfind(prefix, 0) == 0) {
            found.push_back(entry);
        }
    }
    return found;
}

class RemindersAgentTest : public ::testing::Test {
public:
    // The first list and its task are written before an agent exists. They are part of the first
    // snapshot, so "Buy milk" is never counted as a change in the tests that expect one event.
    RemindersAgentTest() : loopThread_([this] { loop.run(); }) {
        writeText(folder() / "Home" / "displayname", "Home");
        writeText(folder() / "Home" / "milk.ics", taskText("milk", "Buy milk"));
    }
    // Clients and service are taken down while the loop still runs and can carry their closing
    // work. Then the loop is stopped from its own thread and joined, before the members that
    // thread uses go away.
    ~RemindersAgentTest() override {
        clients_.clear();
        service.reset();
        loop.post([this] { loop.stop(); });
        loopThread_.join();
    }

    fs::path folder() const { return temp / "calendars"; }

    // Without `watch`, a change on disk goes unnoticed until a policies frame brings the next
    // scan, which lets a test decide when that happens. `scanTurn` is read in here, so a test that
    // wants another value sets it first.
    void startAgent(bool watch = false) {
        AgentServiceOptions options;
        options.ipc = IPCOptions{temp / "sockets", testing::agentTestVerifier()};
        service = std::make_unique<AgentService<JSONValue>>(
            ConnectorDescriptor::reminders(), loop,
            [this, watch](const AgentParts& agent) {
                // Kept so that a test can block the agent's queue or slip work into it. The
                // fixture doesn't own the queue, so the pointer is for use while the service
                // lives.
                agentQueue = &agent.queue;
                RemindersAgentPlaces places;
                places.folder = folder();
                // Both files lie in the test's new temporary folder, so each agent starts with no
                // snapshot, no outbox and no access granted.
                places.state = temp / "state" / "connector-state.json";
                places.permissions = temp / "permissions.json";
                // A fixed zone keeps the results independent of the machine's own.
                places.zone = TimeZone::utc();
                places.watch = watch;
                places.scanTurn = scanTurn;
                connector = RemindersAgentConnector::make(places, agent.queue);
                return connector;
            },
            options);
        service->start();
    }

    // Sets up the connection completely, resumes it, then waits for one answer. After that the
    // agent knows the client, and events sent to all clients reach it too. The returned reference
    // survives later connects because the vector holds pointers.
    AgentClient& connect() {
        auto endpoint = std::make_shared<testing::RecordingClient>();
        auto client = std::make_unique<AgentClient>();
        client->endpoint = endpoint;
        client->log = &endpoint->log;
        const ConnectorDescriptor& agent = ConnectorDescriptor::reminders();
        client->connection = IPCConnection::toService(
            agent.machServiceName, CodeSigningRequirement::peerRequirement(agent.bundleIdentifier),
            appQueue, IPCOptions{temp / "sockets", testing::agentTestVerifier()});
        client->connection->setRemoteObjectInterface(ConnectorXPCInterface::connector());
        client->connection->setExportedObject(
            std::make_shared<ConnectorClientXPCExport>(std::move(endpoint)));
        client->handlers.install(*client->connection);
        client->connection->resume();
        clients_.push_back(std::move(client));
        OneShot<std::string> ready;
        clients_.back()->remote()->localStatusWithReply(
            XPCReply<std::string>([ready](std::string r) { ready.resolve(r); }));
        awaitValue(ready);
        return *clients_.back();
    }

    // Blocks the calling thread until the reply resolves the one-shot. It belongs on the test's
    // thread: on `appQueue` or the loop it could keep its own answer from arriving.
    static std::string ask(
        const AgentClient& client,
        const std::function<void(OVConnectorXPCProtocol&, XPCReply<std::string>)>& send) {
        OneShot<std::string> answer;
        send(*client.remote(),
             XPCReply<std::string>([answer](std::string r) { answer.resolve(r); }));
        return awaitValue(answer);
    }
    // Sends the frame; the reply is noted in the client's own log, among what the agent sends.
    static void policies(const AgentClient& client, std::string data) {
        OneShot<bool> replied;
        testing::Recorder* log = client.log;
        // The log entry is added before the waiting test is released, so it is there once
        // `policies` returns, and its place among the other entries shows what came before the
        // reply and what after.
        client.remote()->setPolicies(std::move(data), XPCReply<>([replied, log] {
                                         log->add("policies replied");
                                         replied.resolve(true);
                                     }));
        awaitValue(replied);
    }
    static std::string permission(const AgentClient& client, const std::string& kind) {
        return ask(client, [&](OVConnectorXPCProtocol& agent, XPCReply<std::string> reply) {
            agent.requestPermission(kind, std::move(reply));
        });
    }
    static ResultFrame call(const AgentClient& client, const std::string& tool,
                            JSONObject arguments) {
        const std::string data = callData(tool, std::move(arguments));
        return ConnectorPayload::decode<ResultFrame>(
            ask(client, [&](OVConnectorXPCProtocol& agent, XPCReply<std::string> reply) {
                agent.call(data, std::move(reply));
            }));
    }
    // The ASSERT leaves this helper and not the test that called it. Without an id the agent is
    // asked for all it still holds.
    static void replay(const AgentClient& client, std::optional<std::string> afterEventId) {
        OneShot<bool> replayed;
        client.remote()->replayEventsAfterEventId(
            std::move(afterEventId), XPCReply<>([replayed] { replayed.resolve(true); }));
        ASSERT_TRUE(awaitValue(replayed));
    }
    // Doubles as a barrier: the request runs on the agent's queue, so when it answers, the work
    // queued before it has run. Several tests call it for that reason as much as for the state.
    ConnectorState manifestState(const AgentClient& client) {
        return ConnectorPayload::decode<ConnectorManifest>(
                   ask(client,
                       [](auto& agent, auto reply) { agent.manifestWithReply(std::move(reply)); }))
            .state;
    }
    // Reads the connector directly and not over its queue. Call it after an answer that came
    // through the queue, such as that of `manifestState` or `replay`, so that no scan is changing
    // the state meanwhile.
    std::vector<EventFrame> outbox() const { return connector->connector().state().state().outbox; }

    // Access, rules and the first scan's snapshot, then a change by another program that the
    // next scan reports.
    void grantReadAndChangeOutside(const AgentClient& client) {
        // Access has to come before the rules, because the scan after the rules can take a
        // snapshot only of lists it may read.
        ASSERT_EQ(permission(client, "REMINDERS"), "GRANTED");
        policies(client, policiesData());
        // Queued after the scan that follows the rules, so the snapshot is taken once it answers.
        EXPECT_EQ(manifestState(client), ConnectorState::ready);
        // Written after the snapshot and, with no watcher running, not yet seen. The next scan
        // finds it as the one difference and reports one event.
        writeText(folder() / "Home" / "eggs.ics", taskText("eggs", "Buy eggs"));
    }

    testing::TemporaryFolder temp;
    ScopedLogCapture logs;
    AsioLoop loop;
    SerialQueue appQueue{"app"};
    // Null until `startAgent` has built the connector.
    SerialQueue* agentQueue = nullptr;
    std::chrono::milliseconds scanTurn{250};
    std::shared_ptr<RemindersAgentConnector> connector;
    std::unique_ptr<AgentService<JSONValue>> service;

private:
    // Comes after `loop`, which the thread uses from its first moment.
    std::thread loopThread_;
    std::vector<std::unique_ptr<AgentClient>> clients_;
};

// Follows a new agent from no access to a first listing. Asking for the permission is enough to
// change the manifest's state, before any rules are sent.
TEST_F(RemindersAgentTest, NeedsAccessUntilAskedThenListsRemindersAndNamesTheSystem) {
    startAgent();
    AgentClient& client = connect();
    EXPECT_EQ(manifestState(client), ConnectorState::needsPermission);
    EXPECT_EQ(permission(client, "REMINDERS"), "GRANTED");
    EXPECT_EQ(manifestState(client), ConnectorState::ready);

    policies(client, policiesData());
    const ResultFrame listed = call(client, "list_reminders", {});
    ASSERT_NE(listed.outcome.ifSuccess(), nullptr)
        << (listed.outcome.ifFailure() ? listed.outcome.ifFailure()->message : "");
    const JSONArray* reminders = listed.outcome.ifSuccess()->find("reminders")->ifArray();
    ASSERT_NE(reminders, nullptr);
    ASSERT_EQ(reminders->size(), 1u);
    EXPECT_EQ((*reminders)[0].find("title")->stringValue(), "Buy milk");

    const auto checks = ConnectorPayload::decode<std::vector<DiagnosticCheck>>(
        ask(client, [](auto& agent, auto reply) { agent.diagnosticsWithReply(std::move(reply)); }));
    const auto system =
        std::find_if(checks.begin(), checks.end(),
                     [](const DiagnosticCheck& check) { return check.id == "macos"; });
    ASSERT_NE(system, checks.end());
    EXPECT_TRUE(system->passed);
    // The name only has to occur in the detail, which may say more. A missing detail counts as
    // empty text and fails the check.
    EXPECT_NE(system->detail.value_or("").find(SystemVersion::current().name), std::string::npos)
        << system->detail.value_or("");
    // Titles and list names are the person's own data, so no captured line may hold either of
    // them.
    for (const std::string& line : logs.messages()) {
        EXPECT_EQ(line.find("Buy milk"), std::string::npos) << line;
        EXPECT_EQ(line.find("Home"), std::string::npos) << line;
    }
}

// Even a kind the agent doesn't know is answered and announced. No rules are sent here, so the
// count starts at 0 and the three rows leave exactly three "changed" entries with each client.
TEST_F(RemindersAgentTest, EveryPermissionAnswerTellsEveryClientOfAChange) {
    startAgent();
    AgentClient& one = connect();
    AgentClient& two = connect();
    struct Row {
        const char* kind;
        const char* expected;
    };
    const std::vector<Row> rows = {
        {"CONTACTS", "UNKNOWN"},
        {"NOT_A_KIND", "UNKNOWN"},
        {"REMINDERS", "GRANTED"},
    };
    std::size_t changes = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        EXPECT_EQ(permission(one, row.kind), row.expected);
        ++changes;
        EXPECT_TRUE(one.log->waitFor(changes));
        EXPECT_TRUE(two.log->waitFor(changes));
    }
    EXPECT_EQ(one.log->entries(), std::vector<std::string>(changes, "changed"));
    EXPECT_EQ(two.log->entries(), std::vector<std::string>(changes, "changed"));
}

TEST_F(RemindersAgentTest, ThePoliciesReplyComesBeforeTheEventsOfTheScanAfterIt) {
    startAgent();
    AgentClient& one = connect();
    AgentClient& two = connect();
    grantReadAndChangeOutside(one);
    // Marks where the setup's entries end; they already include a "policies replied" of their own.
    const std::size_t before = one.log->entries().size();

    policies(one, policiesData());
    ASSERT_TRUE(testing::eventually([&] {
        return entriesStartingWith(one, "event ").size() == 1 &&
               entriesStartingWith(two, "event ").size() == 1;
    }));
    // The reply, then the scan's event (the notice of new rules may come on either side).
    std::vector<std::string> after;
    // A copy, so the iterators stay valid even if the agent adds to the log while the loop reads.
    const std::vector<std::string> entries = one.log->entries();
    for (auto entry = entries.begin() + static_cast<long>(before); entry != entries.end();
         ++entry) {
        if (*entry != "changed") {
            after.push_back(*entry);
        }
    }
    // Exactly two must be left. A second event or a missing reply would make the order below
    // meaningless.
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0], "policies replied");
    EXPECT_EQ(ConnectorPayload::decode<EventFrame>(after[1].substr(6)).name, "reminder.changed");
}

// The change made outside is waiting to be found the whole time. That is what gives the empty
// outbox its meaning: a scan after a bad frame would have put one event there.
TEST_F(RemindersAgentTest, AFrameThatDoesNotReadIsAnsweredAndLoggedAndNoScanFollows) {
    startAgent();
    AgentClient& client = connect();
    grantReadAndChangeOutside(client);

    struct Row {
        const char* name;
        std::string data;
    };
    // The two rows fail at different points: the first isn't JSON at all, while the second is well
    // formed but names the notes connector.
    const std::vector<Row> rows = {
        {"not JSON", "{policies"},
        {"another connector's frame",
         R"({"connector":"notes","agents":[{"agentId":"app","name":"App","access":"READ",)"
         R"("rules":{}}]})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        policies(client, row.data);
        // A call runs on the agent's queue after whatever the frame queued.
        EXPECT_EQ(manifestState(client), ConnectorState::ready);
        EXPECT_TRUE(outbox().empty());
        EXPECT_TRUE(entriesStartingWith(client, "event ").empty());
    }
    std::size_t dropped = 0;
    for (const std::string& line : logs.messages()) {
        dropped += line == "A policies frame didn't decode; dropped the rules in force";
    }
    // One line for each bad frame, so 2 here.
    EXPECT_EQ(dropped, rows.size());
    // The rules are gone: the app is refused.
    EXPECT_NE(call(client, "list_reminders", {}).outcome.ifFailure(), nullptr);

    // A frame that reads brings the scan, and the change it finds.
    policies(client, policiesData());
    // The change was written before the bad frames and is still reported, once: the dropped rules
    // cost neither the snapshot nor the difference to it.
    EXPECT_TRUE(
        testing::eventually([&] { return entriesStartingWith(client, "event ").size() == 1; }));
}

TEST_F(RemindersAgentTest, ResumeAndLocalSettingsAnswerWhileTheQueueIsHeld) {
    startAgent();
    AgentClient& client = connect();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    // Occupies the agent's queue until `release` is set, so whatever needs the queue has to wait
    // behind this.
    agentQueue->post([released, &holding] {
        holding.set_value();
        released.wait();
    });
    // Makes sure the queue is really held before anything is asked. Otherwise the requests could
    // be answered first and the test would show nothing.
    holding.get_future().wait();

    OneShot<bool> resumed;
    client.remote()->resumeSendingWithAgentId("app",
                                              XPCReply<>([resumed] { resumed.resolve(true); }));
    // An answer that went through the queue couldn't come yet, because the release is given
    // further down, after both answers are in.
    EXPECT_TRUE(awaitValue(resumed));
    EXPECT_EQ(ask(client, [](auto& agent,
                             auto reply) { agent.localSettings("anything", std::move(reply)); }),
              "{}");
    // Lets the queue go on, so the agent can finish its work when the fixture is taken down.
    release.set_value();
}

TEST_F(RemindersAgentTest, ReplaysReachEveryClientAndAcknowledgedEventsLeaveTheOutbox) {
    startAgent();
    AgentClient& one = connect();
    AgentClient& two = connect();
    grantReadAndChangeOutside(one);
    policies(one, policiesData());
    ASSERT_TRUE(testing::eventually([&] {
        return entriesStartingWith(one, "event ").size() == 1 &&
               entriesStartingWith(two, "event ").size() == 1;
    }));
    const std::string event = entriesStartingWith(one, "event ")[0];
    // "event " is six characters long; what follows is the encoded frame, whose id is needed for
    // the acknowledgement.
    const std::string eventId = ConnectorPayload::decode<EventFrame>(event.substr(6)).eventId;

    // An id the outbox doesn't hold replays all of it.
    replay(one, "unknown");
    ASSERT_TRUE(testing::eventually([&] {
        return entriesStartingWith(one, "event ").size() == 2 &&
               entriesStartingWith(two, "event ").size() == 2;
    }));
    // The replayed event is the same text as the first, id included, so a client can recognise it
    // as one it has already had.
    EXPECT_EQ(entriesStartingWith(two, "event ")[1], event);
    std::size_t replayLines = 0;
    for (const std::string& line : logs.messages()) {
        replayLines += line == "Replayed 1 events";
        EXPECT_EQ(line.find("Buy eggs"), std::string::npos) << line;
    }
    EXPECT_EQ(replayLines, 1u);

    // An acknowledgement has no reply to wait for. The replay sent after it on the same connection
    // does, and when that is answered the outbox has already been emptied.
    one.remote()->acknowledgeEvent(eventId);
    replay(one, std::nullopt);
    EXPECT_TRUE(outbox().empty());
    // Still the two from before: with nothing left in the outbox, the last replay sent nothing.
    EXPECT_EQ(entriesStartingWith(one, "event ").size(), 2u);
}

// Two changes are made while the watcher runs, first the app's own through a call, then one by
// writing a file. Just the second may become an event.
TEST_F(RemindersAgentTest, TheWatcherReportsChangesByOthersButNotTheAppsOwn) {
    startAgent(true);
    AgentClient& one = connect();
    AgentClient& two = connect();
    ASSERT_EQ(permission(one, "REMINDERS"), "GRANTED");
    policies(one, policiesData());
    // The list's id comes from the agent, so the first rules allow reading and the second frame
    // can then name the list in which changes are allowed.
    const ResultFrame lists = call(one, "list_reminder_lists", {});
    ASSERT_NE(lists.outcome.ifSuccess(), nullptr);
    const std::string listId = (*lists.outcome.ifSuccess()->find("lists")->ifArray())[0]
                                   .find("listId")
                                   ->stringValue()
                                   .value_or("");
    policies(one, policiesData({listId}));

    const ResultFrame created =
        call(one, "create_reminder", {{"listId", listId}, {"title", "Call the plumber"}});
    ASSERT_NE(created.outcome.ifSuccess(), nullptr)
        << (created.outcome.ifFailure() ? created.outcome.ifFailure()->message : "");
    writeText(folder() / "Home" / "eggs.ics", taskText("eggs", "Buy eggs"));

    ASSERT_TRUE(testing::eventually([&] {
        return entriesStartingWith(one, "event ").size() == 1 &&
               entriesStartingWith(two, "event ").size() == 1;
    }));
    // Whatever scans ran, the one change reported is the other program's.
    EXPECT_EQ(manifestState(one), ConnectorState::ready);
    // The app's own reminder was created first, so if it were reported, the outbox would hold two
    // events.
    EXPECT_EQ(outbox().size(), 1u);
    EXPECT_EQ(entriesStartingWith(one, "event ")[0], entriesStartingWith(two, "event ")[0]);
}

TEST_F(RemindersAgentTest, AScanReadsInTurnsAndWorkQueuedMeanwhileRunsBetweenThem) {
    // Together with milk.ics from the constructor this makes four files, enough for a scan to need
    // several turns.
    for (const std::string uid : {"a", "b", "c"}) {
        writeText(folder() / "Home" / (uid + ".ics"), taskText(uid, uid));
    }
    scanTurn = std::chrono::milliseconds(0);  // one file not read before a turn
    startAgent();
    AgentClient& client = connect();
    ASSERT_EQ(permission(client, "REMINDERS"), "GRANTED");
    const auto snapshotTaken = [this] {
        return connector->connector().state().state().snapshot.has_value();
    };
    // Empty until the posted probe has run, so a probe that never ran isn't mistaken for one that
    // found no snapshot.
    std::optional<bool> takenBetweenTurns;
    // While this block holds the queue, nothing posted can start, so the probe is queued ahead of
    // anything `policiesApplied` queues. A scan that ran through in one go inside that call would
    // have its snapshot by the time the probe looks, and the probe would note true.
    agentQueue->sync([&] {
        agentQueue->post([&] { takenBetweenTurns = snapshotTaken(); });
        connector->setPolicies(
            ConnectorPayload::decode<ConnectorPoliciesFrame<JSONValue>>(policiesData()));
        connector->policiesApplied();
    });
    // The snapshot is looked up on the agent's own queue, between turns of the scan, and not while
    // a turn is writing it.
    ASSERT_TRUE(testing::eventually([&] {
        bool taken = false;
        agentQueue->sync([&] { taken = snapshotTaken(); });
        return taken;
    }));
    // Holds just when the probe ran and found no snapshot; an empty optional doesn't equal false.
    EXPECT_EQ(takenBetweenTurns, false);
    // The turns lose nothing: milk, a, b and c are all in the finished snapshot.
    EXPECT_EQ(connector->connector().state().state().snapshot->size(), 4u);
}

}  // namespace
}  // namespace orvell
