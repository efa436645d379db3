#pragma once

// One item file of a task folder: an iCalendar text whose first VTODO without RECURRENCE-ID is
// the reminder. Reading goes through libical; edits change the text line by line, so everything
// an edit does not touch (other components, unknown properties, folding, line ends) stays as
// written.

#include <optional>
#include <string>
#include <string_view>

#include "connectors/reminders/RemindersStore.hpp"
#include "platform/time/TimeZone.hpp"

namespace orvell::reminders::vdir {

// The largest item file read.
inline constexpr std::size_t maximumItemSize = 1 << 20;
// The most properties and components an item holds; a text with more reads as no task.
inline constexpr std::size_t maximumItemProperties = 10'000;
inline constexpr std::size_t maximumItemComponents = 1'000;

struct ParsedItem {
    // Whether the text holds a task at all.
    bool isReminder = false;
    // Its UID; none when it has none (or an empty one).
    std::optional<std::string> uid;
    // The task; identifier and listIdentifier are left empty, and lastModifiedDate is none when
    // the task has no LAST-MODIFIED.
    ReminderRecord record;
    // Whether a time named a time zone that was not used, so that it read as floating (see
    // ItemTimeZones).
    bool zoneNotUsed = false;
};

// Reads an item's text (ill-formed UTF-8 is repaired first); dates are given in `zone`'s wall
// time. A file's own time zones are worked out by ItemTimeZones, never by libical.
ParsedItem parseItem(std::string_view text, const TimeZone& zone);

// The text of an item with the task's edit applied and LAST-MODIFIED and DTSTAMP set to `now`.
// Throws RemindersStoreError::saveFailed for a text without a task or values that cannot be
// written (a NUL in a text, a control character in a link).
std::string editItem(std::string_view text, const ReminderEdit& edit, Date now);

// A new item holding an empty task with the UID, created now.
std::string newItemText(const std::string& uid, Date now);

// An item split for a move or a delete: `task` is a calendar holding the task (with its
// overrides and the file's time zones), `rest` the file without them, none when nothing else is
// left in it.
struct SplitItem {
    std::string task;
    std::optional<std::string> rest;
};
SplitItem splitItem(std::string_view text);

}  // namespace orvell::reminders::vdir
