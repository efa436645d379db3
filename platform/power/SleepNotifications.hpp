#pragma once

// SleepNotifications: the system's power messages to an application, and its answers. A
// registration hands every message (a type and an argument) to a handler on the owner's loop and
// answers a non-zero root connection, or 0 when it can't register. A will-sleep message carries
// a fresh notification number; the system waits for `allowPowerChange` with that number before
// it sleeps. LogindSleepNotifications is this computer's implementation; tests use a fake.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/runtime/MainLoop.hpp"
#include "platform/runtime/UniqueFunction.hpp"

namespace orvell {

class LogindSleepListening;

// The message types a power handler may see.
enum class PowerMessage : std::uint32_t {
    canSystemSleep = 0xE0000270,
    systemWillSleep = 0xE0000280,
    systemWillNotSleep = 0xE0000290,
    systemHasPoweredOn = 0xE0000300,
    systemWillPowerOn = 0xE0000320,
};

class SleepNotifications {
public:
    using Handler = UniqueFunction<void(std::uint32_t messageType, std::int64_t argument)>;

    virtual ~SleepNotifications() = default;
    // Starts delivering power messages to `handler` on the owner's loop; the root connection, or
    // 0 when registering failed.
    virtual std::uint32_t registerForSystemPower(Handler handler) = 0;
    // Lets the power change of `notification` go ahead.
    virtual void allowPowerChange(std::uint32_t rootPort, std::int64_t notification) = 0;
};

// logind's PrepareForSleep(true) is a will-sleep message with a fresh notification number. A
// "delay" inhibitor lock held from registration on lets the application answer; allowing the
// change closes it. PrepareForSleep(false) takes the lock again and is a has-powered-on message,
// also told to the did-wake handler. There is no can-sleep message. Registering fails without a
// system bus. Main thread (the loop's) only, apart from the signal's own thread.
class LogindSleepNotifications final : public SleepNotifications {
public:
    static constexpr std::string_view kDelayReason =
        "Orvell tells its service before this computer sleeps";

    explicit LogindSleepNotifications(MainLoop& loop);
    ~LogindSleepNotifications() override;
    LogindSleepNotifications(const LogindSleepNotifications&) = delete;
    LogindSleepNotifications& operator=(const LogindSleepNotifications&) = delete;

    std::uint32_t registerForSystemPower(Handler handler) override;
    void allowPowerChange(std::uint32_t rootPort, std::int64_t notification) override;

    // Called on the loop each time the computer has woken.
    void setDidWake(UniqueFunction<void()> didWake);

    // The errno of the last failed registration (negative), 0 otherwise.
    int lastError() const { return lastError_; }

private:
    struct Link;
    void signalled(bool sleeping);
    void takeDelayLock();

    MainLoop& loop_;
    std::shared_ptr<Link> link_;
    std::unique_ptr<LogindSleepListening> listening_;
    Handler handler_;
    UniqueFunction<void()> didWake_;
    int delayLock_ = -1;
    std::int64_t lastNotification_ = 0;
    std::int64_t pendingNotification_ = 0;
    int lastError_ = 0;
};

}  // namespace orvell
