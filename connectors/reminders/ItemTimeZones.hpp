#pragma once

// The time zones an item file names by TZID. A name the system knows is the system's zone,
// whatever the file's own VTIMEZONE of that name says (calendar tools write zone names and copy
// their rules beside them). Any other name is the file's own VTIMEZONE, when it is plain enough
// to work out here: at most 100 observances (each DTSTART and RDATE counts one), each changing
// the clocks on fixed dates or by one yearly rule (BYMONTH with BYDAY or BYMONTHDAY, UNTIL or
// COUNT), worked out for the few years around the one time asked. Nothing else of the file's zone
// is evaluated; a time in a zone that is not used reads as floating.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/time/TimeZone.hpp"

struct icalcomponent_impl;
typedef struct icalcomponent_impl icalcomponent;
struct icaltimetype;

namespace orvell::reminders::vdir {

// Whether a libical time names a day of the years 1 to 9999, and a time of day that exists.
bool plausible(const icaltimetype& time);
// A libical time's fields as a local date and time (a leap second as the second before it).
LocalDateTime wallTime(const icaltimetype& time);

// A yearly RRULE of an observance.
struct YearlyZoneRule {
    int interval = 1;
    std::vector<int> months;                    // BYMONTH, 1 ... 12; empty: DTSTART's month
    std::vector<std::pair<int, int>> weekdays;  // BYDAY: (position or 0, 0 Sunday ... 6)
    std::vector<int> monthDays;                 // BYMONTHDAY, 1 ... 31 or -31 ... -1
    std::optional<std::int64_t> untilSecond;    // UNTIL, seconds since 1970
    bool untilIsUTC = true;                     // else UNTIL is a local time
    std::optional<int> count;
};

// A STANDARD or DAYLIGHT part of a VTIMEZONE.
struct ZoneObservance {
    bool daylight = false;
    LocalDateTime start;  // DTSTART, in the offset before it
    int offsetFrom = 0;   // seconds east of UTC
    int offsetTo = 0;
    std::optional<YearlyZoneRule> rule;
    // RDATEs: seconds since 1970, in UTC when the flag says so, else local times.
    std::vector<std::pair<std::int64_t, bool>> dates;
};

// A VTIMEZONE of a file, as far as it is worked out here.
class OwnTimeZone {
public:
    static constexpr std::size_t maximumObservances = 100;

    // None when the observances are more than the limit or none, or a rule or offset is out of
    // what is worked out.
    static std::optional<OwnTimeZone> make(std::string tzid,
                                           std::vector<ZoneObservance> observances);
    // Reads a VTIMEZONE component; none as above or when a part is missing or of another form.
    static std::optional<OwnTimeZone> read(icalcomponent* timeZone);

    const std::string& tzid() const { return tzid_; }

    // The zone as it changes from two years before `year` to the year after: enough to convert
    // any local time of `year`. Each day a rule weighs up takes one of `steps`; none when they
    // run out or the changes there are not a zone.
    std::optional<TimeZone> around(int year, std::size_t& steps) const;

private:
    OwnTimeZone(std::string tzid, std::vector<ZoneObservance> observances);

    std::string tzid_;
    std::vector<ZoneObservance> observances_;
};

// The zones of one parsed file, each looked up once.
class ItemTimeZones {
public:
    // `calendar` holds the file's VTIMEZONE components (may be null); it must outlive this.
    explicit ItemTimeZones(icalcomponent* calendar);

    // The instant of a local time in the zone named `tzid`; none when that zone is not used.
    std::optional<std::int64_t> instant(const std::string& tzid, const LocalDateTime& local);

    // Whether a time of the file named a zone that was not used.
    bool zoneNotUsed() const { return zoneNotUsed_; }

private:
    struct Named {
        std::optional<TimeZone> system;
        std::optional<OwnTimeZone> own;
        std::map<int, std::optional<TimeZone>> years;  // the own zone around each year asked
    };
    Named& named(const std::string& tzid);

    icalcomponent* calendar_;
    std::size_t steps_;
    std::map<std::string, Named> zones_;
    bool zoneNotUsed_ = false;
};

}  // namespace orvell::reminders::vdir
