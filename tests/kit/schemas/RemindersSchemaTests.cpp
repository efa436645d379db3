/*
 * Pins down the JSON contract of the reminders tools: tool names with their read or write flag,
 * enumeration texts, the priority numbers of the store, and the argument and result records. Two
 * small builders make minimal arguments to which tests add single fields, while a full and a bare
 * reminder, each with its JSON text, serve the tests of results. Exact round trips fix the form of
 * the records, and a closing table lists inputs that reading must refuse. Much of it turns on the
 * difference between an absent key, a null and a present value.
 */
#include "kit/schemas/RemindersSchema.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "tests/support/JsonFixtures.hpp"

namespace orvell {
namespace {

// Fills just the two required fields. The braces value-initialize the rest, so the optional fields
// stay absent, and the JSON written for the result holds only listId and title.
CreateReminderArguments createIn(std::string listId, std::string title) {
    CreateReminderArguments out{};
    out.listId = std::move(listId);
    out.title = std::move(title);
    return out;
}

// For an update the id alone is required. With nothing else set, the written text has the single
// key reminderId, so any optional that gained a default value would break the exact match.
UpdateReminderArguments updateOf(std::string reminderId) {
    UpdateReminderArguments out{};
    out.reminderId = std::move(reminderId);
    return out;
}

// Each row holds the enumerator, its wire text and whether the tool writes. The two list tools
// only read and the other four change something, so a new tool needs both its text and the right
// flag here.
TEST(RemindersToolTest, WireNamesOrderWritesAndEvent) {
    expectWireCases<RemindersTool>(
        {
            {RemindersTool::listReminderLists, "list_reminder_lists", false},
            {RemindersTool::listReminders, "list_reminders", false},
            {RemindersTool::createReminder, "create_reminder", true},
            {RemindersTool::updateReminder, "update_reminder", true},
            {RemindersTool::completeReminder, "complete_reminder", true},
            {RemindersTool::deleteReminder, "delete_reminder", true},
        },
        [](const RemindersTool tool) { return isWrite(tool); });
    // Names are matched whole and with their case: capitals, a trailing blank or the C++ spelling
    // listReminders give no tool. The text is streamed into the assertion so that a failure names
    // the input that caused it.
    for (const char* text : {"LIST_REMINDERS", "list_reminders ", "listReminders", ""}) {
        EXPECT_EQ(fromRawValue<RemindersTool>(text), std::nullopt) << text;
    }
    EXPECT_EQ(RemindersEvent::reminderChanged, "reminder.changed");
}

TEST(RemindersEnumerationTest, WireTexts) {
    // These three samples travel in capitals, unlike the clearable fields below. Lower case is no
    // second spelling for them: "open", "high" and "weekly" are refused in the table at the end.
    EXPECT_EQ(rawValue(ReminderStatusFilter::completed), "COMPLETED");
    EXPECT_EQ(rawValue(ReminderPriority::medium), "MEDIUM");
    EXPECT_EQ(rawValue(ReminderRepeatFrequency::yearly), "YEARLY");
    // The clearable fields travel in lower case, and the repeat rule as "repeat".
    EXPECT_EQ(
        allCases<ReminderClearableField>(),
        (std::vector<ReminderClearableField>{
            ReminderClearableField::notes, ReminderClearableField::due, ReminderClearableField::url,
            ReminderClearableField::repeatRule, ReminderClearableField::priority}));
    EXPECT_EQ(rawValue(ReminderClearableField::repeatRule), "repeat");
    // The C++ name is not accepted beside the wire text. Inside a "clear" list the same word
    // refuses the whole update, as the table at the end shows.
    EXPECT_EQ(fromRawValue<ReminderClearableField>("repeatRule"), std::nullopt);
    EXPECT_EQ(fromRawValue<ReminderClearableField>("Notes"), std::nullopt);
}

// Store numbers fall into bands: 1 to 4 are high, 5 alone is medium and 6 to 9 are low. Zero and
// the numbers tried outside 0 to 9 are none, so an unexpected store value reads as no priority and
// not as an error.
TEST(ReminderPriorityTest, StoreNumbersBothWays) {
    // The ends of the 64-bit range join -1 and 10 in the table, so each side beyond 0 to 9 is
    // tried at its nearest and at its farthest number.
    constexpr auto low64 = std::numeric_limits<std::int64_t>::min();
    constexpr auto high64 = std::numeric_limits<std::int64_t>::max();
    const std::pair<std::int64_t, ReminderPriority> fromStore[] = {
        {low64, ReminderPriority::none}, {-1, ReminderPriority::none},
        {0, ReminderPriority::none},     {1, ReminderPriority::high},
        {2, ReminderPriority::high},     {3, ReminderPriority::high},
        {4, ReminderPriority::high},     {5, ReminderPriority::medium},
        {6, ReminderPriority::low},      {7, ReminderPriority::low},
        {8, ReminderPriority::low},      {9, ReminderPriority::low},
        {10, ReminderPriority::none},    {high64, ReminderPriority::none},
    };
    for (const auto& [number, priority] : fromStore) {
        EXPECT_EQ(reminderPriorityFromEventKitValue(number), priority) << number;
    }
    // One number stands for each priority on the way out, and it has to lie in that priority's own
    // band. The second check in the loop depends on this: low gives 9, and 9 reads as low again.
    const std::pair<ReminderPriority, std::int64_t> toStore[] = {
        {ReminderPriority::none, 0},
        {ReminderPriority::high, 1},
        {ReminderPriority::medium, 5},
        {ReminderPriority::low, 9},
    };
    for (const auto& [priority, number] : toStore) {
        EXPECT_EQ(eventKitValue(priority), number);
        EXPECT_EQ(reminderPriorityFromEventKitValue(eventKitValue(priority)), priority);
    }
    // Other store numbers do not survive the way back.
    EXPECT_EQ(eventKitValue(reminderPriorityFromEventKitValue(3)), 1);
}

// Presence counts, not content: a moment of 0 makes the input non-empty, so a test for zero in
// place of a test for absence would fail the fourth row.
TEST(ReminderDueInputTest, GatheredFromTheArgumentsAndEmptyOnlyWhenNothingIsGiven) {
    const std::pair<ReminderDueInput, bool> rows[] = {
        {{}, true},
        {{"", std::nullopt, std::nullopt}, false},
        {{std::nullopt, "", std::nullopt}, false},
        {{std::nullopt, std::nullopt, 0}, false},
        {{"2025-03-01", "07:05", std::nullopt}, false},
    };
    for (const auto& [due, empty] : rows) {
        // The dash takes the place of an absent date or time, since an optional without a value
        // has no text to print in the failure message.
        EXPECT_EQ(due.isEmpty(), empty) << due.dueDate.value_or("-") << due.dueTime.value_or("-");
    }

    // The text is handed on by due() as it was given. "7:5" is neither padded to "07:05" nor
    // refused, so code that uses the result cannot count on two-digit parts.
    CreateReminderArguments create = createIn("list:1", "Call");
    create.dueDate = "2025-03-01";
    create.dueTime = "7:5";
    EXPECT_EQ(create.due(), (ReminderDueInput{"2025-03-01", "7:5", std::nullopt}));
    UpdateReminderArguments update = updateOf("reminder:1");
    EXPECT_TRUE(update.due().isEmpty());
    // The fields are read at the time of the call: due() was empty one line earlier and now
    // carries the moment alone, with date and time still absent.
    update.dueAtMilliseconds = 1700000000000;
    EXPECT_EQ(update.due(), (ReminderDueInput{std::nullopt, std::nullopt, 1700000000000}));
}

TEST(RemindersArgumentsTest, FullAndRequiredOnlyFixtures) {
    // Values pass through unjudged: the blanks around "milk" stay and a negative bound of -5 is
    // kept. The initializer order is list, status, after, before, query, limit, while the text is
    // sorted by key.
    expectExactRoundTrip(
        R"({"dueAfterMilliseconds":-5,"dueBeforeMilliseconds":1700000000000,"limit":100,)"
        R"("listId":"list:ab","query":" milk ","status":"ALL"})",
        ListRemindersArguments{"list:ab", ReminderStatusFilter::all, -5, 1700000000000, " milk ",
                               100});
    // Nothing is required for listing, so {} is a valid request. No default status or limit is
    // filled in at this level; both stay absent for the code that uses the record.
    expectExactRoundTrip(R"({})", ListRemindersArguments{});

    // Date, time and moment can be present together, even if they disagree, as a moment of 1 does
    // with a date in 2025. The record carries all three and does not choose. alertAtDue is written
    // although it is false, since false and absent are different answers.
    expectExactRoundTrip(
        R"({"alertAtDue":false,"dueAtMilliseconds":1,"dueDate":"2025-03-01","dueTime":"07:05",)"
        R"("listId":"list:ab","notes":"two","priority":"HIGH","repeat":"WEEKLY","title":"Milk",)"
        R"("url":"https://example.com"})",
        CreateReminderArguments{"list:ab", "Milk", "two", "2025-03-01", "07:05", 1,
                                ReminderPriority::high, "https://example.com", false,
                                ReminderRepeatFrequency::weekly});
    expectExactRoundTrip(R"({"listId":"list:ab","title":""})", createIn("list:ab", ""));

    // The clear list keeps its order and its duplicates: "due" stands second and last. A field may
    // also be set and cleared in one record, as notes has the value "n" and is listed too; the
    // record leaves that conflict alone. Priority NONE is a present value and so not the same as
    // no priority key.
    expectExactRoundTrip(
        R"({"alertAtDue":true,"clear":["repeat","due","notes","url","priority","due"],)"
        R"("dueAtMilliseconds":2,"dueDate":"2025-03-02","dueTime":"23:59","listId":"list:cd",)"
        R"("notes":"n","priority":"NONE","reminderId":"reminder:1","repeat":"DAILY",)"
        R"("title":"T","url":"http://example.com"})",
        UpdateReminderArguments{
            "reminder:1", "T", "n", "2025-03-02", "23:59", 2, ReminderPriority::none,
            "http://example.com", "list:cd", true, ReminderRepeatFrequency::daily,
            std::vector<ReminderClearableField>{
                ReminderClearableField::repeatRule, ReminderClearableField::due,
                ReminderClearableField::notes, ReminderClearableField::url,
                ReminderClearableField::priority, ReminderClearableField::due}});
    expectExactRoundTrip(R"({"reminderId":"reminder:1"})", updateOf("reminder:1"));
    // An empty "clear" is a list, not an absent one.
    UpdateReminderArguments clearNothing = updateOf("reminder:1");
    clearNothing.clear = std::vector<ReminderClearableField>{};
    expectExactRoundTrip(R"({"clear":[],"reminderId":"reminder:1"})", clearNothing);

    // False has to be written and read as false. Dropping it would turn the request into the next
    // case, where no key means that no choice was given.
    expectExactRoundTrip(R"({"completed":false,"reminderId":"reminder:1"})",
                         CompleteReminderArguments{"reminder:1", false});
    expectExactRoundTrip(R"({"reminderId":"reminder:1"})",
                         CompleteReminderArguments{"reminder:1", std::nullopt});
    // The text equals that of the case above, but the type differs. What is asked for depends on
    // the record it is read into, as the JSON does not name it.
    expectExactRoundTrip(R"({"reminderId":"reminder:1"})", DeleteReminderArguments{"reminder:1"});
}

TEST(RemindersArgumentsTest, TheRepeatKeyAndWholeNumbers) {
    // The frequency travels as "repeat"; its field name is just an unknown key.
    EXPECT_EQ(decodeJson<CreateReminderArguments>(R"({"listId":"l","title":"t","repeat":"WEEKLY"})")
                  .repeatFrequency,
              ReminderRepeatFrequency::weekly);
    // Unknown keys are ignored and not refused, so a request with the wrong key reads without an
    // error and simply carries no repeat.
    EXPECT_EQ(decodeJson<CreateReminderArguments>(
                  R"({"listId":"l","title":"t","repeatFrequency":"WEEKLY"})")
                  .repeatFrequency,
              std::nullopt);
    // A null in "repeat" means absent even if the field name is there with a valid text; the
    // reader does not fall back to it.
    EXPECT_EQ(decodeJson<UpdateReminderArguments>(
                  R"({"reminderId":"r","repeatFrequency":"DAILY","repeat":null})")
                  .repeatFrequency,
              std::nullopt);
    // A whole value with a fraction part counts as an integer, so 50.0 gives 50, whereas 2.5 for
    // the same field is refused.
    EXPECT_EQ(decodeJson<ListRemindersArguments>(R"({"limit":50.0})").limit, 50);
    // After reading, a null and a left-out key cannot be told apart: the record equals one built
    // from nothing.
    EXPECT_EQ(decodeJson<ListRemindersArguments>(R"({"status":null,"query":null})"),
              ListRemindersArguments{});
}

// The initializer is positional, so a field added to ReminderSummary in the middle shifts what
// follows. The four moments outside the alarms all differ, and completed is true where canChange
// is false, so values that end up in the wrong field do not match the text.
ReminderSummary fullReminder() {
    return ReminderSummary{"reminder:1",
                           "list:ab",
                           "Milk",
                           "two",
                           true,
                           1700000060000,
                           "2025-03-01",
                           "07:05",
                           1740812700000,
                           "2025-02-28",
                           ReminderPriority::low,
                           "https://example.com",
                           {{1740812000000, std::nullopt}, {std::nullopt, -15}},
                           ReminderRepeat{ReminderRepeatFrequency::monthly, 2},
                           1700000000000,
                           1700000050000,
                           false};
}
// The due fields agree with each other in UTC: 1740812700000 milliseconds is 2025-03-01 at 07:05.
// The two alarms show both kinds, a fixed moment and an offset in minutes, and each writes only
// the key it has.
constexpr std::string_view kFullReminder =
    R"({"alarms":[{"atMilliseconds":1740812000000},{"offsetMinutes":-15}],"canChange":false,)"
    R"("completed":true,"completedAtMilliseconds":1700000060000,)"
    R"("createdAtMilliseconds":1700000000000,"dueAtMilliseconds":1740812700000,)"
    R"("dueDate":"2025-03-01","dueTime":"07:05","listId":"list:ab",)"
    R"("modifiedAtMilliseconds":1700000050000,"notes":"two","priority":"LOW",)"
    R"("reminderId":"reminder:1","repeat":{"frequency":"MONTHLY","interval":2},)"
    R"("startDate":"2025-02-28","title":"Milk","url":"https://example.com"})";

// Sets only what has no usable default. The text below also expects completed as false, priority
// as NONE and an empty alarms list, so this fixture relies on the member defaults of
// ReminderSummary for those three.
ReminderSummary bareReminder() {
    ReminderSummary r;
    r.reminderId = "reminder:2";
    r.listId = "list:ab";
    r.title = "Bread";
    r.canChange = true;
    return r;
}
// No alerts is an empty array; no notes is no key at all.
constexpr std::string_view kBareReminder =
    R"({"alarms":[],"canChange":true,"completed":false,"listId":"list:ab","priority":"NONE",)"
    R"("reminderId":"reminder:2","title":"Bread"})";

TEST(RemindersResultsTest, FullAndRequiredOnlyFixtures) {
    expectExactRoundTrip(kFullReminder, fullReminder());
    expectExactRoundTrip(kBareReminder, bareReminder());

    // The positional order is id, name, account, open count, change flag. The last two are
    // optional, which the next case uses: with std::nullopt their keys disappear, but the list
    // itself stays valid.
    expectExactRoundTrip(
        R"({"lists":[{"account":"iCloud","canChange":true,"listId":"list:ab","name":"Home",)"
        R"("openCount":4}],"timeZone":"Europe/Paris"})",
        ListReminderListsResult{{{"list:ab", "Home", "iCloud", 4, true}}, "Europe/Paris"});
    // The rules editor's answer: no counts, no change flags.
    expectExactRoundTrip(
        R"({"lists":[{"account":"iCloud","listId":"list:ab","name":"Home"}],"timeZone":"UTC"})",
        ListReminderListsResult{{{"list:ab", "Home", "iCloud", std::nullopt, std::nullopt}},
                                "UTC"});

    // The views are turned into std::string first, because + does not join a std::string with a
    // std::string_view. The array keeps the order of the vector, full reminder before bare one.
    expectExactRoundTrip(R"({"hasMore":true,"reminders":[)" + std::string(kFullReminder) + "," +
                             std::string(kBareReminder) + "]}",
                         ListRemindersResult{{fullReminder(), bareReminder()}, true});
    // A default result still writes both keys, so a client finds an empty array and a false flag
    // instead of having to handle absent ones.
    expectExactRoundTrip(R"({"hasMore":false,"reminders":[]})", ListRemindersResult{});
    // The struct takes the reminder first and the list name second, the reverse of the key order
    // in the text.
    expectExactRoundTrip(R"({"listName":"Home","reminder":)" + std::string(kBareReminder) + "}",
                         ReminderChangeResult{bareReminder(), "Home"});
    expectExactRoundTrip(R"({"deleted":true,"listName":"Home"})",
                         DeleteReminderResult{true, "Home"});

    // The repeat rule is never written under its field name.
    EXPECT_EQ(encodeJson(fullReminder()).find("repeatRule"), std::string::npos);
}

// Guards the strict side of reading. A wrong value must fail the record even in an optional field,
// because treating it as absent would run a request that differs from the one sent.
TEST(RemindersRecordsTest, RefusedInputs) {
    // This text and the next two are close to kBareReminder, which does read, and each spoils a
    // single key, so the refusal can only come from that key.
    const std::string withoutAlarms =
        R"({"canChange":true,"completed":false,"listId":"l","priority":"NONE",)"
        R"("reminderId":"r","title":"t"})";
    // A null is no substitute for the empty array. Optional fields take null as absent, but alarms
    // is required and has to be a list.
    const std::string nullAlarms =
        R"({"alarms":null,"canChange":true,"completed":false,"listId":"l","priority":"NONE",)"
        R"("reminderId":"r","title":"t"})";
    // NONE has to be spelled out on reading, although a default-built ReminderSummary already has
    // that priority.
    const std::string noPriority =
        R"({"alarms":[],"canChange":true,"completed":false,"listId":"l","reminderId":"r",)"
        R"("title":"t"})";
    // Nothing is converted or repaired: the number 1 is no Boolean, a single text is not wrapped
    // into a list, and a null inside "clear" refuses the update instead of being skipped.
    // ListRemindersArguments accepts {}, but a bare null is not an object and fails. Moments and
    // alarm offsets are whole numbers, so 1.5 milliseconds and -7.5 minutes are not rounded but
    // refused.
    runJsonCases({
        readFails<ListRemindersArguments>("status in lower case", R"({"status":"open"})"),
        readFails<ListRemindersArguments>("unknown status", R"({"status":"DONE"})"),
        readFails<ListRemindersArguments>("fraction", R"({"limit":2.5})"),
        readFails<ListRemindersArguments>("text for integer", R"({"dueAfterMilliseconds":"1"})"),
        readFails<ListRemindersArguments>("number for a text", R"({"listId":5})"),
        readFails<ListRemindersArguments>("not an object", R"(null)"),
        readFails<CreateReminderArguments>("no title", R"({"listId":"l"})"),
        readFails<CreateReminderArguments>("no listId", R"({"title":"t"})"),
        readFails<CreateReminderArguments>("priority in lower case",
                                           R"({"listId":"l","title":"t","priority":"high"})"),
        readFails<CreateReminderArguments>("frequency in lower case",
                                           R"({"listId":"l","title":"t","repeat":"weekly"})"),
        readFails<CreateReminderArguments>("unknown frequency",
                                           R"({"listId":"l","title":"t","repeat":"HOURLY"})"),
        readFails<CreateReminderArguments>("text for a Boolean",
                                           R"({"listId":"l","title":"t","alertAtDue":"yes"})"),
        readFails<CreateReminderArguments>("fraction in a moment",
                                           R"({"listId":"l","title":"t","dueAtMilliseconds":1.5})"),
        readFails<UpdateReminderArguments>("no reminderId", R"({"title":"t"})"),
        readFails<UpdateReminderArguments>("field name instead of key",
                                           R"({"reminderId":"r","clear":["repeatRule"]})"),
        readFails<UpdateReminderArguments>("clearable field in capitals",
                                           R"({"reminderId":"r","clear":["NOTES"]})"),
        readFails<UpdateReminderArguments>("single text for a list",
                                           R"({"reminderId":"r","clear":"notes"})"),
        readFails<UpdateReminderArguments>("null in the list",
                                           R"({"reminderId":"r","clear":["notes",null]})"),
        readFails<CompleteReminderArguments>("number for a Boolean",
                                             R"({"reminderId":"r","completed":1})"),
        readFails<DeleteReminderArguments>("null reminderId", R"({"reminderId":null})"),
        readFails<ReminderSummary>("no alarms", withoutAlarms),
        readFails<ReminderSummary>("null alarms", nullAlarms),
        readFails<ReminderSummary>("no priority", noPriority),
        readFails<ReminderRepeat>("no interval", R"({"frequency":"DAILY"})"),
        readFails<ReminderAlarm>("fraction of a minute", R"({"offsetMinutes":-7.5})"),
        readFails<ReminderListSummary>("no account", R"({"listId":"l","name":"n"})"),
        readFails<ListReminderListsResult>("no timeZone", R"({"lists":[]})"),
        readFails<ReminderChangeResult>("no reminder", R"({"listName":"n"})"),
        readFails<DeleteReminderResult>("text for a Boolean",
                                        R"({"deleted":"true","listName":"n"})"),
    });
}

}  // namespace
}  // namespace orvell
