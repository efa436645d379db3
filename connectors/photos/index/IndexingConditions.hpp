#pragma once

// IndexingConditions: whether the background content indexer may work now. LinuxIndexingConditions
// answers it on this machine, tested in this order: the platform profile is not "low-power"; no
// thermal zone is at or above its lowest passive, hot or critical trip point (85 °C when it has
// none); when a system battery exists, a mains or USB supply is online; the person's display
// session has been idle for at least a minute.
//
// A source that does not exist gives the comfortable answer (no battery: mains; no thermal zone:
// nominal; no logind or no display session: idle), so desktops, virtual machines and servers
// index; a source that exists but cannot be read answers false.

#include <chrono>
#include <filesystem>
#include <functional>

namespace orvell::photos {

class IndexingConditions {
public:
    virtual ~IndexingConditions() = default;
    virtual bool mayWork() = 0;
};

// What the person's display session says about input.
struct IdleState {
    enum class Kind {
        noSession,   // no logind, or the person has no display session
        idle,        // idle for `idleFor`
        active,      // input recently
        unreadable,  // logind is there but did not answer
    };
    Kind kind = Kind::noSession;
    std::chrono::milliseconds idleFor{0};
};
using IdleSource = std::function<IdleState()>;

// logind's idle hint of the display session over the system bus.
IdleSource logindIdleSource();

class LinuxIndexingConditions final : public IndexingConditions {
public:
    static constexpr std::chrono::seconds minimumIdle{60};
    static constexpr long defaultCriticalMillidegrees = 85'000;

    explicit LinuxIndexingConditions(std::filesystem::path sysfsRoot = "/sys",
                                     IdleSource idle = logindIdleSource());

    bool mayWork() override;

    // Each condition on its own.
    bool lowPowerModeOff() const;
    bool thermalStateComfortable() const;
    bool onMainsPower() const;
    bool idleLongEnough() const;

private:
    std::filesystem::path root_;
    IdleSource idle_;
};

}  // namespace orvell::photos
