#pragma once

// TimeZone: a time zone read from the system's compiled zone files (TZif, /usr/share/zoneinfo):
// the 64-bit transition table of version 2 and later files (version 1 files fall back to their
// 32-bit table), then, after the last transition, the POSIX rule in the file's footer.
//
// Instants are milliseconds since 1970 (UTC). Local fields use the proleptic Gregorian calendar
// and stay within the years 1 to 9999: instants beyond are clamped to that range, so no
// conversion overflows whatever it is given.
//
// Local times that do not occur once: a time in a gap (clocks moved forward) takes the offset in
// force before the gap; a time that occurs twice (clocks moved back) is its first occurrence. A day
// whose midnight falls in a gap starts at the first instant after the gap.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvell {

// A date and wall-clock time without a zone.
struct LocalDateTime {
    int year = 1970;  // 1 ... 9999
    int month = 1;    // 1 ... 12
    int day = 1;      // 1 ... days in the month
    int hour = 0;     // 0 ... 23
    int minute = 0;
    int second = 0;
    int millisecond = 0;
    int weekday = 4;  // 0 Sunday ... 6 Saturday; ignored on input

    bool operator==(const LocalDateTime&) const = default;
};

// Days since 1970-01-01 of a proleptic Gregorian date (month and day may be out of range and
// are carried over), and back.
std::int64_t daysFromCivil(std::int64_t year, int month, int day);
LocalDateTime civilFromDays(std::int64_t days);
bool isLeapYear(std::int64_t year);
int daysInMonth(std::int64_t year, int month);

// The first and last millisecond the calendar range (years 1 to 9999) holds.
inline constexpr std::int64_t earliestInstant = -62135596800000;  // 0001-01-01T00:00:00Z
inline constexpr std::int64_t latestInstant = 253402300799999;    // 9999-12-31T23:59:59.999Z

class TimeZone {
public:
    // The folder the system keeps its zone files in.
    static const std::filesystem::path& systemZoneFolder();

    // Whether `identifier` has the form of a zone name: parts of letters, digits and "_-+"
    // separated by "/", none empty, "." or "..".
    static bool isValidIdentifier(std::string_view identifier);

    // The zone `identifier` from `folder`; none when the name is not valid, the file lies outside
    // the folder, or does not read as a zone file.
    static std::optional<TimeZone> named(std::string_view identifier,
                                         const std::filesystem::path& folder = systemZoneFolder());

    // The zone read from the bytes of a zone file; none when they are not one.
    static std::optional<TimeZone> fromData(std::string identifier, std::string_view bytes);

    // A zone from a POSIX rule alone ("EST5EDT,M3.2.0,M11.1.0"); none when it does not parse.
    static std::optional<TimeZone> fromRule(std::string identifier, std::string_view rule);

    // A zone from its changes: `initial` before the first, then each change's offset from its
    // instant on. None when an offset is a day or more from UTC or the instants do not ascend.
    struct Offset {
        int seconds = 0;  // east of UTC
        bool daylightSaving = false;
    };
    struct Change {
        std::int64_t atSecond = 0;  // seconds since 1970 (UTC)
        Offset offset;
    };
    static std::optional<TimeZone> fromChanges(std::string identifier, Offset initial,
                                               const std::vector<Change>& changes);

    // Coordinated universal time, built in.
    static TimeZone utc();

    // The computer's zone: `TZ` when it names a zone file, else the zone /etc/localtime links
    // to, else the name in /etc/timezone, else "UTC". `root` replaces "/" for tests.
    static TimeZone local(const std::filesystem::path& folder = systemZoneFolder(),
                          const std::filesystem::path& root = "/");

    const std::string& identifier() const;

    // Seconds east of UTC in force at the instant.
    int offsetSeconds(std::int64_t instantMilliseconds) const;
    // Whether daylight saving time is in force at the instant.
    bool isDaylightSaving(std::int64_t instantMilliseconds) const;

    LocalDateTime localDateTime(std::int64_t instantMilliseconds) const;

    // The instant of a local time (see the rules for gaps and repeats above); none when a field
    // is out of range.
    std::optional<std::int64_t> instant(const LocalDateTime& local) const;

    // The first instant of the local day.
    std::optional<std::int64_t> startOfDay(int year, int month, int day) const;

    struct Data;

private:
    explicit TimeZone(std::shared_ptr<const Data> data);
    std::shared_ptr<const Data> data_;
};

}  // namespace orvell
