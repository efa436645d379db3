/*
 * Turns logind's sleep signal into numbered power messages on the owner's loop. The signal arrives
 * on a listening thread, Link::deliver posts it to the loop, and signalled calls the handler
 * there. A delay lock taken at registration holds sleep back until allowPowerChange gets the
 * pending number, and it is taken again on waking.
 */
#include "platform/power/SleepNotifications.hpp"

#include <unistd.h>

#include <string>
#include <utility>

#include "platform/power/LogindBus.hpp"

namespace orvell {

// Keeps the listening thread's connection apart from the header.
class LogindSleepListening {
public:
    explicit LogindSleepListening(std::unique_ptr<LogindBus::SleepSignal> signal)
        : signal(std::move(signal)) {}
    std::unique_ptr<LogindBus::SleepSignal> signal;
};

// Carries signals from the listening thread to the owner on its loop, and nowhere once the
// owner is gone.
struct LogindSleepNotifications::Link : std::enable_shared_from_this<Link> {
    // Guards `loop`, which the listening thread reads and the owner's destructor clears.
    std::mutex mutex;
    MainLoop* loop = nullptr;
    LogindSleepNotifications* owner = nullptr;  // loop thread only

    void deliver(bool sleeping) {
        std::lock_guard lock(mutex);
        if (loop == nullptr) {
            return;
        }
        // The task holds the Link and not the owner, so it can still run after the owner is gone.
        loop->post([self = shared_from_this(), sleeping] {
            if (self->owner != nullptr) {
                self->owner->signalled(sleeping);
            }
        });
    }
};

LogindSleepNotifications::LogindSleepNotifications(MainLoop& loop)
    : loop_(loop), link_(std::make_shared<Link>()) {
    link_->loop = &loop_;
    link_->owner = this;
}

LogindSleepNotifications::~LogindSleepNotifications() {
    listening_.reset();  // joins the listening thread
    link_->owner = nullptr;
    {
        std::lock_guard lock(link_->mutex);
        link_->loop = nullptr;
    }
    if (delayLock_ >= 0) {
        ::close(delayLock_);
    }
}

std::uint32_t LogindSleepNotifications::registerForSystemPower(Handler handler) {
    // A second registration keeps the first handler and drops the new one.
    if (listening_) {
        return 1;
    }
    int error = 0;
    std::weak_ptr<Link> weak = link_;
    auto signal = LogindBus::listenForSleep(
        [weak](bool sleeping) {
            if (auto link = weak.lock()) {
                link->deliver(sleeping);
            }
        },
        error);
    if (!signal) {
        lastError_ = error;
        return 0;
    }
    lastError_ = 0;
    listening_ = std::make_unique<LogindSleepListening>(std::move(signal));
    // A signal may already be posted, but the loop runs it on this same thread, so only after the
    // handler is set.
    handler_ = std::move(handler);
    takeDelayLock();
    return 1;
}

void LogindSleepNotifications::takeDelayLock() {
    if (delayLock_ < 0) {
        const int fd = LogindBus::inhibit("sleep", "Orvell", std::string(kDelayReason), "delay");
        // On failure registration still succeeds, and the next wake tries again.
        delayLock_ = fd >= 0 ? fd : -1;
    }
}

void LogindSleepNotifications::allowPowerChange(std::uint32_t, std::int64_t notification) {
    // If 5 is pending, a late answer with 4 leaves the lock held.
    if (notification != pendingNotification_ || pendingNotification_ == 0) {
        return;  // an answer to a message that is already answered
    }
    pendingNotification_ = 0;
    if (delayLock_ >= 0) {
        ::close(delayLock_);
        delayLock_ = -1;
    }
}

void LogindSleepNotifications::setDidWake(UniqueFunction<void()> didWake) {
    didWake_ = std::move(didWake);
}

void LogindSleepNotifications::signalled(bool sleeping) {
    if (sleeping) {
        // Set before the handler runs, which may answer at once. Counting starts at 1, so 0 can
        // mean that nothing is pending.
        pendingNotification_ = ++lastNotification_;
        if (handler_) {
            handler_(static_cast<std::uint32_t>(PowerMessage::systemWillSleep),
                     pendingNotification_);
        }
        return;
    }
    // A late answer to the sleep just ended must not close the lock meant for the next one.
    pendingNotification_ = 0;
    takeDelayLock();
    if (handler_) {
        handler_(static_cast<std::uint32_t>(PowerMessage::systemHasPoweredOn), 0);
    }
    if (didWake_) {
        didWake_();
    }
}

}  // namespace orvell
