/*
 * Joins two sources of wake-ups, store notices and a periodic timer, into one callback run on the
 * main loop. A notice is posted to the loop and there restarts the debounce timer, while each tick
 * sets up the next before it calls back. The callbacks hold weak pointers, so a pending one does
 * not keep the watcher alive and does nothing once it is gone.
 */
#include "connectors/reminders/RemindersChangeWatcher.hpp"

#include <utility>

namespace orvell::reminders {

std::shared_ptr<RemindersChangeWatcher> RemindersChangeWatcher::make(
    std::shared_ptr<RemindersChangeSource> source, MainLoop& loop, std::function<void()> onChange) {
    return std::make_shared<RemindersChangeWatcher>(Private{}, std::move(source), loop,
                                                    std::move(onChange));
}

RemindersChangeWatcher::RemindersChangeWatcher(Private,
                                               std::shared_ptr<RemindersChangeSource> source,
                                               MainLoop& loop, std::function<void()> onChange)
    : source_(std::move(source)), loop_(loop), onChange_(std::move(onChange)) {}

RemindersChangeWatcher::~RemindersChangeWatcher() {
    if (subscription_ && source_) {
        source_->unsubscribe(*subscription_);
    }
}

void RemindersChangeWatcher::start() {
    if (source_ && !subscription_) {
        // The loop is captured by its own pointer because the notice may come on another thread,
        // where the watcher itself must not be touched.
        MainLoop* loop = &loop_;
        subscription_ = source_->subscribe([loop, weak = weak_from_this()] {
            // Any thread: only hop to the loop.
            loop->post([weak] {
                if (std::shared_ptr<RemindersChangeWatcher> self = weak.lock()) {
                    self->noticeArrived();
                }
            });
        });
    }
    nextTick_ = loop_.now() + firstTick;
    scheduleTick();
}

void RemindersChangeWatcher::noticeArrived() {
    // Each notice replaces the pending timer: notices at 0, 0.4 and 0.9 s lead to one wake-up at
    // 1.9 s.
    pending_ = loop_.after(debounce, [weak = weak_from_this()] {
        if (std::shared_ptr<RemindersChangeWatcher> self = weak.lock()) {
            self->onChange_();
        }
    });
}

void RemindersChangeWatcher::scheduleTick() {
    timer_ = loop_.after(nextTick_ - loop_.now(), [weak = weak_from_this()] {
        std::shared_ptr<RemindersChangeWatcher> self = weak.lock();
        if (!self) {
            return;
        }
        // The next tick follows the schedule, not this tick's lateness; ticks missed while the
        // loop was busy fold into this one.
        const MainLoop::TimePoint now = self->loop_.now();
        // A tick due 302 s after start that runs at 950 s moves the schedule through 602 and 902
        // to 1202 s.
        while (self->nextTick_ <= now) {
            self->nextTick_ += tickInterval;
        }
        self->scheduleTick();
        self->onChange_();
    });
}

}  // namespace orvell::reminders
