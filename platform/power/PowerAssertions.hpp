#pragma once

// PowerAssertions: named assertions that keep the computer from sleeping while they are held.
// Creating one answers a handle, or a return code when the system refuses. LogindPowerAssertions
// is this computer's implementation (logind "block" inhibitor locks); tests use a fake.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace orvell {

using PowerAssertionID = std::uint32_t;

struct PowerAssertionResult {
    // 0 on success; otherwise the system's code (a negative errno here).
    int returnCode = 0;
    // Non-zero on success.
    PowerAssertionID id = 0;

    bool succeeded() const { return returnCode == 0 && id != 0; }
};

class PowerAssertions {
public:
    virtual ~PowerAssertions() = default;
    // Keeps the system from sleeping (not the display) until released.
    virtual PowerAssertionResult createPreventSystemSleep(std::string_view name) = 0;
    // Releases a held assertion; an unknown handle is ignored.
    virtual void release(PowerAssertionID id) = 0;
};

// Each assertion is a logind inhibitor lock ("sleep", "block") on the system bus, held as its
// descriptor and released by closing it. Without a system bus creation fails with its code.
// Releases whatever it still holds when destroyed.
class LogindPowerAssertions final : public PowerAssertions {
public:
    static constexpr std::string_view kWho = "Orvell";

    LogindPowerAssertions() = default;
    ~LogindPowerAssertions() override;
    LogindPowerAssertions(const LogindPowerAssertions&) = delete;
    LogindPowerAssertions& operator=(const LogindPowerAssertions&) = delete;

    PowerAssertionResult createPreventSystemSleep(std::string_view name) override;
    void release(PowerAssertionID id) override;

private:
    std::map<PowerAssertionID, int> held_;
    PowerAssertionID next_ = 1;
};

}  // namespace orvell
