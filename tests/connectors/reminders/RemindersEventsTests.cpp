/*
 * Checks how changes in the store become events, and when the watcher asks for a scan.
 * scanForChanges compares the lists that the rules show with the saved snapshot, then puts new
 * events in the outbox and hands them to the delegate. replayEvents and acknowledgeEvent remove
 * from that outbox what the receiver already has. Snapshot, watched lists and outbox share one
 * saved state, which several tests edit directly to build a situation. Time comes from a manually
 * advanced loop, so event times and wake-ups can be compared to the millisecond.
 */
#include <gtest/gtest.h>

#include "connectors/reminders/RemindersChangeWatcher.hpp"
#include "tests/connectors/reminders/RemindersConnectorTesting.hpp"

namespace orvell::reminders::testing {
namespace {

// Starts with app.one reading Home and Work, while Shared stays outside its rules. The delegate
// member is declared last but is already initialized when the constructor body runs.
class RemindersEventsTest : public RemindersConnectorTest {
protected:
    RemindersEventsTest() {
        connector->setDelegate(delegate);
        setPolicies({{"app.one", "READ", chosen({home, work})}});
    }

    // Takes store identifiers and writes the opaque ids that rules need. Two lists with the ids a
    // and b give "a","b" inside listIds; no lists give an empty array.
    std::string chosen(const std::vector<std::string>& identifiers) const {
        std::string ids;
        for (const std::string& identifier : identifiers) {
            ids += (ids.empty() ? "\"" : ",\"") + listId(identifier) + "\"";
        }
        return R"({"lists":{"mode":"CHOSEN","listIds":[)" + ids + "]}}";
    }

    // A change made in the store by someone else, a second later.
    void editInStore(const std::string& identifier, ReminderEdit edit) {
        loop.advance(std::chrono::seconds(1));
        // The clock has moved before the write, so the new change date is later than the one in
        // the snapshot. The write goes past the connector, which therefore can't know it as its
        // own.
        store->update(identifier, edit);
    }
    void retitle(const std::string& identifier, std::string title) {
        ReminderEdit edit;
        edit.title = std::move(title);
        editInStore(identifier, edit);
    }
    void move(const std::string& identifier, const std::string& list) {
        ReminderEdit edit;
        edit.listIdentifier = list;
        editInStore(identifier, edit);
    }

    // Builds the expected frame. A change at 5000 has an id ending in ".5000", a deletion one
    // ending in ".deleted.5000". idTime is for reminders without dates, where the id carries 0
    // while the frame carries the time of the scan.
    EventFrame event(const std::string& identifier, const std::string& list, std::int64_t time,
                     bool deleted, std::optional<std::int64_t> idTime = std::nullopt) {
        JSONObject data;
        data.set("reminderId", reminderId(identifier));
        data.set("listId", listId(list));
        data.set("deleted", deleted);
        const std::string suffix =
            (deleted ? ".deleted." : ".") + std::to_string(idTime.value_or(time));
        return EventFrame{ConnectorID::reminders, "reminder.changed",
                          reminderId(identifier) + suffix, time, data};
    }

    // A frame without data, enough for outbox tests that look only at ids and times.
    EventFrame plain(std::string id, std::int64_t time) {
        return EventFrame{ConnectorID::reminders, "reminder.changed", std::move(id), time, {}};
    }

    std::vector<std::string> outboxIds() const {
        std::vector<std::string> ids;
        for (const EventFrame& event : state->state().outbox) {
            ids.push_back(event.eventId);
        }
        return ids;
    }

    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

// Without an earlier snapshot there is nothing to compare with, so existing reminders must not be
// reported as new.
TEST_F(RemindersEventsTest, TheFirstScanOnlyTakesTheSnapshot) {
    const std::string milk = addReminder(home, "Milk");
    addReminder(shared, "Notice");
    EXPECT_TRUE(connector->scanForChanges().empty());
    // This is a copy from before the second scan, so the outbox check at the end speaks about the
    // first scan.
    const RemindersConnectorState saved = state->state();
    ASSERT_TRUE(saved.snapshot);
    // Notice is missing because no rule shows Shared. Milk's time is 0 because it was added
    // without dates.
    EXPECT_EQ(
        *saved.snapshot,
        (std::map<std::string, ReminderSnapshotEntry>{{reminderId(milk), {listId(home), 0}}}));
    // The watched lists are saved next to the snapshot so that a later scan can tell a new
    // reminder from a list that has just become visible.
    EXPECT_EQ(saved.watchedListIds, (std::vector<std::string>{listId(home), listId(work)}));
    EXPECT_TRUE(connector->scanForChanges().empty());
    EXPECT_TRUE(delegate->events.empty());
    EXPECT_TRUE(saved.outbox.empty());
}

TEST_F(RemindersEventsTest, ChangesAndDeletionsInWatchedListsRaiseEvents) {
    const std::string milk = addReminder(home, "Milk");
    const std::string bread = addReminder(work, "Bread");
    connector->scanForChanges();

    retitle(milk, "Oat milk");
    // The clock stands still after the edit, so this is the change date the store gave it.
    const std::int64_t edited = nowMs();
    std::vector<EventFrame> expected = {event(milk, home, edited, false)};
    EXPECT_EQ(connector->scanForChanges(), expected);
    EXPECT_EQ(delegate->events, expected);

    loop.advance(std::chrono::seconds(5));
    store->remove(bread);
    const std::string added = addReminder(work, "Eggs");  // no creation or change date
    // Changes come before deletions. Eggs has no date, so its id ends in 0 while the frame takes
    // the scan's time. A deleted reminder has no record left to take a date from, so Bread's event
    // matches the scan's time too.
    const std::vector<EventFrame> second = {event(added, work, nowMs(), false, 0),
                                            event(bread, work, nowMs(), true)};
    EXPECT_EQ(connector->scanForChanges(), second);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(delegate->events, expected);
    EXPECT_EQ(state->state().outbox, expected);

    // Without a delegate the events are still kept and answered.
    connector->setDelegate({});
    retitle(added, "Brown eggs");
    EXPECT_EQ(connector->scanForChanges().size(), 1u);
    // One event from the first edit, two from the second scan and one now make four.
    EXPECT_EQ(state->state().outbox.size(), 4u);
}

// What the rules show can change without any change to a reminder. Such a shift must only adjust
// the snapshot, or an app would get a flood of new or deleted reminders after each edit of its
// rules.
TEST_F(RemindersEventsTest, ListsThatRulesShowOrHideRaiseNothingOnTheirFirstScan) {
    const std::string milk = addReminder(home, "Milk");
    const std::string garden = store->addList("Garden");
    const std::string notice = addReminder(garden, "Notice");
    connector->scanForChanges();

    // A list that becomes visible: nothing on the scan that first sees it, then its edits count.
    setPolicies({{"app.one", "READ", chosen({home, garden})}});
    EXPECT_TRUE(connector->scanForChanges().empty());
    retitle(notice, "Notice!");
    EXPECT_EQ(connector->scanForChanges(),
              (std::vector<EventFrame>{event(notice, garden, nowMs(), false)}));

    // A list hidden again leaves the snapshot without deletion events; so does a reader that is
    // switched off.
    setPolicies({{"app.one", "READ", chosen({home})}});
    EXPECT_TRUE(connector->scanForChanges().empty());
    EXPECT_FALSE(state->state().snapshot->contains(reminderId(notice)));
    // app.two may write, but its empty rules show it no list. With app.one switched off, nothing
    // is left to watch.
    setPolicies({{"app.one", "OFF", chosen({home})}, {"app.two", "WRITE", R"({})"}});
    EXPECT_TRUE(connector->scanForChanges().empty());
    EXPECT_TRUE(state->state().snapshot->empty());
    // The value is present but empty, which differs from the absent value of an older state.
    EXPECT_EQ(state->state().watchedListIds, std::vector<std::string>{});
    (void)milk;
}

// Whether a move is a change or a deletion depends on the target. Into a watched list it is a
// change that names the new list; into one nobody sees it is a deletion that names the old list,
// so the hidden list's id isn't given away.
TEST_F(RemindersEventsTest, MovesRaiseAChangeOrADeletion) {
    const std::string milk = addReminder(home, "Milk");
    const std::string bread = addReminder(home, "Bread");
    const std::string unseen = store->addList("Private");
    connector->scanForChanges();
    move(milk, work);
    // Every move advances the clock by a second, so Milk's time has to be taken before Bread
    // moves.
    const std::int64_t moved = nowMs();
    move(bread, unseen);
    EXPECT_EQ(connector->scanForChanges(),
              (std::vector<EventFrame>{event(milk, work, moved, false),
                                       event(bread, home, nowMs(), true)}));
}

// Without saved watched lists, the scan takes the lists named by the snapshot's entries as
// watched. Home counts through Milk, so its edit is reported. Work has no entry left, so Report is
// taken in silently as on a first scan.
TEST_F(RemindersEventsTest, ASnapshotWithoutWatchedListsCountsTheListsItNames) {
    const std::string milk = addReminder(home, "Milk");
    const std::string report = addReminder(work, "Report");
    connector->scanForChanges();
    // An older state: no watched lists; Work had no reminder in the snapshot then.
    const std::string reportId = reminderId(report);
    state->update([&](RemindersConnectorState& s) {
        s.watchedListIds.reset();
        s.snapshot->erase(reportId);
    });
    retitle(milk, "Milk!");
    EXPECT_EQ(connector->scanForChanges(),
              (std::vector<EventFrame>{event(milk, home, nowMs(), false)}));
}

TEST_F(RemindersEventsTest, TheOutboxKeepsTheNewest500) {
    const std::string milk = addReminder(home, "Milk");
    connector->scanForChanges();
    // e0 to e499 fill the outbox to its limit. The scan adds a 501st event, so e0 is dropped and
    // e1 becomes the first.
    state->update([&](RemindersConnectorState& s) {
        for (int i = 0; i < 500; ++i) {
            s.outbox.push_back(plain("e" + std::to_string(i), i));
        }
    });
    retitle(milk, "Milk!");
    ASSERT_EQ(connector->scanForChanges().size(), 1u);
    const std::vector<std::string> ids = outboxIds();
    ASSERT_EQ(ids.size(), 500u);
    EXPECT_EQ(ids.front(), "e1");
    EXPECT_EQ(ids.back(), event(milk, home, nowMs(), false).eventId);
}

// The id passed in says what the receiver already has. Everything up to and including it leaves
// the outbox, and the rest is sent again.
TEST_F(RemindersEventsTest, ReplaysAndAcknowledgements) {
    const std::string milk = addReminder(home, "Milk");
    connector->scanForChanges();
    const std::int64_t now = nowMs();
    // 7 days are 7 × 86,400,000 = 604,800,000 ms. "old" lies one millisecond beyond that and is
    // dropped, while e1 lies exactly on the limit and stays.
    const std::int64_t cutoff = now - 604'800'000;
    const std::vector<EventFrame> outbox = {plain("old", cutoff - 1), plain("e1", cutoff),
                                            plain("e2", now - 5), plain("e3", now)};
    struct Case {
        const char* name;
        std::optional<std::string> after;
        std::vector<std::string> replayed;
        std::vector<std::string> kept;
    };
    // An unknown id replays everything, since a repeated event does less harm than a lost one.
    // "old" ends up the same way, because the age limit removes it before the id is looked up. No
    // id at all means a fresh start: the outbox is emptied and nothing is sent.
    const Case cases[] = {
        {"an id in the middle", "e1", {"e2", "e3"}, {"e2", "e3"}},
        {"the newest id", "e3", {}, {}},
        {"no id sweeps the outbox", std::nullopt, {}, {}},
        {"an unknown id replays everything", "e9", {"e1", "e2", "e3"}, {"e1", "e2", "e3"}},
        {"an id older than 7 days is gone first", "old", {"e1", "e2", "e3"}, {"e1", "e2", "e3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each replay trims the outbox, so every case needs it filled again.
        state->update([&](RemindersConnectorState& s) { s.outbox = outbox; });
        delegate->events.clear();
        std::vector<std::string> replayed;
        for (const EventFrame& e : connector->replayEvents(c.after)) {
            replayed.push_back(e.eventId);
        }
        EXPECT_EQ(replayed, c.replayed);
        EXPECT_EQ(delegate->events.size(), c.replayed.size());
        EXPECT_EQ(outboxIds(), c.kept);
    }

    // The scan runs after the replay; its events follow the replayed ones.
    state->update([&](RemindersConnectorState& s) { s.outbox = outbox; });
    retitle(milk, "Milk!");
    // Only e3 comes after e2, and the edit made just before is found by the scan that follows.
    const std::vector<EventFrame> both = connector->replayEvents("e2");
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].eventId, "e3");
    EXPECT_EQ(both[1], event(milk, home, nowMs(), false));

    // An acknowledgement also covers everything before it: e2 removes e1 and e2. An id that isn't
    // in the outbox, as "old" is here, must leave it untouched.
    const std::pair<const char*, std::vector<std::string>> acknowledgements[] = {
        {"e2", {"e3"}}, {"e9", {"e1", "e2", "e3"}}, {"e3", {}}, {"old", {"e1", "e2", "e3"}}};
    for (const auto& [id, kept] : acknowledgements) {
        SCOPED_TRACE(id);
        state->update([&](RemindersConnectorState& s) {
            s.outbox = {plain("e1", 1), plain("e2", 2), plain("e3", 3)};
        });
        connector->acknowledgeEvent(id);
        EXPECT_EQ(outboxIds(), kept);
    }
}

// The connector records its own writes in the snapshot, so the next scan finds no difference.
// Otherwise an app would be told about the changes it had just made.
TEST_F(RemindersEventsTest, ChangesMadeThroughTheToolsComeBackAsNoEvent) {
    setPolicies({{"app.one", "WRITE", allWrite()}});
    const std::string milk = addReminder(home, "Milk");
    const std::string bread = addReminder(home, "Bread");
    connector->scanForChanges();
    // The steps in time give each write its own change date, so a snapshot entry left at an older
    // time would show up as an event.
    loop.advance(std::chrono::seconds(1));
    ASSERT_TRUE(call("complete_reminder", R"({"reminderId":")" + reminderId(milk) + "\"}")
                    .outcome.isSuccess());
    loop.advance(std::chrono::seconds(1));
    ASSERT_TRUE(call("delete_reminder", R"({"reminderId":")" + reminderId(bread) + "\"}")
                    .outcome.isSuccess());
    loop.advance(std::chrono::seconds(1));
    ASSERT_TRUE(call("create_reminder", R"({"listId":")" + listId(work) + R"(","title":"New"})")
                    .outcome.isSuccess());
    loop.advance(std::chrono::seconds(1));
    // This changes the list as well as the date, so the snapshot has to follow the move too.
    ASSERT_TRUE(call("update_reminder", R"({"reminderId":")" + reminderId(milk) +
                                            R"(","listId":")" + listId(work) + "\"}")
                    .outcome.isSuccess());
    EXPECT_TRUE(connector->scanForChanges().empty());
    EXPECT_TRUE(delegate->events.empty());
}

// A store whose records carry no change dates (not every account keeps them).
class UndatedStore final : public RemindersStore {
public:
    explicit UndatedStore(std::shared_ptr<FakeRemindersStore> inner) : inner_(std::move(inner)) {}

    PermissionStatus authorization() override { return inner_->authorization(); }
    PermissionStatus requestAccess() override { return inner_->requestAccess(); }
    std::vector<ReminderListRecord> lists() override { return inner_->lists(); }
    // Only the change date is removed. A creation date stays, and a scan can still use it.
    std::vector<ReminderRecord> reminders(const std::vector<std::string>& lists) override {
        std::vector<ReminderRecord> records = inner_->reminders(lists);
        for (ReminderRecord& record : records) {
            record.lastModifiedDate.reset();
        }
        return records;
    }
    // The returned record loses its date as well. Otherwise the connector would note a time here
    // that no later scan could read back.
    ReminderRecord create(const ReminderEdit& edit, const std::string& list) override {
        return undated(inner_->create(edit, list));
    }
    ReminderRecord update(const std::string& identifier, const ReminderEdit& edit) override {
        return undated(inner_->update(identifier, edit));
    }
    void remove(const std::string& identifier) override { inner_->remove(identifier); }

private:
    static ReminderRecord undated(ReminderRecord record) {
        record.lastModifiedDate.reset();
        return record;
    }
    std::shared_ptr<FakeRemindersStore> inner_;
};

// Without a change date a scan sees the creation date, or 0 if that is missing too. An own change
// has to be noted with that same value; noting the current time would make the next scan see a
// difference and raise an event.
TEST_F(RemindersEventsTest, OwnChangesNoteTheTimeAScanReadsWithoutChangeDates) {
    connector =
        std::make_unique<RemindersConnector>(std::make_shared<UndatedStore>(store), state,
                                             TimeZone::utc(), [this] { return loop.wallNow(); });
    // The delegate belongs to the connector and not to the shared state, so the new connector
    // needs it again.
    connector->setDelegate(delegate);
    setPolicies({{"app.one", "WRITE", allWrite()}});
    ReminderRecord created;
    // Milk gets a creation date and Bread gets no date, which covers both fallbacks.
    created.creationDate = loop.wallNow();
    const std::string milk = addReminder(home, "Milk", created);
    const std::string bread = addReminder(home, "Bread");
    connector->scanForChanges();
    loop.advance(std::chrono::seconds(1));
    ASSERT_TRUE(call("complete_reminder", R"({"reminderId":")" + reminderId(milk) + "\"}")
                    .outcome.isSuccess());
    ASSERT_TRUE(call("complete_reminder", R"({"reminderId":")" + reminderId(bread) + "\"}")
                    .outcome.isSuccess());
    loop.advance(std::chrono::seconds(1));
    ASSERT_TRUE(call("create_reminder", R"({"listId":")" + listId(work) + R"(","title":"New"})")
                    .outcome.isSuccess());
    loop.advance(std::chrono::seconds(1));
    EXPECT_TRUE(connector->scanForChanges().empty());
    EXPECT_TRUE(delegate->events.empty());
}

// A failed read must not pass for an empty store, which would report every reminder as deleted.
// Access is refused first, then the fetch gets no answer.
TEST_F(RemindersEventsTest, AStoreThatFailsLeavesEverythingAsItWas) {
    const std::string milk = addReminder(home, "Milk");
    connector->scanForChanges();
    retitle(milk, "Milk!");
    const RemindersConnectorState before = state->state();
    store->access = FakeRemindersStore::Access::denied;
    EXPECT_TRUE(connector->scanForChanges().empty());
    store->access = FakeRemindersStore::Access::fullAccess;
    store->fetchNeverAnswers = true;
    EXPECT_TRUE(connector->scanForChanges().empty());
    EXPECT_EQ(state->state(), before);
    store->fetchNeverAnswers = false;
    // The snapshot didn't move during the failures, so the edit from before them is still found.
    EXPECT_EQ(connector->scanForChanges().size(), 1u);
}

// The watcher is declared last because its initializer uses the store and the loop. It is
// therefore also destroyed first, while both still exist.
class RemindersChangeWatcherTest : public ::testing::Test {
protected:
    ManualLoop loop;
    std::shared_ptr<FakeRemindersStore> store = std::make_shared<FakeRemindersStore>();
    int wakeUps = 0;
    std::shared_ptr<RemindersChangeWatcher> watcher =
        RemindersChangeWatcher::make(store, loop, [this] { ++wakeUps; });
};

TEST_F(RemindersChangeWatcherTest, ABurstOfNoticesEndsInOneWakeUpASecondAfterTheLast) {
    store->notifyChange();
    loop.runUntilIdle();
    EXPECT_EQ(wakeUps, 0);  // nothing before start()
    watcher->start();
    // The notices come at 0, 25 and so on up to 475 ms, and the loop ends at 500 ms. Each one
    // restarts the one-second wait, so the wake-up is due at 1475 ms.
    for (int i = 0; i < 20; ++i) {
        store->notifyChange();
        loop.advance(std::chrono::milliseconds(25));
    }
    loop.advance(std::chrono::milliseconds(974));  // 999 ms after the last notice
    EXPECT_EQ(wakeUps, 0);
    loop.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(wakeUps, 1);
    // 1475 + 525 = 2000 ms. The timer counts from start(), and the burst doesn't delay it.
    loop.advance(std::chrono::milliseconds(525));  // the first tick, at 2 s
    EXPECT_EQ(wakeUps, 2);
}

TEST_F(RemindersChangeWatcherTest, TheTimerTicksAtTwoSecondsThenEveryFiveMinutes) {
    watcher->start();
    // The steps add up to 1999, 2000, 301,999, 302,000 and 602,000 ms. The five minutes count from
    // the first tick at 2 s, and each boundary is tested one millisecond early as well.
    const std::pair<std::chrono::milliseconds, int> steps[] = {
        {std::chrono::milliseconds(1999), 0},    {std::chrono::milliseconds(1), 1},
        {std::chrono::milliseconds(299'999), 1}, {std::chrono::milliseconds(1), 2},
        {std::chrono::milliseconds(300'000), 3},
    };
    for (const auto& [step, expected] : steps) {
        loop.advance(step);
        EXPECT_EQ(wakeUps, expected);
    }
    // Once the watcher is gone nothing wakes up: neither the timer nor a notice.
    store->notifyChange();
    // The notice above is still inside its one-second wait. Destroying the watcher has to cancel
    // that wait and the timer, and the 900 s that follow would hold three more ticks.
    watcher.reset();
    loop.advance(std::chrono::seconds(900));
    // The store outlives the watcher, so a later notice must not call into the destroyed object.
    store->notifyChange();
    loop.advance(std::chrono::seconds(5));
    EXPECT_EQ(wakeUps, 3);
}

}  // namespace
}  // namespace orvell::reminders::testing
