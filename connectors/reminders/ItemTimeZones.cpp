/*
 * Turns a local date and time with a TZID into an instant, using the system's zone of that name
 * or, when there is none, the VTIMEZONE that the calendar itself carries. Such a zone is parsed
 * once into observances, then expanded into a list of clock changes around each local year asked
 * for, and both results are cached. Expanding a rule draws on one step budget shared by all zones
 * of the calendar; when it runs out, the expansion is dropped whole, because its list of changes
 * may be incomplete. Anything in a zone that cannot be expanded exactly makes the whole zone
 * unusable instead of approximate.
 */
#include "connectors/reminders/ItemTimeZones.hpp"

#include <libical/ical.h>

#include <algorithm>
#include <string_view>

namespace orvell::reminders::vdir {

namespace {

constexpr std::int64_t secondsPerDay = 86400;
// Clock changes of one zone in the years worked out; a zone is a handful a year.
constexpr std::size_t maximumChanges = 1000;
// Days a file's own zones may weigh up, all together: plenty for any zone written by a calendar
// tool, and a bound on what a file made to be slow can cost.
constexpr std::size_t stepsPerFile = 1'000'000;
// The Gregorian calendar repeats every 400 years: a rule that picks no day in 400 of its years
// never picks one.
constexpr int calendarCycle = 400;

// Counts seconds as if the local time were UTC, with no offset applied. Results compare directly
// only with other local seconds; subtracting the offset in force gives the instant.
std::int64_t localSecond(const LocalDateTime& time) {
    return daysFromCivil(time.year, time.month, time.day) * secondsPerDay + time.hour * 3600 +
           time.minute * 60 + time.second;
}

// daysPicked subtracts this from a rule's weekday, so both must use the same numbering; ruleOf
// stores 0 for Sunday up to 6 for Saturday.
int weekdayOf(int year, int month, int day) {
    return civilFromDays(daysFromCivil(year, month, day)).weekday;
}

// The days of a month a rule picks, ascending; each day weighed counts one step.
std::vector<int> daysPicked(const YearlyZoneRule& rule, int startDay, int year, int month,
                            std::size_t& steps) {
    const int length = daysInMonth(year, month);
    // Negative month days count from the end: in a 31-day month -1 gives 31 and -31 gives 1. In a
    // 30-day month -31 gives 0, which weigh drops.
    const auto resolved = [&](int monthDay) {
        return monthDay > 0 ? monthDay : length + 1 + monthDay;
    };
    std::vector<int> days;
    // A step is spent even on a day that is then rejected, so rules that pick nothing still use up
    // the budget. At zero steps days are silently left out, so callers must check steps and
    // discard the result.
    const auto weigh = [&](int day) {
        if (steps == 0) {
            return;
        }
        --steps;
        if (day < 1 || day > length) {
            return;
        }
        // With both weekdays and month days given, a day must satisfy both: Sundays limited to
        // days 8 to 14 leave just the second Sunday.
        if (!rule.monthDays.empty() &&
            std::none_of(rule.monthDays.begin(), rule.monthDays.end(),
                         [&](int monthDay) { return resolved(monthDay) == day; })) {
            return;
        }
        days.push_back(day);
    };
    if (!rule.weekdays.empty()) {
        const int first = weekdayOf(year, month, 1);
        for (const auto& [position, weekday] : rule.weekdays) {
            // If a 31-day month starts on a Friday (5), the first Sunday (0) is 1 + (0 - 5 + 7) %
            // 7 = 3, and (31 - 3) / 7 + 1 = 5 Sundays follow from it: 3, 10, 17, 24 and 31.
            const int firstDay = 1 + (weekday - first + 7) % 7;
            const int count = (length - firstDay) / 7 + 1;
            if (position == 0) {
                for (int n = 0; n < count; ++n) {
                    weigh(firstDay + 7 * n);
                }
            } else if (position > 0) {
                // Position 2 in that month gives 3 + 7 = 10. A fifth weekday in a month with four
                // becomes day 0, which costs a step but picks nothing.
                weigh(position <= count ? firstDay + 7 * (position - 1) : 0);
            } else {
                // Position -1 is the last one: 3 + 7 * (5 - 1) = 31.
                weigh(-position <= count ? firstDay + 7 * (count + position) : 0);
            }
        }
    } else if (!rule.monthDays.empty()) {
        for (int monthDay : rule.monthDays) {
            weigh(resolved(monthDay));
        }
    } else {
        // A rule without day parts repeats on DTSTART's day; a 31st is skipped in shorter months,
        // not moved.
        weigh(startDay);
    }
    // Two parts can name the same day, such as the fifth and the last Sunday. Left in, the
    // duplicate would be counted twice towards COUNT.
    std::sort(days.begin(), days.end());
    days.erase(std::unique(days.begin(), days.end()), days.end());
    return days;
}

// The onsets of an observance's rule in `year` (local seconds, ascending) from its DTSTART on,
// whatever its end.
std::vector<std::int64_t> ruleOnsets(const ZoneObservance& observance, int year,
                                     std::size_t& steps) {
    // The observance must have a rule here, and its interval must be at least 1, which make
    // ensures, or the remainder below would divide by zero.
    const YearlyZoneRule& rule = *observance.rule;
    const LocalDateTime& start = observance.start;
    std::vector<std::int64_t> onsets;
    // Years between intervals have no onsets and cost no steps: a start in 2000 with interval 3
    // passes 2003 but not 2004.
    if (year < start.year || year > 9999 || (year - start.year) % rule.interval != 0) {
        return onsets;
    }
    const std::int64_t timeOfDay = start.hour * 3600 + start.minute * 60 + start.second;
    const std::int64_t first = localSecond(start);
    const std::vector<int> startMonth{start.month};
    for (int month : rule.months.empty() ? startMonth : rule.months) {
        for (int day : daysPicked(rule, start.day, year, month, steps)) {
            const std::int64_t onset = daysFromCivil(year, month, day) * secondsPerDay + timeOfDay;
            // In the starting year a rule can also pick days earlier than DTSTART; those are not
            // onsets and must not be counted.
            if (onset >= first) {
                onsets.push_back(onset);
            }
        }
    }
    std::sort(onsets.begin(), onsets.end());
    return onsets;
}

// Gathers the onsets of all observances in any order, then sorts them into one TimeZone. Going
// over the limit is remembered by the list's size, so add needs no failure result and zone
// refuses.
class ChangeList {
public:
    // An onset at a local time in the observance's offset before it, or at a UTC instant.
    void add(const ZoneObservance& observance, std::int64_t second, bool utc) {
        // The test lets the list reach 1001 entries, one over the limit, which is how zone can
        // tell an overflow from a list that is exactly full.
        if (changes_.size() > maximumChanges) {
            return;
        }
        // The clock still shows the old offset when the change comes, so offsetFrom is the one to
        // subtract: 02:00 local at -18000 becomes 07:00 UTC.
        changes_.push_back({utc ? second : second - observance.offsetFrom,
                            TimeZone::Offset{observance.offsetTo, observance.daylight},
                            observance.offsetFrom});
    }

    std::optional<TimeZone> zone(const std::string& tzid) {
        if (changes_.empty() || changes_.size() > maximumChanges) {
            return std::nullopt;
        }
        // The sort must be stable: entries at the same instant keep the order they were added in,
        // which decides the one kept below.
        std::stable_sort(changes_.begin(), changes_.end(),
                         [](const Entry& a, const Entry& b) { return a.at < b.at; });
        // Before its first change a zone keeps the offset that change starts from.
        const TimeZone::Offset initial{changes_.front().from, false};
        std::vector<TimeZone::Change> changes;
        for (const Entry& entry : changes_) {
            if (!changes.empty() && changes.back().atSecond == entry.at) {
                continue;  // two observances at one instant: the first named stays
            }
            changes.push_back({entry.at, entry.offset});
        }
        return TimeZone::fromChanges(tzid, initial, changes);
    }

private:
    struct Entry {
        std::int64_t at = 0;
        TimeZone::Offset offset;
        int from = 0;
    };
    std::vector<Entry> changes_;
};

// libical marks the end of each BY list with this value, so finding it first means the rule has no
// such part.
bool isEmpty(const short* values) {
    return values[0] == ICAL_RECURRENCE_ARRAY_MAX;
}

// Also stops at the array's size, since a completely filled list may have no end marker.
template <std::size_t Size>
std::vector<short> valuesOf(const short (&values)[Size]) {
    std::vector<short> out;
    for (std::size_t i = 0; i < Size && values[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
        out.push_back(values[i]);
    }
    return out;
}

// Converts a recurrence into the few parts that daysPicked and ruleOnsets can expand. Any other
// part gives nullopt, and read then refuses the zone, as ignoring the part would produce wrong
// change dates.
std::optional<YearlyZoneRule> ruleOf(const icalrecurrencetype& value) {
    if (value.freq != ICAL_YEARLY_RECURRENCE || (value.rscale != nullptr && *value.rscale) ||
        !isEmpty(value.by_second) || !isEmpty(value.by_minute) || !isEmpty(value.by_hour) ||
        !isEmpty(value.by_year_day) || !isEmpty(value.by_week_no) || !isEmpty(value.by_set_pos)) {
        return std::nullopt;
    }
    YearlyZoneRule rule;
    // An interval of 0 or less is taken as every year, which keeps the year arithmetic from
    // dividing by zero.
    rule.interval = value.interval > 0 ? value.interval : 1;
    for (short month : valuesOf(value.by_month)) {
        const int number = icalrecurrencetype_month_month(month);
        if (icalrecurrencetype_month_is_leap(month) || number < 1 || number > 12) {
            return std::nullopt;
        }
        rule.months.push_back(number);
    }
    for (short day : valuesOf(value.by_day)) {
        // libical packs position and weekday into one number and counts Sunday as 1, so the last
        // Sunday becomes position -1, weekday 0. An unset weekday is 0 there and -1 here, and is
        // refused.
        const int weekday = static_cast<int>(icalrecurrencetype_day_day_of_week(day)) - 1;
        const int position = icalrecurrencetype_day_position(day);
        if (weekday < 0 || weekday > 6 || position < -5 || position > 5) {
            return std::nullopt;
        }
        rule.weekdays.emplace_back(position, weekday);
    }
    for (short day : valuesOf(value.by_month_day)) {
        if (day == 0 || day < -31 || day > 31) {
            return std::nullopt;
        }
        rule.monthDays.push_back(day);
    }
    // A zone changes on a day of a named month, not on every month's.
    if (rule.months.size() > 12 || rule.weekdays.size() > 7 || rule.monthDays.size() > 31 ||
        ((!rule.weekdays.empty() || !rule.monthDays.empty()) && rule.months.empty())) {
        return std::nullopt;
    }
    std::sort(rule.months.begin(), rule.months.end());
    if (!icaltime_is_null_time(value.until)) {
        if (!plausible(value.until)) {
            return std::nullopt;
        }
        std::int64_t until = localSecond(wallTime(value.until));
        // A date-only UNTIL includes its whole day, so it is moved to 23:59:59; otherwise a change
        // at 02:00 that day would be lost.
        if (value.until.is_date) {
            until += secondsPerDay - 1;
        }
        rule.untilSecond = until;
        // Kept so that around knows whether to compare the limit with the onset's local second or
        // its UTC second.
        rule.untilIsUTC = icaltime_is_utc(value.until) != 0;
    }
    if (value.count > 0) {
        rule.count = value.count;
    }
    return rule;
}

}  // namespace

// Accepts a time only if its fields can go through the date arithmetic here. The month is checked
// before daysInMonth is asked about it, and a date-only value passes without its clock fields
// being looked at.
bool plausible(const icaltimetype& time) {
    if (icaltime_is_null_time(time) || time.year < 1 || time.year > 9999 || time.month < 1 ||
        time.month > 12 || time.day < 1 || time.day > daysInMonth(time.year, time.month)) {
        return false;
    }
    // Second 60 is allowed for leap seconds; wallTime turns it into 59.
    return time.is_date || (time.hour >= 0 && time.hour < 24 && time.minute >= 0 &&
                            time.minute < 60 && time.second >= 0 && time.second < 61);
}

// Copies the clock fields as written, without converting from any zone, so callers must note
// separately whether the time was UTC.
LocalDateTime wallTime(const icaltimetype& time) {
    LocalDateTime local;
    local.year = time.year;
    local.month = time.month;
    local.day = time.day;
    if (!time.is_date) {
        local.hour = time.hour;
        local.minute = time.minute;
        local.second = std::min(time.second, 59);
    }
    return local;
}

OwnTimeZone::OwnTimeZone(std::string tzid, std::vector<ZoneObservance> observances)
    : tzid_(std::move(tzid)), observances_(std::move(observances)) {}

// Refuses an empty list, and limits observances and their extra dates together: two observances
// with three dates each count as 8.
std::optional<OwnTimeZone> OwnTimeZone::make(std::string tzid,
                                             std::vector<ZoneObservance> observances) {
    std::size_t count = 0;
    for (const ZoneObservance& observance : observances) {
        count += 1 + observance.dates.size();
        if (observance.rule && observance.rule->interval < 1) {
            return std::nullopt;
        }
    }
    if (observances.empty() || count > maximumObservances) {
        return std::nullopt;
    }
    return OwnTimeZone(std::move(tzid), std::move(observances));
}

// Reads the STANDARD and DAYLIGHT parts and gives nullopt as soon as one is malformed, so a zone
// is never built from only some of its parts. The limit is checked while reading, before a long
// list builds up.
std::optional<OwnTimeZone> OwnTimeZone::read(icalcomponent* timeZone) {
    icalproperty* named = icalcomponent_get_first_property(timeZone, ICAL_TZID_PROPERTY);
    const char* tzid = named == nullptr ? nullptr : icalproperty_get_tzid(named);
    if (tzid == nullptr) {
        return std::nullopt;
    }
    std::vector<ZoneObservance> observances;
    std::size_t count = 0;
    for (icalcomponent* part = icalcomponent_get_first_component(timeZone, ICAL_ANY_COMPONENT);
         part != nullptr; part = icalcomponent_get_next_component(timeZone, ICAL_ANY_COMPONENT)) {
        const icalcomponent_kind kind = icalcomponent_isa(part);
        if (kind != ICAL_XSTANDARD_COMPONENT && kind != ICAL_XDAYLIGHT_COMPONENT) {
            continue;
        }
        if (++count > maximumObservances) {
            return std::nullopt;
        }
        ZoneObservance observance;
        observance.daylight = kind == ICAL_XDAYLIGHT_COMPONENT;
        bool started = false, from = false, to = false;
        for (icalproperty* property = icalcomponent_get_first_property(part, ICAL_ANY_PROPERTY);
             property != nullptr;
             property = icalcomponent_get_next_property(part, ICAL_ANY_PROPERTY)) {
            switch (icalproperty_isa(property)) {
                case ICAL_DTSTART_PROPERTY: {
                    const icaltimetype start = icalproperty_get_dtstart(property);
                    // A date-only start is refused because every onset of the rule takes its time
                    // of day from DTSTART.
                    if (started || !plausible(start) || start.is_date) {
                        return std::nullopt;
                    }
                    observance.start = wallTime(start);
                    started = true;
                    break;
                }
                case ICAL_TZOFFSETFROM_PROPERTY:
                    observance.offsetFrom = icalproperty_get_tzoffsetfrom(property);
                    from = true;
                    break;
                case ICAL_TZOFFSETTO_PROPERTY:
                    observance.offsetTo = icalproperty_get_tzoffsetto(property);
                    to = true;
                    break;
                case ICAL_RRULE_PROPERTY:
                    if (observance.rule) {
                        return std::nullopt;
                    }
                    observance.rule = ruleOf(icalproperty_get_rrule(property));
                    if (!observance.rule) {
                        return std::nullopt;
                    }
                    break;
                case ICAL_RDATE_PROPERTY: {
                    const icaldatetimeperiodtype date = icalproperty_get_rdate(property);
                    // An RDATE holds either a time or a period, and libical leaves the other one
                    // null; for a period its start is the onset.
                    const icaltimetype time =
                        icaltime_is_null_time(date.period.start) ? date.time : date.period.start;
                    if (++count > maximumObservances || !plausible(time) || time.is_date) {
                        return std::nullopt;
                    }
                    observance.dates.emplace_back(localSecond(wallTime(time)),
                                                  icaltime_is_utc(time) != 0);
                    break;
                }
                default:
                    break;
            }
        }
        // Without a start and both offsets an onset can be neither placed in UTC nor given an
        // effect.
        if (!started || !from || !to) {
            return std::nullopt;
        }
        observances.push_back(std::move(observance));
    }
    return make(tzid, std::move(observances));
}

// Builds a zone meant for local times in the given year only: single onsets and RDATEs in full,
// but of each rule just the years from two before to one after, plus its last earlier onset. The
// steps used are taken from the caller's budget.
std::optional<TimeZone> OwnTimeZone::around(int year, std::size_t& steps) const {
    ChangeList changes;
    for (const ZoneObservance& observance : observances_) {
        // DTSTART is an onset even without a rule. When the rule picks it again, zone merges the
        // two because they fall at the same instant.
        changes.add(observance, localSecond(observance.start), false);
        for (const auto& [second, utc] : observance.dates) {
            changes.add(observance, second, utc);
        }
        if (!observance.rule) {
            continue;
        }
        const YearlyZoneRule& rule = *observance.rule;
        // The last onset a COUNT allows, when it is reached before the years asked.
        std::optional<std::int64_t> countEnd;
        if (rule.count) {
            int counted = 0;
            int empty = 0;
            // COUNT runs from DTSTART, so counting has to begin in its year however far back that
            // is. With COUNT 3 and one onset a year from 2000, countEnd is the onset in 2002. If
            // the count is not used up by year + 1, countEnd stays empty and excludes nothing.
            for (int y = observance.start.year; y <= year + 1 && !countEnd && empty < calendarCycle;
                 y += rule.interval) {
                const std::vector<std::int64_t> onsets = ruleOnsets(observance, y, steps);
                empty = onsets.empty() ? empty + 1 : 0;
                for (std::int64_t onset : onsets) {
                    if (++counted == *rule.count) {
                        countEnd = onset;
                        break;
                    }
                }
                if (steps == 0) {
                    return std::nullopt;
                }
            }
        }
        const auto allowed = [&](std::int64_t onset) {
            if (countEnd && onset > *countEnd) {
                return false;
            }
            if (rule.untilSecond) {
                // Both limits are inclusive. An onset at 02:00 local with offsetFrom -18000 is
                // compared as 07:00 UTC, so an UNTIL of exactly 07:00 UTC still allows it.
                const std::int64_t at = rule.untilIsUTC ? onset - observance.offsetFrom : onset;
                return at <= *rule.untilSecond;
            }
            return true;
        };
        for (int y = std::max(observance.start.year, year - 2); y <= year + 1; ++y) {
            for (std::int64_t onset : ruleOnsets(observance, y, steps)) {
                if (allowed(onset)) {
                    changes.add(observance, onset, false);
                }
            }
        }
        // The rule's last onset before those years, which sets the clocks they begin with.
        const int before = year - 3;
        if (before >= observance.start.year) {
            // Steps back to a year the interval reaches: for 2025 with a start in 2000 and
            // interval 3, before is 2022, 22 % 3 is 1, and the search begins at 2021.
            int y = before - (before - observance.start.year) % rule.interval;
            for (int tried = 0; y >= observance.start.year && tried < calendarCycle;
                 y -= rule.interval, ++tried) {
                std::vector<std::int64_t> onsets = ruleOnsets(observance, y, steps);
                // Disallowed onsets go first, so that back() is the latest one still in force. A
                // rule that ended long ago is found by walking back to its last valid year.
                std::erase_if(onsets, [&](std::int64_t onset) { return !allowed(onset); });
                if (!onsets.empty()) {
                    changes.add(observance, onsets.back(), false);
                    break;
                }
                if (steps == 0) {
                    break;
                }
            }
        }
        // A budget that ends at exactly zero also counts as run out, since from here it cannot be
        // told whether days were left out.
        if (steps == 0) {
            return std::nullopt;
        }
    }
    return changes.zone(tzid_);
}

// Keeps the calendar pointer for later lookups, so the component must outlive them unless it is
// null, in which case only system zones are found.
ItemTimeZones::ItemTimeZones(icalcomponent* calendar) : calendar_(calendar), steps_(stepsPerFile) {}

// The system's zone wins over one the calendar defines under the same name. Failures are cached
// too, so an unknown or malformed zone is looked up only once.
ItemTimeZones::Named& ItemTimeZones::named(const std::string& tzid) {
    const auto found = zones_.find(tzid);
    if (found != zones_.end()) {
        return found->second;
    }
    Named zone;
    zone.system = TimeZone::named(tzid);
    if (!zone.system && calendar_ != nullptr) {
        for (icalcomponent* own =
                 icalcomponent_get_first_component(calendar_, ICAL_VTIMEZONE_COMPONENT);
             own != nullptr;
             own = icalcomponent_get_next_component(calendar_, ICAL_VTIMEZONE_COMPONENT)) {
            icalproperty* named = icalcomponent_get_first_property(own, ICAL_TZID_PROPERTY);
            const char* text = named == nullptr ? nullptr : icalproperty_get_tzid(named);
            if (text != nullptr && tzid == text) {
                zone.own = OwnTimeZone::read(own);
                // The first VTIMEZONE with a matching TZID decides, even if it could not be read.
                break;
            }
        }
    }
    return zones_.emplace(tzid, std::move(zone)).first->second;
}

std::optional<std::int64_t> ItemTimeZones::instant(const std::string& tzid,
                                                   const LocalDateTime& local) {
    Named& zone = named(tzid);
    if (zone.system) {
        return zone.system->instant(local);
    }
    if (zone.own) {
        auto year = zone.years.find(local.year);
        if (year == zone.years.end()) {
            // The year's result is stored even when it is nullopt, so a failed expansion is not
            // tried again, while years already worked out keep answering after the budget is gone.
            year = zone.years.emplace(local.year, zone.own->around(local.year, steps_)).first;
        }
        if (year->second) {
            return year->second->instant(local);
        }
    }
    // Reached when the name is unknown, its definition was refused or the year could not be
    // expanded. A later success does not clear the flag.
    zoneNotUsed_ = true;
    return std::nullopt;
}

}  // namespace orvell::reminders::vdir
