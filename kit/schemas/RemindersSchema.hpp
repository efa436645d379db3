#pragma once

// The Reminders connector's tools as AI apps see them: the six tool names in manifest order, the
// event name, the limits, and the argument and result records with their JSON keys; beside them
// the priority mapping to and from the reminders store's numbers and the gathering of the three
// due fields. Reminders and lists are named by the connector's opaque identifiers. Days are
// "YYYY-MM-DD" and times of day "HH:mm" in the connector's time zone.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell {

// ---- tools and event ----

enum class RemindersTool {
    listReminderLists,
    listReminders,
    createReminder,
    updateReminder,
    completeReminder,
    deleteReminder,
};

// Wire names in the order the connector's manifest lists them, matched exactly.
template <>
struct JsonEnum<RemindersTool> {
    static constexpr std::array<EnumCase<RemindersTool>, 6> cases{{
        {RemindersTool::listReminderLists, "list_reminder_lists"},
        {RemindersTool::listReminders, "list_reminders"},
        {RemindersTool::createReminder, "create_reminder"},
        {RemindersTool::updateReminder, "update_reminder"},
        {RemindersTool::completeReminder, "complete_reminder"},
        {RemindersTool::deleteReminder, "delete_reminder"},
    }};
};

// True for the four tools that change reminders: create, update, complete, delete.
bool isWrite(RemindersTool tool);

namespace RemindersEvent {
// The one event of the connector: a reminder in a watched list changed or disappeared. Its data
// holds "reminderId", "listId" and "deleted".
inline constexpr std::string_view reminderChanged = "reminder.changed";
}  // namespace RemindersEvent

// ---- enumerations with a JSON form ----

// Which reminders list_reminders returns.
enum class ReminderStatusFilter { open, completed, all };

template <>
struct JsonEnum<ReminderStatusFilter> {
    static constexpr std::array<EnumCase<ReminderStatusFilter>, 3> cases{{
        {ReminderStatusFilter::open, "OPEN"},
        {ReminderStatusFilter::completed, "COMPLETED"},
        {ReminderStatusFilter::all, "ALL"},
    }};
};

enum class ReminderPriority { none, high, medium, low };

template <>
struct JsonEnum<ReminderPriority> {
    static constexpr std::array<EnumCase<ReminderPriority>, 4> cases{{
        {ReminderPriority::none, "NONE"},
        {ReminderPriority::high, "HIGH"},
        {ReminderPriority::medium, "MEDIUM"},
        {ReminderPriority::low, "LOW"},
    }};
};

// The reminders store's priority number of a priority: none 0, high 1, medium 5, low 9.
std::int64_t eventKitValue(ReminderPriority priority);

// The priority of a store number: 1 to 4 high, 5 medium, 6 to 9 low, anything else none. Only the
// four numbers eventKitValue gives survive the way back.
ReminderPriority reminderPriorityFromEventKitValue(std::int64_t eventKitValue);

enum class ReminderRepeatFrequency { daily, weekly, monthly, yearly };

template <>
struct JsonEnum<ReminderRepeatFrequency> {
    static constexpr std::array<EnumCase<ReminderRepeatFrequency>, 4> cases{{
        {ReminderRepeatFrequency::daily, "DAILY"},
        {ReminderRepeatFrequency::weekly, "WEEKLY"},
        {ReminderRepeatFrequency::monthly, "MONTHLY"},
        {ReminderRepeatFrequency::yearly, "YEARLY"},
    }};
};

// What update_reminder's "clear" can remove. Unlike the other enumerations these travel in lower
// case, and the repeat rule travels as "repeat".
enum class ReminderClearableField { notes, due, url, repeatRule, priority };

template <>
struct JsonEnum<ReminderClearableField> {
    static constexpr std::array<EnumCase<ReminderClearableField>, 5> cases{{
        {ReminderClearableField::notes, "notes"},
        {ReminderClearableField::due, "due"},
        {ReminderClearableField::url, "url"},
        {ReminderClearableField::repeatRule, "repeat"},
        {ReminderClearableField::priority, "priority"},
    }};
};

// ---- arguments ----

// list_reminders. The connector applies the defaults (status OPEN, limit defaultLimit).
struct ListRemindersArguments {
    static constexpr std::int64_t defaultLimit = 50;
    static constexpr std::int64_t maximumLimit = 100;  // the smallest accepted limit is 1

    std::optional<std::string> listId;  // none: every list the app may see
    std::optional<ReminderStatusFilter> status;
    std::optional<std::int64_t> dueAfterMilliseconds;   // due at or after
    std::optional<std::int64_t> dueBeforeMilliseconds;  // due before
    std::optional<std::string> query;                   // in the title or the notes, any case
    std::optional<std::int64_t> limit;

    bool operator==(const ListRemindersArguments&) const = default;
    static constexpr auto jsonFields() {
        using T = ListRemindersArguments;
        return std::tuple{field("listId", &T::listId),
                          field("status", &T::status),
                          field("dueAfterMilliseconds", &T::dueAfterMilliseconds),
                          field("dueBeforeMilliseconds", &T::dueBeforeMilliseconds),
                          field("query", &T::query),
                          field("limit", &T::limit)};
    }
};

// The three due fields of create_reminder and update_reminder, as given. The connector turns them
// into a due: either dueAtMilliseconds alone, or dueDate with an optional dueTime.
struct ReminderDueInput {
    std::optional<std::string> dueDate;  // YYYY-MM-DD
    std::optional<std::string> dueTime;  // HH:mm on dueDate
    std::optional<std::int64_t> dueAtMilliseconds;

    // True when none of the three was given; an empty text counts as given.
    bool isEmpty() const;

    bool operator==(const ReminderDueInput&) const = default;
};

// create_reminder.
struct CreateReminderArguments {
    // Longest title and notes, in characters (title counted once trimmed, and at least 1).
    static constexpr std::int64_t maximumTitleLength = 1000;
    static constexpr std::int64_t maximumNotesLength = 10000;

    std::string listId;
    std::string title;
    std::optional<std::string> notes;
    std::optional<std::string> dueDate;
    std::optional<std::string> dueTime;
    std::optional<std::int64_t> dueAtMilliseconds;
    std::optional<ReminderPriority> priority;  // none: no priority
    std::optional<std::string> url;
    std::optional<bool> alertAtDue;                          // none: as true
    std::optional<ReminderRepeatFrequency> repeatFrequency;  // key "repeat"; interval 1

    ReminderDueInput due() const { return {dueDate, dueTime, dueAtMilliseconds}; }

    bool operator==(const CreateReminderArguments&) const = default;
    static constexpr auto jsonFields() {
        using T = CreateReminderArguments;
        return std::tuple{
            field("listId", &T::listId),         field("title", &T::title),
            field("notes", &T::notes),           field("dueDate", &T::dueDate),
            field("dueTime", &T::dueTime),       field("dueAtMilliseconds", &T::dueAtMilliseconds),
            field("priority", &T::priority),     field("url", &T::url),
            field("alertAtDue", &T::alertAtDue), field("repeat", &T::repeatFrequency)};
    }
};

// update_reminder. Every field but reminderId is a change; none leaves the property as it is.
// The entries of `clear` apply after the new values.
struct UpdateReminderArguments {
    std::string reminderId;
    std::optional<std::string> title;
    std::optional<std::string> notes;
    std::optional<std::string> dueDate;
    std::optional<std::string> dueTime;
    std::optional<std::int64_t> dueAtMilliseconds;
    std::optional<ReminderPriority> priority;
    std::optional<std::string> url;
    std::optional<std::string> listId;  // move the reminder to this list
    std::optional<bool> alertAtDue;
    std::optional<ReminderRepeatFrequency> repeatFrequency;  // key "repeat"
    std::optional<std::vector<ReminderClearableField>> clear;

    ReminderDueInput due() const { return {dueDate, dueTime, dueAtMilliseconds}; }

    bool operator==(const UpdateReminderArguments&) const = default;
    static constexpr auto jsonFields() {
        using T = UpdateReminderArguments;
        return std::tuple{field("reminderId", &T::reminderId),
                          field("title", &T::title),
                          field("notes", &T::notes),
                          field("dueDate", &T::dueDate),
                          field("dueTime", &T::dueTime),
                          field("dueAtMilliseconds", &T::dueAtMilliseconds),
                          field("priority", &T::priority),
                          field("url", &T::url),
                          field("listId", &T::listId),
                          field("alertAtDue", &T::alertAtDue),
                          field("repeat", &T::repeatFrequency),
                          field("clear", &T::clear)};
    }
};

// complete_reminder: none or true marks it completed, false opens it again.
struct CompleteReminderArguments {
    std::string reminderId;
    std::optional<bool> completed;

    bool operator==(const CompleteReminderArguments&) const = default;
    static constexpr auto jsonFields() {
        using T = CompleteReminderArguments;
        return std::tuple{field("reminderId", &T::reminderId), field("completed", &T::completed)};
    }
};

// delete_reminder.
struct DeleteReminderArguments {
    std::string reminderId;

    bool operator==(const DeleteReminderArguments&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{field("reminderId", &DeleteReminderArguments::reminderId)};
    }
};

// ---- results ----

// One list in list_reminder_lists. The rules editor's answer leaves out openCount and canChange.
struct ReminderListSummary {
    std::string listId;
    std::string name;
    std::string account;
    std::optional<std::int64_t> openCount;
    std::optional<bool> canChange;

    bool operator==(const ReminderListSummary&) const = default;
    static constexpr auto jsonFields() {
        using T = ReminderListSummary;
        return std::tuple{field("listId", &T::listId), field("name", &T::name),
                          field("account", &T::account), field("openCount", &T::openCount),
                          field("canChange", &T::canChange)};
    }
};

// list_reminder_lists.
struct ListReminderListsResult {
    std::vector<ReminderListSummary> lists;
    std::string timeZone;  // the zone in which days and times of day are read and written

    bool operator==(const ListReminderListsResult&) const = default;
    static constexpr auto jsonFields() {
        using T = ListReminderListsResult;
        return std::tuple{field("lists", &T::lists), field("timeZone", &T::timeZone)};
    }
};

// One alert of a reminder; the connector writes exactly one of the two.
struct ReminderAlarm {
    std::optional<std::int64_t> atMilliseconds;
    std::optional<std::int64_t> offsetMinutes;  // relative to the due; negative: before it

    bool operator==(const ReminderAlarm&) const = default;
    static constexpr auto jsonFields() {
        using T = ReminderAlarm;
        return std::tuple{field("atMilliseconds", &T::atMilliseconds),
                          field("offsetMinutes", &T::offsetMinutes)};
    }
};

// How a reminder repeats: every `interval` units of `frequency`.
struct ReminderRepeat {
    ReminderRepeatFrequency frequency = ReminderRepeatFrequency::daily;
    std::int64_t interval = 0;

    bool operator==(const ReminderRepeat&) const = default;
    static constexpr auto jsonFields() {
        using T = ReminderRepeat;
        return std::tuple{field("frequency", &T::frequency), field("interval", &T::interval)};
    }
};

// One reminder in results.
struct ReminderSummary {
    std::string reminderId;
    std::string listId;
    std::string title;
    std::optional<std::string> notes;
    bool completed = false;
    std::optional<std::int64_t> completedAtMilliseconds;
    std::optional<std::string> dueDate;
    std::optional<std::string> dueTime;  // only when the due has a time of day
    // For a due without a time of day: midnight at the start of the due day.
    std::optional<std::int64_t> dueAtMilliseconds;
    std::optional<std::string> startDate;
    ReminderPriority priority = ReminderPriority::none;
    std::optional<std::string> url;
    std::vector<ReminderAlarm> alarms;         // empty when it has none
    std::optional<ReminderRepeat> repeatRule;  // key "repeat"
    std::optional<std::int64_t> createdAtMilliseconds;
    std::optional<std::int64_t> modifiedAtMilliseconds;
    bool canChange = false;

    bool operator==(const ReminderSummary&) const = default;
    static constexpr auto jsonFields() {
        using T = ReminderSummary;
        return std::tuple{field("reminderId", &T::reminderId),
                          field("listId", &T::listId),
                          field("title", &T::title),
                          field("notes", &T::notes),
                          field("completed", &T::completed),
                          field("completedAtMilliseconds", &T::completedAtMilliseconds),
                          field("dueDate", &T::dueDate),
                          field("dueTime", &T::dueTime),
                          field("dueAtMilliseconds", &T::dueAtMilliseconds),
                          field("startDate", &T::startDate),
                          field("priority", &T::priority),
                          field("url", &T::url),
                          field("alarms", &T::alarms),
                          field("repeat", &T::repeatRule),
                          field("createdAtMilliseconds", &T::createdAtMilliseconds),
                          field("modifiedAtMilliseconds", &T::modifiedAtMilliseconds),
                          field("canChange", &T::canChange)};
    }
};

// list_reminders.
struct ListRemindersResult {
    std::vector<ReminderSummary> reminders;
    bool hasMore = false;

    bool operator==(const ListRemindersResult&) const = default;
    static constexpr auto jsonFields() {
        using T = ListRemindersResult;
        return std::tuple{field("reminders", &T::reminders), field("hasMore", &T::hasMore)};
    }
};

// create_reminder, update_reminder and complete_reminder.
struct ReminderChangeResult {
    ReminderSummary reminder;  // after the change
    std::string listName;

    bool operator==(const ReminderChangeResult&) const = default;
    static constexpr auto jsonFields() {
        using T = ReminderChangeResult;
        return std::tuple{field("reminder", &T::reminder), field("listName", &T::listName)};
    }
};

// delete_reminder.
struct DeleteReminderResult {
    bool deleted = false;
    std::string listName;  // the list that held it

    bool operator==(const DeleteReminderResult&) const = default;
    static constexpr auto jsonFields() {
        using T = DeleteReminderResult;
        return std::tuple{field("deleted", &T::deleted), field("listName", &T::listName)};
    }
};

}  // namespace orvell
