#pragma once

// ConnectorStateStore: the Messages connector's saved state, read once from its file when the
// store is made and kept in memory behind a lock; every `update` writes the whole state back at
// once. A missing, unreadable or undecodable file gives a fresh state (a new chat identifier key)
// and writes nothing until the first update replaces it. Writes are atomic, the file 0600 in a
// folder made 0700; a failed write is ignored and the change stays in memory for the next save.
// Nothing here logs the state: it holds the key.
//
// The lock is not recursive: an update's body must not use the store.

#include <filesystem>
#include <mutex>
#include <type_traits>
#include <utility>

#include "connectors/messages/ConnectorState.hpp"

namespace orvell::messages {

class ConnectorStateStore {
public:
    // <Application Support>/Orvell Messages/connector-state.json; throws std::runtime_error when
    // the person has no home folder.
    static std::filesystem::path defaultURL();

    explicit ConnectorStateStore(std::filesystem::path url);
    ConnectorStateStore(const ConnectorStateStore&) = delete;
    ConnectorStateStore& operator=(const ConnectorStateStore&) = delete;

    const std::filesystem::path& url() const { return url_; }

    // A copy of the current state.
    ConnectorState state() const;

    // Runs `body` on the state under the lock, saves, and answers what `body` answered.
    template <class Body>
    auto update(Body&& body) -> std::invoke_result_t<Body&, ConnectorState&> {
        std::lock_guard lock(mutex_);
        if constexpr (std::is_void_v<std::invoke_result_t<Body&, ConnectorState&>>) {
            body(cached_);
            save();
        } else {
            auto result = body(cached_);
            save();
            return result;
        }
    }

private:
    void save();  // with the lock held

    const std::filesystem::path url_;
    mutable std::mutex mutex_;
    ConnectorState cached_;
};

}  // namespace orvell::messages
