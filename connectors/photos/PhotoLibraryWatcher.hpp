#pragma once

// PhotoLibraryWatcher: calls `onChange` when the photo library may have new photos. Once the
// library may be read it watches the library's folder, its catalog and the catalog's write-ahead
// log; any event is a change, and a burst becomes one call 2 seconds after its last event. A poll
// every 300 seconds calls `onChange` whatever happened (and watches the library once access has
// been given meanwhile). A change of attributes or link counts alone (SQLite run by root hands the
// log to the catalog's owner at every open) is no change of the library. A source whose file is
// deleted, moved or replaced is dropped and opened again at the next wake, as is a path that could
// not be opened before.
//
// `start` may be called from any thread and any number of times; its work, the timers and
// `onChange` run on `queue`. Timers and sources hold the watcher weakly: once it is gone nothing
// runs.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "connectors/photos/PhotoLibrary.hpp"
#include "platform/files/DatabaseFileWatches.hpp"
#include "platform/runtime/MainLoop.hpp"

namespace orvell::photos {

class PhotoLibraryWatcher : public std::enable_shared_from_this<PhotoLibraryWatcher> {
public:
    static constexpr std::chrono::seconds debounce{2};
    static constexpr std::chrono::seconds pollInterval{300};

    // `catalog`: the library's catalog file (its folder and log are watched too).
    // `authorization` says whether the library may be read now. `queue` and `source` outlive the
    // watcher.
    static std::shared_ptr<PhotoLibraryWatcher> make(
        std::filesystem::path catalog, MainLoop& queue, FileEventSource& source,
        std::function<PhotosAuthorization()> authorization, std::function<void()> onChange);

    PhotoLibraryWatcher(std::filesystem::path catalog, MainLoop& queue, FileEventSource& source,
                        std::function<PhotosAuthorization()> authorization,
                        std::function<void()> onChange);

    void start();

    // On the queue only; for tests.
    bool isRegistered() const { return registered_; }
    bool hasPendingCall() const { return debounceTimer_.isPending(); }
    std::vector<std::filesystem::path> watchedPaths() const;

private:
    void startOnQueue();
    void ensurePoll();
    void schedulePoll();
    void scheduleDebounced();
    void arm();
    void onEvent(const std::filesystem::path& path, const FileEvent& event);

    DatabaseFileWatches watches_;
    MainLoop& queue_;
    const std::function<PhotosAuthorization()> authorization_;
    const std::function<void()> onChange_;
    bool registered_ = false;
    ScopedTimer pollTimer_;
    ScopedTimer debounceTimer_;
};

}  // namespace orvell::photos
