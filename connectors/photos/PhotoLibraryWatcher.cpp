#include "connectors/photos/PhotoLibraryWatcher.hpp"

namespace orvell::photos {

std::shared_ptr<PhotoLibraryWatcher> PhotoLibraryWatcher::make(
    std::filesystem::path catalog, MainLoop& queue, FileEventSource& source,
    std::function<PhotosAuthorization()> authorization, std::function<void()> onChange) {
    return std::make_shared<PhotoLibraryWatcher>(std::move(catalog), queue, source,
                                                 std::move(authorization), std::move(onChange));
}

PhotoLibraryWatcher::PhotoLibraryWatcher(std::filesystem::path catalog, MainLoop& queue,
                                         FileEventSource& source,
                                         std::function<PhotosAuthorization()> authorization,
                                         std::function<void()> onChange)
    : catalog_(std::move(catalog)),
      queue_(queue),
      source_(source),
      authorization_(std::move(authorization)),
      onChange_(std::move(onChange)) {}

void PhotoLibraryWatcher::start() {
    queue_.post([weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            self->startOnQueue();
        }
    });
}

std::vector<std::filesystem::path> PhotoLibraryWatcher::paths() const {
    std::filesystem::path wal = catalog_;
    wal += "-wal";
    return {catalog_.parent_path(), catalog_, wal};
}

std::vector<std::filesystem::path> PhotoLibraryWatcher::watchedPaths() const {
    std::vector<std::filesystem::path> watched;
    for (const auto& path : paths()) {
        if (sources_.contains(path)) {
            watched.push_back(path);
        }
    }
    return watched;
}

void PhotoLibraryWatcher::startOnQueue() {
    if (!registered_ && allowsTools(authorization_())) {
        registered_ = true;
        arm();
        ensurePoll();
        scheduleDebounced();
        return;
    }
    ensurePoll();
}

void PhotoLibraryWatcher::ensurePoll() {
    if (!pollTimer_.isPending()) {
        schedulePoll();
    }
}

void PhotoLibraryWatcher::schedulePoll() {
    pollTimer_ = queue_.after(pollInterval, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            self->schedulePoll();
            self->startOnQueue();
            if (self->registered_) {
                self->arm();
            }
            self->onChange_();
        }
    });
}

void PhotoLibraryWatcher::scheduleDebounced() {
    debounceTimer_ = queue_.after(debounce, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            self->debounceTimer_ = ScopedTimer();
            self->arm();
            self->onChange_();
        }
    });
}

void PhotoLibraryWatcher::arm() {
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

void PhotoLibraryWatcher::onEvent(const std::filesystem::path& path, const FileEvent& event) {
    if (event.flags.has(FileEventFlags::deleted) || event.flags.has(FileEventFlags::renamed)) {
        sources_.erase(path);
    }
    // A replaced catalog or log is named by the folder at once; its own watch may hear of it
    // only much later.
    if (!event.entry.empty() && path == catalog_.parent_path()) {
        const std::filesystem::path named = path / event.entry;
        const auto watched = paths();
        if (named == watched[1] || named == watched[2]) {
            sources_.erase(named);
        }
    }
    if ((event.flags.bits & ~(FileEventFlags::attrib | FileEventFlags::link)) == 0) {
        return;  // owner, mode or links only: what a reader's open may do
    }
    scheduleDebounced();
}

}  // namespace orvell::photos
