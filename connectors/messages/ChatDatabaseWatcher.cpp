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
    : file_(database.url()),
      queue_(queue),
      source_(source),
      onChange_(std::move(onChange)),
      poll_(poll) {}

void ChatDatabaseWatcher::start() {
    queue_.post([weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            self->startOnQueue();
        }
    });
}

void ChatDatabaseWatcher::stop() {
    queue_.post([self = shared_from_this()] { self->stopOnQueue(); });
}

std::vector<std::filesystem::path> ChatDatabaseWatcher::paths() const {
    std::filesystem::path wal = file_;
    wal += "-wal";
    return {file_.parent_path(), file_, wal};
}

std::vector<std::filesystem::path> ChatDatabaseWatcher::watchedPaths() const {
    std::vector<std::filesystem::path> watched;
    for (const auto& path : paths()) {
        if (sources_.contains(path)) {
            watched.push_back(path);
        }
    }
    return watched;
}

void ChatDatabaseWatcher::startOnQueue() {
    arm();
    schedulePoll();
}

void ChatDatabaseWatcher::schedulePoll() {
    pollTimer_ = queue_.after(poll_, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            self->schedulePoll();
            self->wake();
        }
    });
}

void ChatDatabaseWatcher::stopOnQueue() {
    pollTimer_.cancel();
    debounceTimer_.cancel();
    sources_.clear();
}

void ChatDatabaseWatcher::arm() {
    for (const auto& path : paths()) {
        if (sources_.contains(path)) {
            continue;
        }
        auto watch =
            source_.watch(path, queue_, [weak = weak_from_this(), path](const FileEvent& event) {
                if (const auto self = weak.lock()) {
                    self->onEvent(path, event);
                }
            });
        if (watch) {
            sources_.emplace(path, std::move(watch));
        }
    }
}

void ChatDatabaseWatcher::onEvent(const std::filesystem::path& path, const FileEvent& event) {
    if (event.flags.has(FileEventFlags::deleted) || event.flags.has(FileEventFlags::renamed)) {
        sources_.erase(path);
    }
    // A file's own watch hears of its replacement only once the old file is freed, which a
    // reader holding it open can put off for good; the folder names the replacement at once.
    if (!event.entry.empty() && path == file_.parent_path()) {
        const std::filesystem::path named = path / event.entry;
        const auto watched = paths();
        if (named == watched[1] || named == watched[2]) {
            sources_.erase(named);
        }
    }
    debounceTimer_ = queue_.after(debounce, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            self->debounceTimer_ = ScopedTimer();
            self->wake();
        }
    });
}

void ChatDatabaseWatcher::wake() {
    arm();
    onChange_();
}

}  // namespace orvell::messages
