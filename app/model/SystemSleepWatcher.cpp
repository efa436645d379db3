/*
 * Receives the system's power messages and answers those that wait for permission. A will-sleep
 * message gets one answer object, shared by a timer on the main loop and the action given to the
 * model: whichever runs first answers, and the other finds the flag set. The answer holds its own
 * share of the notifications, so it still works after the watcher is gone.
 */
#include "app/model/SystemSleepWatcher.hpp"

#include <string>
#include <utility>

#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "platform/logging/Logger.hpp"

namespace orvell::app {

namespace {

// The answer to one will-sleep message, shared by the allow action and the self-answer timer.
class SleepAnswer {
public:
    SleepAnswer(std::shared_ptr<SleepNotifications> notifications, std::uint32_t rootPort,
                std::int64_t notification)
        : notifications_(std::move(notifications)),
          rootPort_(rootPort),
          notification_(notification) {}

    // Answers the system, at most once.
    void allow() {
        if (answered_) {
            return;
        }
        // Set before the call, so an allow that comes back in during it is ignored too.
        answered_ = true;
        notifications_->allowPowerChange(rootPort_, notification_);
    }

private:
    std::shared_ptr<SleepNotifications> notifications_;
    std::uint32_t rootPort_;
    std::int64_t notification_;
    bool answered_ = false;
};

}  // namespace

SystemSleepWatcher::SystemSleepWatcher(MainLoop& loop,
                                       std::shared_ptr<SleepNotifications> notifications)
    : loop_(loop),
      notifications_(std::move(notifications)),
      self_(std::make_shared<SystemSleepWatcher*>(this)) {}

// A handler called from now on finds no watcher and does nothing.
SystemSleepWatcher::~SystemSleepWatcher() {
    *self_ = nullptr;
}

void SystemSleepWatcher::start() {
    // After a failed registration the port is still 0, so another start tries again.
    if (rootPort_ != 0) {
        return;
    }
    std::weak_ptr<SystemSleepWatcher*> weak = self_;
    rootPort_ = notifications_->registerForSystemPower(
        [weak](std::uint32_t messageType, std::int64_t argument) {
            if (auto self = weak.lock(); self && *self != nullptr) {
                (*self)->handle(messageType, argument);
            }
        });
    if (rootPort_ == 0) {
        Logger(std::string(OrvellIdentity::appBundleIdentifier), "power")
            .error("Couldn't register for sleep notifications");
    }
}

void SystemSleepWatcher::handle(std::uint32_t messageType, std::int64_t argument) {
    if (messageType == static_cast<std::uint32_t>(PowerMessage::canSystemSleep)) {
        notifications_->allowPowerChange(rootPort_, argument);
        return;
    }
    if (messageType != static_cast<std::uint32_t>(PowerMessage::systemWillSleep)) {
        return;
    }
    auto answer = std::make_shared<SleepAnswer>(notifications_, rootPort_, argument);
    // Started before the model hears of it, and never cancelled.
    loop_.after(kSelfAnswerDelay, [answer] { answer->allow(); });
    if (onWillSleep) {
        onWillSleep([answer] { answer->allow(); });
        return;
    }
    // With no model listening, the system is answered now; the timer fires 2 seconds later and
    // finds nothing to do.
    answer->allow();
}

}  // namespace orvell::app
