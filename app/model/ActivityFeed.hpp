#pragma once

// ActivityFeed: the short, in-memory account of what happened on the person's behalf, which the
// menu shows: one plain sentence per entry (no full stop), newest first, at most 20. The model
// adds an entry for every call it relays for a named AI app ("Pal listed chats",
// "Pal: refused by your rules") and entries of its own ("You turned Notes on"). Nothing is kept
// on disk; the feed is empty at every launch. Main thread only.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "kit/protocol/frames/CallFrame.hpp"
#include "kit/protocol/frames/ResultFrame.hpp"
#include "platform/crypto/UUID.hpp"
#include "platform/runtime/Observable.hpp"

namespace orvell::app {

struct ActivityEntry {
    UUID id;  // fresh for every entry
    std::chrono::system_clock::time_point date;
    std::string text;
    // A call refused or failed, or an event the model marks so (a forced sign-out, a send that
    // waited too long).
    bool isRefusal = false;

    bool operator==(const ActivityEntry&) const = default;
};

class ActivityFeed {
public:
    static constexpr std::size_t kCapacity = 20;
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    // `clock` dates the entries; the system's calendar clock when none is given.
    explicit ActivityFeed(WallClock clock = {});

    // Puts a new entry in front, dropping the oldest beyond kCapacity; observers are told once,
    // of a list that never holds more than kCapacity.
    void add(std::string text, bool isRefusal);
    // The entry for one relayed call and the outcome sent back: the app's name and what it did,
    // or the app's name, ": " and why it was refused. A call without an agent (one of the
    // service's rules editor) adds nothing. Never fails: missing or mistyped values read as
    // their defaults.
    void record(const CallFrame& call, const CallOutcome& outcome);

    const std::vector<ActivityEntry>& entries() const { return entries_.get(); }
    [[nodiscard]] Observation observe(Observable<std::vector<ActivityEntry>>::Listener listener) {
        return entries_.observe(std::move(listener));
    }

private:
    WallClock clock_;
    Observable<std::vector<ActivityEntry>> entries_;
};

// The phrase that follows "<app>: " for a failed call.
std::string_view refusalPhrase(ConnectorErrorCode code);

}  // namespace orvell::app
