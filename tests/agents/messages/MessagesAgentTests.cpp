// The Messages agent in the test process, over the IPC layer, on a fixture database: the
// manifest and a call, sends that need the person's approval, its permission answers and local
// settings, and new messages found by the database watcher on real inotify.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "agents/common/AgentService.hpp"
#include "agents/messages/MessagesAgentConnector.hpp"
#include "agents/messages/MessagesStandIn.hpp"
#include "connectors/messages/AppleDate.hpp"
#include "connectors/messages/AppleEventMessageSender.hpp"
#include "connectors/messages/ContactsDirectory.hpp"
#include "connectors/messages/standin/StandInMessagesApp.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "platform/system/SystemVersion.hpp"
#include "tests/agents/AgentTesting.hpp"
#include "tests/support/MessagesFixture.hpp"
#include "tests/support/MessagesTestDoubles.hpp"

namespace orvell {
namespace {

namespace fs = std::filesystem;
using testing::AgentClient;
using testing::awaitValue;

// Shared by the fixture's handle, the chat's guid and the message received later, so all three
// belong to one conversation. The replay test also searches the log for it, so a log line that
// names the address fails there.
constexpr const char* kAlice = "+15550000001";

// Everything that could hide a message or hold back a send is switched off: no time window, no
// hourly or daily limit, no pause on a burst. A test then sets just the rule it is about, as the
// send tests do with `sendChatIds` and `approveEachSend`.
MessagesRules readingRules() {
    MessagesRules rules;
    rules.chats.mode = MessagesChatsMode::allDirect;
    rules.hideCodes = false;
    rules.windowDays = std::nullopt;
    rules.sendsPerHour = std::nullopt;
    rules.sendsPerDay = std::nullopt;
    rules.pausesOnBurst = false;
    return rules;
}

// The agent id "app" has to match the one `callData` puts into each call, since that is how a call
// finds its rules. Write access is given from the start, so a refused send comes from the rules or
// the approval and not from the access level.
std::string policiesOf(MessagesRules rules) {
    ConnectorPoliciesFrame<MessagesRules> frame;
    frame.connector = ConnectorID::messages;
    frame.agents.push_back(
        AgentPolicy<MessagesRules>{"app", "App", AccessLevel::write, std::move(rules)});
    return ConnectorPayload::encode(frame);
}

// The id can be the same in each call because `ask` waits for one answer before a test makes the
// next call. The deadline of 60000 ms leaves a minute, so a slow machine doesn't turn a result
// into a timeout.
std::string callData(const std::string& tool, JSONObject arguments) {
    CallFrame call;
    call.id = "c1";
    call.connector = ConnectorID::messages;
    call.tool = tool;
    call.arguments = std::move(arguments);
    call.agent = CallAgent{"app", "App"};
    call.deadlineMilliseconds = 60000;
    return ConnectorPayload::encode(call);
}

// The clock's time goes through milliseconds into the database's own unit, so the fixture's
// message carries a date that compares correctly with those the agent reads.
std::int64_t nowInTheDatabase() {
    return messages::AppleDate::databaseValueFromMilliseconds(
        messages::AppleDate::millisecondsOf(std::chrono::system_clock::now()));
}

class MessagesAgentTest : public ::testing::Test {
public:
    // The loop's thread already runs while the body fills the database, but no agent exists before
    // `startAgent`, so nothing reads the fixture half made. Setting the last scanned row in the
    // store here is what keeps "see you soon" from being reported as a new message.
    MessagesAgentTest() : loopThread_([this] { loop.run(); }) {
        alice = fixture.handle(kAlice);
        aliceChat =
            fixture.chat({.guid = std::string("iMessage;-;") + kAlice, .participants = {alice}});
        lastMessage = fixture.message({.guid = "EARLIER",
                                       .text = "see you soon",
                                       .handle = alice,
                                       .date = nowInTheDatabase(),
                                       .chats = {aliceChat}});
        // New messages are those after the fixture's.
        store->update(
            [&](messages::ConnectorState& state) { state.lastScannedRowID = lastMessage; });
    }
    // The order matters. Clients and service go while the loop still runs, so that their closing
    // work has a thread to run on. The stop is posted and so happens on the loop's thread, and the
    // join comes before the members the thread uses are destroyed. A thread still joinable at its
    // destruction would end the program.
    ~MessagesAgentTest() override {
        clients_.clear();
        service.reset();
        loop.post([this] { loop.stop(); });
        loopThread_.join();
    }

    // Builds the service with a maker that assembles the connector from the fixture's parts. The
    // maker also leaves `app` and `connector` in the fixture, which lets a test look at what was
    // sent, or hand over a call without a connection. Call it once, before `connect`.
    void startAgent() {
        AgentServiceOptions options;
        options.ipc = IPCOptions{temp / "sockets", testing::agentTestVerifier()};
        service = std::make_unique<AgentService<MessagesRules>>(
            ConnectorDescriptor::messages(), loop,
            [this](const AgentParts& agent) {
                app = std::make_shared<messages::StandInMessagesApp>(fixture.databaseFile(),
                                                                     agent.loop);
                MessagesAgentParts parts;
                parts.messagesHome = fixture.home();
                parts.accountHome = fixture.home();
                parts.store = store;
                parts.names = std::make_shared<testing::ListedContacts>(
                    std::vector<messages::ContactMatch>{});
                // Nothing creates this path, so the probe finds no address book; the permission
                // test expects NOT_DETERMINED for contacts because of it.
                parts.contactsAccess =
                    std::make_shared<messages::VCardContactsAccess>(temp / "no contacts");
                parts.sender = std::make_shared<messages::AppleEventMessageSender>(app);
                parts.automation = app;
                parts.clock = std::make_shared<messages::SystemMessagesClock>();
                // Only a file event wakes the watcher.
                parts.watcherPoll = std::chrono::hours(24);
                connector = MessagesAgentConnector::make(std::move(parts), agent.queue);
                return connector;
            },
            options);
        service->start();
    }

    // Returns when the agent has answered a first request, so a client is known to the agent
    // before the test goes on and can count on hearing what is sent to all clients. The reference
    // stays valid when more clients connect, because the vector holds pointers and moves only
    // those.
    AgentClient& connect(bool approves = true) {
        auto endpoint = std::make_shared<testing::RecordingClient>(approves);
        auto client = std::make_unique<AgentClient>();
        client->endpoint = endpoint;
        // A plain pointer into the endpoint. It stays good after the local `endpoint` is moved
        // into the exported object, since the client holds a share of its own.
        client->log = &endpoint->log;
        const ConnectorDescriptor& agent = ConnectorDescriptor::messages();
        client->connection = IPCConnection::toService(
            agent.machServiceName, CodeSigningRequirement::peerRequirement(agent.bundleIdentifier),
            appQueue, IPCOptions{temp / "sockets", testing::agentTestVerifier()});
        client->connection->setRemoteObjectInterface(ConnectorXPCInterface::connector());
        client->connection->setExportedObject(
            std::make_shared<ConnectorClientXPCExport>(std::move(endpoint)));
        // Interface, exported object and handlers are all in place before `resume`, so the
        // connection has somewhere to deliver whatever comes first.
        client->handlers.install(*client->connection);
        client->connection->resume();
        clients_.push_back(std::move(client));
        OneShot<std::string> ready;
        clients_.back()->remote()->localStatusWithReply(
            XPCReply<std::string>([ready](std::string r) { ready.resolve(r); }));
        awaitValue(ready);
        return *clients_.back();
    }

    // Turns a request with a reply block into a plain call: `send` starts it, the reply resolves
    // the one-shot, and the calling thread waits. Call it from the test's thread, because blocking
    // the loop or `appQueue` could hold up the very reply it waits for.
    static std::string ask(
        const AgentClient& client,
        const std::function<void(OVConnectorXPCProtocol&, XPCReply<std::string>)>& send) {
        OneShot<std::string> answer;
        send(*client.remote(),
             XPCReply<std::string>([answer](std::string r) { answer.resolve(r); }));
        return awaitValue(answer);
    }
    // Waits for the reply, so the new rules are in force for the next call. The reply carries no
    // value; the Boolean just marks its arrival.
    static void policies(const AgentClient& client, std::string data) {
        OneShot<bool> replied;
        client.remote()->setPolicies(std::move(data),
                                     XPCReply<>([replied] { replied.resolve(true); }));
        awaitValue(replied);
    }
    static ResultFrame call(const AgentClient& client, const std::string& tool,
                            JSONObject arguments) {
        const std::string data = callData(tool, std::move(arguments));
        return ConnectorPayload::decode<ResultFrame>(
            ask(client, [&](OVConnectorXPCProtocol& agent, XPCReply<std::string> reply) {
                agent.call(data, std::move(reply));
            }));
    }
    // The chat id the app sees for Alice's chat.
    static std::string aliceChatId(const AgentClient& client) {
        // Rules that show the chat must be in force first. This function returns a value, where
        // gtest's ASSERT macros can't be used, hence an EXPECT followed by an early return before
        // the result is dereferenced.
        const ResultFrame listed = call(client, "list_chats", {});
        EXPECT_NE(listed.outcome.ifSuccess(), nullptr);
        if (!listed.outcome.ifSuccess()) {
            return {};
        }
        const JSONArray* chats = listed.outcome.ifSuccess()->find("chats")->ifArray();
        // The fixture has one chat, so any other count gives an empty id instead of the id of some
        // other chat.
        return chats && chats->size() == 1 ? (*chats)[0].find("chatId")->stringValue().value_or("")
                                           : "";
    }
    // `rfind` with position 0 matches at the start alone: "event " finds "event {...}" but not
    // "changed". Entries keep their order in the log, so index 1 of the result is the second event
    // the client got.
    static std::vector<std::string> entriesStartingWith(const AgentClient& client,
                                                        const std::string& prefix) {
        std::vector<std::string> found;
        for (const std::string& entry : client.log->entries()) {
            if (entry.rfind(prefix, 0) == 0) {
                found.push_back(entry);
            }
        }
        return found;
    }

    // Declared first and so destroyed last: the sockets, the database and the state file all lie
    // in it. The environment variables follow before the fixture, so whatever looks up a data
    // folder later finds the temporary one.
    testing::TemporaryFolder temp;
    testing::ScopedEnvironment data{"XDG_DATA_HOME", (temp / "data").string()};
    testing::ScopedEnvironment config{"XDG_CONFIG_HOME", (temp / "config").string()};
    testing::MessagesFixture fixture{temp / "home"};
    std::shared_ptr<messages::ConnectorStateStore> store =
        std::make_shared<messages::ConnectorStateStore>(temp / "state" / "connector-state.json");
    std::int64_t alice = 0;
    std::int64_t aliceChat = 0;
    std::int64_t lastMessage = 0;
    ScopedLogCapture logs;
    AsioLoop loop;
    SerialQueue appQueue{"app"};
    std::shared_ptr<messages::StandInMessagesApp> app;
    std::shared_ptr<MessagesAgentConnector> connector;
    std::unique_ptr<AgentService<MessagesRules>> service;

private:
    // Has to stay below `loop`, because members are built in the order of declaration and the
    // thread uses the loop as soon as it starts.
    std::thread loopThread_;
    std::vector<std::unique_ptr<AgentClient>> clients_;
};

// Two clients are connected but one asks, which shows that a change is announced to both. The
// count starts at 1 for the rules, the four permission rows bring it to 5, and the three settings
// rows leave it there.
TEST_F(MessagesAgentTest, AnswersItsManifestCallsPermissionsAndLocalSettings) {
    startAgent();
    AgentClient& one = connect();
    AgentClient& two = connect();
    policies(one, policiesOf(readingRules()));
    EXPECT_FALSE(aliceChatId(one).empty());

    struct Row {
        const char* name;
        std::function<void(OVConnectorXPCProtocol&, XPCReply<std::string>)> send;
        std::string expected;
        bool changes;  // whether every client hears connectorDidChange after it
    };
    const std::vector<Row> rows = {
        {"photos: the full disk access probe reads the database",
         [](auto& agent, auto reply) { agent.requestPermission("PHOTOS", std::move(reply)); },
         "GRANTED", true},
        {"a kind that names none: the full disk access probe",
         [](auto& agent, auto reply) { agent.requestPermission("CAMERA", std::move(reply)); },
         "GRANTED", true},
        {"contacts: the contacts probe, with no address book",
         [](auto& agent, auto reply) { agent.requestPermission("CONTACTS", std::move(reply)); },
         "NOT_DETERMINED", true},
        {"automation of the Messages app",
         [](auto& agent, auto reply) { agent.requestPermission("AUTOMATION", std::move(reply)); },
         "GRANTED", true},
        {"settings that aren't JSON",
         [](auto& agent, auto reply) { agent.localSettings("account?", std::move(reply)); }, "{}",
         false},
        {"settings without the Boolean",
         [](auto& agent, auto reply) { agent.localSettings(R"({"x":1})", std::move(reply)); }, "{}",
         false},
        {"an account request on a home without an accounts database",
         [](auto& agent, auto reply) {
             agent.localSettings(R"({"appleAccount":true})", std::move(reply));
         },
         "{}", false},
    };
    // New rules are a change too.
    std::size_t changes = 1;
    // For a row without a change the wait is already satisfied by the earlier entries, so it can't
    // notice a surplus notice. The comparison of the whole logs at the end does that.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ask(one, row.send), row.expected);
        changes += row.changes ? 1 : 0;
        EXPECT_TRUE(one.log->waitFor(changes));
        EXPECT_TRUE(two.log->waitFor(changes));
    }
    const ConnectorManifest manifest = ConnectorPayload::decode<ConnectorManifest>(
        ask(one, [](auto& agent, auto reply) { agent.manifestWithReply(std::move(reply)); }));
    EXPECT_EQ(manifest.id, ConnectorID::messages);
    EXPECT_EQ(manifest.events, std::vector<std::string>{"message.received"});
    // The system check names the running system and passes.
    const auto checks = ConnectorPayload::decode<std::vector<DiagnosticCheck>>(
        ask(one, [](auto& agent, auto reply) { agent.diagnosticsWithReply(std::move(reply)); }));
    const auto system =
        std::find_if(checks.begin(), checks.end(),
                     [](const DiagnosticCheck& check) { return check.id == "macos"; });
    // Stops the test here if the check is missing, since the next lines dereference the iterator.
    ASSERT_NE(system, checks.end());
    EXPECT_TRUE(system->passed);
    EXPECT_EQ(system->detail, SystemVersion::current().name);
    EXPECT_EQ(one.log->entries(), std::vector<std::string>(changes, "changed"));
    EXPECT_EQ(two.log->entries(), std::vector<std::string>(changes, "changed"));
}

// The send is allowed for this chat but needs a person to approve it, and no application is
// connected to ask. It must fail at once and never reach the Messages app.
TEST_F(MessagesAgentTest, ASendNeedingApprovalIsRefusedAtOnceWithoutAClient) {
    startAgent();
    std::string chatId;
    {
        AgentClient& client = connect();
        policies(client, policiesOf(readingRules()));
        chatId = aliceChatId(client);
        // Rules are sent twice because the chat's id is the agent's to give: the first frame makes
        // the chat visible, and the second can then name the id it was listed under.
        MessagesRules rules = readingRules();
        rules.sendChatIds = {chatId};
        rules.approveEachSend = true;
        policies(client, policiesOf(rules));
        client.connection->invalidate();
    }
    // The agent learns of the closed connection a little later. Without this wait the call could
    // still find a client and be put to it for approval.
    ASSERT_TRUE(testing::eventually([&] { return service->hub()->count() == 0; }));
    OneShot<ResultFrame> result;
    // Goes straight to the connector, as no connection is left to carry the call.
    connector->handle(ConnectorPayload::decode<CallFrame>(
                          callData("send_message", {{"chatId", chatId}, {"text", "on my way"}})),
                      ResultCompletion([result](ResultFrame frame) { result.resolve(frame); }));
    const ResultFrame refused = awaitValue(result);
    ASSERT_NE(refused.outcome.ifFailure(), nullptr);
    EXPECT_EQ(refused.outcome.ifFailure()->code, ConnectorErrorCode::sendNotAllowed);
    EXPECT_TRUE(app->runs().empty());
}

TEST_F(MessagesAgentTest, AnApprovedSendIsReportedToEveryClient) {
    startAgent();
    AgentClient& one = connect();
    AgentClient& two = connect();
    policies(one, policiesOf(readingRules()));
    MessagesRules rules = readingRules();
    rules.sendChatIds = {aliceChatId(one)};
    rules.approveEachSend = true;
    policies(one, policiesOf(rules));

    // This thread is blocked until the send is done, so the approval is answered meanwhile by the
    // recording client, which `connect` sets to approve by default.
    const ResultFrame sent =
        call(one, "send_message", {{"chatId", rules.sendChatIds[0]}, {"text", "on my way"}});
    ASSERT_NE(sent.outcome.ifSuccess(), nullptr)
        << (sent.outcome.ifFailure() ? sent.outcome.ifFailure()->message : "");
    EXPECT_EQ(app->runs().size(), 1u);
    // The first client was asked, the second was not; both hear of the sent message.
    EXPECT_EQ(entriesStartingWith(one, "approval ").size(), 1u);
    EXPECT_TRUE(entriesStartingWith(two, "approval ").empty());
    // The notices to the clients are separate from the call's reply and may arrive after it, hence
    // the wait.
    ASSERT_TRUE(testing::eventually([&] {
        return entriesStartingWith(one, "sent ").size() == 1 &&
               entriesStartingWith(two, "sent ").size() == 1;
    }));
    // "sent " is five characters long, so `substr(5)` leaves the encoded record.
    const SentMessageRecord record =
        ConnectorPayload::decode<SentMessageRecord>(entriesStartingWith(two, "sent ")[0].substr(5));
    EXPECT_EQ(record.text, "on my way");
    EXPECT_EQ(entriesStartingWith(one, "sent "), entriesStartingWith(two, "sent "));
}

TEST_F(MessagesAgentTest, AReceivedMessageReachesEveryClientAfterTheWatchersWakeAndAgainOnReplay) {
    startAgent();
    AgentClient& one = connect();
    AgentClient& two = connect();
    policies(one, policiesOf(readingRules()));

    // Writes to the database as the Messages app would and tells the agent nothing. With the poll
    // set to 24 hours, the event has to come from the file watcher.
    MessagesStandIn::receive(fixture.home(), kAlice, "are you there?",
                             std::chrono::system_clock::now());
    ASSERT_TRUE(testing::eventually([&] {
        return entriesStartingWith(one, "event ").size() == 1 &&
               entriesStartingWith(two, "event ").size() == 1;
    }));
    const std::string event = entriesStartingWith(one, "event ")[0];
    EXPECT_EQ(entriesStartingWith(two, "event ")[0], event);
    EXPECT_EQ(ConnectorPayload::decode<EventFrame>(event.substr(6)).name, "message.received");

    OneShot<bool> replayed;
    // Names the fixture's earlier message, so the one received since comes again. One client asks,
    // yet both get the event a second time.
    one.remote()->replayEventsAfterEventId("EARLIER",
                                           XPCReply<>([replayed] { replayed.resolve(true); }));
    ASSERT_TRUE(awaitValue(replayed));
    ASSERT_TRUE(testing::eventually([&] {
        return entriesStartingWith(one, "event ").size() == 2 &&
               entriesStartingWith(two, "event ").size() == 2;
    }));
    EXPECT_EQ(entriesStartingWith(one, "event ")[1], event);
    EXPECT_EQ(entriesStartingWith(two, "event ")[1], event);
    std::size_t replayLines = 0;
    for (const std::string& line : logs.messages()) {
        // Adds 1 for a matching line and 0 for others. The two checks below it go over each
        // captured line: neither the message's text nor the sender's address may be logged.
        replayLines += line == "Replayed 1 events";
        EXPECT_EQ(line.find("are you there"), std::string::npos) << line;
        EXPECT_EQ(line.find(kAlice), std::string::npos) << line;
    }
    EXPECT_EQ(replayLines, 1u);
}

}  // namespace
}  // namespace orvell
