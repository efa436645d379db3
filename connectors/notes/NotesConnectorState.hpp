#pragma once

// What the Notes connector remembers between runs, saved whole as "connector-state.json":
//
//   {"idKey": <standard Base64>, "policies": <HeldPolicyBook of NotesRules>,
//    "changes": {"changes": {"<agentId>": [<ms since 1970>...]}}}
//
// All three keys are required; a file without one of them, or with a key that is not Base64, does
// not read (the store then starts from a fresh state with a new key).

#include <cstddef>
#include <cstdint>
#include <string>

#include "kit/protocol/json/JsonRecord.hpp"
#include "kit/protocol/policy/HeldPolicyBook.hpp"
#include "kit/protocol/policy/NotesRules.hpp"
#include "platform/state/Base64Data.hpp"
#include "platform/state/StampCounter.hpp"

namespace orvell::notes {

// The times of each app's recent changes to notes, for the daily cap: a change counts for 24
// hours (86,400,000 ms) after it was made; a change stamped later than now (a clock set back)
// counts. Stamps anywhere in the 64-bit range are safe: the age of a stamp never overflows.
class NotesChangeCounter {
public:
    NotesChangeCounter() = default;
    explicit NotesChangeCounter(StampLists changes) : changes_(std::move(changes)) {}

    const StampLists& changes() const { return changes_; }

    // How many of the app's changes still count at `now`. Changes nothing.
    std::int64_t count(const std::string& agentId, std::int64_t now) const;
    // Drops the app's changes that no longer count and records one at `now`; other apps' lists
    // stay as they are.
    void record(const std::string& agentId, std::int64_t now);

    bool operator==(const NotesChangeCounter&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{field("changes", &NotesChangeCounter::changes_)};
    }

private:
    StampLists changes_;
};

struct NotesConnectorState {
    Base64Data idKey;
    HeldPolicyBook<NotesRules> policies;
    NotesChangeCounter changes;

    static constexpr std::size_t idKeyLength = 32;

    // A new random key, no rules, no changes. Without random bytes the connector cannot make its
    // identifiers: the process logs and stops.
    static NotesConnectorState fresh();

    bool operator==(const NotesConnectorState&) const = default;

    static constexpr auto jsonFields() {
        using T = NotesConnectorState;
        return std::tuple{field("idKey", &T::idKey), field("policies", &T::policies),
                          field("changes", &T::changes)};
    }
};

}  // namespace orvell::notes
