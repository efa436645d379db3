#pragma once

// FakeSleepNotifications: power messages sent by the test (`send`, delivered at once on the
// caller's thread, as the system does on the main thread) and the answers noted in order.
// Registration answers `rootPort` (0 to fail) and is counted.

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/power/SleepNotifications.hpp"

namespace orvell::testing {

class FakeSleepNotifications final : public SleepNotifications {
public:
    struct Answer {
        std::uint32_t rootPort;
        std::int64_t notification;
        bool operator==(const Answer&) const = default;
    };

    std::uint32_t rootPort = 77;
    int registrations = 0;
    std::vector<Answer> answers;

    std::uint32_t registerForSystemPower(Handler handler) override {
        ++registrations;
        if (rootPort != 0) {
            handler_ = std::move(handler);
        }
        return rootPort;
    }
    void allowPowerChange(std::uint32_t port, std::int64_t notification) override {
        answers.push_back({port, notification});
    }

    void send(PowerMessage type, std::int64_t argument) {
        send(static_cast<std::uint32_t>(type), argument);
    }
    void send(std::uint32_t type, std::int64_t argument) {
        if (handler_) {
            handler_(type, argument);
        }
    }

private:
    Handler handler_;
};

}  // namespace orvell::testing
