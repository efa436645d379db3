#pragma once

// RemindersChangeWatcher: wakes the Reminders agent to scan for changes. A burst of store change
// notices ends in one wake-up 1.0 s after the last notice; a timer wakes it 2.0 s after start()
// and then every 300 s, each tick counted from the first so that late ticks do not push the
// later ones. Every wake-up runs `onChange` on the loop. Notices may come on any thread; nothing
// reaches `onChange` once the watcher is gone.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "connectors/reminders/RemindersStore.hpp"
#include "platform/runtime/MainLoop.hpp"

namespace orvell::reminders {

class RemindersChangeWatcher : public std::enable_shared_from_this<RemindersChangeWatcher> {
public:
    static constexpr std::chrono::milliseconds debounce{1000};
    static constexpr std::chrono::milliseconds firstTick{2000};
    static constexpr std::chrono::seconds tickInterval{300};

    // `source` and `loop` outlive the watcher. Nothing runs before start().
    static std::shared_ptr<RemindersChangeWatcher> make(
        std::shared_ptr<RemindersChangeSource> source, MainLoop& loop,
        std::function<void()> onChange);
    ~RemindersChangeWatcher();
    RemindersChangeWatcher(const RemindersChangeWatcher&) = delete;
    RemindersChangeWatcher& operator=(const RemindersChangeWatcher&) = delete;

    // Subscribes to the store's notices and starts the timer; on the loop, once.
    void start();

private:
    struct Private {};

public:
    RemindersChangeWatcher(Private, std::shared_ptr<RemindersChangeSource> source, MainLoop& loop,
                           std::function<void()> onChange);

private:
    void noticeArrived();
    void scheduleTick();

    std::shared_ptr<RemindersChangeSource> source_;
    MainLoop& loop_;
    std::function<void()> onChange_;
    std::optional<std::uint64_t> subscription_;
    ScopedTimer pending_;
    ScopedTimer timer_;
    MainLoop::TimePoint nextTick_{};
};

}  // namespace orvell::reminders
