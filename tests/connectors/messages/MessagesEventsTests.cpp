/*
 * Runs the connector's scan, replay and acknowledge calls against a small message database and
 * checks which rows become events. A test writes rows, places the saved cursor in the state store,
 * calls the connector, then compares the returned guids, the delegate's copy and the new cursor.
 * The store is shared with the connector, so updating it is how a test rewinds or forwards the
 * cursor. Time comes from one ManualLoop, which makes age limits exact to the millisecond. An
 * app's rules must be set before a scan, because a row in a chat that no app sees gives no event.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "connectors/messages/AppleDate.hpp"
#include "connectors/messages/ChatIdentifierCodec.hpp"
#include "connectors/messages/MessagesConnector.hpp"
#include "connectors/messages/StaticContactNames.hpp"
#include "platform/runtime/ManualLoop.hpp"
#include "tests/support/MessagesFixture.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::messages {
namespace {

using namespace std::chrono_literals;
using testing::FixtureChat;
using testing::FixtureMessage;
using testing::MessagesFixture;
using testing::TemporaryFolder;

// Gives the connector the loop's virtual time for both clocks. It keeps a reference, so the loop
// must outlive every connector that holds this clock.
class LoopClock final : public MessagesClock {
public:
    explicit LoopClock(ManualLoop& loop) : loop_(loop) {}
    WallTime now() const override { return loop_.wallNow(); }
    SteadyTime steadyNow() const override { return loop_.now(); }
    // Advances the loop instead of blocking, so a wait in the connector takes no real time and
    // runs whatever falls due meanwhile.
    void sleepFor(Duration duration) override { loop_.advance(duration); }

private:
    ManualLoop& loop_;
};

// Keeps events in the order they were emitted, so that scan() can compare them with the
// connector's return value. The list grows until a test clears it.
class RecordingDelegate final : public MessagesConnectorDelegate {
public:
    void connectorDidEmitEvent(const EventFrame& event) override { events.push_back(event); }
    void connectorDidChange() override {}
    void connectorDidSend(const SentMessageRecord&) override {}
    std::vector<EventFrame> events;
};

// Fills the constructor's sender slot; no test in this file sends a message.
class UnusedSender final : public MessageSending {
public:
    void send(const std::string&, const std::string&) override {}
    void send(const std::string&, const std::string&, ChatService) override {}
};

MessagesRules directChatsOnly() {
    MessagesRules rules;
    rules.chats.mode = MessagesChatsMode::allDirect;
    rules.includeGroups = false;
    // Without a window in days, the age limit that the tests meet is the connector's own
    // oldestEventMilliseconds and not one from the app's rules.
    rules.windowDays = std::nullopt;
    return rules;
}

// A database with a direct chat and a group chat, a connector over it on virtual time, and an app
// that sees direct chats only.
class MessagesEventsTest : public ::testing::Test {
protected:
    // Handles come before chats, because a chat lists its participants by handle row id, and the
    // connector's rules come last.
    void SetUp() override {
        alice = fixture.handle("+15550000001");
        bob = fixture.handle("+15550000002");
        direct = fixture.chat({.guid = "iMessage;-;+15550000001", .participants = {alice}});
        // Style 43 is what marks this chat as a group, which directChatsOnly() leaves out.
        group =
            fixture.chat({.guid = "iMessage;+;chat1", .style = 43, .participants = {alice, bob}});
        // 0.25 and 8.0 are the seconds between looks for a sent row and the seconds until a send
        // counts as unconfirmed. Neither matters to scans.
        connector = std::make_unique<MessagesConnector>(
            std::make_shared<MessagesDatabase>(fixture.databaseFile(), fixture.home()), store,
            std::make_shared<NoContactNames>(), std::make_shared<UnusedSender>(),
            std::make_shared<NoSendApproval>(), 0.25, 8.0, std::make_shared<LoopClock>(loop),
            PermissionProbe(nullptr, nullptr));
        connector->setDelegate(delegate);
        setApps({{"app-1", directChatsOnly()}});
    }

    // Replaces the whole set of policies: an app left out of `apps` no longer sees anything. The
    // id also serves as the app's name, and one access level applies to all of them.
    void setApps(const std::vector<std::pair<std::string, MessagesRules>>& apps,
                 AccessLevel access = AccessLevel::read) {
        ConnectorPoliciesFrame<MessagesRules> frame;
        for (const auto& [id, rules] : apps) {
            frame.agents.push_back(AgentPolicy<MessagesRules>{id, id, access, rules});
        }
        connector->setPolicies(frame);
    }

    std::int64_t nowMs() const { return millisecondsSince1970(loop.wallNow()); }
    // The database value of a date `age` milliseconds before now.
    std::int64_t dateAged(std::int64_t age) const {
        // Counts from the loop's present time, so a value goes stale once the loop advances. A
        // negative age gives a future date: -86'400'000 is this time tomorrow.
        return AppleDate::databaseValueFromMilliseconds(nowMs() - age);
    }

    // An incoming text in the direct chat, one minute old.
    FixtureMessage incoming(const std::string& guid) const {
        // The usual reportable row, from which tests change one field at a time. One minute is
        // past the ten seconds a row may wait for its chat and far within the seven-day limit.
        return {.guid = guid,
                .text = "hi",
                .handle = alice,
                .date = dateAged(60'000),
                .chats = {direct}};
    }

    // Runs a scan and checks that the delegate had the same events, in order, by its end.
    std::vector<EventFrame> scan() {
        // Cleared first so that the comparison below covers this scan alone and not events left
        // from an earlier one.
        delegate->events.clear();
        std::vector<EventFrame> events = connector->scanForNewMessages();
        EXPECT_EQ(delegate->events, events);
        return events;
    }

    // An event's id is the guid of its message, so guids are enough to check both which rows were
    // reported and their order.
    static std::vector<std::string> guidsOf(const std::vector<EventFrame>& events) {
        std::vector<std::string> guids;
        for (const auto& event : events) {
            guids.push_back(event.eventId);
        }
        return guids;
    }

    // Holds no value until a scan or a test has stored one, which is different from 0: no cursor
    // means "start at the end", 0 means "start at the first row".
    std::optional<std::int64_t> cursor() const { return store->state().lastScannedRowID; }
    // Reads the key from the store at each call, so the id matches the one the connector derives
    // with the same saved key.
    std::string chatId(const std::string& guid) const {
        return ChatIdentifierCodec(store->state().chatIdKey).chatId(guid);
    }

    // Member order matters here. The folder comes first because the paths below are built from it,
    // and the connector is declared after the loop so that it is destroyed before the loop its
    // clock refers to.
    TemporaryFolder temp;
    MessagesFixture fixture{temp / "home"};
    ManualLoop loop;
    std::shared_ptr<ConnectorStateStore> store =
        std::make_shared<ConnectorStateStore>(temp / "state" / "connector-state.json");
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::unique_ptr<MessagesConnector> connector;
    // Row ids in the database, filled in by SetUp.
    std::int64_t alice = 0;
    std::int64_t bob = 0;
    std::int64_t direct = 0;
    std::int64_t group = 0;
};

// With no saved cursor, a scan records the highest row id and reports nothing, so a first start
// doesn't announce the whole message history.
TEST_F(MessagesEventsTest, TheFirstScanMarksTheEndAndTheNextReportsWhatArrives) {
    fixture.message(incoming("old-1"));
    const std::int64_t last = fixture.message(incoming("old-2"));
    EXPECT_TRUE(scan().empty());
    EXPECT_EQ(cursor(), last);

    const std::int64_t date = dateAged(60'000);
    fixture.message(
        {.guid = "new", .text = "hi", .handle = alice, .date = date, .chats = {direct}});
    const auto events = scan();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].connector, ConnectorID::messages);
    EXPECT_EQ(events[0].name, "message.received");
    EXPECT_EQ(events[0].eventId, "new");
    // The expected time goes through the database format and back, so the test compares what can
    // really be read from the row.
    EXPECT_EQ(events[0].occurredAtMilliseconds, *AppleDate::millisecondsFromDatabaseValue(date));
    // Compares the whole JSON text, so an added field, such as the message text or the sender,
    // would fail here.
    EXPECT_EQ(encodeJson(JSONValue(events[0].data)),
              R"({"chatId":")" + chatId("iMessage;-;+15550000001") + R"("})");
    EXPECT_TRUE(scan().empty());
}

// Puts each row between two ordinary messages. The one before sets the cursor, and the one after
// shows whether the scan went on past the row. The loop never advances here, so ages computed
// while the list is built are still exact at the scan.
TEST_F(MessagesEventsTest, WhichNewRowsBecomeEventsAndWhereTheCursorStops) {
    struct Case {
        const char* what;
        FixtureMessage message;
        bool reported;
        bool passed;  // the cursor moves past the row
    };
    // The guid "m" is a mark for "use the case's name", replaced in the loop below. A case that
    // sets its own guid keeps it.
    auto with = [&](auto change) {
        FixtureMessage message = incoming("m");
        change(message);
        return message;
    };
    const std::vector<Case> cases{
        {"an incoming text", with([](auto&) {}), true, true},
        {"the person's own", with([](auto& m) { m.isFromMe = true; }), false, true},
        {"a reaction", with([](auto& m) { m.associatedMessageType = 2000; }), false, true},
        {"a system item", with([](auto& m) { m.itemType = 1; }), false, true},
        {"an unsent one", with([&](auto& m) { m.dateRetracted = dateAged(1'000); }), false, true},
        {"one the connector sent", with([](auto& m) { m.guid = "sent-guid"; }), false, true},
        {"in a chat no app sees", with([&](auto& m) { m.chats = {group}; }), false, true},
        {"exactly seven days old",
         with([&](auto& m) { m.date = dateAged(MessagesConnector::oldestEventMilliseconds); }),
         false, true},
        {"one millisecond younger",
         with([&](auto& m) { m.date = dateAged(MessagesConnector::oldestEventMilliseconds - 1); }),
         true, true},
        {"without a chat, 9,999 ms old", with([&](auto& m) {
             // One millisecond short of ten seconds: the row may still be linked to a chat, so the
             // scan stops in front of it rather than lose it.
             m.chats = {};
             m.date = dateAged(9'999);
         }),
         false, false},
        {"without a chat, 10,000 ms old", with([&](auto& m) {
             m.chats = {};
             m.date = dateAged(10'000);
         }),
         false, true},
        {"without a chat or a date", with([&](auto& m) {
             // With no date the row has no age to measure, so it holds the scan just as a fresh
             // one does.
             m.chats = {};
             m.date = std::nullopt;
         }),
         false, false},
        {"without a chat, dated tomorrow", with([&](auto& m) {
             m.chats = {};
             m.date = dateAged(-86'400'000);
         }),
         false, false},
    };
    // Matches the guid of the "one the connector sent" case. The extra entry shows that the whole
    // list is searched.
    store->update([](ConnectorState& state) { state.sentMessageGUIDs = {"other", "sent-guid"}; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::int64_t before = fixture.message(incoming("before-" + std::string(c.what)));
        store->update([&](ConnectorState& state) { state.lastScannedRowID = before; });
        FixtureMessage message = c.message;
        if (message.guid == "m") {
            message.guid = c.what;
        }
        const std::int64_t row = fixture.message(message);
        const std::int64_t marker = fixture.message(incoming("after-" + std::string(c.what)));

        // Example: the row exactly seven days old is passed but not reported, so just its "after"
        // message is expected. A row that holds the scan leaves the list empty, since the later
        // message must wait too.
        std::vector<std::string> expected;
        if (c.reported) {
            expected.push_back(message.guid);
        }
        if (c.passed) {
            expected.push_back("after-" + std::string(c.what));
        }
        EXPECT_EQ(guidsOf(scan()), expected);
        EXPECT_EQ(cursor(), c.passed ? marker : before);
        (void)row;
        // Move past the rows of this case for good.
        store->update([&](ConnectorState& state) { state.lastScannedRowID = marker; });
    }
}

// An undated row that has a chat is reported at once, with the time of the scan as its time.
TEST_F(MessagesEventsTest, ARowWithoutADateHasTheScansTime) {
    store->update([&](ConnectorState& state) { state.lastScannedRowID = 0; });
    FixtureMessage message = incoming("undated");
    message.date = std::nullopt;
    fixture.message(message);
    const auto events = scan();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].occurredAtMilliseconds, nowMs());
}

// The undated row holds from 0 s and is passed at 10 s. The future row then starts a wait of its
// own and is passed at 20 s, which finally lets "after" through. Without this limit such rows
// would block events for good.
TEST_F(MessagesEventsTest, AnUnlinkedRowThatNeverAgesHoldsScansForTenSecondsOnly) {
    store->update([&](ConnectorState& state) { state.lastScannedRowID = 0; });
    FixtureMessage undated = incoming("undated");
    undated.chats = {};
    undated.date = std::nullopt;
    const std::int64_t held = fixture.message(undated);
    FixtureMessage future = incoming("future");
    future.chats = {};
    future.date = dateAged(-3'600'000);
    const std::int64_t heldToo = fixture.message(future);
    const std::int64_t after = fixture.message(incoming("after"));

    EXPECT_TRUE(scan().empty());
    // The cursor rests directly before the held row, so the next scan reads that row again.
    EXPECT_EQ(cursor(), held - 1);
    loop.advance(9'999ms);
    EXPECT_TRUE(scan().empty());
    EXPECT_EQ(cursor(), held - 1);
    loop.advance(1ms);
    // The undated row is passed; the future one first stopped a scan just now.
    EXPECT_TRUE(scan().empty());
    EXPECT_EQ(cursor(), heldToo - 1);
    loop.advance(10s);
    EXPECT_EQ(guidsOf(scan()), std::vector<std::string>{"after"});
    EXPECT_EQ(cursor(), after);
}

// Both apps see the direct chat and just app-2 sees the group, yet each message gives one event,
// since events belong to messages and not to apps.
TEST_F(MessagesEventsTest, TwoAppsSeeingAChatGiveOneEventAndNoAppLeavesNone) {
    MessagesRules groups = directChatsOnly();
    groups.includeGroups = true;
    setApps({{"app-1", directChatsOnly()}, {"app-2", groups}});
    const std::int64_t start = fixture.message(incoming("start"));
    store->update([&](ConnectorState& state) { state.lastScannedRowID = start; });
    fixture.message(incoming("direct"));
    FixtureMessage inGroup = incoming("group");
    inGroup.chats = {group};
    fixture.message(inGroup);
    EXPECT_EQ(guidsOf(scan()), (std::vector<std::string>{"direct", "group"}));

    // With access off no app sees the chat, but the cursor still moves on. The message won't turn
    // up later if access is given back.
    setApps({{"app-1", directChatsOnly()}}, AccessLevel::off);
    const std::int64_t last = fixture.message(incoming("nobody"));
    EXPECT_TRUE(scan().empty());
    EXPECT_EQ(cursor(), last);
}

TEST_F(MessagesEventsTest, ManyNewRowsAreReadInBatchesAndReportedInOrder) {
    store->update([&](ConnectorState& state) { state.lastScannedRowID = 0; });
    std::vector<std::string> expected;
    // One transaction around the inserts saves a commit for each of the 1,200 rows.
    fixture.writer().execute("BEGIN");
    for (int i = 0; i < 1'200; ++i) {
        FixtureMessage message = incoming("m" + std::to_string(i));
        // Every third row is the person's own: 400 are skipped and 800 reported, so skipped rows
        // are spread through all the batches.
        message.isFromMe = i % 3 == 0;
        if (!message.isFromMe) {
            expected.push_back(message.guid);
        }
        fixture.message(message);
    }
    fixture.writer().execute("COMMIT");
    EXPECT_EQ(guidsOf(scan()), expected);
    // Row ids start at 1 in the new database, so the last of the 1,200 rows has id 1,200.
    EXPECT_EQ(cursor(), 1'200);
}

TEST_F(MessagesEventsTest, AFailedReadReportsNothingAndTheNextScanReportsTheSameMessages) {
    store->update([&](ConnectorState& state) { state.lastScannedRowID = 0; });
    std::vector<std::string> expected;
    fixture.writer().execute("BEGIN");
    for (int i = 0; i < 1'200; ++i) {
        FixtureMessage message = incoming("m" + std::to_string(i));
        // The padding spreads the rows over many pages, so breaking one page leaves the early rows
        // readable. The marker makes the last row's page easy to find.
        message.text = (i == 1'199 ? "LAST-ROW-MARKER " : "") + std::string(80, 'x');
        expected.push_back(message.guid);
        fixture.message(message);
    }
    fixture.writer().execute("COMMIT");
    // Moves the rows from the write-ahead log into the main file. Otherwise the marker might not
    // be in that file, and a read could take the page from the log and miss the damage.
    fixture.writer().execute("PRAGMA wal_checkpoint(TRUNCATE)");

    // Break the page that holds the newest rows: the first batches read, the last one fails.
    const auto file = fixture.databaseFile();
    std::string bytes = *testing::readFile(file);
    const std::size_t page = 4096;
    const std::size_t at = bytes.find("LAST-ROW-MARKER");
    ASSERT_NE(at, std::string::npos);
    // Integer division rounds down to the start of the page: an offset of 10,000 gives 10,000 /
    // 4,096 = 2, so the page starts at 8,192.
    const std::size_t start = at / page * page;
    const std::string original = bytes.substr(start, page);
    auto overwrite = [&](const std::string& content) {
        // Opening for both reading and writing keeps the rest of the file; opening for writing
        // alone would empty it.
        std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(static_cast<std::streamoff>(start));
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    };
    overwrite(std::string(page, '\xA5'));
    // Events from the batches that did read must not go out, because the cursor stays at 0 and the
    // next scan would report them twice.
    EXPECT_TRUE(scan().empty());
    EXPECT_EQ(cursor(), 0);

    overwrite(original);
    EXPECT_EQ(guidsOf(scan()), expected);
    EXPECT_EQ(cursor(), 1'200);
}

TEST_F(MessagesEventsTest, AMissingDatabaseReportsNothingAndKeepsNoCursor) {
    // Shares the store with the fixture's connector, so cursor() shows what this one saves.
    MessagesConnector missing(std::make_shared<MessagesDatabase>(temp / "none.db", fixture.home()),
                              store, std::make_shared<NoContactNames>(),
                              std::make_shared<UnusedSender>(), std::make_shared<NoSendApproval>(),
                              0.25, 8.0, std::make_shared<LoopClock>(loop),
                              PermissionProbe(nullptr, nullptr));
    EXPECT_TRUE(missing.scanForNewMessages().empty());
    // A failed first scan must not store an end, or the next one would no longer count as the
    // first.
    EXPECT_EQ(cursor(), std::nullopt);
    store->update([&](ConnectorState& state) { state.lastScannedRowID = 7; });
    EXPECT_TRUE(missing.scanForNewMessages().empty());
    EXPECT_EQ(cursor(), 7);
}

// Example: with the cursor at "third", replaying after "first" goes back and reports "second" and
// "third". An unknown guid falls back to the saved cursor, and without one nothing is reported or
// saved. With no guid, the cursor jumps to the end and nothing is reported.
TEST_F(MessagesEventsTest, ReplayMovesTheCursorAndScans) {
    const std::int64_t first = fixture.message(incoming("first"));
    fixture.message(incoming("second"));
    const std::int64_t last = fixture.message(incoming("third"));

    struct Case {
        const char* what;
        std::optional<std::int64_t> savedCursor;
        std::optional<std::string> afterEventId;
        std::vector<std::string> reported;
        std::optional<std::int64_t> cursorAfter;
    };
    const std::vector<Case> cases{
        {"a known guid", last, "first", {"second", "third"}, last},
        {"an unknown guid with a cursor", first, "unknown", {"second", "third"}, last},
        {"an unknown guid without a cursor", std::nullopt, "unknown", {}, std::nullopt},
        {"no guid", first, std::nullopt, {}, last},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        store->update([&](ConnectorState& state) { state.lastScannedRowID = c.savedCursor; });
        delegate->events.clear();
        const auto events = connector->replayEvents(c.afterEventId);
        EXPECT_EQ(guidsOf(events), c.reported);
        EXPECT_EQ(delegate->events, events);
        EXPECT_EQ(cursor(), c.cursorAfter);
    }
}

TEST_F(MessagesEventsTest, AcknowledgingStoresTheIdWithoutALookup) {
    const std::int64_t row = fixture.message(incoming("first"));
    store->update([&](ConnectorState& state) { state.lastScannedRowID = row; });
    // The id belongs to no message, yet it is stored as given and the scan cursor doesn't move.
    connector->acknowledgeEvent("matches-nothing");
    EXPECT_EQ(store->state().lastAcknowledgedEventId, "matches-nothing");
    EXPECT_EQ(cursor(), row);
    // A second store on the same file shows that the id reached the disk and not just memory.
    ConnectorStateStore reloaded(store->url());
    EXPECT_EQ(reloaded.state().lastAcknowledgedEventId, "matches-nothing");
}

}  // namespace
}  // namespace orvell::messages
