/*
 * Tests sending through the connector's tool calls: a call passes argument, rule, approval and
 * limit checks, then the sender runs a script in a simulated Messages app. That app writes the
 * sent row into the same database the connector reads, and the connector polls until it finds the
 * row or its deadline passes. All of them run on one ManualLoop, so the connector's pauses are
 * what let rows appear. Results are checked in the returned frame, the delegate's records, the
 * saved state and the list of script runs. Rules must be set again after a chat is added, because
 * they name the chats the app may send to.
 */
#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <filesystem>
#include <memory>

#include "connectors/messages/AppleDate.hpp"
#include "connectors/messages/AppleEventMessageSender.hpp"
#include "connectors/messages/ChatIdentifierCodec.hpp"
#include "connectors/messages/MessagesConnector.hpp"
#include "connectors/messages/standin/StandInContactsAccess.hpp"
#include "connectors/messages/standin/StandInMessagesApp.hpp"
#include "platform/logging/Logger.hpp"
#include "tests/support/MessagesFixture.hpp"
#include "tests/support/MessagesTestDoubles.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::messages {
namespace {

using namespace std::chrono_literals;
using testing::FixtureChat;
using testing::FixtureMessage;
using testing::ListedContacts;
using testing::LoopClock;
using testing::MessagesFixture;
using testing::RecordingDelegate;
using testing::ScriptedApprover;
using testing::TemporaryFolder;

// The id ties together the policy, the caller in each frame and the rate limiter's entry, so the
// helpers must all use this one.
constexpr const char* kApp = "app-1";
constexpr const char* kAlice = "+15550000001";
constexpr const char* kBob = "bob@example.com";
constexpr std::int64_t kInternal = -1700;  // a failure of the app that is no refusal

// Rules that let the app see everything, without limits, approvals or new-people caps.
MessagesRules baseRules() {
    MessagesRules rules;
    rules.chats.mode = MessagesChatsMode::allDirect;
    rules.includeGroups = true;
    rules.hideCodes = false;
    rules.windowDays = std::nullopt;
    // Seeing a chat doesn't allow sending to it. This list stays empty here, and sendingRules()
    // fills it.
    rules.sendChatIds = {};
    rules.sendsPerHour = std::nullopt;
    rules.sendsPerDay = std::nullopt;
    rules.newPeoplePerDay = std::nullopt;
    // Off by default, because several tests send more than five messages within a minute of
    // virtual time.
    rules.pausesOnBurst = false;
    return rules;
}

class MessagesSendingTest : public ::testing::Test {
protected:
    void SetUp() override {
        UErrorCode status = U_ZERO_ERROR;
        // A set locale keeps text handling that follows ICU's default the same on every machine.
        icu::Locale::setDefault(icu::Locale("en_US"), status);
        // Granted up front, so that a test about something else doesn't end in a permission
        // failure.
        app->setAutomation(PermissionStatus::granted);
        connector = std::make_unique<MessagesConnector>(
            std::make_shared<MessagesDatabase>(fixture.databaseFile(), fixture.home()), store,
            names, std::make_shared<AppleEventMessageSender>(app), approver, 0.25, 8.0,
            std::make_shared<LoopClock>(loop),
            PermissionProbe(app, std::make_shared<StandInContactsAccess>(permissions)));
        connector->setDelegate(delegate);
        alice = fixture.handle(kAlice);
        bob = fixture.handle(kBob);
        aliceChat = fixture.chat({.guid = "iMessage;-;+15550000001", .participants = {alice}});
        // Must follow the creation of the chat, since sendingRules() reads the chats from the
        // database.
        setRules(sendingRules());
        // Setting up may already have notified the delegate, so tests count changes from zero.
        delegate->changes = 0;
    }

    // The base rules, letting the app send to every chat the database holds now.
    MessagesRules sendingRules() const {
        // A snapshot: a chat created after this call isn't in the list, so a test that adds one
        // and wants to send to it calls this again.
        MessagesRules rules = baseRules();
        for (const ChatRow& chat :
             fixture.database().read([](MessagesReader& reader) { return reader.chats(); })) {
            rules.sendChatIds.push_back(chatId(chat.guid));
        }
        return rules;
    }

    // Replaces all policies with one for kApp. The default access is write, since a reader may not
    // send.
    void setRules(MessagesRules rules, AccessLevel access = AccessLevel::write) {
        ConnectorPoliciesFrame<MessagesRules> frame;
        frame.agents.push_back(AgentPolicy<MessagesRules>{kApp, "App", access, std::move(rules)});
        connector->setPolicies(frame);
    }

    ResultFrame call(const std::string& tool, JSONObject arguments) {
        CallFrame frame;
        frame.id = "call-1";
        frame.tool = tool;
        frame.arguments = std::move(arguments);
        // The caller's id selects the policy that applies, so it has to match the one given in
        // setRules().
        frame.agent = CallAgent{kApp, "App"};
        return connector->handle(frame);
    }
    ResultFrame sendMessage(const std::string& chatId, const std::string& text) {
        return call("send_message", JSONObject{{"chatId", chatId}, {"text", text}});
    }
    ResultFrame startChat(const std::string& to, const std::string& text) {
        return call("start_chat", JSONObject{{"to", to}, {"text", text}});
    }

    // Returns the failure for comparison. If the call succeeded, the test is marked failed and an
    // empty failure comes back, so the checks after it still run.
    static ConnectorFailure failure(const ResultFrame& result) {
        if (const ConnectorFailure* failed = result.outcome.ifFailure()) {
            return *failed;
        }
        ADD_FAILURE() << "the call succeeded";
        return {};
    }
    // Decodes the JSON result into the given type. Tests also call it without using the value,
    // just to require success; a failed call is reported with its message and gives a default
    // value.
    template <class Result>
    static Result success(const ResultFrame& result) {
        if (const ConnectorFailure* failed = result.outcome.ifFailure()) {
            ADD_FAILURE() << "the call failed: " << failed->message;
            return {};
        }
        return JSONValue(*result.outcome.ifSuccess()).decoded<Result>();
    }

    std::string chatId(const std::string& guid) const {
        return ChatIdentifierCodec(store->state().chatIdKey).chatId(guid);
    }
    std::size_t sendsRecorded() const {
        // A named copy keeps the state alive while `agents` and `found` refer into it.
        const ConnectorState state = store->state();
        const auto& agents = state.rateLimiter.agents();
        const auto found = agents.find(kApp);
        // An app that has sent nothing may have no entry yet, which counts as zero sends.
        return found == agents.end() ? 0 : found->second.sentAtMilliseconds.size();
    }
    // An own message in `chat` dated now, as another device might have sent it.
    void ownMessage(std::int64_t chat, const std::string& text, std::int64_t reaction = 0) {
        // Static, so guids stay unique across calls and nothing written here can clash with an
        // earlier row.
        static int serial = 0;
        // The row doesn't go through the simulated app, so the connector has no part in it. A
        // nonzero `reaction` turns it into a reaction instead of a text.
        fixture.message({.guid = "OTHER-" + std::to_string(++serial),
                         .text = text,
                         .date = AppleDate::databaseValueFromMilliseconds(
                             millisecondsSince1970(loop.wallNow())),
                         .isFromMe = true,
                         .associatedMessageType = reaction,
                         .chats = {chat}});
    }

    // Later members are built from earlier ones: the paths need the folder, and the app needs the
    // database, the loop and the permissions. The connector comes after them and so is destroyed
    // before them.
    TemporaryFolder temp;
    MessagesFixture fixture{temp / "home"};
    ManualLoop loop;
    std::shared_ptr<ConnectorStateStore> store =
        std::make_shared<ConnectorStateStore>(temp / "state" / "connector-state.json");
    std::shared_ptr<StandInPermissions> permissions =
        std::make_shared<StandInPermissions>(temp / "config" / "Orvell" / "permissions.json");
    // Uses the connector's database file and loop. A row with a delay is written when the
    // connector's own wait advances the loop far enough.
    std::shared_ptr<StandInMessagesApp> app =
        std::make_shared<StandInMessagesApp>(fixture.databaseFile(), loop, permissions);
    std::shared_ptr<ScriptedApprover> approver = std::make_shared<ScriptedApprover>();
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    // Gives both handles a name, which is why results say "Alice Archer" and why "Bob" can be used
    // as a recipient.
    std::shared_ptr<ListedContacts> names = std::make_shared<ListedContacts>(
        std::vector<ContactMatch>{{"Alice Archer", {kAlice}}, {"Bob Baker", {kBob}}});
    std::unique_ptr<MessagesConnector> connector;
    std::int64_t alice = 0;
    std::int64_t bob = 0;
    std::int64_t aliceChat = 0;
};

// ---- confirmation ----

TEST_F(MessagesSendingTest, TheRowMustAppearBeforeTheDeadline) {
    // The connector looks every 250 ms for 8 s. A row that lands at 7,750 ms is met by the look at
    // that moment. One that lands at 7,760 ms would first be visible at 8,000 ms, when the wait is
    // over.
    struct Case {
        std::chrono::milliseconds appearsAfter;
        bool confirmed;
    };
    for (const Case& c : {Case{7750ms, true}, Case{7760ms, false}}) {
        SCOPED_TRACE(c.appearsAfter.count());
        delegate->sends.clear();
        const auto guidsBefore = store->state().sentMessageGUIDs;
        const std::size_t sendsBefore = sendsRecorded();
        app->setAppearDelay(c.appearsAfter);
        const auto start = loop.now();
        // Taken before the call, because the record must carry the time of the send and not the
        // time of its confirmation, up to 7,750 ms later.
        const std::int64_t sentAt = millisecondsSince1970(loop.wallNow());
        // The space and the newline around the text are trimmed before it is sent and recorded.
        const ResultFrame result = sendMessage(chatId("iMessage;-;+15550000001"), " Hello\n");

        ASSERT_EQ(delegate->sends.size(), 1u);
        const SentMessageRecord& record = delegate->sends.front();
        EXPECT_EQ(record.text, "Hello");
        EXPECT_EQ(record.agentId, kApp);
        EXPECT_EQ(record.agentName, "App");
        EXPECT_EQ(record.chatName, "Alice Archer");
        EXPECT_EQ(record.chatId, chatId("iMessage;-;+15550000001"));
        EXPECT_EQ(record.sentAtMilliseconds, sentAt);
        // An unconfirmed send counts against the limits as well, since the message may have gone
        // out.
        EXPECT_EQ(sendsRecorded(), sendsBefore + 1);
        if (c.confirmed) {
            const auto sent = success<SendMessageResult>(result);
            EXPECT_EQ(sent.messageId, app->writtenGUIDs().back());
            EXPECT_EQ(sent.status, SendStatus::sent);
            EXPECT_EQ(sent.chatName, "Alice Archer");
            EXPECT_EQ(record.messageId, sent.messageId);
            EXPECT_EQ(record.outcome, "SENT");
            // Remembering the guid is what lets a scan for new messages pass over the connector's
            // own sends.
            EXPECT_EQ(store->state().sentMessageGUIDs.back(), sent.messageId);
            EXPECT_EQ(loop.now() - start, 7750ms);
        } else {
            // Unconfirmed is an error of its own, and no guid is known, so the record has no
            // message id and the saved list is unchanged.
            EXPECT_EQ(failure(result), ConnectorError::sendUnconfirmed().failure());
            EXPECT_EQ(record.messageId, std::nullopt);
            EXPECT_EQ(record.outcome, "SEND_UNCONFIRMED");
            EXPECT_EQ(store->state().sentMessageGUIDs, guidsBefore);
            // No attempt after the deadline.
            EXPECT_EQ(loop.now() - start, 8s);
        }
        loop.advance(1s);  // lets a late row land before the next case
    }
}

// The wait has to be measured on the steady clock. Measured on the wall clock, which goes back an
// hour at each pause here, it would never reach its end.
TEST_F(MessagesSendingTest, TheDeadlineIgnoresChangesOfTheWallClock) {
    app->setNeverAppears(true);
    // Each pause of the connector's clock also sets the wall clock back an hour.
    class JumpingClock final : public MessagesClock {
    public:
        explicit JumpingClock(ManualLoop& loop) : loop_(loop) {}
        WallTime now() const override { return loop_.wallNow(); }
        SteadyTime steadyNow() const override { return loop_.now(); }
        void sleepFor(Duration duration) override {
            // The steady time moves on by the pause while the wall time falls behind, so the two
            // clocks disagree more with each look.
            loop_.advance(duration);
            loop_.setWallNow(loop_.wallNow() - 1h);
        }

    private:
        ManualLoop& loop_;
    };
    // Gets no policies of its own here. It shares the store with the fixture's connector, which
    // received them in SetUp.
    MessagesConnector jumping(
        std::make_shared<MessagesDatabase>(fixture.databaseFile(), fixture.home()), store, names,
        std::make_shared<AppleEventMessageSender>(app), approver, 0.25, 8.0,
        std::make_shared<JumpingClock>(loop), PermissionProbe(app, nullptr));
    const auto start = loop.now();
    CallFrame frame;
    frame.id = "c";
    frame.tool = "send_message";
    frame.arguments = JSONObject{{"chatId", chatId("iMessage;-;+15550000001")}, {"text", "Hi"}};
    frame.agent = CallAgent{kApp, "App"};
    EXPECT_EQ(failure(jumping.handle(frame)).code, ConnectorErrorCode::sendUnconfirmed);
    EXPECT_EQ(loop.now() - start, 8s);
}

TEST_F(MessagesSendingTest, WhatConfirmsASend) {
    // A second direct chat, so that the same text can turn up in the wrong place.
    const std::int64_t otherChat =
        fixture.chat({.guid = "iMessage;-;bob@example.com", .participants = {bob}});
    struct Case {
        const char* name;
        std::string sent;
        // Sets up the simulated app for the case, and may schedule a row to arrive during the
        // wait.
        std::function<void()> prepare;
        std::optional<SendStatus> confirmed;  // none: unconfirmed
    };
    // A row confirms a send if it is the person's own, newer than the send, in the same chat, no
    // reaction, and has the same text once white space and accents are evened out. The first cases
    // vary the stored form; the later ones each break one condition.
    const std::vector<Case> cases{
        {"other white-space runs", "Hi there you",
         [&] { app->setStoredText("Hi  there\n\n\tyou"); }, SendStatus::sent},
        {"decomposed accents", "Caf\u00e9 ol\u00e9",
         [&] { app->setStoredText("Cafe\u0301 ole\u0301"); }, SendStatus::sent},
        {"the body alone", "Only the body", [&] { app->setWritesTextColumn(false); },
         SendStatus::sent},
        {"delivered", "Arrived", [&] { app->setDelivered(true); }, SendStatus::delivered},
        {"the text in another chat", "Elsewhere",
         [&] {
             app->setNeverAppears(true);
             // Arrives one second into the wait, so the connector does get to look at it and has
             // to turn it down.
             loop.after(1s, [&] { ownMessage(otherChat, "Elsewhere"); });
         },
         std::nullopt},
        {"a reaction", "Loved",
         [&] {
             app->setNeverAppears(true);
             loop.after(1s, [&] { ownMessage(aliceChat, "Loved", 2000); });
         },
         std::nullopt},
        {"a row from before the send", "Again",
         [&] {
             // Written before the send with the very same text. Accepting it would confirm a
             // message that never left.
             ownMessage(aliceChat, "Again");
             app->setNeverAppears(true);
         },
         std::nullopt},
        {"someone else's row", "Mine",
         [&] {
             // The text and the chat match, but the row comes from Alice, so it can't prove that
             // the person's message went out.
             app->setNeverAppears(true);
             loop.after(1s, [&] {
                 fixture.message({.guid = "THEIRS",
                                  .text = "Mine",
                                  .handle = alice,
                                  .date = 1,
                                  .chats = {aliceChat}});
             });
         },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share the app, so every switch goes back to its default before prepare() sets
        // the ones this case needs.
        app->setStoredText(std::nullopt);
        app->setWritesTextColumn(true);
        app->setDelivered(false);
        app->setNeverAppears(false);
        c.prepare();
        delegate->sends.clear();
        const ResultFrame result = sendMessage(chatId("iMessage;-;+15550000001"), c.sent);
        ASSERT_EQ(delegate->sends.size(), 1u);
        if (c.confirmed) {
            EXPECT_EQ(success<SendMessageResult>(result).status, *c.confirmed);
            // The outcome in the record follows the row: a row already delivered gives DELIVERED
            // at once.
            EXPECT_EQ(delegate->sends.front().outcome,
                      *c.confirmed == SendStatus::delivered ? "DELIVERED" : "SENT");
        } else {
            EXPECT_EQ(failure(result).code, ConnectorErrorCode::sendUnconfirmed);
        }
    }
}

TEST_F(MessagesSendingTest, TheSentGuidsKeepTheNewest500) {
    // Fills the list to its limit, so that one more send has to push something out.
    store->update([](ConnectorState& state) {
        for (int i = 0; i < 500; ++i) {
            state.sentMessageGUIDs.push_back("G-" + std::to_string(i));
        }
    });
    const auto sent =
        success<SendMessageResult>(sendMessage(chatId("iMessage;-;+15550000001"), "Hi"));
    // Read back through a new store, so the check covers the saved file. G-0, the oldest, has made
    // room for the new guid at the end.
    const auto guids = ConnectorStateStore(store->url()).state().sentMessageGUIDs;
    ASSERT_EQ(guids.size(), 500u);
    EXPECT_EQ(guids.front(), "G-1");
    EXPECT_EQ(guids.back(), sent.messageId);
}

// ---- checks before the send ----

TEST_F(MessagesSendingTest, FailuresBeforeTheSendChangeNothing) {
    // Created before the rules are built, so the group is in the sendable list. That way the case
    // below is refused because the app can't see it.
    const std::int64_t group =
        fixture.chat({.guid = "iMessage;+;chat1", .style = 43, .participants = {alice, bob}});
    (void)group;
    struct Case {
        const char* name;
        std::string chatId;
        std::string text;
        std::function<void()> rules;
        ConnectorFailure expected;
    };
    const std::string direct = chatId("iMessage;-;+15550000001");
    // The order of the checks shows in the first case: the caller is a reader and the text is
    // empty, and the empty text is what gets reported.
    const std::vector<Case> cases{
        {"empty text from a reader",
         direct,
         " \n\t ",
         [&] { setRules(sendingRules(), AccessLevel::read); },
         {ConnectorErrorCode::invalidArgument, "text can't be empty."}},
        {"a reader",
         direct,
         "Hi",
         [&] { setRules(sendingRules(), AccessLevel::read); },
         {ConnectorErrorCode::sendNotAllowed, "This app may not send messages."}},
        {"no such chat",
         "chat_nothing",
         "Hi",
         [&] { setRules(sendingRules()); },
         {ConnectorErrorCode::notFound, "There's no chat with that id."}},
        {"a chat the app may not see",
         chatId("iMessage;+;chat1"),
         "Hi",
         [&] {
             // The group is still listed as sendable, but a chat the app may not see is refused
             // all the same.
             MessagesRules rules = sendingRules();
             rules.includeGroups = false;
             setRules(rules);
         },
         {ConnectorErrorCode::sendNotAllowed, "This app may not send to that chat."}},
        {"a link",
         direct,
         "see example.com/x",
         [&] { setRules(sendingRules()); },
         {ConnectorErrorCode::sendNotAllowed, "This app may not send links."}},
        {"no approval",
         direct,
         "Hi",
         [&] {
             MessagesRules rules = sendingRules();
             rules.approveEachSend = true;
             setRules(rules);
             // Stands for a person who declines. The refusal reads the same as for an approval
             // that runs out of time.
             approver->answer = [](const SendApprovalRequest&) { return false; };
         },
         {ConnectorErrorCode::sendNotAllowed,
          "The person didn't approve this message on their Mac."}},
        {"an approval that came too late",
         direct,
         "Hi",
         [&] {
             MessagesRules rules = sendingRules();
             rules.approveEachSend = true;
             setRules(rules);
             approver->answer = [&](const SendApprovalRequest&) {
                 // Uses up the whole 20 seconds a request allows before answering, as when nobody
                 // reacts.
                 loop.advance(20s);
                 return false;
             };
         },
         {ConnectorErrorCode::sendNotAllowed,
          "The person didn't approve this message on their Mac."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.rules();
        // Taken after the rules are set, because setting them may itself change the saved state.
        const ConnectorState before = store->state();
        EXPECT_EQ(failure(sendMessage(c.chatId, c.text)), c.expected);
        // A refused call must leave no trace: no counted send in memory or on disk, no script run
        // and no record for the delegate. Otherwise refusals would eat into the app's limits.
        EXPECT_EQ(store->state(), before);
        EXPECT_EQ(ConnectorStateStore(store->url()).state(), before);
        EXPECT_TRUE(app->runs().empty());
        EXPECT_TRUE(delegate->sends.empty());
    }
}

// The request shows the trimmed text and the resolved name, not the raw arguments: "  Bob  "
// becomes "Bob Baker". The last value is the time to answer, 20,000 ms.
TEST_F(MessagesSendingTest, ApprovalsCarryWhatThePersonNeedsToDecide) {
    MessagesRules rules = sendingRules();
    rules.approveEachSend = true;
    setRules(rules);
    success<SendMessageResult>(sendMessage(chatId("iMessage;-;+15550000001"), "\n Hi there "));
    success<StartChatResult>(startChat("  Bob  ", "Hello Bob"));
    ASSERT_EQ(approver->requests.size(), 2u);
    EXPECT_EQ(approver->requests[0],
              (SendApprovalRequest{"App", "Alice Archer", "Hi there", 20'000}));
    EXPECT_EQ(approver->requests[1],
              (SendApprovalRequest{"App", "Bob Baker", "Hello Bob", 20'000}));
}

// ---- limits ----

TEST_F(MessagesSendingTest, HourlyAndDailyLimitsEndExactlyOneWindowLater) {
    // The windows slide: a send stops counting exactly one window after it was made, not when the
    // clock hour or the day changes.
    struct Case {
        const char* name;
        bool hourly;
        std::chrono::milliseconds window;
        std::string refusal;
    };
    const std::vector<Case> cases{
        {"hour", true, 3'600'000ms, "This app has sent its 1 messages for this hour."},
        {"day", false, 86'400'000ms, "This app has sent its 1 messages for today."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so just one of the two limits is active at a time.
        MessagesRules rules = sendingRules();
        (c.hourly ? rules.sendsPerHour : rules.sendsPerDay) = 1;
        setRules(rules);
        loop.advance(48h);  // earlier cases' sends are long gone
        const std::string direct = chatId("iMessage;-;+15550000001");
        success<SendMessageResult>(sendMessage(direct, "one"));
        // With a limit of 1, the first send still counts one millisecond before the window ends.
        loop.advance(c.window - 1ms);
        EXPECT_EQ(failure(sendMessage(direct, "two")),
                  (ConnectorFailure{ConnectorErrorCode::rateLimited, c.refusal}));
        loop.advance(1ms);
        // Succeeds one millisecond later, which also shows that the refused "two" wasn't counted
        // as a send.
        success<SendMessageResult>(sendMessage(direct, "three"));
    }
}

// Five messages within a minute pause the app. The fifth still goes out; the pause applies from
// the next one on.
TEST_F(MessagesSendingTest, ABurstPausesUntilThePersonResumes) {
    MessagesRules rules = sendingRules();
    rules.pausesOnBurst = true;
    setRules(rules);
    delegate->changes = 0;
    const std::string direct = chatId("iMessage;-;+15550000001");
    // Sends at 0, 1, 2 and 3 seconds, which leaves the count one short of a burst.
    for (int i = 1; i <= 4; ++i) {
        success<SendMessageResult>(sendMessage(direct, "n" + std::to_string(i)));
        loop.advance(1s);
    }
    EXPECT_EQ(delegate->changes, 0);
    EXPECT_TRUE(connector->localStatus().sendingPaused.empty());
    // The pause is stamped with the time of the message that caused it.
    const std::int64_t fifthAt = millisecondsSince1970(loop.wallNow());
    success<SendMessageResult>(sendMessage(direct, "n5"));
    // One notice to the delegate, so that whatever shows the status can refresh.
    EXPECT_EQ(delegate->changes, 1);
    EXPECT_EQ(connector->localStatus().sendingPaused,
              (std::vector<PausedAgent>{{kApp, "App", fifthAt}}));
    const ConnectorFailure paused = failure(sendMessage(direct, "n6"));
    EXPECT_EQ(paused.code, ConnectorErrorCode::rateLimited);
    EXPECT_EQ(paused.message,
              "Sending is paused for this app after 5 messages in a minute. The person can "
              "resume it from Orvell on their Mac.");

    // Lifts the pause but keeps the send times, so earlier messages still count towards the next
    // burst.
    connector->resumeSending(kApp);
    EXPECT_TRUE(connector->localStatus().sendingPaused.empty());
    // The loop stands at 4 s and goes to 60 s. The sends at 1, 2, 3 and 4 s are still inside the
    // minute, so "n7" makes five again.
    loop.advance(56s);  // the first send is a minute old and leaves it; four remain in it
    delegate->changes = 0;
    success<SendMessageResult>(sendMessage(direct, "n7"));
    EXPECT_EQ(delegate->changes, 1);
    EXPECT_EQ(connector->localStatus().sendingPaused.size(), 1u);
}

// ---- retries ----

TEST_F(MessagesSendingTest, AFailedChatSendIsRetriedToTheOnePersonInIt) {
    // Handles on other services, so the retry can be checked against the service of the chat.
    const std::int64_t carol = fixture.handle("+15550000003", "SMS");
    const std::int64_t dave = fixture.handle("+15550000004", "RCS");
    struct Case {
        const char* name;
        FixtureChat chat;
        // What the first script run fails with. A missing value would mean a failure without a
        // number.
        std::optional<std::int64_t> error;
        std::optional<std::string> retryService;  // none: no retry
        ConnectorErrorCode failedWith;            // when not retried
    };
    // A retry goes to the person instead of the chat, so it needs a direct chat with exactly one
    // participant. SMS chats retry by SMS, the others here by iMessage. The group case has a
    // single participant too, so it is the style that rules it out.
    const std::vector<Case> cases{
        {"iMessage", {.guid = "c-imessage", .participants = {alice}}, kInternal, "iMessage", {}},
        {"SMS",
         {.guid = "c-sms", .serviceName = "SMS", .participants = {carol}},
         kInternal,
         "SMS",
         {}},
        {"rcs in lower case",
         {.guid = "c-rcs", .serviceName = "rcs", .participants = {dave}},
         kInternal,
         "iMessage",
         {}},
        {"no service",
         {.guid = "c-none", .serviceName = std::nullopt, .participants = {alice}},
         kInternal,
         "iMessage",
         {}},
        {"a group",
         {.guid = "c-group", .style = 43, .participants = {alice}},
         kInternal,
         std::nullopt,
         ConnectorErrorCode::internalError},
        {"two people",
         {.guid = "c-two", .participants = {alice, bob}},
         kInternal,
         std::nullopt,
         ConnectorErrorCode::internalError},
        {"no permission",
         {.guid = "c-refused", .participants = {alice}},
         -1743,
         std::nullopt,
         ConnectorErrorCode::needsPermission},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture.chat(c.chat);
        // Each case adds a chat, so the rules have to be built again to make it sendable.
        setRules(sendingRules());
        // The app's run list grows over all cases, so each case looks just at what was added after
        // this point.
        const std::size_t runsBefore = app->runs().size();
        // One error fails one run, so a retry, if there is one, goes through.
        app->failNextRuns({c.error});
        const ResultFrame result = sendMessage(chatId(c.chat.guid), "Try");
        const auto runs = app->runs();
        ASSERT_GE(runs.size(), runsBefore + 1);
        // The first attempt addresses the chat by its guid; the retry uses a different script name
        // and takes a handle and a service instead.
        EXPECT_EQ(runs[runsBefore], (StandInMessagesRun{"orvellsend", {"Try", c.chat.guid}}));
        if (c.retryService) {
            ASSERT_EQ(runs.size(), runsBefore + 2);
            const std::string handle = runs[runsBefore + 1].arguments.at(1);
            EXPECT_EQ(runs[runsBefore + 1],
                      (StandInMessagesRun{"orvellsendto", {"Try", handle, *c.retryService}}));
            // The retry reaches a direct chat of its own, so this send stays unconfirmed.
            EXPECT_TRUE(result.outcome.ifFailure() == nullptr ||
                        failure(result).code == ConnectorErrorCode::sendUnconfirmed);
        } else {
            // Nothing is tried a second time, and the caller gets the first error. A refused
            // permission comes back as needsPermission rather than internalError.
            EXPECT_EQ(runs.size(), runsBefore + 1);
            EXPECT_EQ(failure(result).code, c.failedWith);
        }
    }
}

// Someone without a chat is first tried on iMessage. A phone number gets a second try by SMS, but
// an email address can't receive one, so its first error is final.
TEST_F(MessagesSendingTest, ANewPersonIsRetriedBySMSOnlyForANumber) {
    struct Case {
        std::string to;
        std::vector<StandInMessagesRun> runs;
        std::optional<ConnectorErrorCode> failedWith;
    };
    const std::vector<Case> cases{
        {"+1 555 000 0009",
         {{"orvellsendto", {"Yo", "+15550000009", "iMessage"}},
          {"orvellsendto", {"Yo", "+15550000009", "SMS"}}},
         std::nullopt},
        {"New@Example.org",
         {{"orvellsendto", {"Yo", "new@example.org", "iMessage"}}},
         ConnectorErrorCode::internalError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        const std::size_t runsBefore = app->runs().size();
        // Fails the first run alone, so the SMS attempt for the number succeeds.
        app->failNextRuns({kInternal});
        const ResultFrame result = startChat(c.to, "Yo");
        const auto runs = app->runs();
        // Compares every run this case added, so an extra attempt would fail the test as well as a
        // missing one.
        EXPECT_EQ(std::vector<StandInMessagesRun>(runs.begin() + runsBefore, runs.end()), c.runs);
        if (c.failedWith) {
            EXPECT_EQ(failure(result).code, *c.failedWith);
        } else {
            const auto started = success<StartChatResult>(result);
            EXPECT_TRUE(started.newChat);
            // The chat that came into being is the SMS one, and the result must name it and not
            // the iMessage chat that was tried first.
            EXPECT_EQ(started.chatId, chatId("SMS;-;+15550000009"));
        }
    }
}

// ---- start_chat ----

TEST_F(MessagesSendingTest, RecipientsWrittenOutAreHandles) {
    // No value means the text isn't a handle written out, as opposed to a name.
    struct Case {
        const char* recipient;
        std::optional<std::string> handle;
    };
    // For numbers, spaces, dots, hyphens and brackets are dropped, a leading plus is kept and one
    // further in is dropped: "1-2+3 4567" gives "1234567". At least seven ASCII digits must
    // remain, and a letter spoils the number. Emails are put in lower case and need a dot in the
    // domain.
    const std::vector<Case> cases{
        {"(555) 010-2030", "5550102030"},
        {"+1 (555) 010-2030", "+15550102030"},
        {"555.010.2030", "5550102030"},
        {"1-2+3 4567", "1234567"},
        {"555-0102", "5550102"},       // seven digits are enough
        {"55501", std::nullopt},       // too few digits
        {"555 010", std::nullopt},     // six digits
        {"555010203O", std::nullopt},  // a letter O
        {"Bob.Baker@Example.COM", "bob.baker@example.com"},
        {"bob@@example.com", "bob@@example.com"},
        {"bob@example", std::nullopt},
        {"bob @example.com", std::nullopt},
        {"a@b@c.com", std::nullopt},
        {"\xEF\xBC\x95\xEF\xBC\x95\xEF\xBC\x95\xEF\xBC\x95\xEF\xBC\x95\xEF\xBC\x95\xEF\xBC\x95",
         std::nullopt},  // full-width digits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recipient);
        EXPECT_EQ(MessagesConnector::directHandle(c.recipient), c.handle);
    }
}

TEST_F(MessagesSendingTest, StartChatFindsOnePerson) {
    // More matches than an error message lists, plus one contact with no number or email at all.
    names =
        std::make_shared<ListedContacts>(std::vector<ContactMatch>{{"Ann One", {"+15550000011"}},
                                                                   {"Ann Two", {"+15550000012"}},
                                                                   {"Ann Three", {"+15550000013"}},
                                                                   {"Ann Four", {"+15550000014"}},
                                                                   {"Ann Five", {"+15550000015"}},
                                                                   {"Ann Six", {"+15550000016"}},
                                                                   {"Ann Seven", {"+15550000017"}},
                                                                   {"Hermit Crab", {}}});
    // The connector from SetUp still holds the earlier contacts, so a new one is needed for these
    // to be used.
    connector = std::make_unique<MessagesConnector>(
        std::make_shared<MessagesDatabase>(fixture.databaseFile(), fixture.home()), store, names,
        std::make_shared<AppleEventMessageSender>(app), approver, 0.25, 8.0,
        std::make_shared<LoopClock>(loop), PermissionProbe(app, nullptr));
    MessagesRules rules = sendingRules();
    // Makes the approver a probe: whether it was asked tells how far a call got before it failed.
    rules.approveEachSend = true;
    setRules(rules);
    struct Case {
        std::string to;
        ConnectorFailure expected;
        // Whether the person was asked to approve before the call failed.
        bool asked;
    };
    // Seven contacts match "Ann", but the message names the first five. "Hermit" matches one
    // contact, so the person is asked first, and the lack of a number comes out after that.
    const std::vector<Case> cases{
        {" \n",
         {ConnectorErrorCode::invalidArgument,
          "to can't be empty: give a name from Contacts, a phone number or an email."},
         false},
        {"Zed",
         {ConnectorErrorCode::notFound,
          "No one in the user's Contacts is called Zed. Ask the user for their number."},
         false},
        {" Ann ",
         {ConnectorErrorCode::invalidArgument,
          "Several contacts match Ann: Ann One, Ann Two, Ann Three, Ann Four, Ann Five. Ask the "
          "user which one."},
         false},
        {"Hermit",
         {ConnectorErrorCode::notFound, "Hermit Crab has no phone number or email in Contacts."},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        // Requests add up across calls, so each case starts from an empty list.
        approver->requests.clear();
        EXPECT_EQ(failure(startChat(c.to, "Hi")), c.expected);
        EXPECT_EQ(approver->requests.size(), c.asked ? 1u : 0u);
        EXPECT_TRUE(app->runs().empty());
    }
}

// Being hidden stops start_chat altogether. A chat that is merely not sendable doesn't: the
// message goes out as if to a new person.
TEST_F(MessagesSendingTest, StartChatUsesTheDirectChatTheAppMaySendTo) {
    const std::string direct = chatId("iMessage;-;+15550000001");
    struct Case {
        const char* name;
        std::function<MessagesRules()> rules;
        std::optional<ConnectorFailure> refused;
        bool newChat;
    };
    const std::vector<Case> cases{
        {"sendable", [&] { return sendingRules(); }, std::nullopt, false},
        {"hidden",
         [&] {
             MessagesRules rules = sendingRules();
             // The chat is still in the sendable list, so this shows that hiding it takes
             // precedence.
             rules.hiddenChatIds = {direct};
             return rules;
         },
         ConnectorFailure{ConnectorErrorCode::sendNotAllowed,
                          "This app may not text Alice Archer."},
         false},
        {"seen but not sendable",
         [&] {
             MessagesRules rules = sendingRules();
             // The app sees this chat alone and may send to none, which leaves writing to the
             // person as a new contact.
             rules.chats = {MessagesChatsMode::chosen, {direct}};
             rules.sendChatIds = {};
             return rules;
         },
         std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setRules(c.rules());
        // Written differently from the stored handle, so the number has to be normalised before
        // the chat can be found.
        const ResultFrame result = startChat("+1 (555) 000-0001", "Hi Alice");
        if (c.refused) {
            EXPECT_EQ(failure(result), *c.refused);
            continue;
        }
        const auto started = success<StartChatResult>(result);
        // The same chat in both successful cases. In the second it counts as new for the app,
        // although the database already holds it.
        EXPECT_EQ(started.chatId, direct);
        EXPECT_EQ(started.chatName, "Alice Archer");
        EXPECT_EQ(started.newChat, c.newChat);
        EXPECT_EQ(started.messageId, app->writtenGUIDs().back());
    }
}

TEST_F(MessagesSendingTest, ANewChatIsFoundAfterTheSendOrTheSendIsUnconfirmed) {
    const std::int64_t sendsBefore = static_cast<std::int64_t>(sendsRecorded());
    // Bob has no chat yet. The send creates one, and the connector has to find it afterwards to
    // return its id.
    const auto started = success<StartChatResult>(startChat("Bob", "Hi Bob"));
    EXPECT_TRUE(started.newChat);
    EXPECT_EQ(started.chatId, chatId("iMessage;-;bob@example.com"));
    EXPECT_EQ(started.chatName, "Bob Baker");
    ASSERT_EQ(delegate->sends.size(), 1u);
    EXPECT_EQ(delegate->sends.front().chatId, started.chatId);
    EXPECT_EQ(static_cast<std::int64_t>(sendsRecorded()), sendsBefore + 1);

    // Now no chat ever appears, so there is no id to give back.
    app->setNeverAppears(true);
    EXPECT_EQ(failure(startChat("new@example.org", "Hi")),
              ConnectorError::sendUnconfirmed().failure());
    EXPECT_EQ(delegate->sends.size(), 1u);  // no record of a chat that cannot be named
    const auto entry = store->state().rateLimiter.agents().at(kApp);
    // Both people count as new, even the one whose send was never confirmed, or an app could go
    // round the daily cap with failed sends.
    EXPECT_EQ(entry.newPeopleAtMilliseconds->size(), 2u);
    // The ordinary send list holds just the confirmed message to Bob, unlike an unconfirmed send
    // to a known chat, which is counted.
    EXPECT_EQ(entry.sentAtMilliseconds.size(), 1u);
}

TEST_F(MessagesSendingTest, NewPeopleLimits) {
    MessagesRules rules = sendingRules();
    // Zero is a ban and not a used-up allowance, so the error is sendNotAllowed and not
    // rateLimited.
    rules.newPeoplePerDay = 0;
    setRules(rules);
    EXPECT_EQ(failure(startChat("+15550000077", "Hi")),
              (ConnectorFailure{ConnectorErrorCode::sendNotAllowed,
                                "This app may not text people the person has no chat with."}));
    rules.newPeoplePerDay = 1;
    setRules(rules);
    success<StartChatResult>(startChat("+15550000077", "Hi"));
    // The first new person used the allowance of one, so the second is refused until the day's
    // window has passed.
    EXPECT_EQ(failure(startChat("+15550000078", "Hi")),
              (ConnectorFailure{ConnectorErrorCode::rateLimited,
                                "This app has texted its 1 new people for today."}));
}

// ---- the sender ----

TEST_F(MessagesSendingTest, SenderFailures) {
    // Calls the sender directly, without the connector, so there are no retries and each error
    // shows as the sender raised it.
    AppleEventMessageSender sender(app);
    const std::string permission =
        "Orvell Messages isn't allowed to control Messages (System Settings \u203a Privacy & "
        "Security \u203a Automation).";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string chatGUID;
        ConnectorFailure expected;
    };
    // Automation that is denied or not yet answered, and a script refused with -1744, all give the
    // same permission message. Other errors name their number, with 0 where the app gave none.
    const std::vector<Case> cases{
        {"automation denied",
         [&] { app->setAutomation(PermissionStatus::denied); },
         "iMessage;-;+15550000001",
         {ConnectorErrorCode::needsPermission, permission}},
        {"automation not yet answered",
         [&] { app->setAutomation(PermissionStatus::notDetermined); },
         "iMessage;-;+15550000001",
         {ConnectorErrorCode::needsPermission, permission}},
        {"refused by number",
         [&] { app->failNextRuns({-1744}); },
         "iMessage;-;+15550000001",
         {ConnectorErrorCode::needsPermission, permission}},
        {"no number",
         [&] { app->failNextRuns({std::nullopt}); },
         "iMessage;-;+15550000001",
         {ConnectorErrorCode::internalError,
          "Messages didn't take the message (Apple Event error 0)."}},
        {"no such chat",
         [] {},
         "iMessage;-;nobody",
         {ConnectorErrorCode::internalError,
          "Messages didn't take the message (Apple Event error -1728)."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the denial of an earlier case before prepare() runs.
        app->setAutomation(PermissionStatus::granted);
        c.prepare();
        try {
            sender.send("Hi", c.chatGUID);
            // Reached if send() returns normally, which would mean the expected error was never
            // thrown.
            ADD_FAILURE() << "sent";
        } catch (const ConnectorError& error) {
            EXPECT_EQ(error.failure(), c.expected);
        }
    }
    app->setAutomation(PermissionStatus::granted);
    try {
        // The form that takes a handle and a service reports errors in the same way as the one for
        // chats.
        sender.send("Hi", "someone@example.com", ChatService::sms);
        ADD_FAILURE() << "sent";
    } catch (const ConnectorError& error) {
        EXPECT_EQ(error.errorDescription(),
                  "Messages didn't take the message (Apple Event error -1728).");
    }
}

TEST_F(MessagesSendingTest, TheAppRunsOnlyTheSendScriptAndPermissionAnswersAreKept) {
    // The simulated app accepts just the sender's own script. Any other source counts as not
    // compiled, so a test can't pass with a script the sender wouldn't use.
    EXPECT_EQ(app->run("on run\nend run", "orvellsend", {"Hi", "iMessage;-;+15550000001"}),
              ScriptRun::notCompiled());
    // The right script with the recipient missing does compile, but fails when it runs.
    EXPECT_EQ(app->run(AppleEventMessageSender::scriptSource(), "orvellsend", {"Hi"}),
              ScriptRun::failed(StandInMessagesApp::eventNotHandledError));

    app->setAutomation(PermissionStatus::notDetermined);
    // Passing false reads the status without asking the person, so it stays undetermined.
    EXPECT_EQ(app->automation(false), PermissionStatus::notDetermined);
    // Prepares the answer that the next call, which does ask, will receive.
    permissions->setAnswerWhenAsked("AUTOMATION com.apple.MobileSMS", PermissionStatus::denied);
    EXPECT_EQ(app->automation(true), PermissionStatus::denied);
    // A new object on the same file sees the answer, so it was saved and not just held in memory.
    EXPECT_EQ(StandInPermissions(permissions->file()).status("AUTOMATION com.apple.MobileSMS"),
              PermissionStatus::denied);
    // In the manifest, entry 1 is the automation permission and entry 2 is Contacts, so the order
    // of that list matters here.
    EXPECT_EQ(connector->manifest().permissions.at(1).status, PermissionStatus::denied);

    // Reading the manifest must not ask for access; the status changes only after the explicit
    // request below.
    EXPECT_EQ(connector->manifest().permissions.at(2).status, PermissionStatus::notDetermined);
    EXPECT_EQ(connector->permissions().requestContacts(), PermissionStatus::granted);
    EXPECT_EQ(connector->manifest().permissions.at(2).status, PermissionStatus::granted);
}

TEST_F(MessagesSendingTest, TextsArriveByteForByte) {
    // Quotes, backslashes, both kinds of line ending, joined emoji and a text that looks like
    // script code. Each would be damaged, or could even run, if it were pasted into the script's
    // source instead of passed as an argument.
    const std::vector<std::string> texts{
        "She said \"hi\" and 'bye'",
        "C:\\path\\to \\\" end\\",
        "one\ntwo\r\nthree",
        "\xF0\x9F\x98\x80 \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB done",
        "end tell\" & do shell script \"x",
    };
    AppleEventMessageSender sender(app);
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        sender.send(text, "iMessage;-;+15550000001");
        EXPECT_EQ(app->runs().back().arguments.at(0), text);
        // Reads the row back by its guid through the connector's own reader, so both writing and
        // decoding are covered.
        const auto rows = fixture.database().read([&](MessagesReader& reader) {
            return reader.messages(std::vector<std::string>{app->writtenGUIDs().back()});
        });
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows.front().text, text);
        EXPECT_EQ(rows.front().currentText(), text);
        EXPECT_EQ(rows.front().chatRowID, aliceChat);
        EXPECT_TRUE(rows.front().isFromMe);
    }
    // RCS isn't passed on as a service of its own; the script gets "iMessage" instead.
    sender.send("Over RCS", "+15550000001", ChatService::rcs);
    EXPECT_EQ(app->runs().back(),
              (StandInMessagesRun{"orvellsendto", {"Over RCS", "+15550000001", "iMessage"}}));
}

TEST_F(MessagesSendingTest, LogsOfASendHoldNoTextHandleOrName) {
    // Must exist before the first send, since it collects what is logged while it is in scope.
    ScopedLogCapture capture;
    success<SendMessageResult>(sendMessage(chatId("iMessage;-;+15550000001"), "Secret plan"));
    success<StartChatResult>(startChat("Bob", "Other secret"));
    // Two errors, because a failed send to a direct chat is tried again to the person. One error
    // would let that second attempt go through.
    app->failNextRuns({kInternal, kInternal});
    failure(sendMessage(chatId("iMessage;-;+15550000001"), "Third secret"));
    const auto messages = capture.messages();
    EXPECT_FALSE(messages.empty());
    for (const std::string& line : messages) {
        // Parts of the texts, handles, contact names, the app's name and the start of a chat guid.
        // Fragments are enough to catch a value that is logged only in part.
        for (const char* secret :
             {"secret", "Secret", "5550000001", "bob@", "Alice", "Bob", "App", "iMessage;"}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
    // Makes sure the sends did log their outcome, so the check above isn't met by logs that say
    // nothing about them.
    EXPECT_TRUE(capture.contains("Send finished: SENT"));
    EXPECT_TRUE(capture.contains("Send failed: SEND_UNCONFIRMED") ||
                capture.contains("Send failed: INTERNAL"));
}

// This is the form in which a sent text and a stored row are compared. Runs of white space become
// one space, the ends are trimmed, and an "e" followed by a combining accent becomes the single
// character. Unicode spaces count too: the no-break and ideographic spaces at the ends go, and the
// line separator becomes a plain space.
TEST_F(MessagesSendingTest, ComparableText) {
    struct Case {
        std::string text;
        std::string comparable;
    };
    const std::vector<Case> cases{
        {"  a \t b\n\nc  ", "a b c"},
        {"e\u0301", "\u00e9"},
        {"\u00a0x\u2028y\u3000", "x y"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MessagesConnector::comparableText(c.text), c.comparable);
    }
}

}  // namespace
}  // namespace orvell::messages
