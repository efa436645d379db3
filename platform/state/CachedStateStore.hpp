#pragma once

// CachedStateStore<State>: a connector's saved state, one JSON file read once when the store is
// made and then held in memory behind a lock. `state()` hands out copies; `update` changes the
// cached copy in place and, still under the lock, writes the whole state atomically (the file 0600,
// folders it creates 0700). A file that is absent or does not read as State gives `fresh()` and
// writes nothing until the first update; a failed write is ignored and the change stays in memory.
// Without a file the state lives in memory only. Safe from any thread; not re-entrant.
//
// State is any record with a JSON form (JsonRecord.hpp). The Files, Browser, Reminders and Notes
// connectors each wrap one store around their own state record.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell {

// The whole content of the state file, or none when it cannot be read safely: missing, not a
// regular file, a link, in a folder that another user owns or anyone may write, or too large.
std::optional<std::string> readStateFile(const std::filesystem::path& file);
// Writes `text` atomically with mode 0600, creating missing folders with mode 0700. Any failure
// is swallowed; answers whether the file was written.
bool writeStateFile(const std::filesystem::path& file, const std::string& text);

template <class State>
class CachedStateStore {
public:
    // Reads `file` at once. `fresh` makes the state of a first run; it is also called when the
    // file does not read (no file, not JSON, a key missing, a value of the wrong kind).
    CachedStateStore(std::optional<std::filesystem::path> file, const std::function<State()>& fresh)
        : file_(std::move(file)), cached_(load(file_, fresh)) {}

    CachedStateStore(const CachedStateStore&) = delete;
    CachedStateStore& operator=(const CachedStateStore&) = delete;

    // Where the state is saved; none for a store that keeps it in memory only.
    const std::optional<std::filesystem::path>& url() const { return file_; }

    // A copy of the cached state.
    State state() const {
        std::lock_guard lock(mutex_);
        return cached_;
    }

    // Runs `body` on the cached state under the lock, saves the whole state (changed or not) and
    // answers what `body` answered. `body` must not call back into the store.
    template <class Body>
    std::invoke_result_t<Body&, State&> update(Body&& body) {
        std::lock_guard lock(mutex_);
        if constexpr (std::is_void_v<std::invoke_result_t<Body&, State&>>) {
            body(cached_);
            save();
        } else {
            auto result = body(cached_);
            save();
            return result;
        }
    }

    // Whether the last save reached the disk (true while nothing was saved yet); for diagnostics
    // and tests.
    bool lastSaveSucceeded() const {
        std::lock_guard lock(mutex_);
        return lastSaveSucceeded_;
    }

private:
    static State load(const std::optional<std::filesystem::path>& file,
                      const std::function<State()>& fresh) {
        if (file) {
            if (std::optional<std::string> text = readStateFile(*file)) {
                try {
                    return decodeJson<State>(*text);
                } catch (const JsonError&) {
                }
            }
        }
        return fresh();
    }

    // Called with the lock held.
    void save() {
        if (!file_) {
            return;
        }
        std::string text;
        try {
            text = encodeJson(cached_);
        } catch (const JsonError&) {
            lastSaveSucceeded_ = false;  // nothing JSON can hold: keep the old file
            return;
        }
        lastSaveSucceeded_ = writeStateFile(*file_, text);
    }

    const std::optional<std::filesystem::path> file_;
    mutable std::mutex mutex_;
    State cached_;
    bool lastSaveSucceeded_ = true;
};

}  // namespace orvell
