/*
 * Joins file events and a steady poll into calls of onChange_. start posts to the queue, where the
 * first pass with access arms the watches; events then restart the debounce timer, and the poll
 * timer runs with or without access. The flags and timers have no lock, because they are changed
 * only on the queue.
 */
#include "connectors/photos/PhotoLibraryWatcher.hpp"

namespace orvell::photos {

// The watcher must be owned by a shared_ptr: otherwise weak_from_this is empty and the posted
// start does nothing.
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
    : watches_(std::move(catalog), source),
      queue_(queue),
      authorization_(std::move(authorization)),
      onChange_(std::move(onChange)) {}

void PhotoLibraryWatcher::start() {
    queue_.post([weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            self->startOnQueue();
        }
    });
}

std::vector<std::filesystem::path> PhotoLibraryWatcher::watchedPaths() const {
    return watches_.watchedPaths();
}

void PhotoLibraryWatcher::startOnQueue() {
    // Registration happens once and is never undone. It also schedules a call, so onChange_ runs
    // about 2 seconds later without any event. Until access is given, each poll tries again.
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
            // The next poll is set first, so ensurePoll inside startOnQueue finds it pending and
            // leaves it alone.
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
    // Each event replaces the timer: events at 0, 1 and 2.5 seconds give one call at 4.5.
    debounceTimer_ = queue_.after(debounce, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            self->debounceTimer_ = ScopedTimer();
            // Watches are renewed before the call, so changes made while onChange_ reads can still
            // raise events.
            self->arm();
            self->onChange_();
        }
    });
}

void PhotoLibraryWatcher::arm() {
    watches_.arm(queue_, [weak = weak_from_this()](const std::filesystem::path& path,
                                                   const FileEvent& event) {
        if (const auto self = weak.lock()) {
            self->onEvent(path, event);
        }
    });
}

void PhotoLibraryWatcher::onEvent(const std::filesystem::path& path, const FileEvent& event) {
    watches_.forgetStale(path, event);
    // Other bits left after masking make it a change, so attrib together with another flag still
    // counts.
    if ((event.flags.bits & ~(FileEventFlags::attrib | FileEventFlags::link)) == 0) {
        return;  // owner, mode or links only: what a reader's open may do
    }
    scheduleDebounced();
}

}  // namespace orvell::photos
