// Change events: each scan compares the watched lists with the snapshot of the last scan, queues
// one "reminder.changed" event per difference in the outbox and hands it to the delegate; replays
// and acknowledgements work on that outbox.

#include <algorithm>
#include <set>

#include "connectors/reminders/ReminderIdentifierCodec.hpp"
#include "connectors/reminders/RemindersConnector.hpp"
#include "platform/state/StampCounter.hpp"

namespace orvell::reminders {

namespace {

// Events older than this leave the outbox at a replay.
constexpr std::int64_t kReplayWindowMilliseconds = 604'800'000;

// The reminder and list ids given here are already the opaque ones, since scanForChanges takes
// them from the snapshot and never from the store's records.
EventFrame changeEvent(const std::string& reminderId, const std::string& listId,
                       std::int64_t occurredAt, std::string eventId, bool deleted) {
    JSONObject data;
    data.set("reminderId", reminderId);
    data.set("listId", listId);
    data.set("deleted", deleted);
    return EventFrame{ConnectorID::reminders, std::string(RemindersEvent::reminderChanged),
                      std::move(eventId), occurredAt, std::move(data)};
}

// The outbox with every event up to and including the first one named `eventId` removed; none
// when no event has that id.
template <class Outbox>
bool dropThrough(Outbox& outbox, const std::string& eventId) {
    const auto found = std::find_if(outbox.begin(), outbox.end(), [&](const EventFrame& event) {
        return event.eventId == eventId;
    });
    if (found == outbox.end()) {
        return false;
    }
    // The end of the range is one past the match, so the named event goes too: naming b in a, b, c
    // leaves only c.
    outbox.erase(outbox.begin(), found + 1);
    return true;
}

}  // namespace

// Falls back from the modification date to the creation date, then to 0. A 0 in the snapshot later
// makes scanForChanges date the event with the time of the scan.
std::int64_t RemindersConnector::modifiedMilliseconds(const ReminderRecord& record) {
    if (record.lastModifiedDate) {
        return wholeMilliseconds(*record.lastModifiedDate);
    }
    return record.creationDate ? wholeMilliseconds(*record.creationDate) : 0;
}

void RemindersConnector::emit(const std::vector<EventFrame>& events) {
    for (const EventFrame& event : events) {
        // The delegate is fetched again for each event and held by the shared pointer during the
        // call. With no delegate the event is not delivered here, but it still waits in the outbox
        // for a replay.
        if (std::shared_ptr<RemindersConnectorDelegate> delegate = this->delegate()) {
            delegate->connectorDidEmitEvent(event);
        }
    }
}

// Reads the store first and changes the state only once both reads have worked. Only lists that a
// reading policy may see are compared, and the events raised are both emitted and returned.
std::vector<EventFrame> RemindersConnector::scanForChanges() {
    std::vector<HeldPolicy<RemindersRules>> readers;
    for (HeldPolicy<RemindersRules>& policy : state_->state().policies.effectivePolicies()) {
        if (policy.canRead()) {
            readers.push_back(std::move(policy));
        }
    }
    std::vector<ReminderListRecord> lists;
    try {
        lists = store_->lists();
    } catch (const std::exception&) {
        // A failed read leaves snapshot and outbox as they were, so the next scan that works still
        // finds the differences. Going on with an empty result would report reminders as deleted.
        return {};
    }
    const ReminderIdentifierCodec codec(state_->state().idKey.bytes);
    std::vector<std::string> watchedNow;  // opaque ids, in the store's order
    std::vector<std::string> identifiers;
    std::map<std::string, std::string> listIdOf;  // store identifier -> opaque id
    for (const ReminderListRecord& list : lists) {
        std::string id = codec.listId(list.identifier);
        // One reading policy is enough to watch a list, but every rule set within that policy must
        // allow it. Without a reading policy nothing is watched.
        const bool watched = std::any_of(readers.begin(), readers.end(), [&](const auto& policy) {
            return policy.all([&](const RemindersRules& rules) { return rules.allowsSeeing(id); });
        });
        // The emplace both records the list and rejects a repeated identifier, so a list is asked
        // for once. The map gets a copy of the id, which is why it can still be moved below.
        if (watched && listIdOf.emplace(list.identifier, id).second) {
            identifiers.push_back(list.identifier);
            watchedNow.push_back(std::move(id));
        }
    }
    std::vector<ReminderRecord> reminders;
    try {
        reminders = store_->reminders(identifiers);
    } catch (const std::exception&) {
        return {};
    }
    const std::int64_t now = nowMilliseconds();
    std::map<std::string, ReminderSnapshotEntry> snapshot;
    for (const ReminderRecord& reminder : reminders) {
        const auto list = listIdOf.find(reminder.listIdentifier);
        if (list == listIdOf.end()) {
            continue;
        }
        const std::int64_t modified = modifiedMilliseconds(reminder);
        snapshot[codec.reminderId(reminder.identifier)] =
            ReminderSnapshotEntry{list->second, modified};
    }
    const std::set<std::string> watched(watchedNow.begin(), watchedNow.end());

    // Comparison, new snapshot and outbox change in one update, so that the stored snapshot and
    // the queued events stay in step.
    const std::vector<EventFrame> events = state_->update([&](RemindersConnectorState& state) {
        std::vector<EventFrame> raised;
        // The first scan only sets the baseline: reminders that already exist raise no events.
        if (!state.snapshot) {
            state.snapshot = std::move(snapshot);
            state.watchedListIds = watchedNow;
            return raised;
        }
        // A reference into the state, so the snapshot may be replaced only after the last use of
        // it below.
        const std::map<std::string, ReminderSnapshotEntry>& old = *state.snapshot;
        std::set<std::string> previously;
        if (state.watchedListIds) {
            previously.insert(state.watchedListIds->begin(), state.watchedListIds->end());
        } else {
            // State without a stored watch list takes it from the old entries; a list that held no
            // reminders then counts as newly watched.
            for (const auto& [id, entry] : old) {
                previously.insert(entry.listId);
            }
        }
        // Both maps go in reminder-id order, which orders events of one kind and one time.
        for (const auto& [id, entry] : snapshot) {
            const auto before = old.find(id);
            const bool changed =
                old.empty() || before == old.end() || before->second.listId != entry.listId ||
                before->second.modifiedAtMilliseconds != entry.modifiedAtMilliseconds;
            // A list that has just become watched adds its reminders to the snapshot silently;
            // their later changes raise events.
            if (changed && previously.contains(entry.listId)) {
                // The event id joins reminder and modification time, so r1 modified at 5000 gives
                // r1.5000. Without a usable time the event is dated now, while its id still ends
                // in the stored value.
                raised.push_back(changeEvent(
                    id, entry.listId,
                    entry.modifiedAtMilliseconds >= 1 ? entry.modifiedAtMilliseconds : now,
                    id + "." + std::to_string(entry.modifiedAtMilliseconds), false));
            }
        }
        for (const auto& [id, entry] : old) {
            // The list must be watched both before and now, otherwise losing sight of a list would
            // look like deleting its contents. A reminder moved to an unwatched list does count as
            // deleted.
            if (!snapshot.contains(id) && watched.contains(entry.listId) &&
                previously.contains(entry.listId)) {
                raised.push_back(changeEvent(id, entry.listId, now,
                                             id + ".deleted." + std::to_string(now), true));
            }
        }
        // Stable, so at equal times changes stay ahead of deletions, as they were added.
        std::stable_sort(raised.begin(), raised.end(),
                         [](const EventFrame& a, const EventFrame& b) {
                             return a.occurredAtMilliseconds < b.occurredAtMilliseconds;
                         });
        state.snapshot = std::move(snapshot);
        state.watchedListIds = watchedNow;
        state.outbox.insert(state.outbox.end(), raised.begin(), raised.end());
        // Drops from the front, so the events queued longest go first: three over the maximum
        // removes the first three. The events raised are still returned in full.
        if (state.outbox.size() > RemindersConnectorState::maximumOutbox) {
            state.outbox.erase(state.outbox.begin(),
                               state.outbox.end() - static_cast<std::ptrdiff_t>(
                                                        RemindersConnectorState::maximumOutbox));
        }
        return raised;
    });
    // Emitted only after the update has stored them, so a delegate can acknowledge an event at
    // once.
    emit(events);
    return events;
}

std::vector<EventFrame> RemindersConnector::replayEvents(
    const std::optional<std::string>& afterEventId) {
    const std::int64_t now = nowMilliseconds();
    const std::int64_t cutoff = now - kReplayWindowMilliseconds;
    std::vector<EventFrame> events = state_->update([&](RemindersConnectorState& state) {
        // Every event is checked, not just the front, because the outbox is sorted within one scan
        // but not across scans. An event exactly at the cutoff stays.
        std::erase_if(state.outbox, [&](const EventFrame& event) {
            return event.occurredAtMilliseconds < cutoff;
        });
        // Without a starting point the backlog is discarded, and the caller gets only what the
        // scan below finds.
        if (!afterEventId) {
            state.outbox.clear();
            return std::vector<EventFrame>{};
        }
        // Found: what follows it; not found: the whole outbox, to be safe.
        dropThrough(state.outbox, *afterEventId);
        // A copy is returned; the events stay queued until they are acknowledged, passed by a
        // later replay, aged out or pushed out by the maximum.
        return state.outbox;
    });
    // The backlog goes out before the scan, which emits its own events; those are appended to the
    // answer but not emitted again here.
    emit(events);
    const std::vector<EventFrame> fresh = scanForChanges();
    events.insert(events.end(), fresh.begin(), fresh.end());
    return events;
}

// Acknowledging one event also acknowledges all queued before it. An id that is not in the outbox
// changes nothing.
void RemindersConnector::acknowledgeEvent(const std::string& eventId) {
    state_->update([&](RemindersConnectorState& state) { dropThrough(state.outbox, eventId); });
}

}  // namespace orvell::reminders
