// How a task file's times are read in the zone their TZID names: the system's zone when it
// knows the name, else the file's own VTIMEZONE as far as it is worked out here, else as
// floating times; and how much one file may hold.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "connectors/reminders/VdirItem.hpp"
#include "tests/support/HostileTaskFiles.hpp"

namespace orvell::reminders::vdir {
namespace {

// Writes the time in iCalendar's basic form, for example 20270715T120000 for noon on 15 July 2027.
// There is no Z at the end, so the TZID beside it decides what instant it means.
std::string wallText(const LocalDateTime& time) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d", time.year, time.month, time.day,
                  time.hour, time.minute, time.second);
    return text;
}

LocalDateTime wall(int year, int month, int day, int hour, int minute = 0) {
    return LocalDateTime{year, month, day, hour, minute};
}

// A VTIMEZONE of `tzid` made of `observances` (their lines, "\n" ending each).
std::string zoneText(const std::string& tzid, const std::string& observances) {
    // Helpers write plain "\n" to stay readable, and the conversion to iCalendar's "\r\n" happens
    // once, here. Observances passed in must not contain "\r\n" already, or the carriage return
    // would be doubled.
    std::string text = "BEGIN:VTIMEZONE\nTZID:" + tzid + "\n" + observances + "END:VTIMEZONE\n";
    std::string crlf;
    for (char c : text) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    return crlf;
}

// Builds one STANDARD or DAYLIGHT block. The start is wall time under the offset in force before
// the change. Anything in `more`, such as a rule, must end with "\n", because the next property
// follows it directly.
std::string observance(const char* kind, const char* start, const char* from, const char* to,
                       const std::string& more = "") {
    return std::string("BEGIN:") + kind + "\nDTSTART:" + start + "\n" + more +
           "TZOFFSETFROM:" + from + "\nTZOFFSETTO:" + to + "\nEND:" + kind + "\n";
}

// The zone text goes in as it is, so it must come from zoneText or be empty. The task names its
// zone by `tzid` whether or not the text defines one, which lets tests ask for a zone that isn't
// there.
std::string taskDue(const std::string& zones, const std::string& tzid, const LocalDateTime& due) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + zones +
           "BEGIN:VTODO\r\nUID:t\r\nDUE;TZID=" + tzid + ":" + wallText(due) +
           "\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
}

// Takes an instant in milliseconds, as TimeZone::instant gives it, and drops the seconds.
DateComponents utcFields(std::int64_t instant) {
    const LocalDateTime time = TimeZone::utc().localDateTime(instant);
    return {time.year, time.month, time.day, time.hour, time.minute};
}

// The expected due of a floating time: the same fields as in the file, with no offset applied.
DateComponents asWritten(const LocalDateTime& time) {
    return {time.year, time.month, time.day, time.hour, time.minute};
}

// Read with UTC as the store's zone, a due names its instant's UTC fields.
ParsedItem read(const std::string& text) {
    return parseItem(text, TimeZone::utc());
}

// Clocks go forward on the second Sunday of March and back on the first Sunday of November. Both
// starts are themselves such Sundays, so the first change and the rule agree.
const std::string usSince2007 = observance("DAYLIGHT", "20070311T020000", "-0500", "-0400",
                                           "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\n") +
                                observance("STANDARD", "20071104T020000", "-0400", "-0500",
                                           "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\n");
// UNTIL is in UTC while the start is wall time. The last spring change, 02:00 at -0500, is 07:00Z;
// the last autumn one, 02:00 at -0400, is 06:00Z. An end worked out with the wrong offset could
// lose the final change.
const std::string us1987To2006 =
    observance("DAYLIGHT", "19870405T020000", "-0500", "-0400",
               "RRULE:FREQ=YEARLY;BYMONTH=4;BYDAY=1SU;UNTIL=20060402T070000Z\n") +
    observance("STANDARD", "19671029T020000", "-0400", "-0500",
               "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU;UNTIL=20061029T060000Z\n");
// The 2007 rules again, by day of the month and weekday.
const std::string usByMonthDay =
    observance("DAYLIGHT", "20070311T020000", "-0500", "-0400",
               "RRULE:FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=8,9,10,11,12,13,14;BYDAY=SU\n") +
    observance("STANDARD", "20071104T020000", "-0400", "-0500",
               "RRULE:FREQ=YEARLY;BYMONTH=11;BYMONTHDAY=1,2,3,4,5,6,7;BYDAY=SU\n");
// Here summer time runs over the new year, from October to April, so in January the change that
// counts is the one from the year before.
const std::string sydneySince2008 = observance("DAYLIGHT", "20081005T020000", "+1000", "+1100",
                                               "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=1SU\n") +
                                    observance("STANDARD", "20080406T030000", "+1100", "+1000",
                                               "RRULE:FREQ=YEARLY;BYMONTH=4;BYDAY=1SU\n");

// A task with an alarm at each of `times`, in the zone `tzid`.
std::string alarmsAt(const std::string& zones, const std::string& tzid,
                     const std::vector<LocalDateTime>& times) {
    // Putting many times into one file as alarms checks them all against a single definition of
    // the zone.
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + zones + "BEGIN:VTODO\r\nUID:t\r\n";
    for (const LocalDateTime& time : times) {
        text += "BEGIN:VALARM\r\nTRIGGER;VALUE=DATE-TIME;TZID=" + tzid + ":" + wallText(time) +
                "\r\nEND:VALARM\r\n";
    }
    return text + "END:VTODO\r\nEND:VCALENDAR\r\n";
}

TEST(ItemTimeZonesTest, AFilesOwnYearlyRulesAgreeWithTheSystemsZone) {
    struct Case {
        const char* name;
        std::string observances;
        const char* systemZone;
        int firstYear;
        int lastYear;
    };
    // Each range begins after the file's rules do, so there are changes to go by from its first
    // year. In the row by day of the month, the Sunday among days 8 to 14 is the second Sunday,
    // which must give the same dates as 2SU.
    const std::vector<Case> cases = {
        {"New York since 2007", usSince2007, "America/New_York", 2008, 2040},
        {"New York, both rule sets", us1987To2006 + usSince2007, "America/New_York", 1990, 2030},
        {"by day of the month", usByMonthDay, "America/New_York", 2008, 2030},
        {"Sydney", sydneySince2008, "Australia/Sydney", 2009, 2030},
    };
    for (const Case& zone : cases) {
        SCOPED_TRACE(zone.name);
        // value() throws if the system doesn't know the name, so this test needs the system's time
        // zone data.
        const TimeZone system = TimeZone::named(zone.systemZone).value();
        // The name must be one the system doesn't know. Under a real name the system's zone would
        // be used, and the test would compare it with itself.
        const std::string zones = zoneText("Custom/Zone", zone.observances);
        // Midwinter and midsummer, and the nights of every Sunday of the months clocks change
        // in, gaps and repeated hours included.
        std::vector<LocalDateTime> times;
        for (int year = zone.firstYear; year <= zone.lastYear; ++year) {
            times.push_back(wall(year, 1, 15, 12));
            times.push_back(wall(year, 7, 15, 12));
            // Together these months hold the clock changes of both places: March, April, October
            // and November for New York's two rule sets, April and October for Sydney.
            for (int month : {3, 4, 10, 11}) {
                for (int day = 1; day <= daysInMonth(year, month); ++day) {
                    if (civilFromDays(daysFromCivil(year, month, day)).weekday == 0) {
                        // Half past each hour falls on both sides of a change and inside it. In
                        // New York 02:30 is skipped in March and 01:30 comes twice in November; in
                        // Sydney 02:30 comes twice in April.
                        for (int hour : {1, 2, 3}) {
                            times.push_back(wall(year, month, day, hour, 30));
                        }
                    }
                }
            }
        }
        // As alarms, a few hundred a file: each file works its zone out once a year.
        for (std::size_t first = 0; first < times.size(); first += 500) {
            // The last batch is cut to what remains. With 500 alarms plus the calendar, task and
            // zone parts, a file stays well under the thousand components it may hold.
            const std::vector<LocalDateTime> some(
                times.begin() + static_cast<std::ptrdiff_t>(first),
                times.begin() + static_cast<std::ptrdiff_t>(std::min(first + 500, times.size())));
            const ParsedItem item = read(alarmsAt(zones, "Custom/Zone", some));
            // Stops here on a mismatch, since the loop below indexes the alarms by the position of
            // their times.
            ASSERT_EQ(item.record.alarms.size(), some.size());
            EXPECT_FALSE(item.zoneNotUsed);
            for (std::size_t i = 0; i < some.size(); ++i) {
                // The system's zone also gives an instant for skipped and repeated times, so the
                // file's rules must settle those the same way and not just agree on plain times.
                const Date expected(std::chrono::milliseconds(*system.instant(some[i])));
                EXPECT_EQ(item.record.alarms[i], ReminderAlarmRecord::absolute(expected))
                    << wallText(some[i]);
            }
        }
        // A due reads the same way.
        const LocalDateTime summer = wall(2027, 7, 15, 12);
        EXPECT_EQ(read(taskDue(zones, "Custom/Zone", summer)).record.due,
                  utcFields(*system.instant(summer)));
    }
}

TEST(ItemTimeZonesTest, ChangesOnFixedDatesAndRulesThatEnd) {
    struct Case {
        const char* name;
        std::string zones;
        LocalDateTime due;
        DateComponents utc;
    };
    // The yearly rules stop in 2010 and one single change to -0300 follows in 2015, leaving years
    // between them in which nothing changes.
    const std::string ended =
        observance("DAYLIGHT", "20000402T020000", "-0500", "-0400",
                   "RRULE:FREQ=YEARLY;BYMONTH=4;BYDAY=1SU;UNTIL=20100404T070000Z\n") +
        observance("STANDARD", "20001029T020000", "-0400", "-0500",
                   "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU;UNTIL=20101031T060000Z\n") +
        observance("STANDARD", "20150101T000000", "-0500", "-0300");
    // Summer time for good from 2010 on.
    const std::string keptSummer =
        observance("DAYLIGHT", "20000402T020000", "-0500", "-0400",
                   "RRULE:FREQ=YEARLY;BYMONTH=4;BYDAY=1SU;UNTIL=20100404T070000Z\n") +
        observance("STANDARD", "20001029T020000", "-0400", "-0500",
                   "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU;UNTIL=20091025T060000Z\n");
    // Three occurrences each cover 2020, 2021 and 2022. From November 2022 the zone stays at
    // -0500, so noon in July 2023 is 17:00 UTC instead of 16:00.
    const std::string counted = observance("DAYLIGHT", "20200308T020000", "-0500", "-0400",
                                           "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU;COUNT=3\n") +
                                observance("STANDARD", "20201101T020000", "-0400", "-0500",
                                           "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU;COUNT=3\n");
    // No rules here: a start counts as a change by itself and RDATE adds one more, so 2027 comes
    // from the starts and 2028 from the added dates.
    const std::string fixed =
        observance("STANDARD", "19700101T000000", "+0100", "+0100") +
        observance("DAYLIGHT", "20270301T020000", "+0100", "+0200", "RDATE:20280301T020000\n") +
        observance("STANDARD", "20271001T030000", "+0200", "+0100", "RDATE:20281001T030000\n");
    std::string hundred;
    // The years 1930 to 2029 make exactly 100 observances, the most that is still worked out. Odd
    // years change to +0200, so noon in 2029 is 10:00 UTC.
    for (int year = 1930; year < 2030; ++year) {
        const std::string start = std::to_string(year) + "0101T000000";
        hundred += observance("STANDARD", start.c_str(), "+0100", year % 2 ? "+0200" : "+0100");
    }
    // In the row where summer is kept, the last change is that of April 2010, so even January 2013
    // is at -0400. Before any change, the offset that the first change starts from applies: -0500
    // turns noon in 2019 into 17:00 UTC. For Berlin the file claims +0300, which would give 09:00;
    // the expected 10:00 comes from the system's +0200.
    const std::vector<Case> cases = {
        {"during the rules", zoneText("Z", ended), wall(2009, 7, 1, 12), {2009, 7, 1, 16, 0}},
        // The years asked hold no change: the rules' last one, in 2010, still holds.
        {"after the rules", zoneText("Z", ended), wall(2013, 7, 1, 12), {2013, 7, 1, 17, 0}},
        {"after a later change", zoneText("Z", ended), wall(2016, 7, 1, 12), {2016, 7, 1, 15, 0}},
        {"summer kept", zoneText("Z", keptSummer), wall(2013, 1, 15, 12), {2013, 1, 15, 16, 0}},
        {"within the count", zoneText("Z", counted), wall(2022, 7, 1, 12), {2022, 7, 1, 16, 0}},
        {"past the count", zoneText("Z", counted), wall(2023, 7, 1, 12), {2023, 7, 1, 17, 0}},
        {"before any change", zoneText("Z", counted), wall(2019, 7, 1, 12), {2019, 7, 1, 17, 0}},
        {"a fixed summer", zoneText("Z", fixed), wall(2027, 6, 1, 12), {2027, 6, 1, 10, 0}},
        {"a fixed winter", zoneText("Z", fixed), wall(2027, 12, 1, 12), {2027, 12, 1, 11, 0}},
        {"an RDATE summer", zoneText("Z", fixed), wall(2028, 6, 1, 12), {2028, 6, 1, 10, 0}},
        {"100 observances", zoneText("Z", hundred), wall(2029, 6, 1, 12), {2029, 6, 1, 10, 0}},
        // A name the system knows is its zone, whatever the file says of it.
        {"a system name",
         zoneText("Europe/Berlin", observance("STANDARD", "19700101T000000", "+0300", "+0300")),
         wall(2027, 7, 1, 12),
         {2027, 7, 1, 10, 0}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // The task has to name the zone its row defines, and one row defines a name other than Z.
        const std::string tzid =
            row.zones.find("TZID:Europe/Berlin") == std::string::npos ? "Z" : "Europe/Berlin";
        const ParsedItem item = read(taskDue(row.zones, tzid, row.due));
        EXPECT_EQ(item.record.due, row.utc);
        // A right due isn't enough: the item must also say that its zone was used.
        EXPECT_FALSE(item.zoneNotUsed);
    }
}

TEST(ItemTimeZonesTest, AZoneNotWorkedOutLeavesTheTimeFloating) {
    std::string tooMany;
    // Counts up to and including 2030, which makes 101 observances, one too many. Their offsets
    // don't differ, so nothing but their number can be the reason for refusal.
    for (int year = 1930; year <= 2030; ++year) {
        const std::string start = std::to_string(year) + "0101T000000";
        tooMany += observance("STANDARD", start.c_str(), "+0100", "+0100");
    }
    // Puts the rule into an observance that is otherwise complete, so a refusal can be put down to
    // the rule alone.
    const auto ruled = [](const std::string& rule) {
        return zoneText("Z", observance("STANDARD", "19700101T000000", "+0100", "+0000",
                                        "RRULE:" + rule + "\n"));
    };
    struct Case {
        const char* name;
        std::string zones;
    };
    // Rules are given up when they repeat more often than yearly, name a numbered weekday without
    // a month, or pick by position. The other rows have too many observances, a missing offset, or
    // no zone under the name the task uses.
    const std::vector<Case> cases = {
        {"changes every month", ruled("FREQ=MONTHLY;BYDAY=1SU")},
        {"changes every second", ruled("FREQ=SECONDLY")},
        {"a weekday of no month", ruled("FREQ=YEARLY;BYDAY=1SU")},
        {"a chosen position", ruled("FREQ=YEARLY;BYMONTH=3;BYDAY=SU;BYSETPOS=2")},
        {"101 observances", zoneText("Z", tooMany)},
        {"no offset to", zoneText("Z",
                                  "BEGIN:STANDARD\nDTSTART:19700101T000000\n"
                                  "TZOFFSETFROM:+0100\nEND:STANDARD\n")},
        {"no zone of that name",
         zoneText("Other", observance("STANDARD", "19700101T000000", "+0100", "+0100"))},
        {"no zone at all", ""},
    };
    const LocalDateTime due = wall(2027, 7, 1, 12);
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const ParsedItem item = read(taskDue(row.zones, "Z", due));
        // Failing to work out the zone must not cost the task: it is still read as a reminder.
        ASSERT_TRUE(item.isReminder);
        // Noon stays noon, though the store's zone is UTC and several of these zones give an
        // offset.
        EXPECT_EQ(item.record.due, asWritten(due));
        EXPECT_TRUE(item.zoneNotUsed);
    }
}

TEST(ItemTimeZonesTest, AZoneMadeToHangItsReaderIsNotWorkedOut) {
    const ParsedItem item = read(std::string(testing::secondlyTimeZoneTask));
    ASSERT_TRUE(item.isReminder);
    EXPECT_EQ(item.record.title, "Due in a hostile zone!");
    // The due lies at the very end of the year 9999, so stepping through a zone's changes one by
    // one to reach it could take extremely long. The zone is left unused and the due keeps its
    // written fields.
    EXPECT_EQ(item.record.due, (DateComponents{9999, 12, 31, 23, 59}));
    EXPECT_TRUE(item.zoneNotUsed);
}

TEST(ItemTimeZonesTest, AFileHoldsAtMostTenThousandPropertiesAndAThousandComponents) {
    // `fillers` is how often `filler` is repeated inside the task, and `read` is whether the file
    // should still be accepted.
    struct Case {
        const char* name;
        std::size_t fillers;
        std::string filler;
        bool read;
    };
    // The calendar and task count two of each beside the fillers.
    const std::vector<Case> cases = {
        {"10,000 properties", maximumItemProperties - 2, "X-FILL:x\r\n", true},
        {"10,001 properties", maximumItemProperties - 1, "X-FILL:x\r\n", false},
        {"folded lines count once", maximumItemProperties - 2, "X-FILL:x\r\n y\r\n z\r\n", true},
        {"1,000 components", maximumItemComponents - 2, "BEGIN:VALARM\r\nEND:VALARM\r\n", true},
        {"1,001 components", maximumItemComponents - 1, "begin:VALARM\r\nEND:VALARM\r\n", false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:t\r\n";
        for (std::size_t i = 0; i < row.fillers; ++i) {
            text += row.filler;
        }
        text += "END:VTODO\r\nEND:VCALENDAR\r\n";
        // A file over a limit is refused as a whole: it gives no reminder, rather than one cut off
        // at the limit.
        EXPECT_EQ(read(text).isReminder, row.read);
    }
}

}  // namespace
}  // namespace orvell::reminders::vdir
