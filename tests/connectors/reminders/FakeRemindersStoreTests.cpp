/*
 * Runs the shared reminders store contract against the fake store, then tests the fake's own
 * controls and the wording of the store's errors. A harness gives the contract the store interface
 * together with ways to add data, set access, make saves fail and count fetches. The remaining
 * tests drive the fake directly, through its public settings and call counters.
 */
#include <gtest/gtest.h>

#include "tests/connectors/reminders/RemindersStoreContract.hpp"
#include "tests/support/FakeRemindersStore.hpp"

namespace orvell::reminders {
namespace {

using testing::FakeRemindersStore;

// The contract's tests act through store() and use the other methods to arrange data behind the
// interface, so the same tests can run on another store given a harness with these methods.
struct FakeHarness {
    FakeRemindersStore fake;

    RemindersStore& store() { return fake; }
    std::string addList(std::string title, bool allowsModifications) {
        return fake.addList(std::move(title), allowsModifications);
    }
    std::string addReminder(ReminderRecord record, std::vector<StoredAlarm> alarms = {},
                            std::vector<StoredRule> rules = {}) {
        return fake.addReminder(std::move(record), std::move(alarms), std::move(rules));
    }
    void addEvent(const std::string& identifier) { fake.addEvent(identifier); }
    void setAccess(Access access) { fake.access = access; }
    void setFailSaves(bool fail) { fake.failSaves = fail; }
    int fetches() { return fake.calls.fetches; }
};

// Makes a copy of each contract test for this harness, with Fake at the front of its name.
INSTANTIATE_TYPED_TEST_SUITE_P(Fake, RemindersStoreContract, ::testing::Types<FakeHarness>);

TEST(RemindersStoreErrorTest, DescribesEachFailure) {
    EXPECT_STREQ(RemindersStoreError::saveFailed("The disk is full.").what(),
                 "Reminders couldn't save the change: The disk is full.");
    // message() keeps the bare reason, while what() puts it into a full sentence.
    EXPECT_EQ(RemindersStoreError::saveFailed("x").message(), "x");
    EXPECT_STREQ(RemindersStoreError::notAuthorized().what(),
                 "Orvell Reminders doesn't have full access to Reminders.");
    EXPECT_STREQ(RemindersStoreError::notFound().what(), "No such reminder.");
    EXPECT_STREQ(RemindersStoreError::listNotFound().what(), "No such reminders list.");
}

TEST(FakeRemindersStoreTest, AFetchWithoutAnswerFailsAfterItsWait) {
    FakeRemindersStore fake;
    std::chrono::seconds waited{0};
    // Adds up the waits instead of sleeping, so the test takes no real time.
    fake.wait = [&](std::chrono::seconds time) { waited += time; };
    const std::string list = fake.addList("Work");
    fake.fetchNeverAnswers = true;
    try {
        fake.reminders({list});
        // Reached just when the fetch returns normally, which would otherwise pass unnoticed.
        ADD_FAILURE() << "no failure";
    } catch (const RemindersStoreError& error) {
        EXPECT_STREQ(error.what(),
                     "Reminders couldn't save the change: Reminders didn't answer in time.");
    }
    // Compares the sum, so it holds however the 15 seconds are split into waits.
    EXPECT_EQ(waited, std::chrono::seconds(15));
}

TEST(FakeRemindersStoreTest, RequestsAccessAndTellsSubscribersOfChanges) {
    FakeRemindersStore fake;
    fake.access = FakeRemindersStore::Access::notDetermined;
    fake.accessAfterRequest = FakeRemindersStore::Access::writeOnly;
    // Write-only access counts as denied, because full access is what the store needs.
    EXPECT_EQ(fake.requestAccess(), PermissionStatus::denied);
    fake.access = FakeRemindersStore::Access::fullAccess;

    int heard = 0;
    const auto token = fake.subscribe([&] { ++heard; });
    const std::string list = fake.addList("Work");
    const ReminderRecord created = fake.create(titled("a"), list);
    fake.update(created.identifier, titled("b"));
    fake.remove(created.identifier);
    // The subscription was already there when the list was added, yet just the create, update and
    // remove are heard.
    EXPECT_EQ(heard, 3);
    fake.unsubscribe(token);
    fake.notifyChange();
    EXPECT_EQ(heard, 3);
    EXPECT_EQ(fake.calls.creates, 1);
    EXPECT_EQ(fake.calls.updates, 1);
    EXPECT_EQ(fake.calls.removes, 1);
    // Three changes were made, but the save counter stands at two.
    EXPECT_EQ(fake.calls.saves, 2);
}

}  // namespace
}  // namespace orvell::reminders
