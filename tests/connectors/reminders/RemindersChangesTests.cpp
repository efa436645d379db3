/*
 * Sends the connector's changing calls (create, update, complete, delete) as JSON through the
 * fixture's helpers, then compares the answer with the fake store's records and call counters and
 * with the change stamps kept per app in the state. Several tests walk a table of cases inside one
 * fixture, so counters and stamps add up from case to case unless the loop resets them. The tables
 * of refused calls also check that store and stamps were left alone. Time moves only when a test
 * advances the loop, which makes stamps, caps and snapshot times exact.
 */
#include <gtest/gtest.h>

#include <limits>

#include "tests/connectors/reminders/RemindersConnectorTesting.hpp"

namespace orvell::reminders::testing {
namespace {

using Alarm = FakeRemindersStore::StoredAlarm;

// Adds helpers for looking behind an answer. A result names a reminder by the connector's own id,
// while the store knows it by another identifier, so these helpers bridge the two or read the
// counters directly.
class RemindersChangesTest : public RemindersConnectorTest {
protected:
    // `extra` is raw JSON text placed just before the closing brace, so it must be empty or begin
    // with a comma. For example `,"dueDate":"2026-03-05"` gives an object with listId, title and
    // dueDate. An empty `list` means Home.
    std::string createArguments(std::string_view extra, const std::string& list = "") {
        return R"({"listId":")" + listId(list.empty() ? home : list) + R"(","title":"Milk")" +
               std::string(extra) + "}";
    }

    // The store's record of the reminder a change result names.
    ReminderRecord storedOf(const ReminderChangeResult& result) {
        // The answer carries only the encoded id, so each stored identifier is encoded in turn and
        // compared. All three lists are searched because a change may have put the reminder in any
        // of them.
        for (const ReminderRecord& record : store->reminders({home, work, shared})) {
            if (reminderId(record.identifier) == result.reminder.reminderId) {
                return record;
            }
        }
        // ADD_FAILURE marks the test as failed but does not leave it, so the caller carries on
        // with an empty record.
        ADD_FAILURE() << "not stored: " << result.reminder.title;
        return {};
    }

    // The record the store reports for a reminder (its alarms and repeat as reported).
    ReminderRecord reported(const std::string& identifier) {
        // Compares store identifiers directly, which suits reminders seeded with addReminder.
        // Unlike `store->item`, which exposes the raw alarms and rules, this gives the repeat in
        // the form the connector reads.
        for (const ReminderRecord& record : store->reminders({home, work, shared})) {
            if (record.identifier == identifier) {
                return record;
            }
        }
        ADD_FAILURE() << "not stored: " << identifier;
        return {};
    }

    // Counts the stamps held for one app, whatever their age. An app that has no entry yet counts
    // as 0, so tests need not tell a missing entry from an empty one.
    std::size_t changeCount(const std::string& agentId = "app.one") {
        // The local hides the member of the same name even within its own initializer, so `this->`
        // is required. Holding one copy also keeps `find` and `end` on the same map.
        const auto state = this->state->state();
        const auto found = state.changeTimes.find(agentId);
        return found == state.changeTimes.end() ? 0 : found->second.size();
    }

    // Sums the store's change calls. Reminders seeded with addReminder are not counted, which is
    // why tests can seed first and still expect 0.
    int storeChanges() const {
        return store->calls.creates + store->calls.updates + store->calls.removes;
    }
};

// Each case breaks a rule that must be caught before the store is touched. Code and message are
// both compared, so a case also fails when a different check answers first.
TEST_F(RemindersChangesTest, CreateChecksEverythingBeforeTheStoreIsAsked) {
    // The three apps separate the reasons for a refusal. app.reader has rules that allow every
    // list but only READ access, so access must outrank rules. app.one can't see Shared and may
    // change only Home. app.all may change everything by the rules, which leaves the store's own
    // read-only flag as the one obstacle for Shared.
    setPolicies({{"app.one", "WRITE",
                  R"({"lists":{"mode":"ALL","listIds":[]},"hiddenListIds":[")" + listId(shared) +
                      R"("],"changeListIds":[")" + listId(home) + "\"]}"},
                 {"app.reader", "READ", allWrite()},
                 {"app.all", "WRITE", allWrite()}});
    // One character past each limit: titles end at 1000 and notes at 10000.
    const std::string longTitle(1001, 'x');
    const std::string longNotes(10001, 'n');
    struct Case {
        std::string name;
        std::string arguments;
        ConnectorErrorCode code;
        std::string message;
        // Cases run as app.one unless they name another app as their last value.
        std::string agent = "app.one";
    };
    const auto invalid = ConnectorErrorCode::invalidArgument;
    const auto refused = ConnectorErrorCode::changeNotAllowed;
    // A hidden and an unknown list get the same answer, so a caller can't tell them apart. The
    // blank title mixes escaped controls with U+3000 and U+2028, so trimming must know Unicode
    // white space. "tomorrow!!" and "20-26-03-5" have the ten characters of YYYY-MM-DD, so length
    // alone can't decide. An instant of 0 still counts as given beside a dueDate. The year bounds
    // are tried at the first millisecond of year 10000 and an hour before year 1, both UTC, and
    // the 64-bit ends must be refused without overflowing.
    const Case cases[] = {
        {"read access", createArguments(""), refused,
         "The user lets this app read reminders, not change them.", "app.reader"},
        {"a hidden list", createArguments("", shared), ConnectorErrorCode::hiddenByRules,
         "That list isn't one this app may see."},
        {"an unknown list", R"({"listId":"list_0","title":"t"})", ConnectorErrorCode::hiddenByRules,
         "That list isn't one this app may see."},
        {"a list the store keeps read-only", createArguments("", shared), refused,
         "Reminders doesn't allow changes to Shared.", "app.all"},
        {"a list the rules keep read-only", createArguments("", work), refused,
         "The user hasn't let this app change Work."},
        {"a title of white space",
         R"({"listId":")" + listId(home) + "\",\"title\":\" \\n\\t\u3000\u2028\"}", invalid,
         "A title is 1 to 1000 characters."},
        {"a title too long", R"({"listId":")" + listId(home) + R"(","title":")" + longTitle + "\"}",
         invalid, "A title is 1 to 1000 characters."},
        {"notes too long", createArguments(R"(,"notes":")" + longNotes + "\""), invalid,
         "Notes are at most 10000 characters."},
        {"an ftp link", createArguments(R"(,"url":"ftp://example.com/f")"), invalid,
         "A URL must be an http or https link."},
        {"a mail link", createArguments(R"(,"url":"mailto:a@example.com")"), invalid,
         "A URL must be an http or https link."},
        {"no scheme", createArguments(R"(,"url":"example.com/page")"), invalid,
         "A URL must be an http or https link."},
        {"a space", createArguments(R"(,"url":"https://example.com/a b")"), invalid,
         "A URL must be an http or https link."},
        {"a leading space", createArguments(R"(,"url":" https://example.com/")"), invalid,
         "A URL must be an http or https link."},
        {"a control character", createArguments(R"(,"url":"https://example.com/\u0007")"), invalid,
         "A URL must be an http or https link."},
        {"both due forms", createArguments(R"(,"dueDate":"2026-03-05","dueAtMilliseconds":0)"),
         invalid, "Give dueAtMilliseconds, or dueDate (with dueTime), not both."},
        {"an instant and a time", createArguments(R"(,"dueTime":"09:00","dueAtMilliseconds":0)"),
         invalid, "Give dueAtMilliseconds, or dueDate (with dueTime), not both."},
        {"a short day", createArguments(R"(,"dueDate":"2026-3-5")"), invalid,
         "dueDate is a day as YYYY-MM-DD."},
        {"not a day", createArguments(R"(,"dueDate":"tomorrow!!")"), invalid,
         "dueDate is a day as YYYY-MM-DD."},
        {"four numbers", createArguments(R"(,"dueDate":"20-26-03-5")"), invalid,
         "dueDate is a day as YYYY-MM-DD."},
        {"the thirtieth of February", createArguments(R"(,"dueDate":"2026-02-30")"), invalid,
         "dueDate isn't a real day."},
        {"month 13", createArguments(R"(,"dueDate":"2026-13-01")"), invalid,
         "dueDate isn't a real day."},
        {"year 0", createArguments(R"(,"dueDate":"0000-01-01")"), invalid,
         "dueDate isn't a real day."},
        {"hour 24", createArguments(R"(,"dueDate":"2026-03-05","dueTime":"24:00")"), invalid,
         "dueTime is a time of day as HH:mm, 24-hour."},
        {"minute 60", createArguments(R"(,"dueDate":"2026-03-05","dueTime":"9:60")"), invalid,
         "dueTime is a time of day as HH:mm, 24-hour."},
        {"a time with seconds", createArguments(R"(,"dueDate":"2026-03-05","dueTime":"9:00:00")"),
         invalid, "dueTime is a time of day as HH:mm, 24-hour."},
        {"a time alone", createArguments(R"(,"dueTime":"09:00")"), invalid,
         "dueTime needs a dueDate."},
        {"an instant after 9999", createArguments(R"(,"dueAtMilliseconds":253402300800000)"),
         invalid, "dueAtMilliseconds must fall in the years 1 to 9999."},
        {"an instant before year 1", createArguments(R"(,"dueAtMilliseconds":-62135600400000)"),
         invalid, "dueAtMilliseconds must fall in the years 1 to 9999."},
        {"the smallest instant", createArguments(R"(,"dueAtMilliseconds":-9223372036854775808)"),
         invalid, "dueAtMilliseconds must fall in the years 1 to 9999."},
        {"the largest instant", createArguments(R"(,"dueAtMilliseconds":9223372036854775807)"),
         invalid, "dueAtMilliseconds must fall in the years 1 to 9999."},
        {"a repeat without a due", createArguments(R"(,"repeat":"DAILY")"), invalid,
         "A repeating reminder needs a due date."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // `failure` itself fails the test when the call succeeds, so a case that wrongly passes is
        // reported under its trace name.
        const ConnectorFailure failed = failure("create_reminder", c.arguments, c.agent);
        EXPECT_EQ(failed.code, c.code);
        EXPECT_EQ(failed.message, c.message);
        // The counters are never reset, so 0 here covers this case and those before it.
        EXPECT_EQ(storeChanges(), 0);
        // A refused call must not use up any of the app's allowance, so no entry may even be
        // created for it.
        EXPECT_TRUE(state->state().changeTimes.empty());
    }
}

// The accepting side of the same checks: values right at a limit, optional fields left out, and
// the defaults that fill in for them. Each case reads back what reached the store instead of
// trusting the answer.
TEST_F(RemindersChangesTest, CreateStoresWhatWasAsked) {
    // The last three code points, man, zero width joiner and woman, form one visible character, so
    // this title has 999 + 1 = 1000 characters although it has 1002 code points. Counting code
    // points or bytes would refuse it.
    const std::string title1000 = std::string(999, 'x') + "\U0001F468\u200D\U0001F469";
    struct Case {
        std::string name;
        std::string arguments;
        // Takes the reminder in two views: the record as the store reports it, and the raw item,
        // whose alarm list shows whether an alert was set.
        std::function<void(const ReminderRecord&, const FakeRemindersStore::StoredItem&)> check;
    };
    // Limits on length apply to 1000 and 10000 inclusive. Notes and links are stored exactly as
    // sent; the title is the one text here that gets trimmed.
    const Case cases[] = {
        {"a title is stored trimmed",
         R"({"listId":")" + listId(home) + "\",\"title\":\"\\u00a0 Milk\\n\"}",
         [](const ReminderRecord& r, const auto& item) {
             // The title was sent with a no-break space and a space before it and a newline after
             // it. All three must go.
             EXPECT_EQ(r.title, "Milk");
             // Fields the call leaves out stay unset in the store, not stored as empty text.
             EXPECT_FALSE(r.notes);
             EXPECT_FALSE(r.due);
             EXPECT_TRUE(item.alarms.empty());
             EXPECT_EQ(r.priority, 0);
         }},
        {"a title of 1000 characters",
         R"({"listId":")" + listId(home) + R"(","title":")" + title1000 + "\"}",
         [&](const ReminderRecord& r, const auto&) { EXPECT_EQ(r.title, title1000); }},
        {"notes keep their white space", createArguments(R"(,"notes":"  two\nlines  ")"),
         [](const ReminderRecord& r, const auto&) { EXPECT_EQ(r.notes, "  two\nlines  "); }},
        {"notes of 10000 characters",
         createArguments(R"(,"notes":")" + std::string(10000, 'n') + "\""),
         [](const ReminderRecord& r, const auto&) { EXPECT_EQ(r.notes->size(), 10000u); }},
        {"a link in capitals is stored as written",
         createArguments(R"(,"url":"HTTPS://Example.com/A")"),
         [](const ReminderRecord& r, const auto&) { EXPECT_EQ(r.url, "HTTPS://Example.com/A"); }},
        {"a day without a time has no alert", createArguments(R"(,"dueDate":"2026-03-05")"),
         [](const ReminderRecord& r, const auto& item) {
             // Hour and minute stay empty, which keeps a day-only due distinct from one at
             // midnight.
             EXPECT_EQ(r.due, (DateComponents{2026, 3, 5, std::nullopt, std::nullopt}));
             // Without a time of day there is no moment to alert at, so no alarm is added.
             EXPECT_TRUE(item.alarms.empty());
         }},
        {"a time of day alerts at the due",
         createArguments(R"(,"dueDate":"2026-03-05","dueTime":"9:05")"),
         [](const ReminderRecord& r, const auto& item) {
             // A one-digit hour is accepted: "9:05" becomes hour 9, minute 5.
             EXPECT_EQ(r.due, (DateComponents{2026, 3, 5, 9, 5}));
             // alertAtDue was not given, so a due with a time gets its alarm by default. The next
             // case switches that off with false.
             EXPECT_EQ(item.alarms.size(), 1u);
         }},
        {"an alert can be declined",
         createArguments(R"(,"dueDate":"2026-03-05","dueTime":"09:05","alertAtDue":false)"),
         [](const ReminderRecord&, const auto& item) { EXPECT_TRUE(item.alarms.empty()); }},
        {"a repeat every week",
         createArguments(R"(,"dueDate":"2026-03-05","repeat":"WEEKLY","repeatFrequency":"DAILY")"),
         [](const ReminderRecord& r, const auto&) {
             // The arguments also carry repeatFrequency DAILY. The stored rule must still follow
             // `repeat`, giving weekly with an interval of 1.
             EXPECT_EQ(r.recurrence, (ReminderRepeat{ReminderRepeatFrequency::weekly, 1}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = okAs<ReminderChangeResult>("create_reminder", c.arguments);
        EXPECT_EQ(result.listName, "Home");
        EXPECT_EQ(result.reminder.listId, listId(home));
        EXPECT_TRUE(result.reminder.canChange);
        // Finds the record through the id in the answer, which also proves that the answer names
        // the reminder just created.
        const ReminderRecord record = storedOf(result);
        c.check(record, *store->item(record.identifier));
    }
    // One stamp per create. The clock stands still, so the stamps are equal and must all be kept
    // as duplicates. The whole table falls within one hour, so it has to stay within the default
    // cap of 30 changes.
    EXPECT_EQ(changeCount(), std::size(cases));
}

// Follows one rule through several zones: the day and time texts are what the reminder keeps, and
// the instant is worked out from them in the zone of the connector that answers.
TEST_F(RemindersChangesTest, DuesAcrossZonesAndDaylightSaving) {
    // Berlin: a day and a one-digit hour read back with two digits at their instant.
    auto berlin = okAs<ReminderChangeResult>(
        "create_reminder", createArguments(R"(,"dueDate":"2026-03-05","dueTime":"9:00")"));
    EXPECT_EQ(berlin.reminder.dueDate, "2026-03-05");
    EXPECT_EQ(berlin.reminder.dueTime, "09:00");
    // Berlin is at UTC+1 in early March, so 09:00 there is 08:00 UTC.
    EXPECT_EQ(berlin.reminder.dueAtMilliseconds, 1772697600000);

    // An instant 45 seconds past a minute keeps the minute, in the connector's zone.
    auto instant = okAs<ReminderChangeResult>(
        "create_reminder", createArguments(R"(,"dueAtMilliseconds":1772697645000)"));
    // The seconds are cut off, not rounded: 1772697645000 less 45,000 ms is 1772697600000, the
    // same minute as above.
    EXPECT_EQ(instant.reminder.dueDate, "2026-03-05");
    EXPECT_EQ(instant.reminder.dueTime, "09:00");
    EXPECT_EQ(instant.reminder.dueAtMilliseconds, 1772697600000);
    // A negative instant is read by floor division: 1969-12-31 23:59:59.5 UTC is 00:59 in Berlin.
    auto negative = okAs<ReminderChangeResult>("create_reminder",
                                               createArguments(R"(,"dueAtMilliseconds":-500)"));
    // Berlin is an hour ahead, so its day is already 1 January 1970 while UTC is still on 31
    // December. Division toward zero would give second 0 and the time 01:00.
    EXPECT_EQ(negative.reminder.dueDate, "1970-01-01");
    EXPECT_EQ(negative.reminder.dueTime, "00:59");

    // A weekly repeat due at 09:00 read in New York keeps its texts and rule; its instant moves.
    auto weekly = okAs<ReminderChangeResult>(
        "create_reminder",
        createArguments(R"(,"dueDate":"2026-03-05","dueTime":"09:00","repeat":"WEEKLY")"));
    // Replaces the connector but keeps store and state. No setPolicies call follows, so the calls
    // below depend on the earlier rules being held in that shared state.
    connector = makeConnector("America/New_York");
    const auto listed = okAs<ListRemindersResult>("list_reminders", R"({"limit":100})");
    // Reminder ids are made with the key in the shared state, so the id handed out by the Berlin
    // connector still finds the reminder here.
    const auto readBack = std::find_if(
        listed.reminders.begin(), listed.reminders.end(),
        [&](const ReminderSummary& s) { return s.reminderId == weekly.reminder.reminderId; });
    // Must be an ASSERT: going on with the end iterator would dereference nothing.
    ASSERT_NE(readBack, listed.reminders.end());
    const ReminderSummary& read = *readBack;
    EXPECT_EQ(read.reminderId, weekly.reminder.reminderId);
    EXPECT_EQ(read.dueDate, "2026-03-05");
    EXPECT_EQ(read.dueTime, "09:00");
    EXPECT_EQ(read.repeatRule, (ReminderRepeat{ReminderRepeatFrequency::weekly, 1}));
    // 09:00 at New York's winter offset of UTC-5, six hours after the same clock time in Berlin.
    EXPECT_EQ(read.dueAtMilliseconds, 1772719200000);  // 14:00 UTC

    // New York's gap: 02:30 does not occur on 2026-03-08 and counts as 03:30 daylight time; the
    // repeated 01:30 of 2026-11-01 is its first occurrence.
    struct Case {
        const char* day;
        const char* time;
        std::int64_t instant;
    };
    // In the gap, 02:30 is read with the offset before the change, UTC-5, giving 07:30 UTC, which
    // is 03:30 at UTC-4. So two texts share one instant. In November the first 01:30 is at UTC-4,
    // 05:30 UTC, and 02:30 is at UTC-5, 07:30 UTC: one hour apart on the clock, two hours apart in
    // time.
    const Case cases[] = {
        {"2026-03-08", "02:30", 1772955000000},
        {"2026-03-08", "03:30", 1772955000000},
        {"2026-11-01", "01:30", 1793511000000},
        {"2026-11-01", "02:30", 1793518200000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.day) + " " + c.time);
        const auto created = okAs<ReminderChangeResult>(
            "create_reminder", createArguments(std::string(R"(,"dueDate":")") + c.day +
                                               R"(","dueTime":")" + c.time + "\""));
        // The text comes back as given, even for 02:30 on the day it does not occur. Only the
        // instant is adjusted.
        EXPECT_EQ(created.reminder.dueTime, c.time);
        EXPECT_EQ(created.reminder.dueAtMilliseconds, c.instant);
    }

    // A day alone on the day Sao Paulo's clocks skipped midnight counts from 03:00 UTC.
    connector = makeConnector("America/Sao_Paulo");
    const auto saoPaulo = okAs<ReminderChangeResult>("create_reminder",
                                                     createArguments(R"(,"dueDate":"2018-11-04")"));
    EXPECT_FALSE(saoPaulo.reminder.dueTime);
    // The clocks went from 00:00 at UTC-3 straight to 01:00 at UTC-2, and both are 03:00 UTC.
    // Taking midnight at UTC-2 would give 02:00 UTC, still 23:00 of the day before.
    EXPECT_EQ(saoPaulo.reminder.dueAtMilliseconds, 1541300400000);
    const auto lists = okAs<ListReminderListsResult>("list_reminder_lists");
    EXPECT_EQ(lists.timeZone, "America/Sao_Paulo");
}

// Checks how the parts of one update interact: clears against new values, a due against its repeat
// and alarms, and new values against what the reminder already holds. Each case seeds its own
// reminder, so no case sees another's edit.
TEST_F(RemindersChangesTest, UpdateBuildsOneEditInOrder) {
    // The starting point for most cases, with notes, link, priority and a timed due all filled in,
    // so that a clear has something to remove and an untouched field something to keep.
    ReminderRecord base;
    base.notes = "old notes";
    base.url = "https://example.com/old";
    base.priority = 1;
    base.due = DateComponents{2026, 3, 5, 9, 0};
    // A single alarm with offset 0, which fires at the due itself.
    const std::vector<Alarm> oneAlarm = {{Alarm::Kind::relative, {}, 0}};
    const std::vector<FakeRemindersStore::StoredRule> daily = {{0, 1}};
    // Has no due, for the case where the same call must supply both the due and the repeat that
    // needs it.
    ReminderRecord undated;
    struct Case {
        std::string name;
        std::string changes;
        ReminderRecord record;
        std::vector<Alarm> alarms;
        std::vector<FakeRemindersStore::StoredRule> rules;
        std::function<void(const ReminderRecord&, const FakeRemindersStore::StoredItem&)> check;
    };
    // A clear wins over a value for the same field, and naming "notes" twice in `clear` does no
    // harm. For alarms, a new due with a time leaves one at the due only if the reminder had any,
    // while a new due without a time removes them.
    const Case cases[] = {
        {"clears win over values given with them",
         R"("notes":"new","url":"https://example.com/new","priority":"LOW",)"
         R"("clear":["notes","url","priority","notes"])",
         base,
         {},
         {},
         [](const ReminderRecord& r, const auto&) {
             EXPECT_FALSE(r.notes);
             EXPECT_FALSE(r.url);
             EXPECT_EQ(r.priority, 0);
         }},
        {"clearing the due stops the repeat and drops a due given too",
         R"("dueDate":"2026-04-01","clear":["due"])", base, oneAlarm, daily,
         [](const ReminderRecord& r, const auto& item) {
             // The call also gave 2026-04-01. That day must not survive the clear.
             EXPECT_FALSE(r.due);
             // A repeat can't stand without a due, so clearing the due takes the rule and the
             // alarms with it.
             EXPECT_FALSE(r.recurrence);
             EXPECT_TRUE(item.alarms.empty());
         }},
        {"clearing the repeat keeps the due",
         R"("clear":["repeat"])",
         base,
         {},
         daily,
         [](const ReminderRecord& r, const auto&) {
             // The dependence runs one way: removing the repeat leaves the due in place.
             EXPECT_TRUE(r.due);
             EXPECT_FALSE(r.recurrence);
         }},
        {"a new due time keeps an alarm at the due",
         R"("dueDate":"2026-04-01","dueTime":"07:30")",
         base,
         {{Alarm::Kind::relative, {}, -600}},
         {},
         [](const ReminderRecord& r, const auto& item) {
             EXPECT_EQ(r.due, (DateComponents{2026, 4, 1, 7, 30}));
             ASSERT_EQ(item.alarms.size(), 1u);
             // The old alarm was 600 seconds before the due. It is replaced by one at the new due,
             // not carried over with its offset.
             EXPECT_EQ(item.alarms[0].offsetSeconds, 0);
         }},
        {"a new due day drops the alarms of a reminder that had some",
         R"("dueDate":"2026-04-01")",
         base,
         oneAlarm,
         {},
         [](const ReminderRecord&, const auto& item) { EXPECT_TRUE(item.alarms.empty()); }},
        {"a new due leaves a reminder without alarms without them",
         R"("dueDate":"2026-04-01","dueTime":"07:30")",
         base,
         {},
         {},
         [](const ReminderRecord&, const auto& item) { EXPECT_TRUE(item.alarms.empty()); }},
        {"an alert asked for without a new due",
         R"("alertAtDue":true)",
         base,
         {},
         {},
         [](const ReminderRecord&, const auto& item) { EXPECT_EQ(item.alarms.size(), 1u); }},
        {"a repeat on a reminder that has a due",
         R"("repeat":"MONTHLY")",
         base,
         {},
         {},
         [](const ReminderRecord& r, const auto&) {
             // The due already stored satisfies the rule that a repeat needs one, so the call need
             // not send it again.
             EXPECT_EQ(r.recurrence, (ReminderRepeat{ReminderRepeatFrequency::monthly, 1}));
         }},
        {"a repeat with a new due",
         R"("repeat":"YEARLY","dueAtMilliseconds":1772697600000)",
         undated,
         {},
         {},
         [](const ReminderRecord& r, const auto&) {
             // 1772697600000 is 08:00 UTC, read as 09:00 in the fixture's Berlin zone. The due in
             // this call is enough for the repeat, although the reminder had none.
             EXPECT_EQ(r.due, (DateComponents{2026, 3, 5, 9, 0}));
             EXPECT_TRUE(r.recurrence);
         }},
        {"a new title, trimmed",
         R"("title":"  Bread  ")",
         base,
         {},
         {},
         [](const ReminderRecord& r, const auto&) {
             EXPECT_EQ(r.title, "Bread");
             // Fields the call doesn't name keep their values.
             EXPECT_EQ(r.notes, "old notes");
         }},
    };
    std::size_t changes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Seeding goes straight to the store and adds no change stamp, so the count below reflects
        // the updates alone.
        const std::string identifier = addReminder(home, "Milk", c.record, c.alarms, c.rules);
        const auto result = okAs<ReminderChangeResult>(
            "update_reminder",
            R"({"reminderId":")" + reminderId(identifier) + "\"," + c.changes + "}");
        EXPECT_EQ(result.listName, "Home");
        EXPECT_EQ(result.reminder.reminderId, reminderId(identifier));
        c.check(reported(identifier), *store->item(identifier));
        // Exactly one stamp per call, even when a call changes notes, link and priority together.
        EXPECT_EQ(changeCount(), ++changes);
    }
}

// Covers refusals for the reminder itself, for the list it would move to, and for the new values.
// As with create, nothing may be written or counted.
TEST_F(RemindersChangesTest, UpdateRefusals) {
    // Work is hidden and only Home may be changed. Shared is visible but blocked twice, by these
    // rules and by the store.
    setPolicies({{"app.one", "WRITE",
                  R"({"lists":{"mode":"ALL","listIds":[]},"hiddenListIds":[")" + listId(work) +
                      R"("],"changeListIds":[")" + listId(home) + "\"]}"}});
    ReminderRecord undated;
    // Milk carries a stored repeat rule but no due, so the repeat case below shows that an
    // existing rule does not stand in for a missing due.
    const std::string milk = addReminder(home, "Milk", undated, {}, {{0, 1}});
    const std::string report = addReminder(work, "Report");
    const std::string notice = addReminder(shared, "Notice");
    // Leaves the JSON object open. Each case adds its own fields, with a leading comma, and the
    // closing brace.
    const auto id = [&](const std::string& identifier) {
        return R"({"reminderId":")" + reminderId(identifier) + "\"";
    };
    struct Case {
        std::string name;
        std::string arguments;
        ConnectorErrorCode code;
        std::string message;
    };
    const auto invalid = ConnectorErrorCode::invalidArgument;
    // A hidden reminder and a raw store identifier both answer notFound, so neither reveals that
    // the reminder exists. For Shared the store's message is expected, so its flag is checked
    // before the app's rules. Moving to the current list or sending an empty `clear` counts as no
    // change. The link case uses the raw string delimiter x because its text contains a
    // parenthesis followed by a quote, which would end a plain raw string.
    const Case cases[] = {
        {"a reminder in a hidden list", id(report) + R"(,"title":"x"})",
         ConnectorErrorCode::notFound, "No reminder with that id in the lists this app may see."},
        {"a store identifier", R"({"reminderId":")" + milk + R"(","title":"x"})",
         ConnectorErrorCode::notFound, "No reminder with that id in the lists this app may see."},
        {"a reminder of a read-only list", id(notice) + R"(,"title":"x"})",
         ConnectorErrorCode::changeNotAllowed, "Reminders doesn't allow changes to Shared."},
        {"a move to a hidden list", id(milk) + R"(,"listId":")" + listId(work) + "\"}",
         ConnectorErrorCode::hiddenByRules, "That list isn't one this app may see."},
        {"a move to a read-only list", id(milk) + R"(,"listId":")" + listId(shared) + "\"}",
         ConnectorErrorCode::changeNotAllowed, "Reminders doesn't allow changes to Shared."},
        {"no change", id(milk) + "}", invalid, "Nothing to change."},
        {"a move to its own list", id(milk) + R"(,"listId":")" + listId(home) + "\"}", invalid,
         "Nothing to change."},
        {"an empty clear", id(milk) + R"(,"clear":[]})", invalid, "Nothing to change."},
        {"a repeat without any due", id(milk) + R"(,"repeat":"DAILY"})", invalid,
         "A repeating reminder needs a due date."},
        {"an empty title", id(milk) + R"(,"title":""})", invalid,
         "A title is 1 to 1000 characters."},
        {"a bad link", id(milk) + R"x(,"url":"javascript:alert(1)"})x", invalid,
         "A URL must be an http or https link."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ConnectorFailure failed = failure("update_reminder", c.arguments);
        EXPECT_EQ(failed.code, c.code);
        EXPECT_EQ(failed.message, c.message);
        EXPECT_EQ(storeChanges(), 0);
        // Milk was seeded, not created by a call, so app.one has no stamps at all here.
        EXPECT_EQ(changeCount(), 0u);
    }
}

// After a move, the answer must describe the list the reminder is now in, not the one it came
// from.
TEST_F(RemindersChangesTest, AMoveAnswersWithTheTargetList) {
    const std::string milk = addReminder(home, "Milk");
    const auto moved =
        okAs<ReminderChangeResult>("update_reminder", R"({"reminderId":")" + reminderId(milk) +
                                                          R"(","listId":")" + listId(work) + "\"}");
    EXPECT_EQ(moved.listName, "Work");
    EXPECT_EQ(moved.reminder.listId, listId(work));
    // The id stays the same across lists, so a caller can go on using the one it has.
    EXPECT_EQ(moved.reminder.reminderId, reminderId(milk));
    EXPECT_EQ(store->item(milk)->record.listIdentifier, work);
}

TEST_F(RemindersChangesTest, CompletingCountsOnlyRealChanges) {
    const std::string milk = addReminder(home, "Milk");
    // Left open so that the calls below can add `completed` or simply close the object.
    const std::string args = R"({"reminderId":")" + reminderId(milk) + "\"";
    // Leaving out `completed` means true.
    const auto done = okAs<ReminderChangeResult>("complete_reminder", args + "}");
    EXPECT_TRUE(done.reminder.completed);
    // The fake store takes its time from the same loop, so the completion time matches exactly.
    EXPECT_EQ(done.reminder.completedAtMilliseconds, nowMs());
    EXPECT_EQ(done.listName, "Home");
    // Already done: answered at once, nothing stored, nothing counted.
    const auto again =
        okAs<ReminderChangeResult>("complete_reminder", args + R"(,"completed":true})");
    // The clock has not moved, so a second write could produce an equal answer. The two counters
    // below are what rule that out.
    EXPECT_EQ(again, done);
    EXPECT_EQ(store->calls.updates, 1);
    EXPECT_EQ(changeCount(), 1u);

    // Reopening alters the reminder, so it is stored and counted, and the completion time is
    // removed along with the flag.
    const auto reopened =
        okAs<ReminderChangeResult>("complete_reminder", args + R"(,"completed":false})");
    EXPECT_FALSE(reopened.reminder.completed);
    EXPECT_FALSE(reopened.reminder.completedAtMilliseconds);
    EXPECT_EQ(changeCount(), 2u);
}

// Permission to change a list does not include deleting. The test also follows the reminder's
// snapshot entry from its first change to its removal.
TEST_F(RemindersChangesTest, DeletingNeedsEveryRuleSetToAllowIt) {
    // Starts with an empty snapshot, because changes are written into a snapshot only if one
    // exists.
    state->update([](RemindersConnectorState& s) { s.snapshot.emplace(); });
    const std::string milk = addReminder(home, "Milk");
    const std::string args = R"({"reminderId":")" + reminderId(milk) + "\"}";
    ASSERT_TRUE(ok("complete_reminder", args).contains("reminder"));
    // Without an entry here, the check after the delete would pass for the wrong reason.
    ASSERT_TRUE(state->state().snapshot->contains(reminderId(milk)));

    // Home may be changed, but allowDelete is left out, and a missing allowDelete means no.
    setPolicies(
        {{"app.one", "WRITE",
          R"({"lists":{"mode":"ALL","listIds":[]},"changeListIds":[")" + listId(home) + "\"]}"}});
    const ConnectorFailure failed = failure("delete_reminder", args);
    EXPECT_EQ(failed.code, ConnectorErrorCode::changeNotAllowed);
    EXPECT_EQ(failed.message,
              "The user hasn't let this app delete reminders. Completing it may do instead; ask "
              "the user.");
    EXPECT_EQ(store->calls.removes, 0);
    // The one stamp belongs to completing the reminder. The refused delete adds none.
    EXPECT_EQ(changeCount(), 1u);

    setPolicies({{"app.one", "WRITE", allWrite()}});
    const auto deleted = okAs<DeleteReminderResult>("delete_reminder", args);
    EXPECT_TRUE(deleted.deleted);
    EXPECT_EQ(deleted.listName, "Home");
    EXPECT_FALSE(store->item(milk));
    EXPECT_FALSE(state->state().snapshot->contains(reminderId(milk)));
    EXPECT_EQ(changeCount(), 2u);
    // Deleting again finds no such reminder, so repeating the call is answered with notFound and
    // not with a second success.
    EXPECT_EQ(failure("delete_reminder", args).code, ConnectorErrorCode::notFound);
}

// Pins the edges of both windows to the millisecond, along with which stamps a successful change
// keeps. A stamp counts while it is younger than the window and stops counting at exactly the
// window's length.
TEST_F(RemindersChangesTest, CapsCountTheLastHourAndDay) {
    const std::int64_t now = nowMs();
    // The ends of the 64-bit range check the age test for overflow. Working out now minus the
    // smallest value does not fit, whereas comparing a stamp with now minus the window does.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* name;
        std::vector<std::int64_t> stamps;
        std::int64_t perHour;
        std::int64_t perDay;
        bool allowed;
        std::vector<std::int64_t> kept;  // when allowed, before now
    };
    // An hour-old stamp leaves the hour's count but is kept, since it still counts for the day;
    // one a full day old is dropped. Future stamps count, so the pair at the range ends fills a
    // cap of 1 through its largest value, while the smallest alone is simply old. In the last case
    // the hour holds 1 stamp and the day 2, both below 3.
    const Case cases[] = {
        {"a stamp 3,599,999 ms old counts for the hour", {now - 3'599'999}, 1, 10, false, {}},
        {"one 3,600,000 ms old no longer does", {now - 3'600'000}, 1, 10, true, {now - 3'600'000}},
        {"a stamp 86,399,999 ms old counts for the day", {now - 86'399'999}, 10, 1, false, {}},
        {"one 86,400,000 ms old is dropped", {now - 86'400'000}, 10, 1, true, {}},
        {"a stamp in the future counts", {now + 5'000}, 1, 10, false, {}},
        {"stamps at the ends of the range", {kMin, kMax}, 1, 1, false, {}},
        {"the oldest stamp a file can hold is dropped", {kMin}, 1, 1, true, {}},
        {"a zero cap refuses every change", {}, 0, 10, false, {}},
        {"a negative cap refuses every change", {}, 10, -1, false, {}},
        {"under both caps", {now - 10, now - 4'000'000}, 3, 3, true, {now - 10, now - 4'000'000}},
    };
    const std::string milk = addReminder(home, "Milk");
    const std::string args = R"({"reminderId":")" + reminderId(milk) + R"(","title":"x"})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setPolicies({{"app.one", "WRITE",
                      allWrite(R"(,"changesPerHour":)" + std::to_string(c.perHour) +
                               R"(,"changesPerDay":)" + std::to_string(c.perDay))}});
        // Sets the stamps afresh for each case. The entry for app.two holds stamps far older than
        // a day, which would vanish if pruning reached beyond the calling app.
        state->update([&](RemindersConnectorState& s) {
            s.changeTimes = {{"app.one", c.stamps}, {"app.two", {1, 2}}};
        });
        // Updates add up over the table, so each case measures from its own starting count.
        const int updates = store->calls.updates;
        const ResultFrame result = call("update_reminder", args);
        if (c.allowed) {
            EXPECT_TRUE(result.outcome.isSuccess());
            // Kept stamps stay in their order and the new one goes at the end.
            std::vector<std::int64_t> kept = c.kept;
            kept.push_back(now);
            EXPECT_EQ(state->state().changeTimes.at("app.one"), kept);
            EXPECT_EQ(store->calls.updates, updates + 1);
        } else {
            ASSERT_TRUE(result.outcome.ifFailure());
            EXPECT_EQ(result.outcome.ifFailure()->code, ConnectorErrorCode::rateLimited);
            // The message repeats the caps just as they were set, including 0 and -1.
            EXPECT_EQ(result.outcome.ifFailure()->message,
                      "The user lets this app make " + std::to_string(c.perHour) +
                          " changes an hour and " + std::to_string(c.perDay) +
                          " a day in Reminders, and it reached that.");
            // A refusal does not prune either: the list is left exactly as it was.
            EXPECT_EQ(state->state().changeTimes.at("app.one"), c.stamps);
            EXPECT_EQ(store->calls.updates, updates);
        }
        EXPECT_EQ(state->state().changeTimes.at("app.two"), (std::vector<std::int64_t>{1, 2}));
    }
}

// Uses the default caps, since the fixture's rules set none, and lets real calls fill the hour
// instead of planted stamps.
TEST_F(RemindersChangesTest, TheThirtyFirstChangeInAnHourIsRefused) {
    const std::string milk = addReminder(home, "Milk");
    for (int i = 0; i < 30; ++i) {
        // Advancing before each call puts the changes at minutes 1 to 30, so all thirty are within
        // the hour when the next call comes.
        loop.advance(std::chrono::minutes(1));
        ASSERT_TRUE(call("update_reminder", R"({"reminderId":")" + reminderId(milk) +
                                                R"(","title":"t)" + std::to_string(i) + "\"}")
                        .outcome.isSuccess())
            << i;
    }
    const ConnectorFailure failed =
        failure("create_reminder", createArguments(""));  // caps count every list together
    EXPECT_EQ(failed.code, ConnectorErrorCode::rateLimited);
    EXPECT_EQ(failed.message,
              "The user lets this app make 30 changes an hour and 200 a day in Reminders, and it "
              "reached that.");
    // This is minute 61, so the change from minute 1 is exactly 3,600,000 ms old and no longer
    // counts. That leaves 29, as the refused create was never counted, and one more fits.
    loop.advance(std::chrono::minutes(31));  // the first change is now an hour old
    EXPECT_TRUE(call("create_reminder", createArguments("")).outcome.isSuccess());
}

// A snapshot records the list and time of each reminder. The connector's own changes must go into
// it, while entries for other reminders stay as they are.
TEST_F(RemindersChangesTest, OwnChangesAreWrittenIntoAnExistingSnapshot) {
    const std::string milk = addReminder(home, "Milk");
    // Without a snapshot none is made.
    ASSERT_TRUE(call("complete_reminder", R"({"reminderId":")" + reminderId(milk) + "\"}")
                    .outcome.isSuccess());
    EXPECT_FALSE(state->state().snapshot);

    // An entry for a reminder the store doesn't hold. It has to survive the changes below, which
    // shows that entries are merged in and the map is not rebuilt.
    state->update([](RemindersConnectorState& s) {
        s.snapshot = std::map<std::string, ReminderSnapshotEntry>{{"rem_other", {"list_x", 1}}};
    });
    // The steps of 10 seconds give the create and the move different times, so the entries show
    // which change wrote them.
    loop.advance(std::chrono::seconds(10));
    const auto created = okAs<ReminderChangeResult>("create_reminder", createArguments(""));
    loop.advance(std::chrono::seconds(10));
    const auto moved =
        okAs<ReminderChangeResult>("update_reminder", R"({"reminderId":")" + reminderId(milk) +
                                                          R"(","listId":")" + listId(work) + "\"}");
    // A copy, because the last check compares the later state against this moment.
    const auto snapshot = *state->state().snapshot;
    EXPECT_EQ(snapshot.at("rem_other"), (ReminderSnapshotEntry{"list_x", 1}));
    // The create happened 10 seconds before the move, and the move must not refresh its entry.
    EXPECT_EQ(snapshot.at(created.reminder.reminderId),
              (ReminderSnapshotEntry{listId(home), nowMs() - 10'000}));
    // Milk was completed before the snapshot existed and had no entry, so the move adds one, with
    // the target list.
    EXPECT_EQ(snapshot.at(moved.reminder.reminderId),
              (ReminderSnapshotEntry{listId(work), nowMs()}));

    // A store failure after the cap was counted leaves the snapshot alone.
    store->failSaves = true;
    // Moves the clock so that an entry written despite the failure would have a different time and
    // be noticed.
    loop.advance(std::chrono::seconds(10));
    EXPECT_EQ(failure("update_reminder",
                      R"({"reminderId":")" + reminderId(milk) + R"(","title":"again"})")
                  .code,
              ConnectorErrorCode::internalError);
    EXPECT_EQ(state->state().snapshot, snapshot);
}

}  // namespace
}  // namespace orvell::reminders::testing
