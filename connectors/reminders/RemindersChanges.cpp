// The four change tools: create_reminder, update_reminder, complete_reminder and
// delete_reminder, with their shared checks, the due rule, the change caps and the note of the
// app's own change in the snapshot.

#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>
#include <limits>

#include "connectors/reminders/ReminderIdentifierCodec.hpp"
#include "connectors/reminders/ReminderText.hpp"
#include "connectors/reminders/RemindersConnector.hpp"
#include "kit/schemas/CharacterCount.hpp"
#include "platform/state/StampCounter.hpp"

namespace orvell::reminders {

namespace {

constexpr std::int64_t kHourMilliseconds = 3'600'000;

constexpr const char* kRepeatNeedsDue = "A repeating reminder needs a due date.";

// The decimal numbers among the pieces of `text` split at `separator` (empty pieces and pieces
// that do not read as a whole number, a leading sign allowed, are dropped).
std::vector<std::int64_t> numbersOf(std::string_view text, char separator) {
    std::vector<std::int64_t> numbers;
    std::size_t start = 0;
    // When no separator is left, end is the text's size and start becomes one more, which ends the
    // loop. An empty text makes one pass, with an empty piece that is dropped.
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view piece = text.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) {
            continue;
        }
        // The sign is taken off first so that the rest must be digits alone: "+5" reads as 5,
        // while "+-5" is dropped.
        bool negative = false;
        if (piece.front() == '+' || piece.front() == '-') {
            negative = piece.front() == '-';
            piece.remove_prefix(1);
        }
        if (piece.empty() ||
            !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        // The magnitude is read unsigned because the lowest 64-bit value has one that does not fit
        // the signed type.
        std::uint64_t magnitude = 0;
        const auto [end2, error] =
            std::from_chars(piece.data(), piece.data() + piece.size(), magnitude);
        (void)end2;
        // The limit is 9223372036854775807, or one more after a minus sign, so that both ends of
        // the signed range can be read.
        const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) +
                           (negative ? 1 : 0);
        if (error != std::errc() || magnitude > limit) {
            continue;
        }
        // Negating while still unsigned avoids signed overflow: for 9223372036854775808 the
        // subtraction gives the same bits, which the cast turns into the lowest 64-bit value.
        numbers.push_back(negative ? static_cast<std::int64_t>(0 - magnitude)
                                   : static_cast<std::int64_t>(magnitude));
    }
    return numbers;
}

}  // namespace

// ---- shared checks ----

std::string RemindersConnector::checkTitle(std::string_view title) {
    // The length is counted after trimming, so a title of spaces alone counts as 0 and is refused,
    // and spaces around a title of the greatest length do no harm. Callers must store the returned
    // text, not their argument.
    const std::string_view trimmed = trimmedWhiteSpace(title);
    const std::size_t count = characterCount(trimmed);
    if (count == 0 ||
        count > static_cast<std::size_t>(CreateReminderArguments::maximumTitleLength)) {
        throw ConnectorError::invalidArgument(
            "A title is 1 to " + std::to_string(CreateReminderArguments::maximumTitleLength) +
            " characters.");
    }
    return std::string(trimmed);
}

// Hands back the caller's own string, untrimmed, so the reference lives only as long as the
// argument. Empty notes pass.
const std::string& RemindersConnector::checkNotes(const std::string& notes) {
    if (characterCount(notes) >
        static_cast<std::size_t>(CreateReminderArguments::maximumNotesLength)) {
        throw ConnectorError::invalidArgument(
            "Notes are at most " + std::to_string(CreateReminderArguments::maximumNotesLength) +
            " characters.");
    }
    return notes;
}

const std::string& RemindersConnector::parseURL(const std::string& text) {
    // The URI grammar admits neither white space nor control characters, so a text holding one
    // never reads as a link.
    const auto parsed = boost::urls::parse_uri(text);
    if (parsed) {
        std::string scheme = lowercased(parsed->scheme());
        if (scheme == "http" || scheme == "https") {
            return text;
        }
    }
    throw ConnectorError::invalidArgument("A URL must be an http or https link.");
}

// Turns either form of due input into local calendar fields. No input at all gives none, which the
// callers take as no due date given, and a day without a time leaves hour and minute unset. Bad or
// conflicting input throws.
std::optional<DateComponents> RemindersConnector::dueComponents(
    const ReminderDueInput& input) const {
    if (input.dueAtMilliseconds && (input.dueDate || input.dueTime)) {
        throw ConnectorError::invalidArgument(
            "Give dueAtMilliseconds, or dueDate (with dueTime), not both.");
    }
    if (input.dueAtMilliseconds) {
        // The instant must name a wall-clock time in the years the calendar holds.
        const std::int64_t instant = *input.dueAtMilliseconds;
        std::int64_t local = 0;
        // The limits apply to the local time, not to the instant. The first two tests let an
        // instant lie up to a day outside them, since its offset may bring it back: one hour past
        // latestInstant at an offset of -18000 s is a local time four hours before the limit. They
        // also come before the offset lookup, which is then asked only about instants near the
        // range.
        if (instant < earliestInstant - kDayMilliseconds ||
            instant > latestInstant + kDayMilliseconds ||
            __builtin_add_overflow(instant, std::int64_t{timeZone_.offsetSeconds(instant)} * 1000,
                                   &local) ||
            local < earliestInstant || local > latestInstant) {
            throw ConnectorError::invalidArgument(
                "dueAtMilliseconds must fall in the years 1 to 9999.");
        }
        const LocalDateTime time = timeZone_.localDateTime(instant);
        // Seconds are dropped: an instant at 09:30:45 local time becomes due at 09:30.
        return DateComponents{time.year, time.month, time.day, time.hour, time.minute};
    }
    if (input.dueDate) {
        const std::vector<std::int64_t> day = numbersOf(*input.dueDate, '-');
        // The length test refuses unpadded days such as "2024-2-3", which do split into three
        // numbers but have 8 characters.
        if (day.size() != 3 || input.dueDate->size() != 10) {
            throw ConnectorError::invalidArgument("dueDate is a day as YYYY-MM-DD.");
        }
        // The month is checked before daysInMonth is asked about it. "2024-02-30" splits into
        // 2024, 2 and 30 and fails here, as that February has 29 days.
        if (day[0] < 1 || day[0] > 9999 || day[1] < 1 || day[1] > 12 || day[2] < 1 ||
            day[2] > daysInMonth(day[0], static_cast<int>(day[1]))) {
            throw ConnectorError::invalidArgument("dueDate isn't a real day.");
        }
        DateComponents components{static_cast<int>(day[0]), static_cast<int>(day[1]),
                                  static_cast<int>(day[2]), std::nullopt, std::nullopt};
        if (input.dueTime) {
            // Pieces that are not numbers are missing from the result, so "09:xx" gives one number
            // and fails the count, while "24:00" fails the hour's range.
            const std::vector<std::int64_t> time = numbersOf(*input.dueTime, ':');
            if (time.size() != 2 || time[0] < 0 || time[0] > 23 || time[1] < 0 || time[1] > 59) {
                throw ConnectorError::invalidArgument(
                    "dueTime is a time of day as HH:mm, 24-hour.");
            }
            components.hour = static_cast<int>(time[0]);
            components.minute = static_cast<int>(time[1]);
        }
        return components;
    }
    // Reached only without a dueDate, so a time here has no day to belong to.
    if (input.dueTime) {
        throw ConnectorError::invalidArgument("dueTime needs a dueDate.");
    }
    return std::nullopt;
}

// Checks the caps and counts the change in one step. The tools call it after their own checks and
// just before they write to the store, so a request those checks refuse uses up nothing, while a
// store call that then fails has already been counted.
void RemindersConnector::recordChange(const std::string& agentId, const RuleSets& ruleSets) {
    const std::int64_t now = nowMilliseconds();
    std::int64_t hourly = 0;
    std::int64_t daily = 0;
    // With no rule sets both caps stay 0 and every change is refused.
    if (!ruleSets.empty()) {
        hourly = std::numeric_limits<std::int64_t>::max();
        daily = std::numeric_limits<std::int64_t>::max();
        // The strictest cap wins for each period on its own: sets allowing 10 an hour and 50 a
        // day, and 20 an hour and 30 a day, together allow 10 an hour and 30 a day.
        for (const RemindersRules& rules : ruleSets) {
            hourly = std::min(hourly, rules.changesPerHour);
            daily = std::min(daily, rules.changesPerDay);
        }
    }
    std::vector<std::int64_t> stamps;
    {
        const RemindersConnectorState state = state_->state();
        const auto found = state.changeTimes.find(agentId);
        if (found != state.changeTimes.end()) {
            stamps = found->second;
        }
    }
    // Stamps that no longer count are dropped first, since the size of what remains is the daily
    // count. The shortened list is also what gets saved, which keeps it from growing without end.
    std::erase_if(stamps, [&](std::int64_t stamp) { return !stampCounts(stamp, now); });
    // Both counts leave out the change being asked for, hence the strict comparison below: with an
    // hourly cap of 10, nine earlier stamps let the tenth change through and ten refuse the next.
    const std::int64_t inHour = countStamps(stamps, now, kHourMilliseconds);
    const auto inDay = static_cast<std::int64_t>(stamps.size());
    // A cap of zero or below allows no change.
    if (!(inHour < hourly && inDay < daily)) {
        throw ConnectorError::rateLimited("The user lets this app make " + std::to_string(hourly) +
                                          " changes an hour and " + std::to_string(daily) +
                                          " a day in Reminders, and it reached that.");
    }
    // A refused attempt never gets here, so it leaves no stamp and does not put off the time when
    // changes are allowed again.
    stamps.push_back(now);
    state_->update(
        [&](RemindersConnectorState& state) { state.changeTimes[agentId] = std::move(stamps); });
}

void RemindersConnector::noteOwnChange(const ReminderRecord& stored, const std::string& listId) {
    // The time the next scan will read for this reminder: noting any other would report the
    // app's own change back to it.
    const std::int64_t modified = modifiedMilliseconds(stored);
    state_->update([&](RemindersConnectorState& state) {
        // Without a snapshot there is nothing to correct, and a snapshot must not be started here:
        // it would hold this one reminder alone.
        if (state.snapshot) {
            // The snapshot is keyed by the derived id, so the key has to come from the same state
            // that holds the snapshot.
            const std::string id =
                ReminderIdentifierCodec(state.idKey.bytes).reminderId(stored.identifier);
            (*state.snapshot)[id] = ReminderSnapshotEntry{listId, modified};
        }
    });
}

// ---- the tools ----

ReminderChangeResult RemindersConnector::handleCreate(const std::string& agentId,
                                                      AccessLevel access, const RuleSets& ruleSets,
                                                      const CreateReminderArguments& arguments) {
    // The list is settled before any field is looked at, so a list the app may not change is
    // refused whatever else the arguments hold.
    const VisibleList list = changeableList(arguments.listId, access, ruleSets);
    ReminderEdit edit;
    edit.title = checkTitle(arguments.title);
    if (arguments.notes) {
        edit.notes = FieldChange<std::string>::set(checkNotes(*arguments.notes));
    }
    if (arguments.url) {
        edit.url = FieldChange<std::string>::set(parseURL(*arguments.url));
    }
    if (arguments.priority) {
        edit.priority = static_cast<int>(eventKitValue(*arguments.priority));
    }
    const std::optional<DateComponents> due = dueComponents(arguments.due());
    if (due) {
        edit.due = FieldChange<DateComponents>::set(*due);
    }
    // Without an explicit choice, a due date with a time gets an alert and one with only a day
    // does not. With no due date the default is no alert.
    edit.alertAtDue = arguments.alertAtDue.value_or(due && due->hasTime());
    if (arguments.repeatFrequency) {
        if (!due) {
            throw ConnectorError::invalidArgument(kRepeatNeedsDue);
        }
        // The 1 is the repeat's interval: every single day, week or other unit named by the
        // frequency.
        edit.recurrence = FieldChange<ReminderRepeat>::set({*arguments.repeatFrequency, 1});
    }
    recordChange(agentId, ruleSets);
    const ReminderRecord stored = store_->create(edit, list.record.identifier);
    // Uses the record the store returned, because the modification time to note is known only
    // after the write.
    noteOwnChange(stored, list.id);
    return ReminderChangeResult{summary(stored, list, access, ruleSets), list.record.title};
}

ReminderChangeResult RemindersConnector::handleUpdate(const std::string& agentId,
                                                      AccessLevel access, const RuleSets& ruleSets,
                                                      const UpdateReminderArguments& arguments) {
    // The reminder is looked up under the app's rules first, and its present list must then be
    // changeable too, even when the update moves the reminder elsewhere.
    const FoundReminder found = findReminder(arguments.reminderId, ruleSets);
    VisibleList list = changeableList(found.list.id, access, ruleSets);
    ReminderEdit edit;
    // A move needs the right to change both lists. From here on `list` is the target, so the
    // snapshot entry and the result name the new list. Naming the list the reminder is already in
    // sets nothing in the edit.
    if (arguments.listId && *arguments.listId != list.id) {
        list = changeableList(*arguments.listId, access, ruleSets);
        edit.listIdentifier = list.record.identifier;
    }
    if (arguments.title) {
        edit.title = checkTitle(*arguments.title);
    }
    if (arguments.notes) {
        edit.notes = FieldChange<std::string>::set(checkNotes(*arguments.notes));
    }
    if (arguments.url) {
        edit.url = FieldChange<std::string>::set(parseURL(*arguments.url));
    }
    if (arguments.priority) {
        edit.priority = static_cast<int>(eventKitValue(*arguments.priority));
    }
    const std::optional<DateComponents> due = dueComponents(arguments.due());
    if (due) {
        edit.due = FieldChange<DateComponents>::set(*due);
        if (arguments.alertAtDue) {
            // An explicit choice wins. Otherwise a reminder that already has alarms gets its alert
            // matched to the new due date, on with a time and off for a day alone, and one without
            // alarms is left without.
            edit.alertAtDue = arguments.alertAtDue;
        } else if (!found.record.alarms.empty()) {
            edit.alertAtDue = due->hasTime();
        }
    } else if (arguments.alertAtDue) {
        edit.alertAtDue = arguments.alertAtDue;
    }
    if (arguments.repeatFrequency) {
        edit.recurrence = FieldChange<ReminderRepeat>::set({*arguments.repeatFrequency, 1});
    }
    // Runs after the values are set, so a field that is both given and cleared ends up cleared.
    // Naming a field twice changes nothing more.
    for (ReminderClearableField field :
         arguments.clear.value_or(std::vector<ReminderClearableField>{})) {
        switch (field) {
            case ReminderClearableField::notes:
                edit.notes = FieldChange<std::string>::remove();
                break;
            case ReminderClearableField::due:
                edit.due = FieldChange<DateComponents>::remove();
                // A repeat cannot stand without a due date, so it goes too, even one set earlier
                // in this same call.
                edit.recurrence = FieldChange<ReminderRepeat>::remove();
                break;
            case ReminderClearableField::url:
                edit.url = FieldChange<std::string>::remove();
                break;
            case ReminderClearableField::repeatRule:
                edit.recurrence = FieldChange<ReminderRepeat>::remove();
                break;
            case ReminderClearableField::priority:
                // Priority is a plain number in the edit, so clearing it writes 0 instead of a
                // removal.
                edit.priority = 0;
                break;
        }
    }
    // Checked after the clears, on the edit as it will be stored. A new repeat is fine if the
    // reminder already has a due date or this call sets one; clearing the due date has already
    // taken the repeat out of the edit.
    if (edit.recurrence.value() != nullptr && !found.record.due && edit.due.isUnchanged()) {
        throw ConnectorError::invalidArgument(kRepeatNeedsDue);
    }
    // Comes before recordChange so that an empty request does not use up one of the app's changes.
    if (edit.isEmpty()) {
        throw ConnectorError::invalidArgument("Nothing to change.");
    }
    recordChange(agentId, ruleSets);
    const ReminderRecord stored = store_->update(found.record.identifier, edit);
    noteOwnChange(stored, list.id);
    return ReminderChangeResult{summary(stored, list, access, ruleSets), list.record.title};
}

ReminderChangeResult RemindersConnector::handleComplete(
    const std::string& agentId, AccessLevel access, const RuleSets& ruleSets,
    const CompleteReminderArguments& arguments) {
    const FoundReminder found = findReminder(arguments.reminderId, ruleSets);
    const VisibleList list = changeableList(found.list.id, access, ruleSets);
    // Leaving out `completed` means completing; false opens the reminder again.
    const bool target = arguments.completed.value_or(true);
    // A reminder already in the wanted state is returned as it is, with no store write and no
    // change counted, so repeating the call costs nothing. The list must still be changeable, as
    // that was checked above.
    if (found.record.isCompleted == target) {
        return ReminderChangeResult{summary(found.record, list, access, ruleSets),
                                    list.record.title};
    }
    recordChange(agentId, ruleSets);
    ReminderEdit edit;
    edit.completed = target;
    // The edit carries the completion alone; the other fields stay unset.
    const ReminderRecord stored = store_->update(found.record.identifier, edit);
    noteOwnChange(stored, list.id);
    return ReminderChangeResult{summary(stored, list, access, ruleSets), list.record.title};
}

DeleteReminderResult RemindersConnector::handleDelete(const std::string& agentId,
                                                      AccessLevel access, const RuleSets& ruleSets,
                                                      const DeleteReminderArguments& arguments) {
    const FoundReminder found = findReminder(arguments.reminderId, ruleSets);
    const VisibleList list = changeableList(found.list.id, access, ruleSets);
    // Every rule set must allow deletion; a single one that does not is enough to refuse. An empty
    // collection passes this test but is then stopped by recordChange, whose caps are 0 in that
    // case.
    const bool deleteAllowed =
        std::all_of(ruleSets.begin(), ruleSets.end(),
                    [](const RemindersRules& rules) { return rules.allowDelete; });
    if (!deleteAllowed) {
        throw ConnectorError::changeNotAllowed(
            "The user hasn't let this app delete reminders. Completing it may do instead; ask the "
            "user.");
    }
    recordChange(agentId, ruleSets);
    // The snapshot is changed only after the store's removal returns, so if that throws, the entry
    // stays.
    store_->remove(found.record.identifier);
    state_->update([&](RemindersConnectorState& state) {
        if (state.snapshot) {
            // Removal gives back no record, so the id is computed from the one found at the start.
            // If the snapshot has no such entry, the erase does nothing.
            state.snapshot->erase(
                ReminderIdentifierCodec(state.idKey.bytes).reminderId(found.record.identifier));
        }
    });
    return DeleteReminderResult{true, list.record.title};
}

}  // namespace orvell::reminders
