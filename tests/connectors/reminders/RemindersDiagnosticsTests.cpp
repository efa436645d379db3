/*
 * Checks the diagnostics run, which takes a store and a system version and returns an ordered list
 * of checks. Each stage depends on the one before: without full access the lists aren't read, and
 * without a list no reminders are fetched. The tests therefore compare the whole sequence of ids,
 * so that a check too many is noticed as well as one missing.
 */
#include "connectors/reminders/RemindersDiagnostics.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "tests/support/FakeRemindersStore.hpp"

namespace orvell::reminders {
namespace {

using testing::FakeRemindersStore;

// The version is passed in, so the detail of the first check can be compared word for word on any
// machine.
const SystemVersion debian{"Debian GNU/Linux 12 (bookworm)", "12.0.0"};

// Folds id and result into one string, so a passed "lists" check becomes "lists+" and a failed one
// "lists-". Order and repeats are kept.
std::vector<std::string> ids(const std::vector<DiagnosticCheck>& checks) {
    std::vector<std::string> out;
    for (const DiagnosticCheck& check : checks) {
        out.push_back(check.id + (check.passed ? "+" : "-"));
    }
    return out;
}

TEST(RemindersDiagnosticsTest, WithoutFullAccessOnlyTheSystemAndTheAccessAreChecked) {
    const std::pair<FakeRemindersStore::Access, const char*> cases[] = {
        {FakeRemindersStore::Access::denied, "DENIED"},
        {FakeRemindersStore::Access::notDetermined, "NOT_DETERMINED"},
        {FakeRemindersStore::Access::writeOnly, "DENIED"},
    };
    for (const auto& [access, wire] : cases) {
        FakeRemindersStore store;
        store.access = access;
        const auto checks = RemindersDiagnostics::run(store, debian);
        EXPECT_EQ(ids(checks), (std::vector<std::string>{"macos+", "reminders-access-"}));
        EXPECT_EQ(checks[0], (DiagnosticCheck{"macos", "macOS version", true,
                                              "Debian GNU/Linux 12 (bookworm), version 12.0.0"}));
        EXPECT_EQ(checks[1].detail, wire);
        // The run has to stop at the access check, before it touches the lists.
        EXPECT_EQ(store.calls.lists, 0);
    }
}

TEST(RemindersDiagnosticsTest, CountsListsAndTimesTheFirstOnesRead) {
    // An empty store fails both list checks, and the fetch check is absent because there is no
    // list to read.
    FakeRemindersStore empty;
    auto checks = RemindersDiagnostics::run(empty, debian);
    EXPECT_EQ(ids(checks),
              (std::vector<std::string>{"macos+", "reminders-access+", "lists-", "changeable-"}));
    EXPECT_EQ(checks[2].detail, "0 lists");
    EXPECT_EQ(checks[3].detail, "0 of 0");

    FakeRemindersStore store;
    // Both reminders go into the first list, so "2 reminders" below shows that this list was the
    // one read.
    const std::string first = store.addList("Work");
    store.addList("Home");
    // The false makes this list unchangeable, which gives 2 of 3.
    store.addList("Shared", false);
    ReminderRecord record;
    record.listIdentifier = first;
    store.addReminder(record);
    store.addReminder(record);
    checks = RemindersDiagnostics::run(store, debian);
    EXPECT_EQ(ids(checks), (std::vector<std::string>{"macos+", "reminders-access+", "lists+",
                                                     "changeable+", "fetch+"}));
    EXPECT_EQ(checks[1].detail, "GRANTED");
    EXPECT_EQ(checks[2], (DiagnosticCheck{"lists", "Read the lists", true, "3 lists"}));
    EXPECT_EQ(checks[3],
              (DiagnosticCheck{"changeable", "Lists that can be changed", true, "2 of 3"}));
    EXPECT_EQ(checks[4].title, "Read reminders in one list");
    // The duration is measured and varies, so only its form is checked.
    EXPECT_TRUE(std::regex_match(*checks[4].detail, std::regex("2 reminders in [0-9]+ ms")))
        << *checks[4].detail;
    EXPECT_EQ(store.calls.fetches, 1);
}

TEST(RemindersDiagnosticsTest, AFailingReadEndsWithAFailedListsCheck) {
    FakeRemindersStore store;
    store.addList("Work");
    // The lists still answer and only the fetch fails. The failure is added under the id "lists"
    // again, so that id appears twice and the last entry holds the error.
    store.fetchNeverAnswers = true;
    const auto checks = RemindersDiagnostics::run(store, debian);
    EXPECT_EQ(ids(checks), (std::vector<std::string>{"macos+", "reminders-access+", "lists+",
                                                     "changeable+", "lists-"}));
    EXPECT_EQ(checks.back().detail,
              "Reminders couldn't save the change: Reminders didn't answer in time.");
}

}  // namespace
}  // namespace orvell::reminders
