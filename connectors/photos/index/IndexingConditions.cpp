/*
 * Answers whether background work may run by joining four tests: three read small files under a
 * sysfs root, and the fourth asks an idle source. `readLine` and `entries` keep a missing source
 * apart from an unreadable one, the difference on which the tests build. `mayWork` holds no state
 * between calls, so a change of power, heat or input shows at the next call.
 */
#include "connectors/photos/index/IndexingConditions.hpp"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "platform/power/LogindBus.hpp"

namespace orvell::photos {

namespace {

namespace fs = std::filesystem;

enum class Read { missing, unreadable, read };

// The first line of a small sysfs file, without its newline.
Read readLine(const fs::path& file, std::string& line) {
    std::error_code error;
    // `symlink_status` doesn't follow links, so a dangling link counts as present and then fails
    // to open, which gives unreadable instead of missing.
    if (!fs::exists(fs::symlink_status(file, error))) {
        return error && error != std::errc::no_such_file_or_directory ? Read::unreadable
                                                                      : Read::missing;
    }
    std::ifstream in(file);
    if (!in || !std::getline(in, line)) {
        return Read::unreadable;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\r')) {
        line.pop_back();
    }
    return Read::read;
}

// The whole text must be a number: "45000" gives 45000, while "45000 C", an empty text and a value
// too large for long give none.
std::optional<long> number(const std::string& text) {
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The entries of a sysfs class folder whose names start with `prefix`; none when the folder
// exists but cannot be listed.
std::optional<std::vector<fs::path>> entries(const fs::path& folder, std::string_view prefix) {
    std::vector<fs::path> found;
    std::error_code error;
    if (!fs::exists(folder, error)) {
        return error ? std::nullopt : std::optional(found);
    }
    // A folder that can't be opened yields no entries and sets `error`; the test after the loop
    // tells it from an empty folder.
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.path().filename().string().starts_with(prefix)) {
            found.push_back(entry.path());
        }
    }
    if (error) {
        return std::nullopt;
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

IdleSource logindIdleSource() {
    return [] {
        LogindBus::IdleHint hint;
        const int result = LogindBus::idleHint(hint);
        // These two errors count as no session, which `idleLongEnough` accepts; other negative
        // results become unreadable, which it refuses.
        if (result == -ENOENT || result == -ENXIO) {
            return IdleState{IdleState::Kind::noSession, {}};
        }
        if (result < 0) {
            return IdleState{IdleState::Kind::unreadable, {}};
        }
        if (!hint.idle) {
            return IdleState{IdleState::Kind::active, {}};
        }
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const std::uint64_t nowMicroseconds = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u +
                                              static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
        // Both times must come from the monotonic clock. Unsigned subtraction would wrap if the
        // hint were later than now, so that case gives 0; now at 90 s and a hint from 25 s give
        // 65,000 ms.
        const std::uint64_t idle = nowMicroseconds > hint.sinceMonotonicMicroseconds
                                       ? nowMicroseconds - hint.sinceMonotonicMicroseconds
                                       : 0;
        return IdleState{
            IdleState::Kind::idle,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(idle))};
    };
}

LinuxIndexingConditions::LinuxIndexingConditions(std::filesystem::path sysfsRoot, IdleSource idle)
    : root_(std::move(sysfsRoot)), idle_(std::move(idle)) {}

bool LinuxIndexingConditions::mayWork() {
    // `&&` stops at the first false, so the idle source, which may go over the bus, comes last and
    // isn't asked when a sysfs test fails.
    return lowPowerModeOff() && thermalStateComfortable() && onMainsPower() && idleLongEnough();
}

bool LinuxIndexingConditions::lowPowerModeOff() const {
    std::string profile;
    switch (readLine(root_ / "firmware/acpi/platform_profile", profile)) {
        case Read::missing:
            return true;
        case Read::unreadable:
            return false;
        case Read::read:
            return profile != "low-power";
    }
    return false;
}

bool LinuxIndexingConditions::thermalStateComfortable() const {
    const auto zones = entries(root_ / "class/thermal", "thermal_zone");
    if (!zones) {
        return false;
    }
    for (const fs::path& zone : *zones) {
        std::string text;
        // Once a zone is listed its temperature must be readable; here even a missing file blocks
        // work.
        if (readLine(zone / "temp", text) != Read::read) {
            return false;
        }
        const std::optional<long> temperature = number(text);
        if (!temperature) {
            return false;
        }
        std::optional<long> limit;
        for (int trip = 0;; ++trip) {
            const std::string stem = "trip_point_" + std::to_string(trip);
            std::string type;
            const Read typeRead = readLine(zone / (stem + "_type"), type);
            // Trip points are numbered from 0, and the first number without a type file ends the
            // list.
            if (typeRead == Read::missing) {
                break;
            }
            if (typeRead == Read::unreadable) {
                return false;
            }
            if (type != "passive" && type != "hot" && type != "critical") {
                continue;
            }
            std::string tripText;
            if (readLine(zone / (stem + "_temp"), tripText) != Read::read) {
                return false;
            }
            const std::optional<long> tripTemperature = number(tripText);
            if (!tripTemperature) {
                return false;
            }
            // `limit` starts at the first trip point that counts and falls to the lowest: 105000
            // and then 95000 give 95000, so a zone at 94999 passes and one at 95000 doesn't.
            limit = std::min(limit.value_or(*tripTemperature), *tripTemperature);
        }
        if (*temperature >= limit.value_or(defaultCriticalMillidegrees)) {
            return false;
        }
    }
    return true;
}

bool LinuxIndexingConditions::onMainsPower() const {
    // The empty prefix matches every entry, since the type is read from a file and not from the
    // name.
    const auto supplies = entries(root_ / "class/power_supply", "");
    if (!supplies) {
        return false;
    }
    bool battery = false;
    bool mains = false;
    for (const fs::path& supply : *supplies) {
        std::string type;
        if (readLine(supply / "type", type) != Read::read) {
            return false;
        }
        if (type == "Battery") {
            std::string scope;
            const Read scopeRead = readLine(supply / "scope", scope);
            if (scopeRead == Read::unreadable) {
                return false;
            }
            // A mouse's or a keyboard's battery says nothing about this machine's power.
            battery = battery || scopeRead == Read::missing || scope != "Device";
        } else if (type == "Mains" || type == "USB") {
            std::string online;
            if (readLine(supply / "online", online) != Read::read) {
                return false;
            }
            mains = mains || online == "1";
        }
    }
    // Without a system battery the machine counts as plugged in, even if no supply reports online;
    // with one, a single online supply is enough.
    return !battery || mains;
}

bool LinuxIndexingConditions::idleLongEnough() const {
    // Calling an empty std::function would throw, so without a source the test passes.
    if (!idle_) {
        return true;
    }
    const IdleState state = idle_();
    switch (state.kind) {
        case IdleState::Kind::noSession:
            return true;
        case IdleState::Kind::idle:
            return state.idleFor >= minimumIdle;
        case IdleState::Kind::active:
        case IdleState::Kind::unreadable:
            return false;
    }
    return false;
}

}  // namespace orvell::photos
