#pragma once

// RemindersStore: what the Reminders connector asks of the person's reminders, as plain records.
// Everything above it (the connector core, the tools, change detection) sees only this interface,
// so the same logic runs on the folder store of this system and on an in-memory one in tests.
// The identifiers inside the records are the store's own; callers see opaque ids made from them
// (ReminderIdentifierCodec).
//
// Rules every implementation keeps, and callers rely on:
// - every operation but authorization() and requestAccess() fails with notAuthorized unless full
//   access was granted, before anything else is looked at;
// - reminders(inLists) with no identifier naming a list answers nothing without fetching (an
//   empty selection never stands for every list); a fetch that does not answer in time fails
//   with saveFailed("Reminders didn't answer in time.");
// - only a reminder's first repeat rule counts, and only a daily, weekly, monthly or yearly one;
//   location alarms are not reported;
// - an edit is applied in the order of ReminderEdit's fields (see there) and saved as a whole; a
//   failed save changes nothing;
// - lists keep a stable order and items keep their identifiers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kit/protocol/connector/ConnectorManifest.hpp"
#include "kit/schemas/RemindersSchema.hpp"

namespace orvell::reminders {

using Date = std::chrono::system_clock::time_point;

// A due or start date as the store keeps it: a day, with a time of day (hour and minute) or
// without one.
struct DateComponents {
    int year = 0;
    int month = 0;
    int day = 0;
    std::optional<int> hour;
    std::optional<int> minute;

    bool hasTime() const { return hour.has_value(); }
    bool operator==(const DateComponents&) const = default;
};

struct ReminderListRecord {
    std::string identifier;
    std::string title;
    // The account's name; "Reminders" when the store names none.
    std::string sourceTitle;
    bool allowsModifications = true;

    bool operator==(const ReminderListRecord&) const = default;
};

// A time alarm: at a point in time, or an offset in seconds from the due time (negative:
// before).
struct ReminderAlarmRecord {
    struct Absolute {
        Date date;
        bool operator==(const Absolute&) const = default;
    };
    struct Relative {
        double offsetSeconds = 0;
        bool operator==(const Relative&) const = default;
    };
    std::variant<Absolute, Relative> value;

    static ReminderAlarmRecord absolute(Date date) { return {Absolute{date}}; }
    static ReminderAlarmRecord relative(double offsetSeconds) { return {Relative{offsetSeconds}}; }
    bool isAbsolute() const { return std::holds_alternative<Absolute>(value); }

    bool operator==(const ReminderAlarmRecord&) const = default;
};

struct ReminderRecord {
    std::string identifier;
    std::string listIdentifier;
    std::string title;
    std::optional<std::string> notes;
    std::optional<std::string> url;
    // 0 none, 1-4 high, 5 medium, 6-9 low.
    int priority = 0;
    bool isCompleted = false;
    std::optional<Date> completionDate;
    std::optional<DateComponents> due;
    std::optional<DateComponents> start;
    std::vector<ReminderAlarmRecord> alarms;
    std::optional<ReminderRepeat> recurrence;
    std::optional<Date> creationDate;
    std::optional<Date> lastModifiedDate;

    bool operator==(const ReminderRecord&) const = default;
};

// One part of an edit that can be left alone, removed, or set.
template <class T>
class FieldChange {
public:
    FieldChange() = default;
    static FieldChange remove() { return FieldChange(Removed{}); }
    static FieldChange set(T value) { return FieldChange(std::move(value)); }

    bool isUnchanged() const { return std::holds_alternative<std::monostate>(state_); }
    bool isRemoved() const { return std::holds_alternative<Removed>(state_); }
    // The new value; none when unchanged or removed.
    const T* value() const { return std::get_if<T>(&state_); }

    bool operator==(const FieldChange&) const = default;

private:
    struct Removed {
        bool operator==(const Removed&) const = default;
    };
    explicit FieldChange(Removed removed) : state_(removed) {}
    explicit FieldChange(T value) : state_(std::move(value)) {}

    std::variant<std::monostate, Removed, T> state_;
};

// The changes to make to one reminder; every field unchanged by default. Applied in this order:
// title, notes, url, priority, list (a list that does not exist is ignored), due (removing it also
// removes the start day), alarms (alertAtDue: drop every alarm, then true adds one at the due time
// when the due has a time of day; otherwise a removed due drops the relative alarms), recurrence
// (drop every rule, then add the one given), completed.
struct ReminderEdit {
    std::optional<std::string> title;
    FieldChange<std::string> notes;
    FieldChange<std::string> url;
    std::optional<int> priority;
    FieldChange<DateComponents> due;
    std::optional<std::string> listIdentifier;
    std::optional<bool> alertAtDue;
    FieldChange<ReminderRepeat> recurrence;
    std::optional<bool> completed;

    // Whether the edit changes nothing at all.
    bool isEmpty() const { return *this == ReminderEdit{}; }
    bool operator==(const ReminderEdit&) const = default;
};

class RemindersStoreError : public std::runtime_error {
public:
    enum class Kind { saveFailed, notAuthorized, notFound, listNotFound };

    static RemindersStoreError saveFailed(const std::string& message);
    static RemindersStoreError notAuthorized();
    static RemindersStoreError notFound();
    static RemindersStoreError listNotFound();

    Kind kind() const { return kind_; }
    // The store's own reason, for saveFailed; empty otherwise.
    const std::string& message() const { return message_; }

private:
    RemindersStoreError(Kind kind, std::string message, const std::string& description)
        : std::runtime_error(description), kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

class RemindersStore {
public:
    virtual ~RemindersStore() = default;

    // The reminders permission now. Never fails; any thread.
    virtual PermissionStatus authorization() = 0;
    // Asks the person for full access; the permission afterwards. Never fails.
    virtual PermissionStatus requestAccess() = 0;
    // Every list, in the store's order.
    virtual std::vector<ReminderListRecord> lists() = 0;
    // Every reminder, done or not, of the lists named; none when no identifier names a list.
    virtual std::vector<ReminderRecord> reminders(
        const std::vector<std::string>& listIdentifiers) = 0;
    virtual ReminderRecord create(const ReminderEdit& edit, const std::string& listIdentifier) = 0;
    virtual ReminderRecord update(const std::string& reminderIdentifier,
                                  const ReminderEdit& edit) = 0;
    virtual void remove(const std::string& reminderIdentifier) = 0;
};

// Tells whoever listens that the reminders changed (in this process or another); listeners then
// read the store again. Callbacks may come on any thread.
class RemindersChangeSource {
public:
    using Callback = std::function<void()>;
    virtual ~RemindersChangeSource() = default;
    // Calls `callback` after every change until unsubscribed with the token answered.
    virtual std::uint64_t subscribe(Callback callback) = 0;
    virtual void unsubscribe(std::uint64_t token) = 0;
};

}  // namespace orvell::reminders
