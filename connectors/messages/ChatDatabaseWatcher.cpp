/*
 * Calls `onChange_` after file events on the database and also at a fixed interval, so a missed
 * event delays the callback but doesn't lose it. `start` and `stop` only post to the queue, where
 * timers and watches are then handled, so the state needs no lock as long as the rest stays there
 * too. Events pass through a debounce delay while polls wake directly; both end in `wake`. The
 * callback says only that something may have changed.
 */
#include "connectors/messages/ChatDatabaseWatcher.hpp"

namespace orvell::messages {

std::shared_ptr<ChatDatabaseWatcher> ChatDatabaseWatcher::make(const MessagesDatabase& database,
                                                               MainLoop& queue,
                                                               FileEventSource& source,
                                                               std::function<void()> onChange,
                                                               std::chrono::milliseconds poll) {
    return std::make_shared<ChatDatabaseWatcher>(database, queue, source, std::move(onChange),
                                                 poll);
}

ChatDatabaseWatcher::ChatDatabaseWatcher(const MessagesDatabase& database, MainLoop& queue,
                                         FileEventSource& source, std::function<void()> onChange,
                                         std::chrono::milliseconds poll)
    : watches_(database.url(), source),
      queue_(queue),
      onChange_(std::move(onChange)),
      poll_(poll) {}

void ChatDatabaseWatcher::start() {
    // The weak reference lets a watcher dropped before the task runs simply not start. It works
    // only for an object owned by a shared_ptr, which is what `make` provides.
    queue_.post([weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            self->startOnQueue();
        }
    });
}

void ChatDatabaseWatcher::stop() {
    // Unlike `start`, this holds a strong reference, so the watcher lives until its timers and
    // watches have been cleared, even if the caller lets go at once.
    queue_.post([self = shared_from_this()] { self->stopOnQueue(); });
}

std::vector<std::filesystem::path> ChatDatabaseWatcher::watchedPaths() const {
    return watches_.watchedPaths();
}

void ChatDatabaseWatcher::startOnQueue() {
    // Starting doesn't call `onChange_`; the first call comes after an event or one full poll
    // interval.
    arm();
    schedulePoll();
}

void ChatDatabaseWatcher::schedulePoll() {
    pollTimer_ = queue_.after(poll_, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            // The next poll is scheduled before waking, so time spent in the callback isn't added
            // to the interval. Each run sets up the next, which ends when the timer is cancelled
            // or the watcher is gone.
            self->schedulePoll();
            self->wake();
        }
    });
}

void ChatDatabaseWatcher::stopOnQueue() {
    pollTimer_.cancel();
    debounceTimer_.cancel();
    watches_.clear();
}

void ChatDatabaseWatcher::arm() {
    watches_.arm(queue_, [weak = weak_from_this()](const std::filesystem::path& path,
                                                   const FileEvent& event) {
        if (const auto self = weak.lock()) {
            self->onEvent(path, event);
        }
    });
}

void ChatDatabaseWatcher::onEvent(const std::filesystem::path& path, const FileEvent& event) {
    // Stale watches are dropped at once, but setting them up again waits for `wake`, after the
    // debounce delay.
    watches_.forgetStale(path, event);
    debounceTimer_ = queue_.after(debounce, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            self->debounceTimer_ = ScopedTimer();
            self->wake();
        }
    });
}

void ChatDatabaseWatcher::wake() {
    // Arming comes before the callback, so that files changed while the callback reads the
    // database can already be under watch.
    arm();
    onChange_();
}

}  // namespace orvell::messages
