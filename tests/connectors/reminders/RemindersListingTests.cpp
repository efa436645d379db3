/*
 * Checks what list_reminders answers: which reminders come back, in what order, how many at a time
 * and with which properties, and how priorities are mapped on create and update. Tests put records
 * into the store through the base fixture's addReminder, then send JSON arguments through okAs or
 * failure and compare the decoded answer or the error. The store's call counters show whether a
 * request was refused before the store was used. Many expectations depend on order, so changing a
 * due, creation or completion date in a fixture can change the expected titles.
 */
#include <gtest/gtest.h>

#include "tests/connectors/reminders/RemindersConnectorTesting.hpp"

namespace orvell::reminders::testing {
namespace {

using std::chrono::milliseconds;

// The count starts at the epoch, so a fixture can use the same number for a stored date and for
// the milliseconds expected in the answer.
Date at(std::int64_t ms) {
    return Date(milliseconds(ms));
}

// 2025-01-05 in Berlin (UTC+1): midnight and 09:00.
constexpr std::int64_t kFifthMidnight = 1736031600000;
constexpr std::int64_t kFifthNine = 1736064000000;

class RemindersListingTest : public RemindersConnectorTest {
protected:
    // Keeps the answer's order, so comparing with a plain list of titles checks the selection and
    // the sorting at once.
    std::vector<std::string> titles(const ListRemindersResult& result) {
        std::vector<std::string> out;
        for (const ReminderSummary& summary : result.reminders) {
            out.push_back(summary.title);
        }
        return out;
    }

    // Open reminders by due instant, then completed ones, mixed up in the store's order.
    void addOrderFixture() {
        // Leaves an absent date unset instead of giving it a default: E must have no creation date
        // and H no completion date to come last in their groups.
        const auto reminder = [](std::optional<DateComponents> due,
                                 std::optional<std::int64_t> created, bool completed = false,
                                 std::optional<std::int64_t> completion = std::nullopt) {
            ReminderRecord record;
            record.due = due;
            if (created) {
                record.creationDate = at(*created);
            }
            record.isCompleted = completed;
            if (completion) {
                record.completionDate = at(*completion);
            }
            return record;
        };
        // nine is an exact time and day has no hour, so B, due on day, comes before A and C. Those
        // two share a due, which leaves their creation numbers, 10 and 20, to put C first.
        const DateComponents nine{2025, 1, 5, 9, 0};
        const DateComponents day{2025, 1, 5, std::nullopt, std::nullopt};
        // Completed reminders go by completion instead: G at 600, then F at 500, then H, which has
        // none. All three have creation number 1, so creation cannot decide their order.
        addReminder(home, "H", reminder(std::nullopt, 1, true));
        addReminder(home, "A", reminder(nine, 10));
        addReminder(work, "F", reminder(std::nullopt, 1, true, 500));
        addReminder(home, "D", reminder(std::nullopt, 30));
        addReminder(work, "B", reminder(day, 5));
        addReminder(home, "E", reminder(std::nullopt, std::nullopt));
        addReminder(home, "G", reminder(day, 1, true, 600));
        addReminder(work, "C", reminder(nine, 20));
    }
};

TEST_F(RemindersListingTest, LimitsOutsideTheRangeFailBeforeTheStoreIsAsked) {
    // The values sit just outside the range on both sides, and the last is the largest signed
    // 64-bit number, which must get the same message as 101.
    for (const char* limit : {"0", "101", "-1", "9223372036854775807"}) {
        SCOPED_TRACE(limit);
        const int lists = store->calls.lists;
        const ConnectorFailure failed =
            failure("list_reminders", std::string(R"({"limit":)") + limit + "}");
        EXPECT_EQ(failed.code, ConnectorErrorCode::invalidArgument);
        EXPECT_EQ(failed.message, "limit must be from 1 to 100.");
        // Compared with the count from before the call, so it does not matter what setup had
        // already asked of the store.
        EXPECT_EQ(store->calls.lists, lists);
    }
    // 120 is more than both the default of 50 and the maximum of 100, so each size below is set by
    // the limit and not by how many reminders exist.
    for (int i = 0; i < 120; ++i) {
        addReminder(home, "R" + std::to_string(i));
    }
    EXPECT_EQ(okAs<ListRemindersResult>("list_reminders").reminders.size(), 50u);
    EXPECT_EQ(okAs<ListRemindersResult>("list_reminders", R"({"limit":100})").reminders.size(),
              100u);
    EXPECT_EQ(okAs<ListRemindersResult>("list_reminders", R"({"limit":1})").reminders.size(), 1u);
}

TEST_F(RemindersListingTest, FiltersOrderAndPages) {
    addOrderFixture();
    // Nine o'clock is exactly when A and C are due, so the same number tests both bounds: as the
    // lower one it keeps them, as the upper one it leaves only B, due at midnight.
    const std::string after = std::to_string(kFifthNine);
    // hasMore is false unless a row says otherwise, so rows without it also check that a complete
    // answer does not promise more.
    struct Case {
        std::string arguments;
        std::vector<std::string> titles;
        bool hasMore = false;
    };
    // Without a status only open reminders are listed; under ALL the completed ones follow them,
    // latest completion first and a missing completion last. A lower bound one millisecond after
    // midnight drops B, whose day counts from midnight itself. Five reminders are open, so a limit
    // of 5 is a full page with nothing behind it, while a limit of 4 cuts off E and sets hasMore.
    const Case cases[] = {
        // Open ones by due (a day alone counts from midnight), equal dues newer first, then
        // those without a due, newer first and a missing creation last.
        {"{}", {"B", "C", "A", "D", "E"}},
        {R"({"status":"OPEN"})", {"B", "C", "A", "D", "E"}},
        {R"({"status":"ALL"})", {"B", "C", "A", "D", "E", "G", "F", "H"}},
        {R"({"status":"COMPLETED"})", {"G", "F", "H"}},
        // The lower bound keeps what is due at it, the upper bound drops it; any bound drops what
        // has no due.
        {R"({"dueAfterMilliseconds":)" + after + "}", {"C", "A"}},
        {R"({"dueBeforeMilliseconds":)" + after + "}", {"B"}},
        {R"({"dueAfterMilliseconds":)" + std::to_string(kFifthMidnight) + "}", {"B", "C", "A"}},
        {R"({"dueAfterMilliseconds":)" + std::to_string(kFifthMidnight + 1) + "}", {"C", "A"}},
        {R"({"status":"ALL","dueBeforeMilliseconds":)" + after + "}", {"B", "G"}},
        {R"({"listId":")" + listId(work) + R"(","status":"ALL"})", {"B", "C", "F"}},
        // Exactly the limit, then one more than it.
        {R"({"limit":5})", {"B", "C", "A", "D", "E"}, false},
        {R"({"limit":4})", {"B", "C", "A", "D"}, true},
        {R"({"status":"COMPLETED","limit":2})", {"G", "F"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const auto result = okAs<ListRemindersResult>("list_reminders", c.arguments);
        EXPECT_EQ(titles(result), c.titles);
        EXPECT_EQ(result.hasMore, c.hasMore);
    }
}

// A query is trimmed before it is matched, and one made of blanks filters nothing. These reminders
// have no dates to sort by, so the expected order is the order of adding, across both lists.
TEST_F(RemindersListingTest, QueriesFindTextInTitlesAndNotesInAnyCase) {
    ReminderRecord withNotes;
    // The capital accented letter makes the small one in the query depend on case folding beyond
    // ASCII.
    withNotes.notes = "Ask about the \u00C9COLE fees";
    addReminder(home, "Call school", withNotes);
    addReminder(home, "Buy MILK");
    addReminder(work, "Stra\u00DFe sweep");
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"milk", {"Buy MILK"}},
        {"  Milk \n", {"Buy MILK"}},
        {"\u00E9cole", {"Call school"}},
        {"SCHOOL\nASK", {"Call school"}},  // the title and the notes are joined by a line end
        {"stra\u00DFe", {"Stra\u00DFe sweep"}},
        {"   ", {"Call school", "Buy MILK", "Stra\u00DFe sweep"}},
        {"", {"Call school", "Buy MILK", "Stra\u00DFe sweep"}},
        {"bread", {}},
    };
    for (const auto& [query, expected] : cases) {
        SCOPED_TRACE(query);
        // Built as an object and not pasted into text like other arguments, since the line ends in
        // some queries must be escaped to be valid JSON.
        JSONObject arguments;
        arguments.set("query", query);
        const auto result =
            okAs<ListRemindersResult>("list_reminders", writeJson(JSONValue(arguments)));
        EXPECT_EQ(titles(result), expected);
    }
}

TEST_F(RemindersListingTest, AListTheAppMayNotSeeIsRefused) {
    // Mode ALL alone would show both lists; hiddenListIds takes work out again, so hiding wins
    // over the mode.
    setPolicies(
        {{"app.one", "READ",
          R"({"lists":{"mode":"ALL","listIds":[]},"hiddenListIds":[")" + listId(work) + "\"]}"}});
    // A hidden list, an id that names no list and the store's own identifier in place of the
    // derived id all get the same answer, so the error does not tell an app which of them exists.
    for (const std::string& id : {listId(work), std::string("list_nothing"), work}) {
        const ConnectorFailure failed = failure("list_reminders", R"({"listId":")" + id + "\"}");
        EXPECT_EQ(failed.code, ConnectorErrorCode::hiddenByRules);
        EXPECT_EQ(failed.message, "That list isn't one this app may see.");
    }
    EXPECT_EQ(store->calls.fetches, 0);
}

TEST_F(RemindersListingTest, ASummaryCarriesEveryPropertyOfTheReminder) {
    ReminderRecord full;
    full.notes = "two\nlines";
    full.url = "https://example.com/a?b=c";
    full.priority = 5;
    full.isCompleted = true;
    full.completionDate = at(1736000000400);
    // An hour without a minute counts as the full hour, hence the dueTime 09:00 and the due
    // instant kFifthNine below.
    full.due = DateComponents{2025, 1, 5, 9, std::nullopt};
    // The summary carries only the day of the start; the time 08:15 does not appear in it.
    full.start = DateComponents{2025, 1, 3, 8, 15};
    full.creationDate = at(1735000000000);
    full.lastModifiedDate = at(1735000000500);
    // Three stored alarms give two in the summary: -900 seconds becomes -15 minutes, the absolute
    // one keeps its instant, and the location one is left out. The rule {1, 2} is read as weekly
    // with an interval of 2.
    const std::string fullId =
        addReminder(home, "Full", full,
                    {{FakeRemindersStore::StoredAlarm::Kind::relative, {}, -900},
                     {FakeRemindersStore::StoredAlarm::Kind::absolute, at(1736064000000), 0},
                     {FakeRemindersStore::StoredAlarm::Kind::location, {}, 0}},
                    {{1, 2}});
    // Added second but listed first, because it is open and the full one is completed. That is why
    // the full one is checked at index 1.
    const std::string bareId = addReminder(home, "");

    const auto result = okAs<ListRemindersResult>("list_reminders", R"({"status":"ALL"})");
    ASSERT_EQ(result.reminders.size(), 2u);
    ReminderSummary expected;
    expected.reminderId = reminderId(fullId);
    expected.listId = listId(home);
    expected.title = "Full";
    expected.notes = "two\nlines";
    expected.completed = true;
    expected.completedAtMilliseconds = 1736000000400;
    expected.dueDate = "2025-01-05";
    expected.dueTime = "09:00";
    expected.dueAtMilliseconds = kFifthNine;
    expected.startDate = "2025-01-03";
    expected.priority = ReminderPriority::medium;
    expected.url = "https://example.com/a?b=c";
    expected.alarms = {{std::nullopt, -15}, {1736064000000, std::nullopt}};
    expected.repeatRule = ReminderRepeat{ReminderRepeatFrequency::weekly, 2};
    expected.createdAtMilliseconds = 1735000000000;
    expected.modifiedAtMilliseconds = 1735000000500;
    expected.canChange = true;
    EXPECT_EQ(result.reminders[1], expected);

    // What a reminder does not have is left out, never written as null.
    const JSONObject listed = ok("list_reminders");
    EXPECT_EQ(writeJson(*listed.find("reminders")),
              R"([{"alarms":[],"canChange":true,"completed":false,"listId":")" + listId(home) +
                  R"(","priority":"NONE","reminderId":")" + reminderId(bareId) +
                  R"(","title":""}])");
}

TEST_F(RemindersListingTest, PrioritiesAndAlarmOffsetsAsAppsSeeThem) {
    // The rows include the edges of each range: 1 and 4 are high, 5 alone is medium, 6 and 9 are
    // low, and -1, 0 and 10 are none.
    const std::pair<int, ReminderPriority> priorities[] = {
        {-1, ReminderPriority::none}, {0, ReminderPriority::none}, {1, ReminderPriority::high},
        {3, ReminderPriority::high},  {4, ReminderPriority::high}, {5, ReminderPriority::medium},
        {6, ReminderPriority::low},   {7, ReminderPriority::low},  {9, ReminderPriority::low},
        {10, ReminderPriority::none},
    };
    // Seconds are rounded to the nearest minute, with halves going away from zero: -30 is -0.5 and
    // gives -1, 90 is 1.5 and gives 2, while -89.9 falls just short of -1.5 and gives -1.
    const std::pair<double, std::int64_t> offsets[] = {
        {-900, -15}, {-30, -1}, {29, 0}, {90, 2}, {-89.9, -1}, {30, 1},
    };
    for (const auto& [number, priority] : priorities) {
        ReminderRecord record;
        record.priority = number;
        addReminder(home, "priority " + std::to_string(number), record);
    }
    for (const auto& [seconds, minutes] : offsets) {
        addReminder(home, "offset", {},
                    {{FakeRemindersStore::StoredAlarm::Kind::relative, {}, seconds}});
    }
    const auto result = okAs<ListRemindersResult>("list_reminders", R"({"limit":100})");
    // Has to stop the test on a mismatch, because the loops below index the result by the sizes of
    // the tables. Without dates the reminders come back in the order of adding, so the offset rows
    // start right after the priority rows.
    ASSERT_EQ(result.reminders.size(), std::size(priorities) + std::size(offsets));
    for (std::size_t i = 0; i < std::size(priorities); ++i) {
        EXPECT_EQ(result.reminders[i].priority, priorities[i].second) << priorities[i].first;
    }
    for (std::size_t i = 0; i < std::size(offsets); ++i) {
        const ReminderSummary& summary = result.reminders[std::size(priorities) + i];
        ASSERT_EQ(summary.alarms.size(), 1u);
        EXPECT_EQ(summary.alarms[0], (ReminderAlarm{std::nullopt, offsets[i].second}))
            << offsets[i].first;
    }

    // Back into the store: NONE 0, HIGH 1, MEDIUM 5, LOW 9; clearing stores 0.
    const std::pair<const char*, int> stored[] = {
        {"NONE", 0}, {"HIGH", 1}, {"MEDIUM", 5}, {"LOW", 9}};
    for (const auto& [name, number] : stored) {
        const auto created = okAs<ReminderChangeResult>(
            "create_reminder", R"({"listId":")" + listId(home) + R"(","title":"stored )" + name +
                                   R"(","priority":")" + name + "\"}");
        EXPECT_EQ(rawValue(created.reminder.priority), std::string_view(name));
        // The answer shows only the named priority, so the number behind it is read from the
        // store, picking the reminder by its title.
        for (const ReminderRecord& record : store->reminders({home})) {
            if (record.title == std::string("stored ") + name) {
                EXPECT_EQ(record.priority, number) << name;
            }
        }
    }
    ReminderRecord high;
    high.priority = 2;
    const std::string highId = addReminder(home, "high", high);
    // One request both sets LOW and clears the priority. Clearing wins, so the store ends with 0
    // and not 9.
    const auto cleared = okAs<ReminderChangeResult>(
        "update_reminder",
        R"({"reminderId":")" + reminderId(highId) + R"(","priority":"LOW","clear":["priority"]})");
    EXPECT_EQ(cleared.reminder.priority, ReminderPriority::none);
    EXPECT_EQ(store->item(highId)->record.priority, 0);
}

}  // namespace
}  // namespace orvell::reminders::testing
