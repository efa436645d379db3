#pragma once

// What the Reminders connector remembers between runs, saved whole as "connector-state.json":
// the key of its opaque list and reminder ids, the latest Reminders rules of every calling app,
// each app's recent change times, the snapshot change detection compares against, the lists it
// watched, and the events not yet acknowledged.
//
//   {"idKey": <standard Base64 of 32 bytes>, "policies": <HeldPolicyBook>,
//    "changeTimes": {"<agentId>": [<ms since 1970>...]},
//    "snapshot": {"rem_...": {"listId": "list_...", "modifiedAtMilliseconds": <ms>}},
//    "watchedListIds": ["list_..."], "outbox": [<EventFrame>...]}
//
// "snapshot" and "watchedListIds" are left out while absent; every other key is required. A key
// that is not exactly 32 bytes makes the whole file unreadable (a fresh state with a new key).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kit/protocol/frames/EventFrame.hpp"
#include "kit/protocol/json/JsonRecord.hpp"
#include "kit/protocol/policy/HeldPolicyBook.hpp"
#include "kit/protocol/policy/RemindersRules.hpp"
#include "platform/state/Base64Data.hpp"
#include "platform/state/StampCounter.hpp"

namespace orvell::reminders {

// What the last scan saw of one reminder.
struct ReminderSnapshotEntry {
    std::string listId;
    std::int64_t modifiedAtMilliseconds = 0;

    bool operator==(const ReminderSnapshotEntry&) const = default;

    static constexpr auto jsonFields() {
        using T = ReminderSnapshotEntry;
        return std::tuple{field("listId", &T::listId),
                          field("modifiedAtMilliseconds", &T::modifiedAtMilliseconds)};
    }
};

struct RemindersConnectorState {
    Base64Data idKey;
    HeldPolicyBook<RemindersRules> policies;
    StampLists changeTimes;
    // Reminder id -> entry; none until a scan has completed.
    std::optional<std::map<std::string, ReminderSnapshotEntry>> snapshot;
    std::optional<std::vector<std::string>> watchedListIds;
    // Oldest first, at most maximumOutbox.
    std::vector<EventFrame> outbox;

    static constexpr std::size_t maximumOutbox = 500;
    static constexpr std::size_t idKeyLength = 32;

    // A new state with a new random key and nothing else. Without random bytes the connector
    // cannot make its ids: the process logs and stops.
    static RemindersConnectorState fresh();

    bool operator==(const RemindersConnectorState&) const = default;

    void afterJsonRead(const JsonPath& path) const;

    static constexpr auto jsonFields() {
        using T = RemindersConnectorState;
        return std::tuple{field("idKey", &T::idKey),
                          field("policies", &T::policies),
                          field("changeTimes", &T::changeTimes),
                          field("snapshot", &T::snapshot),
                          field("watchedListIds", &T::watchedListIds),
                          field("outbox", &T::outbox)};
    }
};

}  // namespace orvell::reminders
