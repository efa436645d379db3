#pragma once

// SystemSleepWatcher: hears from the system that it is about to sleep and makes sure the system
// always gets exactly one answer per will-sleep message: from the model, through the allow action
// handed to `onWillSleep`, or from the watcher itself 2 seconds after the message, whichever
// comes first. A can-sleep query is allowed at once; other messages are ignored. Registration
// happens once (`start`); a failure is logged ("Couldn't register for sleep notifications",
// category "power") and the application runs on without sleep messages. Main thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/power/SleepNotifications.hpp"
#include "platform/runtime/MainLoop.hpp"

namespace orvell::app {

class SystemSleepWatcher {
public:
    // The model may call it any number of times, at any later moment on the main thread; the
    // system hears only the first call (and none after the watcher answered by itself).
    using AllowSleep = std::function<void()>;

    static constexpr std::chrono::seconds kSelfAnswerDelay{2};

    // `notifications` is shared with the pending answers, which may outlive the watcher.
    SystemSleepWatcher(MainLoop& loop, std::shared_ptr<SleepNotifications> notifications);
    ~SystemSleepWatcher();
    SystemSleepWatcher(const SystemSleepWatcher&) = delete;
    SystemSleepWatcher& operator=(const SystemSleepWatcher&) = delete;

    // Set by the model before start; called once per will-sleep message.
    std::function<void(AllowSleep)> onWillSleep;

    // Registers for the system's power messages, once; later calls do nothing.
    void start();
    // The reaction to one power message.
    void handle(std::uint32_t messageType, std::int64_t argument);

    // The root connection; 0 while not registered.
    std::uint32_t rootPort() const { return rootPort_; }

private:
    MainLoop& loop_;
    std::shared_ptr<SleepNotifications> notifications_;
    std::uint32_t rootPort_ = 0;
    // Lets the registered handler reach the watcher only while it exists.
    std::shared_ptr<SystemSleepWatcher*> self_;
};

}  // namespace orvell::app
