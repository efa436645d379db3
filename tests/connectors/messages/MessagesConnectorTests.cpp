/*
 * Checks what a MessagesConnector returns to an app, and to the rules editor, when it reads a
 * Messages database that the test itself has written. Each test inserts handles, chats and
 * messages through the fixture, installs a policy, sends a tool call and compares the decoded
 * result or the failure. The base test class owns the database, the state store, the contact names
 * and a hand-driven clock, and every connector it builds shares the last three. Handles have to be
 * inserted before the chats and messages that refer to them, and chats before their messages,
 * because each insert returns the row id the next one needs. A policy set later in a test replaces
 * the earlier one, so one set of rows can be read under several rules.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unicode/locid.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "connectors/messages/AppleDate.hpp"
#include "connectors/messages/ChatIdentifierCodec.hpp"
#include "connectors/messages/MessagesConnector.hpp"
#include "connectors/messages/StaticContactNames.hpp"
#include "kit/protocol/json/JsonRecord.hpp"
#include "platform/runtime/ManualLoop.hpp"
#include "tests/support/MessagesFixture.hpp"
#include "tests/support/MessagesTestDoubles.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::messages {
namespace {

using testing::FixtureAttachment;
using testing::FixtureChat;
using testing::FixtureMessage;
using testing::LoopClock;
using testing::MessagesFixture;
using testing::TemporaryFolder;

// Gives the same status whatever the bool argument says, so the manifest tests don't depend on the
// permissions of the machine that runs them.
class FixedAutomation final : public AutomationAccess {
public:
    explicit FixedAutomation(PermissionStatus status) : status_(status) {}
    PermissionStatus automation(bool) override { return status_; }

private:
    PermissionStatus status_;
};

// Asking for access returns the same status as reading it, so a request can't turn a denied
// connector into a granted one in the middle of a test.
class FixedContacts final : public ContactsAccess {
public:
    explicit FixedContacts(PermissionStatus status) : status_(status) {}
    PermissionStatus contacts() override { return status_; }
    PermissionStatus requestContacts() override { return status_; }

private:
    PermissionStatus status_;
};

// Counts change notices only. Events and sent messages are dropped, so a test can compare
// `changes` with the exact number of saves it caused.
class CountingDelegate final : public MessagesConnectorDelegate {
public:
    void connectorDidEmitEvent(const EventFrame&) override {}
    void connectorDidChange() override { ++changes; }
    void connectorDidSend(const SentMessageRecord&) override {}
    int changes = 0;
};

// Drops whatever it is given. The only send calls in these tests are expected to fail on the
// rules, so nothing has to be recorded here.
class UnusedSender final : public MessageSending {
public:
    void send(const std::string&, const std::string&) override {}
    void send(const std::string&, const std::string&, ChatService) override {}
};

constexpr const char* kApp = "app-1";
// In milliseconds, the unit dateAt takes, so `-3 * kMinute` means three minutes ago.
constexpr std::int64_t kMinute = 60'000;

// Rules that show every chat, with no window and no hidden codes unless a test says otherwise.
MessagesRules openRules() {
    MessagesRules rules;
    rules.chats.mode = MessagesChatsMode::allDirect;
    rules.includeGroups = true;
    rules.hideCodes = false;
    // No value means no time limit, so messages of any age are shown. Window tests set 1 here and
    // install the rules again.
    rules.windowDays = std::nullopt;
    return rules;
}

class MessagesConnectorTest : public ::testing::Test {
protected:
    // Pins ICU's default locale because the chat names under test contain English joining text
    // such as "and" and "2 others". The setting is process-wide and isn't restored afterwards.
    void SetUp() override {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US"), status);
        ASSERT_TRUE(U_SUCCESS(status));
        // The connector has to exist before setRules, which calls straight through the pointer.
        connector = makeConnector(fixture.database().url());
        setRules(openRules());
    }

    std::unique_ptr<MessagesConnector> makeConnector(const std::filesystem::path& databaseFile) {
        // Only the database differs between connectors made here. The store, names and loop are
        // the test's own, so a second connector works on the same saved state and the same time.
        // Automation and contacts are both denied, which leaves database access as the one
        // permission a test can vary.
        return std::make_unique<MessagesConnector>(
            std::make_shared<MessagesDatabase>(databaseFile, fixture.home()), store, names,
            std::make_shared<UnusedSender>(), std::make_shared<NoSendApproval>(), 0.25, 8.0,
            std::make_shared<LoopClock>(loop),
            PermissionProbe(std::make_shared<FixedAutomation>(PermissionStatus::denied),
                            std::make_shared<FixedContacts>(PermissionStatus::denied)));
    }

    // Installs a frame holding a single policy, for kApp. Access defaults to read, so a test that
    // needs off or write has to say so.
    void setRules(MessagesRules rules, AccessLevel access = AccessLevel::read) {
        ConnectorPoliciesFrame<MessagesRules> frame;
        frame.agents.push_back(AgentPolicy<MessagesRules>{kApp, "App", access, std::move(rules)});
        connector->setPolicies(frame);
    }

    // Runs one call; `agent` false makes it a rules-editor call.
    ResultFrame call(const std::string& tool, const std::string& arguments, bool agent = true) {
        CallFrame frame;
        frame.id = "call-1";
        frame.tool = tool;
        // The result of ifObject is dereferenced unchecked, so `arguments` must be valid JSON with
        // an object at the top. Wrongly typed fields inside that object are fine and are what
        // several tests send.
        frame.arguments = *readJson(arguments).ifObject();
        if (agent) {
            // The agent id has to equal the one in setRules, since that is how the connector finds
            // the policy for the call.
            frame.agent = CallAgent{kApp, "App"};
        }
        ResultFrame result = connector->handle(frame);
        // The reply has to carry the id of its call. Checking it here covers every call made
        // through succeed and fail.
        EXPECT_EQ(result.id, "call-1");
        return result;
    }

    // Decodes the success payload into `Result`. An unexpected failure is recorded without
    // stopping the test, and a default `Result` comes back, so callers assert the size of a list
    // before they index into it.
    template <class Result>
    Result succeed(const std::string& tool, const std::string& arguments, bool agent = true) {
        ResultFrame result = call(tool, arguments, agent);
        if (const ConnectorFailure* failure = result.outcome.ifFailure()) {
            ADD_FAILURE() << tool << " failed: " << failure->message;
            return Result{};
        }
        return JSONValue(*result.outcome.ifSuccess()).decoded<Result>();
    }

    // The mirror of succeed: an unexpected success is recorded and an empty failure is returned,
    // so the caller's own checks on code and message then run against default values.
    ConnectorFailure fail(const std::string& tool, const std::string& arguments,
                          bool agent = true) {
        ResultFrame result = call(tool, arguments, agent);
        if (const ConnectorFailure* failure = result.outcome.ifFailure()) {
            return *failure;
        }
        ADD_FAILURE() << tool << " succeeded";
        return {};
    }

    std::string chatId(const std::string& guid) const {
        // Chat ids are derived from the guid with a key kept in the store. Reading that key on
        // each call gives the same id the connector hands out, so tests can name a chat by its
        // guid.
        return ChatIdentifierCodec(store->state().chatIdKey).chatId(guid);
    }

    // A database date `offset` milliseconds after the loop's wall time.
    std::int64_t dateAt(std::int64_t offset) const {
        // The offset is added while the value is still in milliseconds, and only the sum is
        // converted to the database's own date unit. A negative offset lies in the past.
        return AppleDate::databaseValueFromMilliseconds(millisecondsSince1970(loop.wallNow()) +
                                                        offset);
    }

    std::int64_t nowMilliseconds() const { return millisecondsSince1970(loop.wallNow()); }

    // Declared first because the fixture and the store are built from paths inside it. Members are
    // destroyed in reverse order, so the folder also outlives both of them.
    TemporaryFolder temp;
    MessagesFixture fixture{temp / "home"};
    ManualLoop loop;
    std::shared_ptr<ConnectorStateStore> store =
        std::make_shared<ConnectorStateStore>(temp / "state" / "connector-state.json");
    // Numbers missing from this map have no contact name, and a chat with such a person shows the
    // number itself.
    std::shared_ptr<StaticContactNames> names = std::make_shared<StaticContactNames>(
        std::map<std::string, std::string>{{"+15550000001", "Alice"},
                                           {"+15550000002", "Bob"},
                                           {"+15550000003", "Carol"},
                                           {"+15550000004", "Dave"},
                                           {"+15550000005", "Erin"}});
    // Declared last so that it is destroyed first, while the loop behind its clock and the store
    // it shares still exist.
    std::unique_ptr<MessagesConnector> connector;
};

// Adds the quotes but escapes nothing, so it suits only text without quotes or backslashes, such
// as chat ids.
std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// ---- dispatch ----

TEST_F(MessagesConnectorTest, DispatcherFailures) {
    const std::int64_t alice = fixture.handle("+15550000001");
    // With a real chat in the database, the notFound case below shows that the id was looked up
    // and missed, not that there was nothing to search.
    fixture.chat({.guid = "iMessage;-;a", .participants = {alice}});

    struct Case {
        std::string tool;
        std::string arguments;
        bool agent;
        ConnectorErrorCode code;
        std::string message;
    };
    // Tool names are case-sensitive. Without an app, read_chat is refused although its arguments
    // are well formed, while list_chats is still served and gets as far as its limit check. A
    // missing or wrongly typed field gives one general message per tool, whereas a well-typed
    // value out of range gets a message of its own.
    const std::vector<Case> cases{
        {"List_Chats", "{}", true, ConnectorErrorCode::invalidArgument,
         "Messages has no tool named List_Chats."},
        {"read_chat", R"({"chatId":"x"})", false, ConnectorErrorCode::invalidArgument,
         "read_chat needs an app."},
        {"list_chats", R"({"limit":0})", false, ConnectorErrorCode::invalidArgument,
         "limit must be at least 1."},
        {"read_chat", "{}", true, ConnectorErrorCode::invalidArgument,
         "The arguments don't match read_chat."},
        {"read_messages", R"({"messageIds":"m"})", true, ConnectorErrorCode::invalidArgument,
         "The arguments don't match read_messages."},
        {"list_chats", R"({"limit":0})", true, ConnectorErrorCode::invalidArgument,
         "limit must be at least 1."},
        {"read_chat", R"({"chatId":"chat_none"})", true, ConnectorErrorCode::notFound,
         "There's no chat with that id."},
    };
    for (const Case& c : cases) {
        const ConnectorFailure failure = fail(c.tool, c.arguments, c.agent);
        EXPECT_EQ(failure.code, c.code) << c.tool << " " << c.arguments;
        EXPECT_EQ(failure.message, c.message) << c.tool << " " << c.arguments;
    }
}

TEST_F(MessagesConnectorTest, RulesComeBeforeArguments) {
    // An empty frame takes away the policy that SetUp installed, so the app is now unknown to the
    // connector.
    connector->setPolicies({});
    const std::string noRules = "This Mac has no Messages rules for this app.";
    // The message is the same for each tool, but the code depends on its kind: tools that send
    // report sendNotAllowed, and tools that read report hiddenByRules.
    for (const auto& [tool, code] : std::vector<std::pair<std::string, ConnectorErrorCode>>{
             {"send_message", ConnectorErrorCode::sendNotAllowed},
             {"start_chat", ConnectorErrorCode::sendNotAllowed},
             {"list_chats", ConnectorErrorCode::hiddenByRules},
             {"read_chat", ConnectorErrorCode::hiddenByRules},
             {"view_message_photos", ConnectorErrorCode::hiddenByRules}}) {
        // Malformed arguments still get the rules failure.
        const ConnectorFailure failure = fail(tool, R"({"limit":"many","chatId":7})");
        EXPECT_EQ(failure.code, code) << tool;
        EXPECT_EQ(failure.message, noRules) << tool;
    }

    // Here the app does have a policy, but one that grants nothing, so the message differs from
    // the case with no rules at all.
    for (AccessLevel access : {AccessLevel::off}) {
        setRules(openRules(), access);
        // These arguments would pass decoding. An empty messageIds list even succeeds under read
        // access, so the failure can only come from the access level.
        for (const auto& [tool, arguments] : std::vector<std::pair<std::string, std::string>>{
                 {"list_chats", "{}"},
                 {"read_chat", R"({"chatId":"x"})"},
                 {"search_messages", R"({"query":"x"})"},
                 {"read_messages", R"({"messageIds":[]})"}}) {
            const ConnectorFailure failure = fail(tool, arguments);
            EXPECT_EQ(failure.code, ConnectorErrorCode::hiddenByRules) << tool;
            EXPECT_EQ(failure.message, "This app may not read Messages.") << tool;
        }
    }
}

TEST_F(MessagesConnectorTest, MissingAndRefusedDatabaseFiles) {
    // Neither the folder nor the file exists. The call fails with internalError, not
    // needsPermission, because a missing file doesn't show that access was refused. The manifest
    // likewise reports the permission as unknown, although its overall state still asks for
    // permission.
    connector = makeConnector(temp / "nowhere" / "chat.db");
    setRules(openRules());
    ConnectorFailure failure = fail("list_chats", "{}");
    EXPECT_EQ(failure.code, ConnectorErrorCode::internalError);
    EXPECT_FALSE(failure.message.empty());
    EXPECT_EQ(connector->manifest().state, orvell::ConnectorState::needsPermission);
    EXPECT_EQ(connector->manifest().permissions[0].status, PermissionStatus::unknown);

    // A file the system refuses: checked in a child that, as root, drops to nobody.
    connector = makeConnector(fixture.databaseFile());
    setRules(openRules());
    // Takes away the mode bits after the connector is built and before the child makes its call,
    // so the refusal is met by that call.
    std::filesystem::permissions(fixture.databaseFile(), std::filesystem::perms::none);
    // Dropping root can't be undone within a process, so it happens in a child and the parent
    // keeps its rights for later tests. The child reports only through its exit code, since gtest
    // failures recorded there wouldn't reach the parent.
    const pid_t child = ::fork();
    if (child == 0) {
        // Root ignores file modes and would read the file anyway. The group goes first, because
        // once the user id is dropped the process may no longer change its group. Exit code 90
        // means the drop itself failed.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(90);
        }
        CallFrame frame;
        frame.id = "c";
        frame.tool = "list_chats";
        frame.agent = CallAgent{kApp, "App"};
        const ResultFrame result = connector->handle(frame);
        const ConnectorFailure* refused = result.outcome.ifFailure();
        // Leaves with _exit, which skips destructors and exit handlers, so the child doesn't tear
        // down objects and test state it merely inherited from the parent.
        if (!refused || refused->code != ConnectorErrorCode::needsPermission ||
            refused->message != MessagesConnector::fullDiskAccessText) {
            ::_exit(1);
        }
        const ConnectorManifest manifest = connector->manifest();
        ::_exit(manifest.state == orvell::ConnectorState::needsPermission &&
                        manifest.permissions[0].status == PermissionStatus::denied
                    ? 0
                    : 2);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Checked separately because the exit code means nothing if a signal ended the child.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the call, 2: the manifest";
}

TEST_F(MessagesConnectorTest, ManifestStatesAndStatusOperations) {
    ConnectorManifest manifest = connector->manifest();
    EXPECT_EQ(manifest.name, "Messages");
    EXPECT_EQ(manifest.version, "1");
    // Reading needs only the database, so two denied permissions don't keep the connector from
    // being ready.
    EXPECT_EQ(manifest.state, orvell::ConnectorState::ready);  // automation and contacts denied
    // Later checks index into this list, so its order is part of what is tested: disk access, then
    // automation, then contacts. The size is asserted first to keep the indexing in range.
    ASSERT_EQ(manifest.permissions.size(), 3u);
    EXPECT_EQ(manifest.permissions[0].kind, PermissionKind::fullDiskAccess);
    EXPECT_EQ(manifest.permissions[0].scope, "~/Library/Messages");
    EXPECT_EQ(manifest.permissions[0].status, PermissionStatus::granted);
    EXPECT_EQ(manifest.permissions[1].target, "com.apple.MobileSMS");
    EXPECT_EQ(manifest.permissions[1].status, PermissionStatus::denied);
    EXPECT_EQ(manifest.permissions[2].kind, PermissionKind::contacts);
    EXPECT_EQ(manifest.tools, (std::vector<std::string>{
                                  "list_chats", "read_chat", "search_messages", "read_messages",
                                  "send_message", "start_chat", "view_message_photos"}));
    EXPECT_EQ(manifest.events, std::vector<std::string>{"message.received"});

    // A file that isn't a database is refused.
    std::filesystem::create_directories(temp / "junk");
    { std::ofstream(temp / "junk" / "chat.db") << std::string(4096, 'x'); }
    auto junk = makeConnector(temp / "junk" / "chat.db");
    // An unreadable format counts as denied, unlike the missing file in the test above, which
    // counts as unknown.
    EXPECT_EQ(junk->manifest().state, orvell::ConnectorState::needsPermission);
    EXPECT_EQ(junk->manifest().permissions[0].status, PermissionStatus::denied);

    // Resuming an app that never sent still saves and notifies.
    auto delegate = std::make_shared<CountingDelegate>();
    // The policy set in SetUp came before the delegate, so counting starts from zero here: one
    // change for resumeSending, then a second for setRules.
    connector->setDelegate(delegate);
    // With the state file gone, finding it again after resumeSending proves that the call wrote
    // it, even though there was no paused app to change.
    std::filesystem::remove(store->url());
    connector->resumeSending("never-sent");
    EXPECT_TRUE(std::filesystem::exists(store->url()));
    EXPECT_EQ(delegate->changes, 1);
    EXPECT_TRUE(connector->localStatus().sendingPaused.empty());
    setRules(openRules());
    EXPECT_EQ(delegate->changes, 2);
    delegate.reset();
    setRules(openRules(), AccessLevel::write);  // no delegate: still stored
    // Reads the policy back from the store and not from the connector, which shows that it was
    // saved.
    EXPECT_EQ(store->state().policies.effective(kApp)->access(), AccessLevel::write);
}

// ---- list_chats and chat choices ----

TEST_F(MessagesConnectorTest, ChatLimitsWindowAndChoices) {
    // Writes 510 chats, ten more than the highest limit tested. Chat c0 has a message sent now and
    // each later chat one a minute older, down to c509 at 509 minutes.
    const std::int64_t alice = fixture.handle("+15550000001");
    // A single transaction spares a commit for each insert.
    fixture.writer().execute("BEGIN");
    for (int i = 0; i < 510; ++i) {
        const std::int64_t chat =
            fixture.chat({.guid = "iMessage;-;c" + std::to_string(i), .participants = {alice}});
        fixture.message({.guid = "m" + std::to_string(i),
                         .text = "hi",
                         .handle = alice,
                         .date = dateAt(-i * kMinute),
                         .chats = {chat}});
    }
    fixture.writer().execute("COMMIT");

    // An app gets 20 chats by default and at most 50, while the rules editor gets 200 by default
    // and at most 500. A limit above the cap is lowered to it instead of being refused.
    EXPECT_EQ(succeed<ListChatsResult>("list_chats", "{}").chats.size(), 20u);
    const auto capped = succeed<ListChatsResult>("list_chats", R"({"limit":500})");
    ASSERT_EQ(capped.chats.size(), 50u);
    EXPECT_EQ(capped.chats[0].chatId, chatId("iMessage;-;c0"));  // newest first
    EXPECT_EQ(capped.chats[0].name, "Alice");
    EXPECT_TRUE(capped.chats[0].canSend == false);
    EXPECT_EQ(succeed<ChatChoicesResult>("list_chats", "{}", false).chats.size(), 200u);
    EXPECT_EQ(succeed<ChatChoicesResult>("list_chats", R"({"limit":1000})", false).chats.size(),
              500u);

    // A one-day window keeps chats whose last message is at or after its start.
    MessagesRules rules = openRules();
    // The oldest message is 509 minutes old, about eight and a half hours, so a one-day window
    // still holds every chat and the cap of 50 decides the count.
    rules.windowDays = 1;
    setRules(rules);
    const auto windowed = succeed<ListChatsResult>("list_chats", R"({"limit":50})");
    EXPECT_EQ(windowed.chats.size(), 50u);
    // Moves the clock instead of rewriting rows. Since c0 is the newest chat, pushing it past one
    // day pushes all the others out too.
    loop.advance(std::chrono::hours(24) + std::chrono::minutes(3));
    // Now only messages of the last day count: c0 is 24h3m old, outside.
    EXPECT_TRUE(succeed<ListChatsResult>("list_chats", "{}").chats.empty());
    // The chat can still be read, showing only what the window holds.
    const auto read = succeed<ReadChatResult>(
        "read_chat", R"({"chatId":)" + quoted(chatId("iMessage;-;c0")) + "}");
    // A visible chat with nothing inside its window is an empty success, and hasMore stays false
    // because older messages are out of reach, not on a further page.
    EXPECT_TRUE(read.messages.empty());
    EXPECT_FALSE(read.hasMore);
}

TEST_F(MessagesConnectorTest, ChatNames) {
    std::vector<std::int64_t> people;
    for (int i = 1; i <= 5; ++i) {
        people.push_back(fixture.handle("+1555000000" + std::to_string(i)));
    }
    // Has no entry in the contact names, to show how a number stands in for a name.
    const std::int64_t stranger = fixture.handle("+15559999999");
    struct Case {
        FixtureChat chat;
        std::string name;
    };
    // A display name is trimmed and wins if anything is left, otherwise the participants are
    // listed. Up to three are all named. From four on, the first two are named and the rest
    // counted, so five people give "Alice, Bob and 3 others". The last case shows that a direct
    // chat ignores its display name and uses the contact.
    const std::vector<Case> cases{
        {{.guid = "g-named",
          .style = 43,
          .displayName = "  Climbing crew\n",
          .participants = {people[0], people[1]}},
         "Climbing crew"},
        {{.guid = "g-blank", .style = 43, .displayName = " \n", .participants = {people[0]}},
         "Alice"},
        {{.guid = "g-none", .style = 43, .participants = {}}, "Unknown chat"},
        {{.guid = "g-two", .style = 43, .participants = {people[0], stranger}},
         "Alice and +15559999999"},
        {{.guid = "g-three", .style = 43, .participants = {people[0], people[1], people[2]}},
         "Alice, Bob, and Carol"},
        {{.guid = "g-four",
          .style = 43,
          .participants = {people[0], people[1], people[2], people[3]}},
         "Alice, Bob and 2 others"},
        {{.guid = "g-five", .style = 43, .participants = people}, "Alice, Bob and 3 others"},
        {{.guid = "direct", .displayName = "My own name", .participants = {people[1]}}, "Bob"},
    };
    for (const Case& c : cases) {
        fixture.chat(c.chat);
    }
    // Asks as the rules editor, whose listing includes these chats although none of them holds a
    // message.
    const auto choices = succeed<ChatChoicesResult>("list_chats", R"({"limit":500})", false);
    ASSERT_EQ(choices.chats.size(), cases.size());
    for (const Case& c : cases) {
        // Looks each chat up by id, so the test doesn't depend on the order of the listing.
        const auto found =
            std::find_if(choices.chats.begin(), choices.chats.end(),
                         [&](const auto& choice) { return choice.chatId == chatId(c.chat.guid); });
        ASSERT_NE(found, choices.chats.end());
        EXPECT_EQ(found->name, c.name) << c.chat.guid;
    }
}

// ---- read_chat ----

class ReadChatTest : public MessagesConnectorTest {
protected:
    void SetUp() override {
        // The base SetUp has to run too, since it builds the connector and installs the open rules
        // that these tests start from.
        MessagesConnectorTest::SetUp();
        alice = fixture.handle("+15550000001");
        chat = fixture.chat({.guid = "iMessage;-;alice", .participants = {alice}});
        // A second chat with the same person. If rows were matched by sender instead of by chat,
        // its message would turn up in the results for the first one.
        other = fixture.chat({.guid = "iMessage;-;other", .participants = {alice}});
        fixture.message({.guid = "other-1",
                         .text = "elsewhere",
                         .handle = alice,
                         .date = dateAt(-kMinute),
                         .chats = {other}});
    }

    // `count` messages a minute apart, the newest one minute ago: "m<count-1>" ... "m0".
    void writeMessages(int count, const std::string& text = "hello") {
        fixture.writer().execute("BEGIN");
        // With a count of 60, m0 is 60 minutes old and m59 one minute old. The guids start from m0
        // on each call, so a second call in one test would repeat them.
        for (int i = 0; i < count; ++i) {
            fixture.message({.guid = "m" + std::to_string(i),
                             .text = text,
                             .handle = alice,
                             .date = dateAt(-(count - i) * kMinute),
                             .chats = {chat}});
        }
        fixture.writer().execute("COMMIT");
    }

    // `extra` is pasted straight after the chat id, so it has to begin with a comma.
    std::string arguments(const std::string& extra = "") const {
        return R"({"chatId":)" + quoted(chatId("iMessage;-;alice")) + extra + "}";
    }

    std::int64_t alice = 0;
    std::int64_t chat = 0;
    std::int64_t other = 0;
};

TEST_F(ReadChatTest, PagesBackwardsOldestFirst) {
    writeMessages(60);
    // Of 60 messages the newest 50 are taken, m10 to m59, and returned oldest first. The next page
    // therefore starts from the first message of this one.
    const auto first = succeed<ReadChatResult>("read_chat", arguments(R"(,"limit":50)"));
    ASSERT_EQ(first.messages.size(), 50u);
    EXPECT_TRUE(first.hasMore);
    EXPECT_EQ(first.chatName, "Alice");
    EXPECT_EQ(first.messages.front().messageId, "m10");
    EXPECT_EQ(first.messages.back().messageId, "m59");
    EXPECT_EQ(first.messages.back().from, "Alice");
    EXPECT_EQ(first.messages.back().chatId, chatId("iMessage;-;alice"));

    const auto second =
        succeed<ReadChatResult>("read_chat", arguments(R"(,"limit":50,"beforeMessageId":"m10")"));
    // The message named as the cursor is itself left out, so the pages meet without overlap: m0 to
    // m9 here, m10 onwards before.
    ASSERT_EQ(second.messages.size(), 10u);
    EXPECT_FALSE(second.hasMore);
    EXPECT_EQ(second.messages.front().messageId, "m0");
    EXPECT_EQ(second.messages.back().messageId, "m9");

    EXPECT_EQ(succeed<ReadChatResult>("read_chat", arguments()).messages.size(), 20u);
    EXPECT_EQ(succeed<ReadChatResult>("read_chat", arguments(R"(,"limit":99)")).messages.size(),
              50u);
    // The message exists, but in the other chat. A cursor from elsewhere is refused instead of
    // being used for its date.
    const ConnectorFailure failure =
        fail("read_chat", arguments(R"(,"beforeMessageId":"other-1")"));
    EXPECT_EQ(failure.code, ConnectorErrorCode::notFound);
    EXPECT_EQ(failure.message, "There's no message with that id in this chat.");
}

TEST_F(ReadChatTest, WindowIncludesItsExactStart) {
    MessagesRules rules = openRules();
    rules.windowDays = 1;
    setRules(rules);
    // Exactly one day before the loop's current time. One message sits on that millisecond and the
    // other a single millisecond earlier, so the test fails if the comparison is off by one either
    // way.
    const std::int64_t start = nowMilliseconds() - kMillisecondsPerDay;
    fixture.message({.guid = "at-start",
                     .text = "a",
                     .handle = alice,
                     .date = AppleDate::databaseValueFromMilliseconds(start),
                     .chats = {chat}});
    fixture.message({.guid = "before-start",
                     .text = "b",
                     .handle = alice,
                     .date = AppleDate::databaseValueFromMilliseconds(start - 1),
                     .chats = {chat}});
    const auto result = succeed<ReadChatResult>("read_chat", arguments());
    ASSERT_EQ(result.messages.size(), 1u);
    EXPECT_EQ(result.messages[0].messageId, "at-start");
    // Also shows that a date survives the trip into the database unit and back without losing a
    // millisecond.
    EXPECT_EQ(result.messages[0].sentAtMilliseconds, start);
}

TEST_F(ReadChatTest, StopsAfterTwentyThousandRowsOfHiddenCodes) {
    MessagesRules rules = openRules();
    rules.hideCodes = true;
    setRules(rules);
    // All 20,100 messages are hidden, 100 more than one call will scan. The call gives up with an
    // empty page, and hasMore tells the caller that unread rows remain, so an empty page alone
    // doesn't mean the chat has ended.
    writeMessages(20'100, "Your code is 123456");
    const auto result = succeed<ReadChatResult>("read_chat", arguments());
    EXPECT_TRUE(result.messages.empty());
    EXPECT_TRUE(result.hasMore);
}

TEST_F(ReadChatTest, VisibilityOfTheChat) {
    MessagesRules rules = openRules();
    // Hides only the first chat. Reading it by id fails openly, while the listing simply leaves it
    // out and keeps the other one.
    rules.hiddenChatIds = {chatId("iMessage;-;alice")};
    setRules(rules);
    const ConnectorFailure failure = fail("read_chat", arguments());
    EXPECT_EQ(failure.code, ConnectorErrorCode::hiddenByRules);
    EXPECT_EQ(failure.message, "This app may not see that chat.");
    EXPECT_EQ(succeed<ListChatsResult>("list_chats", "{}").chats.size(), 1u);
}

// ---- the shown-message rule across the three tools ----

TEST_F(ReadChatTest, HiddenCodesReactionsAndOmissions) {
    // The rows below are milliseconds apart, which fixes their order. All those with text contain
    // "lunch", so search can leave one out only because of the shown-message rule.
    const std::int64_t date = dateAt(-10 * kMinute);
    fixture.message({.guid = "plain",
                     .text = "lunch tomorrow?",
                     .handle = alice,
                     .date = date,
                     .chats = {chat}});
    fixture.message({.guid = "code",
                     .text = "Your lunch code is 482913",
                     .handle = alice,
                     .date = date + 1,
                     .chats = {chat}});
    // A retraction date removes the message from every tool, whatever the rules say about codes.
    fixture.message({.guid = "unsent",
                     .text = "lunch oops",
                     .handle = alice,
                     .date = date + 2,
                     .dateRetracted = date + 3,
                     .chats = {chat}});
    fixture.message({.guid = "mine",
                     .text = "lunch sounds good",
                     .date = date + 4,
                     .dateEdited = date + 5,
                     .isFromMe = true,
                     .threadOriginatorGUID = "plain",
                     .chats = {chat}});
    // A reaction is a row of its own that points at its target by guid, after a "p:0/" prefix. It
    // is attached to that message and isn't returned as one.
    fixture.message({.guid = "love",
                     .handle = 0,
                     .date = date + 6,
                     .isFromMe = true,
                     .associatedMessageType = 2000,
                     .associatedMessageGUID = "p:0/plain",
                     .chats = {chat}});
    fixture.message({.guid = "laugh",
                     .handle = alice,
                     .date = date + 7,
                     .associatedMessageType = 2003,
                     .associatedMessageGUID = "p:0/plain",
                     .chats = {chat}});

    // Codes shown while the rules allow them.
    auto all = succeed<ReadChatResult>("read_chat", arguments());
    // Six rows give three messages: plain, code and mine. The unsent one is dropped and the two
    // reactions are folded into plain.
    ASSERT_EQ(all.messages.size(), 3u);
    EXPECT_EQ(all.messages[1].messageId, "code");

    MessagesRules rules = openRules();
    rules.hideCodes = true;
    setRules(rules);
    all = succeed<ReadChatResult>("read_chat", arguments());
    ASSERT_EQ(all.messages.size(), 2u);
    const MessageItem& plain = all.messages[0];
    EXPECT_EQ(plain.messageId, "plain");
    // Reactions come in the order they were made, and the user's own is attributed to "me" instead
    // of a contact name.
    EXPECT_EQ(plain.reactions, (std::vector<MessageReaction>{{"me", "LOVE"}, {"Alice", "LAUGH"}}));
    EXPECT_FALSE(plain.edited);
    const MessageItem& mine = all.messages[1];
    EXPECT_EQ(mine.from, "me");
    EXPECT_TRUE(mine.fromMe);
    EXPECT_TRUE(mine.edited);
    EXPECT_EQ(mine.replyToMessageId, "plain");

    const auto found = succeed<MessagesResult>("search_messages", R"({"query":"lunch"})");
    std::vector<std::string> ids;
    for (const auto& item : found.messages) {
        ids.push_back(item.messageId);
    }
    // Sorted because only the set of matches matters here, not the order search gives them.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"mine", "plain"}));

    // Results follow the order of the request, and a repeated id is answered twice. The hidden
    // code, the unknown id, the reaction and the unsent message are skipped without an error, so
    // eight ids give four messages.
    const auto read = succeed<MessagesResult>(
        "read_messages",
        R"({"messageIds":["mine","code","plain","nothing","love","unsent","mine","other-1"]})");
    ids.clear();
    for (const auto& item : read.messages) {
        ids.push_back(item.messageId);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"mine", "plain", "mine", "other-1"}));

    // Another chat hidden by the rules drops out of read_messages silently.
    rules.hiddenChatIds = {chatId("iMessage;-;other")};
    setRules(rules);
    EXPECT_EQ(
        succeed<MessagesResult>("read_messages", R"({"messageIds":["other-1"]})").messages.size(),
        0u);
    EXPECT_TRUE(succeed<MessagesResult>("read_messages", R"({"messageIds":[]})").messages.empty());
    std::string many = R"({"messageIds":[)";
    // Builds 51 ids, one over the limit. None of them exists, which doesn't matter, since asking
    // for too many is an error while unknown ids are just skipped.
    for (int i = 0; i < 51; ++i) {
        many += (i ? ",\"m" : "\"m") + std::to_string(i) + "\"";
    }
    const ConnectorFailure failure = fail("read_messages", many + "]}");
    EXPECT_EQ(failure.code, ConnectorErrorCode::invalidArgument);
    EXPECT_EQ(failure.message, "Ask for at most 50 messages at once.");
}

TEST_F(ReadChatTest, SearchArgumentsAndPhotos) {
    const std::int64_t date = dateAt(-10 * kMinute);
    // This message has no text, only a file named beach.jpeg, so the search for "beach" below
    // shows that attachment names aren't searched.
    const std::int64_t photo = fixture.message(
        {.guid = "photo", .handle = alice, .date = date, .hasAttachments = true, .chats = {chat}});
    fixture.attachment({.message = photo,
                        .guid = "att-photo",
                        .filename = "~/Library/Messages/Attachments/ab/beach.jpeg",
                        .mimeType = "image/jpeg",
                        .transferName = "beach.jpeg",
                        .content = "jpeg"});
    // A query made up of spaces and a line break counts as empty.
    const ConnectorFailure failure = fail("search_messages", R"({"query":"  \n "})");
    EXPECT_EQ(failure.code, ConnectorErrorCode::invalidArgument);
    EXPECT_EQ(failure.message, "query can't be empty.");
    EXPECT_TRUE(
        succeed<MessagesResult>("search_messages", R"({"query":"beach"})").messages.empty());

    // An app that sees no chat finds nothing.
    MessagesRules rules = openRules();
    // Chosen mode with no chat chosen leaves nothing visible. Search then returns an empty list,
    // where reading a hidden chat directly would fail.
    rules.chats.mode = MessagesChatsMode::chosen;
    setRules(rules);
    EXPECT_TRUE(
        succeed<MessagesResult>("search_messages", R"({"query":"elsewhere"})").messages.empty());
    setRules(openRules());
    const auto found = succeed<MessagesResult>("search_messages",
                                               R"({"query":"elsewhere","sinceMilliseconds":0})");
    ASSERT_EQ(found.messages.size(), 1u);
    EXPECT_EQ(found.messages[0].messageId, "other-1");
    // The only match is a minute old, so starting the search from the present moment excludes it.
    EXPECT_TRUE(
        succeed<MessagesResult>("search_messages", R"({"query":"elsewhere","sinceMilliseconds":)" +
                                                       std::to_string(nowMilliseconds()) + "}")
            .messages.empty());
}

// ---- attachments ----

TEST_F(ReadChatTest, AttachmentFields) {
    const std::int64_t message = fixture.message({.guid = "with-files",
                                                  .handle = alice,
                                                  .date = dateAt(-kMinute),
                                                  .hasAttachments = true,
                                                  .chats = {chat}});
    const std::string folder = "~/Library/Messages/Attachments/x/";
    // Has no transfer name, so the name comes from the path. The type is known only from the uti,
    // whose capitals show that its case doesn't matter.
    fixture.attachment({.message = message,
                        .guid = "a-photo",
                        .filename = folder + "p.heic",
                        .uti = "public.HEIC",
                        .content = "x"});
    // Has no content, so there is no file on disk to open. The transfer name is preferred over the
    // one in the path.
    fixture.attachment({.message = message,
                        .guid = "a-cloud",
                        .filename = folder + "c.jpg",
                        .mimeType = "image/jpeg",
                        .transferName = "cloud.jpg"});
    fixture.attachment({.message = message,
                        .guid = "a-audio",
                        .filename = folder + "v.caf",
                        .mimeType = "audio/x-caf",
                        .content = "x"});
    fixture.attachment({.message = message,
                        .guid = "a-movie",
                        .filename = folder + "m.mov",
                        .uti = "com.apple.quicktime-movie",
                        .content = "x"});
    // Lies outside the Messages attachments folder, so it is listed by name and kind but not
    // offered as available, even though it has content.
    fixture.attachment({.message = message,
                        .guid = "a-outside",
                        .filename = "~/Desktop/o.png",
                        .mimeType = "image/png",
                        .content = "x"});
    fixture.attachment({.message = message, .guid = "a-nameless", .mimeType = "application/pdf"});

    const auto result = succeed<ReadChatResult>("read_chat", arguments());
    ASSERT_EQ(result.messages.size(), 1u);
    // In the order the attachments were added. The third value is true only for files with content
    // inside the attachments folder. The last is an id, given only to images and videos among
    // those, so the audio file is available but has none. An attachment without any name is called
    // "Attachment".
    const std::vector<MessageAttachment> expected{
        {"p.heic", AttachmentKind::image, true, "a-photo"},
        {"cloud.jpg", AttachmentKind::image, false, std::nullopt},
        {"v.caf", AttachmentKind::audio, true, std::nullopt},
        {"m.mov", AttachmentKind::video, true, "a-movie"},
        {"o.png", AttachmentKind::image, false, std::nullopt},
        {"Attachment", AttachmentKind::file, false, std::nullopt},
    };
    EXPECT_EQ(result.messages[0].attachments, expected);
}

}  // namespace
}  // namespace orvell::messages
