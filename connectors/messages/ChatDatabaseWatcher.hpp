#pragma once

// ChatDatabaseWatcher: calls `onChange` when the Messages database may have new rows. It watches
// the database's folder, the database file and its write-ahead log; a burst of events becomes one
// call 250 ms after its last event, and a poll calls every 10 s whatever happened. A source whose
// file is deleted, moved or replaced is dropped and opened again at the next wake, as is a path
// that could not be opened before (a log that did not exist yet).
//
// Everything runs on `queue`: `start` and `stop` move their work there, and `onChange` is called
// there. Timers and sources hold the watcher weakly; `stop` ends them and closes every watch.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "connectors/messages/MessagesDatabase.hpp"
#include "platform/files/DatabaseFileWatches.hpp"
#include "platform/runtime/MainLoop.hpp"

namespace orvell::messages {

class ChatDatabaseWatcher : public std::enable_shared_from_this<ChatDatabaseWatcher> {
public:
    static constexpr std::chrono::milliseconds debounce{250};
    static constexpr std::chrono::seconds pollInterval{10};

    // Only the database's location is used. `queue` and `source` outlive the watcher. The poll
    // interval is a setting for tests that must tell a file event's wake from the poll's.
    static std::shared_ptr<ChatDatabaseWatcher> make(
        const MessagesDatabase& database, MainLoop& queue, FileEventSource& source,
        std::function<void()> onChange,
        std::chrono::milliseconds poll = std::chrono::milliseconds(pollInterval));

    // Arms the sources and the poll on the queue (nothing happens if the watcher is gone by then).
    void start();
    // Cancels the timers and closes every watch, on the queue.
    void stop();

    // The paths that have a source now, in watching order; on the queue only.
    std::vector<std::filesystem::path> watchedPaths() const;

    ChatDatabaseWatcher(const MessagesDatabase& database, MainLoop& queue, FileEventSource& source,
                        std::function<void()> onChange, std::chrono::milliseconds poll);

private:
    void startOnQueue();
    void stopOnQueue();
    void arm();
    void onEvent(const std::filesystem::path& path, const FileEvent& event);
    void wake();
    void schedulePoll();

    DatabaseFileWatches watches_;
    MainLoop& queue_;
    const std::function<void()> onChange_;
    const std::chrono::milliseconds poll_;
    ScopedTimer pollTimer_;
    ScopedTimer debounceTimer_;
};

}  // namespace orvell::messages
