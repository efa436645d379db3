#pragma once

// RemindersConnector: the one object of the Reminders connector. Its agent makes it once with a
// RemindersStore, the state store, the zone in which due days and times are read and written, and
// a clock; then hands it every call frame and policies frame. It keeps nothing of its own: the
// identifier key, every app's rules, the change stamps and the snapshot live in the state store,
// read as a copy under its lock and changed under it. The lock is never held while the store or
// the delegate is called.
//
// `handle` never fails: every failure becomes the result frame's failure. Not safe for concurrent
// use: the agent calls it from one serial queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/reminders/RemindersStateStore.hpp"
#include "connectors/reminders/RemindersStore.hpp"
#include "kit/protocol/connector/ConnectorError.hpp"
#include "kit/protocol/connector/ConnectorManifest.hpp"
#include "kit/protocol/connector/ToolCoding.hpp"
#include "kit/protocol/frames/CallFrame.hpp"
#include "kit/protocol/frames/ConnectorPoliciesFrame.hpp"
#include "kit/protocol/frames/EventFrame.hpp"
#include "kit/protocol/frames/ResultFrame.hpp"
#include "kit/protocol/policy/AgentPolicy.hpp"
#include "kit/protocol/policy/RemindersRules.hpp"
#include "kit/protocol/xpc/ConnectorLocalStatus.hpp"
#include "kit/schemas/RemindersSchema.hpp"
#include "platform/time/TimeZone.hpp"

namespace orvell::reminders {

class ReminderIdentifierCodec;

// Told of events and of changes to the manifest or the local status. Held weakly.
class RemindersConnectorDelegate {
public:
    virtual ~RemindersConnectorDelegate() = default;
    virtual void connectorDidEmitEvent(const EventFrame& event) = 0;
    virtual void connectorDidChange() = 0;
};

class RemindersConnector {
public:
    static constexpr std::string_view manifestVersion = "1";

    // A list a calling app may see: its opaque id and the store's record.
    struct VisibleList {
        std::string id;
        ReminderListRecord record;

        bool operator==(const VisibleList&) const = default;
    };

    RemindersConnector(std::shared_ptr<RemindersStore> store,
                       std::shared_ptr<RemindersStateStore> state, TimeZone timeZone,
                       std::function<Date()> now);
    RemindersConnector(const RemindersConnector&) = delete;
    RemindersConnector& operator=(const RemindersConnector&) = delete;

    void setDelegate(std::weak_ptr<RemindersConnectorDelegate> delegate);
    std::shared_ptr<RemindersConnectorDelegate> delegate() const;

    RemindersStore& store() const { return *store_; }
    RemindersStateStore& state() const { return *state_; }
    const TimeZone& timeZone() const { return timeZone_; }

    // Asks the store for its permission every time.
    ConnectorManifest manifest();
    // Replaces every app's rules, saves and tells the delegate. Rules that do not read as
    // RemindersRules drop the rules in force instead (no app may use Reminders until a frame
    // that reads arrives), with an error line in the log.
    void setPolicies(const ConnectorPoliciesFrame<JSONValue>& frame);
    void setPolicies(const ConnectorPoliciesFrame<RemindersRules>& frame);
    ConnectorLocalStatus localStatus() const { return {}; }
    ResultFrame handle(const CallFrame& frame);

    // Compares the watched lists (those some app may see) with the saved snapshot, queues one
    // "reminder.changed" event per difference in the outbox and hands each to the delegate. The
    // first scan only takes the snapshot. Answers the new events; none when the store fails.
    std::vector<EventFrame> scanForChanges();
    // Drops outbox events older than 7 days, then emits again those after `afterEventId` (the
    // whole outbox when it is not there; none, emptying the outbox, without an id), then scans.
    // Answers the replayed events followed by the new ones.
    std::vector<EventFrame> replayEvents(const std::optional<std::string>& afterEventId);
    // Drops that event and every one before it from the outbox; saves either way.
    void acknowledgeEvent(const std::string& eventId);

    // The due of create_reminder and update_reminder: a day, with a time of day when one was
    // given; none when no due field was given. INVALID_ARGUMENT for anything else.
    std::optional<DateComponents> dueComponents(const ReminderDueInput& input) const;

    // ---- shared by the tools ----

    using RuleSets = std::vector<RemindersRules>;

    // The checks, the argument decoding, the tool and the result encoding; throws
    // ConnectorError, RemindersStoreError or any other error.
    JSONObject runTool(const CallFrame& frame);

    // list_reminder_lists for the rules editor: every list of the store.
    ListReminderListsResult listChoices();
    // The store's lists that every rule set lets the app see, in the store's order.
    std::vector<VisibleList> visibleLists(const RuleSets& ruleSets);
    static bool canChange(AccessLevel access, const RuleSets& ruleSets, const VisibleList& list);
    // The list a change tool may change, or CHANGE_NOT_ALLOWED / HIDDEN_BY_RULES.
    VisibleList changeableList(std::string_view listId, AccessLevel access,
                               const RuleSets& ruleSets);

    struct FoundReminder {
        VisibleList list;
        ReminderRecord record;
    };
    // The reminder of a visible list with that opaque id, or NOT_FOUND.
    FoundReminder findReminder(std::string_view reminderId, const RuleSets& ruleSets);
    // The clock in whole milliseconds since 1970.
    std::int64_t nowMilliseconds() const;
    // When a reminder last changed, as scans compare it: its last change, else its creation,
    // else 0.
    static std::int64_t modifiedMilliseconds(const ReminderRecord& record);

    // ---- reading ----

    ListReminderListsResult handleListLists(AccessLevel access, const RuleSets& ruleSets);
    ListRemindersResult handleListReminders(AccessLevel access, const RuleSets& ruleSets,
                                            const ListRemindersArguments& arguments);
    ReminderSummary summary(const ReminderRecord& record, const VisibleList& list,
                            AccessLevel access, const RuleSets& ruleSets) const;
    static std::int64_t effectiveLimit(std::optional<std::int64_t> limit);
    // Whether `a` is listed before `b` (its due instant already computed).
    struct SortKey {
        bool completed = false;
        std::optional<std::int64_t> completion;
        std::optional<std::int64_t> due;
        std::optional<std::int64_t> creation;
    };
    static bool sortsBefore(const SortKey& a, const SortKey& b, bool completedFilter);
    // The instant of the due components in the connector's zone (midnight for a day alone);
    // none without year, month and day or for a day the calendar does not hold.
    std::optional<std::int64_t> dueMilliseconds(const std::optional<DateComponents>& due) const;
    static std::optional<std::string> dayText(const DateComponents& components);
    static std::optional<std::string> timeText(const DateComponents& components);

    // ---- changing ----

    ReminderChangeResult handleCreate(const std::string& agentId, AccessLevel access,
                                      const RuleSets& ruleSets,
                                      const CreateReminderArguments& arguments);
    ReminderChangeResult handleUpdate(const std::string& agentId, AccessLevel access,
                                      const RuleSets& ruleSets,
                                      const UpdateReminderArguments& arguments);
    ReminderChangeResult handleComplete(const std::string& agentId, AccessLevel access,
                                        const RuleSets& ruleSets,
                                        const CompleteReminderArguments& arguments);
    DeleteReminderResult handleDelete(const std::string& agentId, AccessLevel access,
                                      const RuleSets& ruleSets,
                                      const DeleteReminderArguments& arguments);

    // Trimmed of white space at both ends, 1 to 1000 characters.
    static std::string checkTitle(std::string_view title);
    static const std::string& checkNotes(const std::string& notes);
    // The text unchanged when it is an http or https URL.
    static const std::string& parseURL(const std::string& text);
    // Counts one change of the app against its caps, or RATE_LIMITED.
    void recordChange(const std::string& agentId, const RuleSets& ruleSets);
    // Writes the app's own change into the snapshot (when there is one), so the next scan does
    // not report it; saves in every case. The time noted is the one a scan reads.
    void noteOwnChange(const ReminderRecord& stored, const std::string& listId);

private:
    void tellDelegateOfChange();
    void emit(const std::vector<EventFrame>& events);
    // summary() with the ids made by `codec` (a page of summaries reads the key once).
    ReminderSummary summary(const ReminderRecord& record, const VisibleList& list,
                            AccessLevel access, const RuleSets& ruleSets,
                            const ReminderIdentifierCodec& codec) const;
    std::string listIdOf(std::string_view identifier) const;

    std::shared_ptr<RemindersStore> store_;
    std::shared_ptr<RemindersStateStore> state_;
    TimeZone timeZone_;
    std::function<Date()> now_;

    mutable std::mutex delegateMutex_;
    std::weak_ptr<RemindersConnectorDelegate> delegate_;
};

}  // namespace orvell::reminders
