/*
 * Turns the kernel's inotify events into FileEvents on the loops of the watches concerned. `watch`
 * registers a WatchState under its inotify descriptor; the reader thread looks that descriptor up,
 * translates the event and posts a task to each state's loop, where the handler runs.
 * `Core::mutex` guards the table that the reader thread and the callers of `watch` and cancel
 * share. The thread runs from construction until the destructor wakes it through the eventfd and
 * joins it.
 */
#include "platform/files/InotifyFileEventSource.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace orvell {

namespace {

// Adding a path whose inode is already watched replaces the mask of that watch, so all watches use
// this one mask and a later one cannot narrow what an earlier one hears.
constexpr std::uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                     IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// One watch as its handle and the reader thread share it.
struct WatchState {
    MainLoop* loop = nullptr;
    // -1 until the watch is added, and again once it is cancelled or the kernel has dropped it;
    // `cancel` then leaves the table and the kernel alone.
    int descriptor = -1;
    // Guarded by Core::mutex: false once cancelled.
    bool active = true;
    // Read and reset on the loop's thread only; copied before each call so that a cancel from
    // inside the handler cannot destroy it while it runs.
    std::shared_ptr<FileEventSource::Handler> handler;
};

// The flags and entry name that one inotify event gives the watch it names; no flags when the
// watch has nothing to report (a change inside one of a folder's entries).
FileEvent eventOf(std::uint32_t mask, std::string_view name) {
    FileEvent event;
    if (!name.empty()) {
        // A name means the event is about an entry of a watched folder. IN_MODIFY or IN_ATTRIB
        // with a name leaves the flags at 0, and `readEvents` then delivers nothing.
        if ((mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) != 0) {
            event.flags.bits = FileEventFlags::write;
            event.entry = std::string(name);
        }
        return event;
    }
    if ((mask & IN_MODIFY) != 0) {
        event.flags.bits |= FileEventFlags::write;
    }
    if ((mask & IN_ATTRIB) != 0) {
        // IN_ATTRIB alone thus gives 16 | 32 = 48, and a test for either flag succeeds.
        event.flags.bits |= FileEventFlags::attrib | FileEventFlags::link;
    }
    // A deleted file gives IN_DELETE_SELF and then IN_IGNORED, so a handler can hear `deleted`
    // twice and has to bear the repeat.
    if ((mask & (IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0) {
        event.flags.bits |= FileEventFlags::deleted;
    }
    if ((mask & IN_MOVE_SELF) != 0) {
        event.flags.bits |= FileEventFlags::renamed;
    }
    return event;
}

}  // namespace

struct InotifyFileEventSource::Core {
    Core() {
        inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify < 0) {
            throw std::system_error(errno, std::generic_category(), "inotify_init1");
        }
        wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake < 0) {
            // `close` may change errno, so it is saved first. The destructor does not run when a
            // constructor throws, which is why the inotify descriptor is closed here.
            const int error = errno;
            close(inotify);
            throw std::system_error(error, std::generic_category(), "eventfd");
        }
    }
    ~Core() {
        close(inotify);
        close(wake);
    }

    // Posts `event` to every active watch of `descriptor` (-1: every watch).
    void deliver(int descriptor, const FileEvent& event) {
        // The states are copied under the lock and posted to after it is released, so `post` runs
        // without the mutex. The shared pointers keep each state alive even if its watch is
        // cancelled meanwhile.
        std::vector<std::shared_ptr<WatchState>> targets;
        {
            std::lock_guard lock(mutex);
            if (descriptor < 0) {
                for (const auto& [_, list] : watches) {
                    targets.insert(targets.end(), list.begin(), list.end());
                }
            } else if (const auto it = watches.find(descriptor); it != watches.end()) {
                targets = it->second;
            }
        }
        for (const auto& state : targets) {
            state->loop->post([state, event] {
                const std::shared_ptr<FileEventSource::Handler> handler = state->handler;
                // Null when the watch was cancelled between the post and this task; the event is
                // then dropped.
                if (handler) {
                    (*handler)(event);
                }
            });
        }
    }

    // The kernel has dropped the watch: its descriptor may be reused by a later watch.
    void forget(int descriptor) {
        std::lock_guard lock(mutex);
        if (const auto it = watches.find(descriptor); it != watches.end()) {
            for (const auto& state : it->second) {
                // Without this, a later `cancel` of the old watch could look up a number that by
                // then belongs to another watch.
                state->descriptor = -1;
            }
            watches.erase(it);
        }
    }

    void cancel(const std::shared_ptr<WatchState>& state) {
        {
            std::lock_guard lock(mutex);
            if (state->active) {
                state->active = false;
                if (state->descriptor >= 0) {
                    auto it = watches.find(state->descriptor);
                    if (it != watches.end()) {
                        std::erase(it->second, state);
                        // Watches of the same inode share one descriptor, so the kernel's watch
                        // goes only with the last of them. With two watches on one file, the first
                        // cancel shortens the list to one and the second removes the kernel's
                        // watch.
                        if (it->second.empty()) {
                            watches.erase(it);
                            inotify_rm_watch(inotify, state->descriptor);
                        }
                    }
                    state->descriptor = -1;
                }
            }
        }
        // Done outside the lock, because destroying the handler runs the destructors of whatever
        // it captured, and these may cancel another watch and need the mutex.
        state->handler.reset();
    }

    void readEvents() {
        alignas(inotify_event) std::array<char, 64 * 1024> buffer;
        for (;;) {
            pollfd fds[2] = {{inotify, POLLIN, 0}, {wake, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            // Tested before the inotify descriptor, so a stop request wins over events still
            // waiting.
            if ((fds[1].revents & POLLIN) != 0) {
                return;
            }
            if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) {
                return;
            }
            // The descriptor does not block, so this reads until the queue is empty and `read`
            // fails with EAGAIN, then goes back to `poll`.
            for (;;) {
                const ssize_t count = read(inotify, buffer.data(), buffer.size());
                if (count <= 0) {
                    break;
                }
                std::size_t offset = 0;
                while (offset + sizeof(inotify_event) <= static_cast<std::size_t>(count)) {
                    inotify_event raw;
                    std::memcpy(&raw, buffer.data() + offset, sizeof raw);
                    const char* name = buffer.data() + offset + sizeof(inotify_event);
                    const std::size_t length = std::min<std::size_t>(
                        raw.len, static_cast<std::size_t>(count) - offset - sizeof raw);
                    // Moved on before the `continue` below, which would otherwise read the same
                    // event for ever. For the entry "a.db" the kernel pads the name to 16 bytes,
                    // so the offset grows by 16 + 16 = 32, while `strnlen` gives 4.
                    offset += sizeof(inotify_event) + raw.len;
                    if ((raw.mask & IN_Q_OVERFLOW) != 0) {
                        // An overflow event belongs to no descriptor and the lost events are
                        // unknown, so every watch is told to look again.
                        deliver(-1, FileEvent{{FileEventFlags::write}});
                        continue;
                    }
                    // The name is padded with zero bytes to an alignment boundary.
                    const FileEvent event =
                        eventOf(raw.mask, std::string_view(name, strnlen(name, length)));
                    if (event.flags.bits != 0) {
                        deliver(raw.wd, event);
                    }
                    // Comes after the delivery, which still needs the list that `forget` erases.
                    if ((raw.mask & IN_IGNORED) != 0) {
                        forget(raw.wd);
                    }
                }
            }
        }
    }

    int inotify = -1;
    int wake = -1;
    std::mutex mutex;
    std::unordered_map<int, std::vector<std::shared_ptr<WatchState>>> watches;
};

InotifyFileEventSource::InotifyFileEventSource() : core_(std::make_shared<Core>()) {
    // The thread has its own share of the core, apart from the `core_` member.
    thread_ = std::thread([core = core_] { core->readEvents(); });
}

InotifyFileEventSource::~InotifyFileEventSource() {
    const std::uint64_t one = 1;
    // An eventfd takes a value of 8 bytes; a nonzero one makes it readable and so ends the `poll`.
    // The join has to follow, since destroying a joinable thread ends the program.
    [[maybe_unused]] const ssize_t written = write(core_->wake, &one, sizeof one);
    thread_.join();
}

std::unique_ptr<FileWatch> InotifyFileEventSource::watch(const std::filesystem::path& path,
                                                         MainLoop& loop, Handler handler) {
    auto state = std::make_shared<WatchState>();
    state->loop = &loop;
    state->handler = std::make_shared<Handler>(std::move(handler));
    {
        // Held over both the kernel call and the table entry: the reader could otherwise look up
        // an event of the new descriptor before its state is listed and lose it, or a cancel could
        // remove the descriptor in between.
        std::lock_guard lock(core_->mutex);
        const int descriptor = inotify_add_watch(core_->inotify, path.c_str(), kWatchMask);
        if (descriptor < 0) {
            return nullptr;
        }
        state->descriptor = descriptor;
        core_->watches[descriptor].push_back(state);
    }
    // The weak pointer lets a watch outlive the source without keeping the core alive; cancelling
    // then just releases the handler.
    return std::make_unique<FileWatch>([weakCore = std::weak_ptr<Core>(core_), state] {
        if (auto core = weakCore.lock()) {
            core->cancel(state);
        } else {
            state->handler.reset();
        }
    });
}

}  // namespace orvell
