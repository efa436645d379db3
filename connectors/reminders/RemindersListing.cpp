// The two reading tools: list_reminder_lists and list_reminders, and how a stored reminder
// becomes the summary every tool answers.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

#include "connectors/reminders/ReminderIdentifierCodec.hpp"
#include "connectors/reminders/ReminderText.hpp"
#include "connectors/reminders/RemindersConnector.hpp"
#include "platform/state/StampCounter.hpp"

namespace orvell::reminders {

namespace {

// A relative alarm's offset in whole minutes, halves away from zero; offsets beyond what 64 bits
// hold are clamped, one that is no number at all counts as 0.
std::int64_t offsetMinutes(double offsetSeconds) {
    // Has to come first: NaN fails both range comparisons below and would reach the integer cast,
    // which is undefined for it.
    if (std::isnan(offsetSeconds)) {
        return 0;
    }
    // An offset of -90 seconds is -1.5 minutes and becomes -2. The bounds lie just inside the
    // 64-bit range, because casting a double beyond that range is undefined.
    const double minutes = std::round(offsetSeconds / 60.0);
    if (minutes >= 9.2e18) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (minutes <= -9.2e18) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(minutes);
}

std::optional<std::int64_t> milliseconds(const std::optional<Date>& date) {
    return date ? std::optional(wholeMilliseconds(*date)) : std::nullopt;
}

}  // namespace

// Reads the reminders of all visible lists in one store call and counts the open ones per list,
// instead of asking the store once per list.
ListReminderListsResult RemindersConnector::handleListLists(AccessLevel access,
                                                            const RuleSets& ruleSets) {
    const std::vector<VisibleList> lists = visibleLists(ruleSets);
    std::vector<std::string> identifiers;
    for (const VisibleList& list : lists) {
        identifiers.push_back(list.record.identifier);
    }
    std::map<std::string, std::int64_t> openCounts;
    for (const ReminderRecord& reminder : store_->reminders(identifiers)) {
        if (!reminder.isCompleted) {
            ++openCounts[reminder.listIdentifier];
        }
    }
    ListReminderListsResult result;
    result.timeZone = timeZone_.identifier();
    for (const VisibleList& list : lists) {
        const auto open = openCounts.find(list.record.identifier);
        // A list without open reminders has no entry in the counts, so a missing entry means 0.
        result.lists.push_back(ReminderListSummary{
            list.id, list.record.title, list.record.sourceTitle,
            open == openCounts.end() ? 0 : open->second, canChange(access, ruleSets, list)});
    }
    return result;
}

// No limit means the default. A limit out of range is refused, not clamped, so the caller learns
// that it was not applied.
std::int64_t RemindersConnector::effectiveLimit(std::optional<std::int64_t> limit) {
    if (!limit) {
        return ListRemindersArguments::defaultLimit;
    }
    if (*limit < 1 || *limit > ListRemindersArguments::maximumLimit) {
        throw ConnectorError::invalidArgument("limit must be from 1 to " +
                                              std::to_string(ListRemindersArguments::maximumLimit) +
                                              ".");
    }
    return *limit;
}

// Filters the reminders of the visible lists, sorts what is left and only then cuts to the limit,
// so the limit keeps the first ones in sort order. The limit is checked before the store is read.
ListRemindersResult RemindersConnector::handleListReminders(
    AccessLevel access, const RuleSets& ruleSets, const ListRemindersArguments& arguments) {
    const std::int64_t limit = effectiveLimit(arguments.limit);
    std::vector<VisibleList> lists = visibleLists(ruleSets);
    if (arguments.listId) {
        // Only visible lists are searched, so an unknown id and a hidden list give the same error
        // and the answer does not reveal which it was.
        std::erase_if(lists, [&](const VisibleList& list) { return list.id != *arguments.listId; });
        if (lists.empty()) {
            throw ConnectorError::hiddenByRules("That list isn't one this app may see.");
        }
    }
    // Holds pointers into the vector of lists, which must not change from here on. A repeated
    // store identifier keeps the first list and is fetched once.
    std::map<std::string, const VisibleList*> byIdentifier;
    std::vector<std::string> identifiers;
    for (const VisibleList& list : lists) {
        if (byIdentifier.emplace(list.record.identifier, &list).second) {
            identifiers.push_back(list.record.identifier);
        }
    }
    const ReminderStatusFilter status = arguments.status.value_or(ReminderStatusFilter::open);
    std::string query;
    if (arguments.query) {
        // A query of nothing but white space becomes empty and then filters nothing.
        query = lowercased(trimmedWhiteSpace(*arguments.query));
    }
    const bool bounded = arguments.dueAfterMilliseconds || arguments.dueBeforeMilliseconds;

    // With no visible list the store is not asked at all.
    const std::vector<ReminderRecord> fetched =
        identifiers.empty() ? std::vector<ReminderRecord>{} : store_->reminders(identifiers);

    // Points into the fetched records, so sorting moves only a pointer and a key; the records must
    // outlive it.
    struct Kept {
        const ReminderRecord* record;
        SortKey key;
    };
    std::vector<Kept> kept;
    for (const ReminderRecord& reminder : fetched) {
        if ((status == ReminderStatusFilter::open && reminder.isCompleted) ||
            (status == ReminderStatusFilter::completed && !reminder.isCompleted)) {
            continue;
        }
        const std::optional<std::int64_t> due = dueMilliseconds(reminder.due);
        if (bounded) {
            // Any bound excludes reminders without a due date. The start is included and the end
            // is not: from 1000 to 2000 keeps 1000 and drops 2000, so adjoining ranges never share
            // a reminder.
            if (!due ||
                (arguments.dueAfterMilliseconds && *due < *arguments.dueAfterMilliseconds) ||
                (arguments.dueBeforeMilliseconds && *due >= *arguments.dueBeforeMilliseconds)) {
                continue;
            }
        }
        if (!query.empty()) {
            std::string text = reminder.title;
            // The line break keeps a query from matching across the end of the title and the start
            // of the notes, unless it contains a line break itself.
            text += '\n';
            text += reminder.notes.value_or("");
            if (lowercased(text).find(query) == std::string::npos) {
                continue;
            }
        }
        // The sort key is worked out once here, so that comparisons need no date conversion.
        kept.push_back(
            Kept{&reminder, SortKey{reminder.isCompleted, milliseconds(reminder.completionDate),
                                    due, milliseconds(reminder.creationDate)}});
    }
    const bool completedFilter = status == ReminderStatusFilter::completed;
    // Stable, so reminders that tie on the whole key keep the store's order.
    std::stable_sort(kept.begin(), kept.end(), [&](const Kept& a, const Kept& b) {
        return sortsBefore(a.key, b.key, completedFilter);
    });

    const ReminderIdentifierCodec codec(state_->state().idKey.bytes);
    ListRemindersResult result;
    // Taken from the count before the cut: 11 matches with a limit of 10 give true, exactly 10
    // give false.
    result.hasMore = static_cast<std::int64_t>(kept.size()) > limit;
    const std::size_t taken = std::min(kept.size(), static_cast<std::size_t>(limit));
    for (std::size_t i = 0; i < taken; ++i) {
        const auto list = byIdentifier.find(kept[i].record->listIdentifier);
        if (list == byIdentifier.end()) {
            continue;
        }
        result.reminders.push_back(
            summary(*kept[i].record, *list->second, access, ruleSets, codec));
    }
    return result;
}

// For the completed filter, latest completion first. Otherwise open reminders come before
// completed ones: open ones by earliest due date, undated ones last, ties by latest creation;
// completed ones by latest completion. Equal keys must answer false both ways, as the sort
// requires.
bool RemindersConnector::sortsBefore(const SortKey& a, const SortKey& b, bool completedFilter) {
    // A missing date counts as the distant past: none sorts below every date.
    const auto later = [](const std::optional<std::int64_t>& x,
                          const std::optional<std::int64_t>& y) { return x > y; };
    if (completedFilter) {
        return later(a.completion, b.completion);
    }
    if (a.completed != b.completed) {
        return !a.completed;
    }
    if (a.completed) {
        return later(a.completion, b.completion);
    }
    // Settles the case of one missing date, so the next test can read both values once it has seen
    // the first.
    if (a.due.has_value() != b.due.has_value()) {
        return a.due.has_value();
    }
    if (a.due && *a.due != *b.due) {
        return *a.due < *b.due;
    }
    return later(a.creation, b.creation);
}

// A due day without a time counts as its midnight in the connector's time zone. Such a reminder
// therefore passes a lower bound set at the start of that day, but not one set at noon.
std::optional<std::int64_t> RemindersConnector::dueMilliseconds(
    const std::optional<DateComponents>& due) const {
    if (!due) {
        return std::nullopt;
    }
    LocalDateTime local;
    local.year = due->year;
    local.month = due->month;
    local.day = due->day;
    local.hour = due->hour.value_or(0);
    local.minute = due->minute.value_or(0);
    return timeZone_.instant(local);
}

// Written from the stored day itself, not from an instant, so no time zone can shift it: year
// 2025, month 3, day 7 gives 2025-03-07.
std::optional<std::string> RemindersConnector::dayText(const DateComponents& components) {
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", components.year, components.month,
                  components.day);
    return std::string(text);
}

// The hour decides whether there is a time at all; a missing minute counts as 0, so hour 9 alone
// gives 09:00.
std::optional<std::string> RemindersConnector::timeText(const DateComponents& components) {
    if (!components.hour) {
        return std::nullopt;
    }
    char text[40];
    std::snprintf(text, sizeof text, "%02d:%02d", *components.hour, components.minute.value_or(0));
    return std::string(text);
}

// For a single reminder: builds the codec from the stored key. Loops build one codec and pass it
// to the overload below.
ReminderSummary RemindersConnector::summary(const ReminderRecord& record, const VisibleList& list,
                                            AccessLevel access, const RuleSets& ruleSets) const {
    return summary(record, list, access, ruleSets,
                   ReminderIdentifierCodec(state_->state().idKey.bytes));
}

ReminderSummary RemindersConnector::summary(const ReminderRecord& record, const VisibleList& list,
                                            AccessLevel access, const RuleSets& ruleSets,
                                            const ReminderIdentifierCodec& codec) const {
    ReminderSummary summary;
    summary.reminderId = codec.reminderId(record.identifier);
    summary.listId = list.id;
    summary.title = record.title;
    summary.notes = record.notes;
    summary.completed = record.isCompleted;
    summary.completedAtMilliseconds = milliseconds(record.completionDate);
    if (record.due) {
        summary.dueDate = dayText(*record.due);
        summary.dueTime = timeText(*record.due);
    }
    // Also set for a due day without a time, as midnight; only the absent dueTime tells that apart
    // from a reminder really due at midnight.
    summary.dueAtMilliseconds = dueMilliseconds(record.due);
    if (record.start) {
        summary.startDate = dayText(*record.start);
    }
    summary.priority = reminderPriorityFromEventKitValue(record.priority);
    summary.url = record.url;
    for (const ReminderAlarmRecord& alarm : record.alarms) {
        // Each alarm answered carries either a point in time or an offset in minutes, never both.
        if (const auto* absolute = std::get_if<ReminderAlarmRecord::Absolute>(&alarm.value)) {
            summary.alarms.push_back(
                ReminderAlarm{wholeMilliseconds(absolute->date), std::nullopt});
        } else if (const auto* relative =
                       std::get_if<ReminderAlarmRecord::Relative>(&alarm.value)) {
            summary.alarms.push_back(
                ReminderAlarm{std::nullopt, offsetMinutes(relative->offsetSeconds)});
        }
    }
    summary.repeatRule = record.recurrence;
    summary.createdAtMilliseconds = milliseconds(record.creationDate);
    summary.modifiedAtMilliseconds = milliseconds(record.lastModifiedDate);
    summary.canChange = canChange(access, ruleSets, list);
    return summary;
}

}  // namespace orvell::reminders
