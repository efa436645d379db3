/*
 * Holds one set of tests that different reminders stores can be run against, so that they give
 * callers the same results, errors and side effects. Each test gets a new fixture and with it a
 * new harness. The harness arranges lists, items, access and save failures and counts fetches,
 * while the calls under test go through store(). Expectations cover what a call returns and often
 * what a later fetch shows. A test takes part only once it is also named in the registration at
 * the end.
 */
#pragma once

// What every RemindersStore must do for its callers, as a typed suite over a harness:
//
//   struct Harness {
//       RemindersStore& store();
//       std::string addList(std::string title, bool allowsModifications);
//       std::string addReminder(ReminderRecord, std::vector<StoredAlarm>, std::vector<StoredRule>);
//       void addEvent(const std::string& identifier);      // an item that is not a reminder
//       void setAccess(FakeRemindersStore::Access);
//       void setFailSaves(bool);
//       int fetches();                                      // fetches started so far
//   };
//
// A store is instantiated with INSTANTIATE_TYPED_TEST_SUITE_P(Name, RemindersStoreContract,
// ::testing::Types<Harness>).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/reminders/RemindersStore.hpp"
#include "tests/support/FakeRemindersStore.hpp"

namespace orvell::reminders {

using StoredAlarm = testing::FakeRemindersStore::StoredAlarm;
using StoredRule = testing::FakeRemindersStore::StoredRule;
using Access = testing::FakeRemindersStore::Access;

// Sets nothing but the title, for calls where the edit's content hardly matters and the error
// does.
inline ReminderEdit titled(std::string title) {
    ReminderEdit edit;
    edit.title = std::move(title);
    return edit;
}

// Takes the due and the start separately, unlike workReminder, which uses one value for both.
inline ReminderRecord dueRecord(std::string list, DateComponents due, DateComponents start) {
    ReminderRecord record;
    record.listIdentifier = std::move(list);
    record.due = due;
    record.start = start;
    return record;
}

// The base class depends on the harness type, so the tests must reach its members through this->;
// a bare name would not be looked up there.
template <class Harness>
class RemindersStoreContract : public ::testing::Test {
protected:
    RemindersStore& store() { return harness.store(); }

    // A list "Work" holding one reminder "Call"; answers the reminder's identifier.
    std::string workReminder(std::vector<StoredAlarm> alarms = {},
                             std::vector<StoredRule> rules = {},
                             std::optional<DateComponents> due = std::nullopt) {
        // Kept in the fixture so that a test can name the list afterwards; until this runs, work
        // is empty.
        work = harness.addList("Work", true);
        ReminderRecord record;
        record.listIdentifier = work;
        record.title = "Call";
        record.due = due;
        record.start = due;
        return harness.addReminder(record, std::move(alarms), std::move(rules));
    }

    // Fetches through the store, so a test sees what was really kept and not just what a call
    // returned. With nothing found it records a failure and returns an empty record, because the
    // expectation does not stop the function and front() on an empty vector is undefined.
    ReminderRecord only(const std::string& listIdentifier) {
        const auto found = store().reminders({listIdentifier});
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? ReminderRecord{} : found.front();
    }

    // Returning without an exception counts as a failure. An exception of another type is not
    // caught here and reaches the test framework, which reports it.
    template <class Body>
    void expectFailure(Body&& body, RemindersStoreError::Kind kind) {
        try {
            body();
            ADD_FAILURE() << "no failure";
        } catch (const RemindersStoreError& error) {
            EXPECT_EQ(error.kind(), kind) << error.what();
        }
    }

    Harness harness;
    std::string work;
};

TYPED_TEST_SUITE_P(RemindersStoreContract);

TYPED_TEST_P(RemindersStoreContract, WithoutFullAccessOnlyThePermissionOperationsWork) {
    // Added while access is still in place, so that there is something real for the refused calls
    // to leave alone.
    const std::string id = this->workReminder();
    // Only full access counts as granted; being allowed to write only is reported as denied.
    // notDetermined keeps its own status.
    const std::pair<Access, PermissionStatus> cases[] = {
        {Access::notDetermined, PermissionStatus::notDetermined},
        {Access::restricted, PermissionStatus::denied},
        {Access::denied, PermissionStatus::denied},
        {Access::writeOnly, PermissionStatus::denied},
    };
    for (const auto& [access, status] : cases) {
        this->harness.setAccess(access);
        EXPECT_EQ(this->store().authorization(), status);
        // The count must not move during the five calls, so access is checked before any fetch is
        // started.
        const int fetchesBefore = this->harness.fetches();
        using Kind = RemindersStoreError::Kind;
        this->expectFailure([&] { this->store().lists(); }, Kind::notAuthorized);
        this->expectFailure([&] { this->store().reminders({this->work}); }, Kind::notAuthorized);
        this->expectFailure([&] { this->store().create({}, this->work); }, Kind::notAuthorized);
        // No item has this identifier, yet the error must be notAuthorized and not notFound:
        // access is checked before the item is looked up.
        this->expectFailure([&] { this->store().update("nothing", {}); }, Kind::notAuthorized);
        this->expectFailure([&] { this->store().remove(id); }, Kind::notAuthorized);
        EXPECT_EQ(this->harness.fetches(), fetchesBefore);
    }
    this->harness.setAccess(Access::fullAccess);
    EXPECT_EQ(this->store().authorization(), PermissionStatus::granted);
    // The refused remove was given a real identifier, so this fetch shows that it had no effect.
    EXPECT_EQ(this->only(this->work).title, "Call") << "nothing was removed";
}

TYPED_TEST_P(RemindersStoreContract, ListsInOrderAndAnEmptySelectionFetchesNothing) {
    const std::string home = this->harness.addList("Home", true);
    const std::string shared = this->harness.addList("Shared", false);
    const auto lists = this->store().lists();
    ASSERT_EQ(lists.size(), 2u);
    // The third value must be "Reminders" although addList is not given it, so a harness has to
    // provide for it.
    EXPECT_EQ(lists[0], (ReminderListRecord{home, "Home", "Reminders", true}));
    EXPECT_EQ(lists[1].identifier, shared);
    EXPECT_FALSE(lists[1].allowsModifications);

    // An empty selection means no lists, not all of them. Neither it nor an unknown list starts a
    // fetch, and the count of 0 shows that lists() did not start one either.
    EXPECT_TRUE(this->store().reminders({}).empty());
    EXPECT_TRUE(this->store().reminders({"no such list"}).empty());
    EXPECT_EQ(this->harness.fetches(), 0);
    // Naming the same list twice still makes one fetch.
    EXPECT_TRUE(this->store().reminders({home, home}).empty());
    EXPECT_EQ(this->harness.fetches(), 1);
}

TYPED_TEST_P(RemindersStoreContract, ReportsTheFirstRepeatRuleAndTimeAlarmsOnly) {
    const Date at = Date(std::chrono::seconds(1'900'000'000));
    // The location alarm is skipped and the other two keep their order. Of the rules only the
    // first counts: {2, 3} is read as monthly with an interval of 3.
    const std::string id = this->workReminder({{StoredAlarm::Kind::location, {}, 0},
                                               {StoredAlarm::Kind::relative, {}, -600},
                                               {StoredAlarm::Kind::absolute, at, 0}},
                                              {{2, 3}, {0, 1}});
    ReminderRecord record = this->only(this->work);
    EXPECT_EQ(record.identifier, id);
    EXPECT_EQ(record.recurrence, (ReminderRepeat{ReminderRepeatFrequency::monthly, 3}));
    EXPECT_EQ(record.alarms, (std::vector{ReminderAlarmRecord::relative(-600),
                                          ReminderAlarmRecord::absolute(at)}));

    // A first rule of another frequency: no recurrence at all.
    const std::string odd = this->harness.addList("Odd", true);
    ReminderRecord other;
    other.listIdentifier = odd;
    // The first rule's frequency, 7, has no counterpart in ReminderRepeat. The second rule must
    // not be used in its place, or callers would be shown a repeat that is not the reminder's
    // first.
    this->harness.addReminder(other, {}, {{7, 1}, {0, 1}});
    EXPECT_FALSE(this->only(odd).recurrence);
}

TYPED_TEST_P(RemindersStoreContract, AlarmsFollowTheDueTime) {
    const DateComponents day{2026, 12, 24, std::nullopt, std::nullopt};
    const DateComponents dayAndTime{2026, 12, 24, 9, 30};
    const Date at = Date(std::chrono::seconds(1'900'000'000));
    const std::vector<StoredAlarm> alarms{{StoredAlarm::Kind::location, {}, 0},
                                          {StoredAlarm::Kind::relative, {}, -600},
                                          {StoredAlarm::Kind::absolute, at, 0}};
    const std::string id = this->workReminder(alarms, {}, dayAndTime);

    // Asking for an alert at the due replaces the alarms there were with a single one at offset 0,
    // so the -600 and the absolute alarm go as well.
    ReminderEdit alert;
    alert.alertAtDue = true;
    EXPECT_EQ(this->store().update(id, alert).alarms,
              std::vector{ReminderAlarmRecord::relative(0)});  // location alarm gone too

    // A day without a time gives an alert no moment to go off at, so even with alertAtDue set the
    // alarm from the step before is removed and none takes its place.
    ReminderEdit dateOnly;
    dateOnly.due = FieldChange<DateComponents>::set(day);
    dateOnly.alertAtDue = true;
    EXPECT_TRUE(this->store().update(id, dateOnly).alarms.empty());

    // The due has a time again, but alertAtDue is false, so no alarm may come back with it.
    ReminderEdit silence;
    silence.alertAtDue = false;
    silence.due = FieldChange<DateComponents>::set(dayAndTime);
    EXPECT_TRUE(this->store().update(id, silence).alarms.empty());

    // Removing the due removes the start and the relative alarms, keeping absolute ones.
    const std::string second =
        this->harness.addReminder(dueRecord(this->work, dayAndTime, day), alarms);
    // alertAtDue stays unset here, so the change in alarms comes from removing the due alone: -600
    // has nothing left to count from, while the absolute alarm does not need a due.
    ReminderEdit undue;
    undue.due = FieldChange<DateComponents>::remove();
    const ReminderRecord cleared = this->store().update(second, undue);
    EXPECT_FALSE(cleared.due);
    EXPECT_FALSE(cleared.start);
    EXPECT_EQ(cleared.alarms, std::vector{ReminderAlarmRecord::absolute(at)});
}

TYPED_TEST_P(RemindersStoreContract, EditsSetRemoveAndKeepEachField) {
    // Two rules are stored so that the edits below have to deal with more than the one that is
    // reported.
    const std::string id = this->workReminder({}, {{0, 1}, {1, 2}});
    const std::string home = this->harness.addList("Home", true);

    ReminderEdit edit;
    edit.title = "Call Ann";
    edit.notes = FieldChange<std::string>::set("number in the card");
    edit.url = FieldChange<std::string>::set("https://example.org/");
    edit.priority = 1;
    edit.listIdentifier = home;
    edit.recurrence = FieldChange<ReminderRepeat>::set({ReminderRepeatFrequency::yearly, 2});
    // Completing also sets the completion date, and completed = false further down takes it away
    // again.
    edit.completed = true;
    const ReminderRecord changed = this->store().update(id, edit);
    EXPECT_EQ(changed.title, "Call Ann");
    EXPECT_EQ(changed.notes, "number in the card");
    EXPECT_EQ(changed.url, "https://example.org/");
    EXPECT_EQ(changed.priority, 1);
    EXPECT_EQ(changed.listIdentifier, home);
    EXPECT_EQ(changed.recurrence, (ReminderRepeat{ReminderRepeatFrequency::yearly, 2}));
    EXPECT_TRUE(changed.isCompleted);
    EXPECT_TRUE(changed.completionDate);
    // The record returned by update must equal the one a fresh fetch finds, and it must be found
    // in the new list.
    EXPECT_EQ(this->only(home), changed);

    ReminderEdit removing;
    removing.notes = FieldChange<std::string>::remove();
    removing.url = FieldChange<std::string>::remove();
    // Has to leave no rule behind. If the original second rule, {1, 2}, had survived, it would now
    // be the first and would be reported.
    removing.recurrence = FieldChange<ReminderRepeat>::remove();
    removing.completed = false;
    removing.listIdentifier = "no such list";  // ignored; the rest is still saved
    const ReminderRecord removed = this->store().update(id, removing);
    EXPECT_FALSE(removed.notes);
    EXPECT_FALSE(removed.url);
    EXPECT_FALSE(removed.recurrence);
    EXPECT_FALSE(removed.isCompleted);
    EXPECT_FALSE(removed.completionDate);
    EXPECT_EQ(removed.listIdentifier, home);
    EXPECT_EQ(removed.title, "Call Ann");

    // An edit with no field set counts as empty.
    EXPECT_TRUE(ReminderEdit{}.isEmpty());
    EXPECT_FALSE(removing.isEmpty());
}

TYPED_TEST_P(RemindersStoreContract, CreatesAndRemovesReminders) {
    const std::string list = this->harness.addList("Work", true);
    ReminderEdit edit;
    edit.title = "Plan";
    // The due has a time, 8:00, so alertAtDue gives one alarm at offset 0, the same as in an
    // update.
    edit.due = FieldChange<DateComponents>::set({2027, 1, 2, 8, 0});
    edit.alertAtDue = true;
    const ReminderRecord created = this->store().create(edit, list);
    EXPECT_FALSE(created.identifier.empty());
    EXPECT_EQ(created.listIdentifier, list);
    EXPECT_EQ(created.title, "Plan");
    EXPECT_EQ(created.alarms, std::vector{ReminderAlarmRecord::relative(0)});
    // The returned record must already carry everything a later fetch shows, including the new
    // identifier.
    EXPECT_EQ(this->only(list), created);

    this->store().remove(created.identifier);
    EXPECT_TRUE(this->store().reminders({list}).empty());
}

TYPED_TEST_P(RemindersStoreContract, NamesWhatIsMissingAndKeepsDataOnFailedSaves) {
    const std::string id = this->workReminder();
    // An item with this identifier exists but is not a reminder, so update and remove must answer
    // notFound just as for an unknown one.
    this->harness.addEvent("E1");
    using Kind = RemindersStoreError::Kind;
    // Creating needs a list that exists, whereas an update that names an unknown list keeps the
    // reminder where it is.
    this->expectFailure([&] { this->store().create({}, "no such list"); }, Kind::listNotFound);
    for (const char* missing : {"no such item", "E1"}) {
        this->expectFailure([&] { this->store().update(missing, titled("x")); }, Kind::notFound);
        this->expectFailure([&] { this->store().remove(missing); }, Kind::notFound);
    }

    // From here on each save fails, and update, create and remove must all say so with saveFailed.
    this->harness.setFailSaves(true);
    this->expectFailure([&] { this->store().update(id, titled("Lost")); }, Kind::saveFailed);
    this->expectFailure([&] { this->store().create(titled("Lost"), this->work); },
                        Kind::saveFailed);
    this->expectFailure([&] { this->store().remove(id); }, Kind::saveFailed);
    this->harness.setFailSaves(false);
    // One check covers all three failed calls: the title is not "Lost", no second reminder was
    // added, and the first was not removed. Changes that could not be saved must therefore not
    // show up in later fetches.
    EXPECT_EQ(this->only(this->work).title, "Call");

    // A list nobody may change.
    const std::string fixed = this->harness.addList("Fixed", false);
    // Saves work again at this point, so the failure comes from the list itself. It is reported as
    // saveFailed too, and nothing is left in the list.
    this->expectFailure([&] { this->store().create(titled("x"), fixed); }, Kind::saveFailed);
    EXPECT_TRUE(this->store().reminders({fixed}).empty());
}

// GoogleTest needs each TYPED_TEST_P of the suite named here, so a new test or a new name must be
// entered in this list as well.
REGISTER_TYPED_TEST_SUITE_P(RemindersStoreContract,
                            WithoutFullAccessOnlyThePermissionOperationsWork,
                            ListsInOrderAndAnEmptySelectionFetchesNothing,
                            ReportsTheFirstRepeatRuleAndTimeAlarmsOnly, AlarmsFollowTheDueTime,
                            EditsSetRemoveAndKeepEachField, CreatesAndRemovesReminders,
                            NamesWhatIsMissingAndKeepsDataOnFailedSaves);

}  // namespace orvell::reminders
