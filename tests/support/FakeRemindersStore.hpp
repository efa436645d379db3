/*
 * Serves reminder calls from in-memory lists and items, with one mutex around the stored data.
 * Setup calls put data in directly, without the access check or a notice to subscribers. An edit
 * runs in a fixed path: check access, change an item that is not yet in the map, save it, build
 * the record the caller gets, unlock, then notify. A refused step throws before the map is
 * touched, so a failed edit stores nothing and notifies nobody. Stored items keep more than
 * callers see; the record handed out is built afresh from them each time.
 */
#pragma once

// FakeRemindersStore: reminders kept in memory, keeping every rule RemindersStore promises its
// callers (access first, empty selections fetch nothing, first-rule recurrence, location alarms
// hidden, the order of edit steps, failures and their texts). Header only: the test support
// library does not link the Reminders kit.
//
// Switches: `access` (the platform's five states) and `accessAfterRequest`; `fetchNeverAnswers`
// (the fetch waits its 15 seconds on `wait`, the injected clock, then fails); `failSaves` (each
// save fails with `saveFailureMessage` and changes nothing); read-only lists; items that are not
// reminders (addEvent). `calls` counts every operation; subscribers hear of every saved change.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connectors/reminders/RemindersStore.hpp"

namespace orvell::testing {

// One object plays both the store and its change source, so an edit made through the first
// interface reaches subscribers of the second. The public switches are read without any guard
// against a test writing them at that moment; set them while no other thread is calling in.
class FakeRemindersStore final : public reminders::RemindersStore,
                                 public reminders::RemindersChangeSource {
public:
    using Date = reminders::Date;
    using DateComponents = reminders::DateComponents;
    using ReminderAlarmRecord = reminders::ReminderAlarmRecord;
    using ReminderEdit = reminders::ReminderEdit;
    using ReminderListRecord = reminders::ReminderListRecord;
    using ReminderRecord = reminders::ReminderRecord;
    using RemindersStoreError = reminders::RemindersStoreError;

    enum class Access { notDetermined, restricted, denied, fullAccess, writeOnly };

    // An alarm as the platform keeps it: location alarms exist but are never reported.
    struct StoredAlarm {
        // The kind decides which field counts: `date` is read for absolute alarms and
        // `offsetSeconds` for relative ones. A location alarm uses neither.
        enum class Kind { absolute, relative, location } kind = Kind::relative;
        Date date{};
        double offsetSeconds = 0;
        bool operator==(const StoredAlarm&) const = default;
    };
    // A repeat rule as the platform keeps it: frequency 0 daily ... 3 yearly, others exist.
    struct StoredRule {
        // Kept as a plain int so a test can store a frequency that ReminderRepeatFrequency cannot
        // express, such as 4, and see it go unreported.
        int frequency = 0;
        std::int64_t interval = 1;
        bool operator==(const StoredRule&) const = default;
    };
    // One item: a reminder (its record's alarms and recurrence are made from the stored ones) or
    // an item that is not a reminder.
    struct StoredItem {
        // The alarms and recurrence inside this record are ignored when it is reported; set the
        // two vectors below instead.
        ReminderRecord record;
        std::vector<StoredAlarm> alarms;
        std::vector<StoredRule> rules;
        // When false, fetches skip the item, and update and remove answer notFound as if the
        // identifier did not exist.
        bool isReminder = true;
    };

    struct Calls {
        int authorization = 0;
        int requestAccess = 0;
        int lists = 0;
        int fetches = 0;  // fetches started (not calls of reminders())
        int creates = 0;
        int updates = 0;
        int removes = 0;
        int saves = 0;  // saves tried, failed ones too
    };

    // Any value but fullAccess makes the list, fetch and edit calls throw notAuthorized,
    // notDetermined included.
    Access access = Access::fullAccess;
    Access accessAfterRequest = Access::fullAccess;
    bool fetchNeverAnswers = false;
    bool failSaves = false;
    std::string saveFailureMessage = "The disk is full.";
    // The clock: `now` stamps creation and change dates; `wait` lets a fetch's time run out.
    std::function<Date()> now = [] { return Date(std::chrono::seconds(1'800'000'000)); };
    // Returns at once by default, so a test of the timeout does not really take 15 seconds.
    std::function<void(std::chrono::seconds)> wait = [](std::chrono::seconds) {};
    Calls calls;

    // ---- setting up ----

    std::string addList(std::string title, bool allowsModifications = true,
                        std::string sourceTitle = "Reminders") {
        std::lock_guard lock(mutex_);
        // Lists and reminders draw on the same counter: a first list is "L1" and a reminder made
        // right after it is "R2", not "R1".
        const std::string identifier = "L" + std::to_string(++nextId_);
        lists_.push_back(
            {identifier, std::move(title), std::move(sourceTitle), allowsModifications});
        return identifier;
    }
    // Stores a reminder as given (its identifier is made when empty); answers the identifier.
    std::string addReminder(ReminderRecord record, std::vector<StoredAlarm> alarms = {},
                            std::vector<StoredRule> rules = {}) {
        std::lock_guard lock(mutex_);
        if (record.identifier.empty()) {
            record.identifier = "R" + std::to_string(++nextId_);
        }
        const std::string identifier = record.identifier;
        items_[identifier] =
            StoredItem{std::move(record), std::move(alarms), std::move(rules), true};
        order_.push_back(identifier);
        return identifier;
    }
    // An item of another kind (an event) under `identifier`.
    void addEvent(const std::string& identifier) {
        std::lock_guard lock(mutex_);
        StoredItem item;
        item.record.identifier = identifier;
        item.isReminder = false;
        items_[identifier] = std::move(item);
        order_.push_back(identifier);
    }
    // Gives a copy of the raw stored item, events, location alarms and all rules included, so a
    // test can check what the reported record hides.
    std::optional<StoredItem> item(const std::string& identifier) const {
        std::lock_guard lock(mutex_);
        auto found = items_.find(identifier);
        return found == items_.end() ? std::nullopt : std::optional<StoredItem>(found->second);
    }
    // Tells subscribers of a change made elsewhere.
    void notifyChange() { notify(); }

    // ---- RemindersStore ----

    PermissionStatus authorization() override {
        std::lock_guard lock(mutex_);
        ++calls.authorization;
        return mapped(access);
    }

    PermissionStatus requestAccess() override {
        std::lock_guard lock(mutex_);
        ++calls.requestAccess;
        // Only an undecided state can change. With `access` denied and `accessAfterRequest`
        // fullAccess, the answer stays denied, and a second request never alters the first
        // decision.
        if (access == Access::notDetermined) {
            access = accessAfterRequest;
        }
        return mapped(access);
    }

    std::vector<ReminderListRecord> lists() override {
        std::lock_guard lock(mutex_);
        ++calls.lists;
        requireAccess();
        return lists_;
    }

    std::vector<ReminderRecord> reminders(
        const std::vector<std::string>& listIdentifiers) override {
        std::unique_lock lock(mutex_);
        // Checked before the selection is looked at, so an empty selection without access throws
        // rather than returning an empty result.
        requireAccess();
        // Narrows the selection to lists that exist. Asking only for an unknown "L9" leaves this
        // empty, so the call returns nothing and `fetches` does not rise; an identifier given
        // twice is kept once.
        std::vector<std::string> kept;
        for (const ReminderListRecord& list : lists_) {
            if (std::find(listIdentifiers.begin(), listIdentifiers.end(), list.identifier) !=
                listIdentifiers.end()) {
                kept.push_back(list.identifier);
            }
        }
        if (kept.empty()) {
            return {};
        }
        ++calls.fetches;
        if (fetchNeverAnswers) {
            // Unlocked first because `wait` is test code that may call back into the store, and
            // the mutex is not recursive.
            lock.unlock();
            wait(std::chrono::seconds(15));
            throw RemindersStoreError::saveFailed("Reminders didn't answer in time.");
        }
        std::vector<ReminderRecord> out;
        // Results come in the order items were added, whatever order the lists were asked for in.
        for (const std::string& identifier : order_) {
            const StoredItem& stored = items_.at(identifier);
            if (stored.isReminder &&
                std::find(kept.begin(), kept.end(), stored.record.listIdentifier) != kept.end()) {
                out.push_back(reported(stored));
            }
        }
        return out;
    }

    ReminderRecord create(const ReminderEdit& edit, const std::string& listIdentifier) override {
        std::unique_lock lock(mutex_);
        ++calls.creates;
        requireAccess();
        if (findList(listIdentifier) == nullptr) {
            throw RemindersStoreError::listNotFound();
        }
        StoredItem item;
        item.record.identifier = "R" + std::to_string(++nextId_);
        item.record.listIdentifier = listIdentifier;
        // `now` runs with the lock held, here and in the edit steps, so a replacement clock must
        // not call the store.
        item.record.creationDate = now();
        // The edit may name another existing list, which then replaces `listIdentifier` before the
        // save checks whether the list can be changed.
        apply(item, edit);
        save(item);
        // Appended only after the save succeeded; a failed one throws above, leaving no identifier
        // here without an item in the map.
        order_.push_back(item.record.identifier);
        const ReminderRecord record = reported(item);
        lock.unlock();
        notify();
        return record;
    }

    ReminderRecord update(const std::string& reminderIdentifier,
                          const ReminderEdit& edit) override {
        std::unique_lock lock(mutex_);
        ++calls.updates;
        requireAccess();
        auto found = items_.find(reminderIdentifier);
        if (found == items_.end() || !found->second.isReminder) {
            throw RemindersStoreError::notFound();
        }
        StoredItem changed = found->second;  // a failed save leaves the stored one as it was
        apply(changed, edit);
        // The list checked is the one the edited copy ends up in, so moving a reminder into a
        // read-only list fails and it stays where it was.
        save(changed);
        const ReminderRecord record = reported(changed);
        // Must come before `notify`, which takes the same mutex and would otherwise deadlock.
        lock.unlock();
        notify();
        return record;
    }

    void remove(const std::string& reminderIdentifier) override {
        std::unique_lock lock(mutex_);
        ++calls.removes;
        requireAccess();
        auto found = items_.find(reminderIdentifier);
        if (found == items_.end() || !found->second.isReminder) {
            throw RemindersStoreError::notFound();
        }
        const ReminderListRecord* list = findList(found->second.record.listIdentifier);
        // An item whose list is unknown can still be removed, while saving one is refused. When
        // both reasons to fail apply, the text is `saveFailureMessage`.
        if (failSaves || (list != nullptr && !list->allowsModifications)) {
            throw RemindersStoreError::saveFailed(failSaves ? saveFailureMessage : readOnlyMessage);
        }
        items_.erase(found);
        // Both containers must lose the identifier: a fetch looks up each entry of `order_` with
        // `at`, which throws for a missing key.
        order_.erase(std::find(order_.begin(), order_.end(), reminderIdentifier));
        lock.unlock();
        notify();
    }

    // ---- RemindersChangeSource ----

    std::uint64_t subscribe(Callback callback) override {
        std::lock_guard lock(mutex_);
        // Tokens start at 1 and are not reused, so an old token cannot remove a later subscriber.
        subscribers_[++nextToken_] = std::move(callback);
        return nextToken_;
    }
    void unsubscribe(std::uint64_t token) override {
        std::lock_guard lock(mutex_);
        subscribers_.erase(token);
    }

    static constexpr const char* readOnlyMessage = "This list can't be changed.";

private:
    static PermissionStatus mapped(Access access) {
        switch (access) {
            case Access::notDetermined:
                return PermissionStatus::notDetermined;
            case Access::fullAccess:
                return PermissionStatus::granted;
            case Access::restricted:
            case Access::denied:
            // Write-only access counts as denied.
            case Access::writeOnly:
                return PermissionStatus::denied;
        }
        return PermissionStatus::unknown;
    }

    // Reads `access` without locking; callers already hold the mutex.
    void requireAccess() const {
        if (access != Access::fullAccess) {
            throw RemindersStoreError::notAuthorized();
        }
    }

    // The pointer leads into `lists_`, so it is good only while the lock is held: a later addList
    // may move the elements.
    const ReminderListRecord* findList(const std::string& identifier) const {
        for (const ReminderListRecord& list : lists_) {
            if (list.identifier == identifier) {
                return &list;
            }
        }
        return nullptr;
    }

    static ReminderRecord reported(const StoredItem& item) {
        ReminderRecord record = item.record;
        // Drops alarms that came in with the record given to addReminder; only the stored ones are
        // reported.
        record.alarms.clear();
        for (const StoredAlarm& alarm : item.alarms) {
            if (alarm.kind == StoredAlarm::Kind::absolute) {
                record.alarms.push_back(ReminderAlarmRecord::absolute(alarm.date));
            } else if (alarm.kind == StoredAlarm::Kind::relative) {
                record.alarms.push_back(ReminderAlarmRecord::relative(alarm.offsetSeconds));
            }
        }
        record.recurrence.reset();
        // Only the first rule counts. With frequencies 4 then 0 stored, no recurrence is reported,
        // even though the second rule is daily. The range check also keeps the cast below within 0
        // to 3.
        if (!item.rules.empty() && item.rules.front().frequency >= 0 &&
            item.rules.front().frequency <= 3) {
            record.recurrence =
                ReminderRepeat{static_cast<ReminderRepeatFrequency>(item.rules.front().frequency),
                               item.rules.front().interval};
        }
        return record;
    }

    // Changes only the item it is given; nothing is stored until `save`. Fields the edit leaves
    // unset or unchanged keep their values.
    void apply(StoredItem& item, const ReminderEdit& edit) const {
        ReminderRecord& record = item.record;
        if (edit.title) {
            record.title = *edit.title;
        }
        if (!edit.notes.isUnchanged()) {
            record.notes = edit.notes.value() ? std::optional(*edit.notes.value()) : std::nullopt;
        }
        if (!edit.url.isUnchanged()) {
            record.url = edit.url.value() ? std::optional(*edit.url.value()) : std::nullopt;
        }
        if (edit.priority) {
            record.priority = *edit.priority;
        }
        // An unknown list is ignored without an error, and the reminder stays in its present list.
        if (edit.listIdentifier && findList(*edit.listIdentifier) != nullptr) {
            record.listIdentifier = *edit.listIdentifier;
        }
        // Must run before the alert step, which looks at the new due date, not the old one.
        if (!edit.due.isUnchanged()) {
            record.due = edit.due.value() ? std::optional(*edit.due.value()) : std::nullopt;
            if (edit.due.isRemoved()) {
                record.start.reset();
            }
        }
        if (edit.alertAtDue) {
            // Either answer clears every alarm, location ones too. True then adds one at offset 0,
            // but only if the due date has a time: a date-only due ends with no alarm.
            item.alarms.clear();
            if (*edit.alertAtDue && record.due && record.due->hasTime()) {
                item.alarms.push_back({StoredAlarm::Kind::relative, {}, 0});
            }
        } else if (edit.due.isRemoved()) {
            // Without a due date a relative alarm has nothing to count from. Location alarms go as
            // well; absolute ones stay.
            std::erase_if(item.alarms, [](const StoredAlarm& alarm) {
                return alarm.kind != StoredAlarm::Kind::absolute;
            });
        }
        if (!edit.recurrence.isUnchanged()) {
            item.rules.clear();
            if (const ReminderRepeat* rule = edit.recurrence.value()) {
                item.rules.push_back({static_cast<int>(rule->frequency), rule->interval});
            }
        }
        if (edit.completed) {
            record.isCompleted = *edit.completed;
            // Completing an already completed reminder stamps a new date; reopening it clears the
            // date.
            record.completionDate = *edit.completed ? std::optional(now()) : std::nullopt;
        }
    }

    // Stores `item` (with the lock held), or fails and stores nothing.
    void save(StoredItem& item) {
        ++calls.saves;
        const ReminderListRecord* list = findList(item.record.listIdentifier);
        if (failSaves) {
            throw RemindersStoreError::saveFailed(saveFailureMessage);
        }
        if (list == nullptr || !list->allowsModifications) {
            throw RemindersStoreError::saveFailed(readOnlyMessage);
        }
        // Written through the reference so that the record create and update return carries the
        // new change date too.
        item.record.lastModifiedDate = now();
        items_[item.record.identifier] = item;
    }

    void notify() {
        // Callbacks are copied under the lock and called after it is released, so they may read
        // the store, subscribe or unsubscribe. One unsubscribed during this round can still get
        // its call.
        std::vector<Callback> callbacks;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [token, callback] : subscribers_) {
                callbacks.push_back(callback);
            }
        }
        for (const Callback& callback : callbacks) {
            callback();
        }
    }

    // Mutable so that the const `item` can lock it.
    mutable std::mutex mutex_;
    std::vector<ReminderListRecord> lists_;
    std::map<std::string, StoredItem> items_;
    // Keeps the order of adding, which the map loses: it sorts by text and puts "R10" before "R2".
    std::vector<std::string> order_;
    std::map<std::uint64_t, Callback> subscribers_;
    std::uint64_t nextToken_ = 0;
    int nextId_ = 0;
};

}  // namespace orvell::testing
