/*
 * Checks conversions between UTC instants in milliseconds and local wall-clock fields, from bare
 * calendar arithmetic up to choosing the machine's zone. Zones are built from a name in a zone
 * folder, raw file bytes, a rule string or a list of changes, then asked for offsets, local fields
 * or instants around the points where the offset changes. Expected values are worked out in UTC,
 * read a second way from the same data, or taken from the C library. Many tests need the system's
 * zone files, and one runs zic.
 */
#include "platform/time/TimeZone.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/TemporaryFolder.hpp"

namespace orvell {
namespace {

using testing::ScopedEnvironment;
using testing::TemporaryFolder;

LocalDateTime at(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                 int millisecond = 0) {
    LocalDateTime local;
    local.year = year;
    local.month = month;
    local.day = day;
    local.hour = hour;
    local.minute = minute;
    local.second = second;
    local.millisecond = millisecond;
    return local;
}

std::int64_t utcMilliseconds(int year, int month, int day, int hour = 0, int minute = 0) {
    return (daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60) * 1000;
}

TimeZone zone(const std::string& name) {
    auto found = TimeZone::named(name);
    // gtest's ASSERT macros work only in functions returning void, so a missing zone is recorded
    // as a failure and UTC is returned, which lets the caller go on.
    if (!found) {
        ADD_FAILURE() << "no zone " << name;
        return TimeZone::utc();
    }
    return *found;
}

TEST(CalendarTest, DayArithmeticCoversYearsOneToNineThousand) {
    EXPECT_EQ(daysFromCivil(1970, 1, 1), 0);
    EXPECT_EQ(daysFromCivil(2000, 3, 1), 11017);
    EXPECT_EQ(daysFromCivil(1, 1, 1) * 86400000, earliestInstant);
    EXPECT_EQ(daysFromCivil(10000, 1, 1) * 86400000 - 1, latestInstant);
    // Months outside 1 to 12 carry into the neighbouring year, whereas daysInMonth below answers 0
    // for month 13.
    EXPECT_EQ(daysFromCivil(2025, 13, 1), daysFromCivil(2026, 1, 1));
    EXPECT_EQ(daysFromCivil(2026, 0, 1), daysFromCivil(2025, 12, 1));
    // A step of 997 days gives about 3,660 dates over the range and, being prime, doesn't settle
    // on one weekday.
    for (std::int64_t days = daysFromCivil(1, 1, 1); days <= daysFromCivil(9999, 12, 31);
         days += 997) {
        const LocalDateTime date = civilFromDays(days);
        ASSERT_EQ(daysFromCivil(date.year, date.month, date.day), days);
    }
    EXPECT_EQ(civilFromDays(daysFromCivil(2026, 12, 17)).weekday, 4);  // a Thursday
    EXPECT_EQ(civilFromDays(daysFromCivil(1, 1, 1)).weekday, 1);       // a Monday
    EXPECT_EQ(daysInMonth(1900, 2), 28);
    EXPECT_EQ(daysInMonth(2000, 2), 29);
    EXPECT_EQ(daysInMonth(2026, 13), 0);
}

TEST(TimeZoneTest, OffsetsOnBothSidesOfEachChange) {
    struct Case {
        const char* zone;
        int year, month, day, hour;
        int offsetMinutes;
    };
    // The hours are UTC. Berlin changes at 01:00 UTC, so hour 0 still has 60 minutes and hour 1
    // already 120: the instant of a change belongs to the new offset. Cairo and Lord Howe are
    // checked some days away from their changes, and Lord Howe moves by just half an hour, 660 to
    // 630.
    const Case cases[] = {
        // No daylight saving time since 2022.
        {"America/Mexico_City", 2026, 1, 15, 12, -360},
        {"America/Mexico_City", 2026, 7, 15, 12, -360},
        {"Africa/Cairo", 2026, 4, 22, 12, 120},
        {"Africa/Cairo", 2026, 4, 26, 12, 180},
        {"Africa/Cairo", 2026, 10, 27, 12, 180},
        {"Africa/Cairo", 2026, 11, 1, 12, 120},
        {"Europe/Berlin", 2026, 3, 29, 0, 60},
        {"Europe/Berlin", 2026, 3, 29, 1, 120},
        {"Europe/Berlin", 2026, 10, 25, 0, 120},
        {"Europe/Berlin", 2026, 10, 25, 1, 60},
        {"Asia/Kolkata", 2026, 1, 15, 12, 330},
        {"Asia/Kolkata", 2026, 7, 15, 12, 330},
        {"Australia/Lord_Howe", 2026, 4, 3, 12, 660},
        {"Australia/Lord_Howe", 2026, 4, 7, 12, 630},
        {"Australia/Lord_Howe", 2026, 10, 2, 12, 630},
        {"Australia/Lord_Howe", 2026, 10, 6, 12, 660},
        {"America/New_York", 2026, 3, 8, 6, -300},
        {"America/New_York", 2026, 3, 8, 7, -240},
        {"America/New_York", 2026, 11, 1, 5, -240},
        {"America/New_York", 2026, 11, 1, 6, -300},
        // Past the last transition the file holds: the footer's rule.
        {"America/New_York", 2050, 7, 15, 12, -240},
        {"America/New_York", 2050, 12, 15, 12, -300},
        {"UTC", 2026, 7, 1, 0, 0},
    };
    for (const Case& c : cases) {
        const TimeZone tz = zone(c.zone);
        EXPECT_EQ(tz.identifier(), c.zone);
        EXPECT_EQ(tz.offsetSeconds(utcMilliseconds(c.year, c.month, c.day, c.hour)),
                  c.offsetMinutes * 60)
            << c.zone << " " << c.year << "-" << c.month << "-" << c.day << " " << c.hour << "h";
    }
}

TEST(TimeZoneTest, LocalTimesThatDoNotOccurOnce) {
    const TimeZone newYork = zone("America/New_York");
    struct Case {
        LocalDateTime local;
        std::int64_t instant;
    };
    // In the gap, 2:30 is read at -5 hours and gives 07:30 UTC, later than 3:00, which is read at
    // -4 and gives 07:00; instants don't follow the order of local times there. In autumn 1:30
    // takes the first offset, -4, giving 05:30, while 2:00 occurs once, at -5, giving 07:00.
    const Case cases[] = {
        // In the spring gap: the offset before it.
        {at(2026, 3, 8, 2, 30), utcMilliseconds(2026, 3, 8, 7, 30)},
        {at(2026, 3, 8, 3, 0), utcMilliseconds(2026, 3, 8, 7, 0)},
        {at(2026, 3, 8, 1, 59), utcMilliseconds(2026, 3, 8, 6, 59)},
        // The repeated hour: its first occurrence.
        {at(2026, 11, 1, 1, 30), utcMilliseconds(2026, 11, 1, 5, 30)},
        {at(2026, 11, 1, 2, 0), utcMilliseconds(2026, 11, 1, 7, 0)},
        {at(2026, 11, 1, 0, 59), utcMilliseconds(2026, 11, 1, 4, 59)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(newYork.instant(c.local), c.instant)
            << c.local.month << "-" << c.local.day << " " << c.local.hour << ":" << c.local.minute;
    }

    // Midnight skipped: the day starts when the clocks moved.
    EXPECT_EQ(zone("America/Sao_Paulo").startOfDay(2018, 11, 4), utcMilliseconds(2018, 11, 4, 3));
    // This day starts 23 hours after the one before, since the zone went from -3 to -2 hours in
    // between.
    EXPECT_EQ(zone("America/Sao_Paulo").startOfDay(2018, 11, 5), utcMilliseconds(2018, 11, 5, 2));
    EXPECT_EQ(newYork.startOfDay(2026, 3, 8), utcMilliseconds(2026, 3, 8, 5));
    // A half-hour gap that swallows midnight (the rule is built for the test).
    auto halfHour = TimeZone::fromRule("Test", "<-0230>2:30<-0130>,M3.2.0/23:45,M11.1.0/0");
    // Rule strings count offsets westward, so 2:30 means UTC-2:30. The second Sunday in March is
    // the 8th; at 23:45 the clock jumps to 00:45, so the 9th has no midnight and starts at the
    // jump.
    ASSERT_TRUE(halfHour);
    const std::int64_t change = utcMilliseconds(2026, 3, 9, 2, 15);  // 23:45 local on the 8th
    EXPECT_EQ(halfHour->offsetSeconds(change - 1), -9000);
    EXPECT_EQ(halfHour->offsetSeconds(change), -5400);
    EXPECT_EQ(halfHour->startOfDay(2026, 3, 9), change);
    EXPECT_EQ(halfHour->startOfDay(2026, 3, 8), utcMilliseconds(2026, 3, 8, 2, 30));
}

TEST(TimeZoneTest, AZoneFromItsChangesOnlyWhenTheyAreOne) {
    // fromChanges counts in seconds, unlike the millisecond instants asked of the finished zone,
    // hence the division here and the factor 1000 below.
    const std::int64_t spring = utcMilliseconds(2026, 3, 29, 1) / 1000;
    const std::int64_t autumn = utcMilliseconds(2026, 10, 25, 1) / 1000;
    const TimeZone::Offset winter{3600, false};
    const TimeZone::Offset summer{7200, true};
    const auto made = TimeZone::fromChanges("Test", winter, {{spring, summer}, {autumn, winter}});
    ASSERT_TRUE(made);
    EXPECT_EQ(made->offsetSeconds(spring * 1000 - 1), 3600);
    EXPECT_EQ(made->offsetSeconds(spring * 1000), 7200);
    EXPECT_TRUE(made->isDaylightSaving(spring * 1000));
    EXPECT_EQ(made->offsetSeconds(autumn * 1000), 3600);
    // Local times as the system's zone of the same rules reads them.
    for (const LocalDateTime& local : {at(2026, 3, 29, 2, 30), at(2026, 10, 25, 2, 30)}) {
        // One time falls into the spring gap, the other into the repeated hour, so both ways of
        // building a zone must choose the same offset.
        EXPECT_EQ(made->instant(local), zone("Europe/Berlin").instant(local));
    }

    // An offset of 26 hours is refused both as the first one and inside a change. Changes must be
    // in strictly rising order, so two at the same instant are refused as well.
    const TimeZone::Offset dayAhead{26 * 3600, false};
    EXPECT_FALSE(TimeZone::fromChanges("Test", dayAhead, {}));
    EXPECT_FALSE(TimeZone::fromChanges("Test", winter, {{spring, dayAhead}}));
    EXPECT_FALSE(TimeZone::fromChanges("Test", winter, {{autumn, summer}, {spring, winter}}));
    EXPECT_FALSE(TimeZone::fromChanges("Test", winter, {{spring, summer}, {spring, winter}}));
}

TEST(TimeZoneTest, LocalFieldsRoundTripAndRefuseNonsense) {
    const TimeZone berlin = zone("Europe/Berlin");
    const std::int64_t t = utcMilliseconds(2026, 7, 1, 10, 5) + 42'123;
    const LocalDateTime local = berlin.localDateTime(t);
    EXPECT_EQ(local, (LocalDateTime{2026, 7, 1, 12, 5, 42, 123, 3}));
    EXPECT_EQ(berlin.instant(local), t);
    // A millisecond before the epoch must round down, not towards zero: 23:59:59.999 UTC the day
    // before, plus an hour, is 00:59:59.999 on the first.
    EXPECT_EQ(berlin.localDateTime(-1), (LocalDateTime{1970, 1, 1, 0, 59, 59, 999, 4}));

    // A field out of range gives an empty result instead of carrying over: 29 February 2026
    // doesn't become 1 March.
    for (const LocalDateTime& bad :
         {at(0, 1, 1), at(10000, 1, 1), at(2026, 2, 29), at(2026, 13, 1), at(2026, 1, 1, 24),
          at(2026, 1, 1, 0, 60), at(2026, 1, 1, 0, 0, 0, 1000)}) {
        EXPECT_FALSE(berlin.instant(bad)) << bad.year << "-" << bad.month << "-" << bad.day;
    }
    // Instants beyond the calendar are clamped, never overflowing.
    for (std::int64_t extreme :
         {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
        const LocalDateTime clamped = berlin.localDateTime(extreme);
        EXPECT_TRUE(clamped.year == 1 || clamped.year == 9999 || clamped.year == 10000);
        berlin.offsetSeconds(extreme);
    }
    EXPECT_EQ(berlin.localDateTime(latestInstant).year, 10000);  // east of UTC: the next year
    EXPECT_EQ(TimeZone::utc().localDateTime(latestInstant).year, 9999);
    EXPECT_TRUE(berlin.instant(at(9999, 12, 31, 23, 59, 59, 999)));
    // Midnight at the start of year 1 in Berlin lies before earliestInstant in UTC, and the end of
    // 9999 in New York after latestInstant; both results are held at the limit instead of being
    // refused.
    EXPECT_EQ(berlin.instant(at(1, 1, 1)), earliestInstant);
    EXPECT_EQ(zone("America/New_York").instant(at(9999, 12, 31, 23, 59, 59, 999)), latestInstant);
}

TEST(TimeZoneTest, RefusesNamesOutsideTheFolderAndFilesThatAreNoZone) {
    for (const char* name :
         {"", ".", "..", "../etc/passwd", "Europe/../UTC", "Europe//Berlin", "/etc/localtime",
          "Europe/Berlin/", "Europe/Berlin\n", "Europe\\Berlin", "Europe/Ber lin", "zone.tab"}) {
        EXPECT_FALSE(TimeZone::isValidIdentifier(name)) << name;
        EXPECT_FALSE(TimeZone::named(name)) << name;
    }
    for (const char* name : {"UTC", "Etc/GMT+5", "America/Port-au-Prince", "US/Eastern"}) {
        EXPECT_TRUE(TimeZone::named(name)) << name;
    }

    TemporaryFolder folder;
    std::filesystem::create_directories(folder / "zones");
    const std::string berlin = testing::readFile("/usr/share/zoneinfo/Europe/Berlin").value_or("");
    std::ofstream(folder / "zones/Good", std::ios::binary) << berlin;
    // A link is judged by where it leads: Inside stays in the folder and reads, while Outside
    // points to a real zone elsewhere and is refused.
    std::filesystem::create_symlink("Good", folder / "zones/Inside");
    std::filesystem::create_symlink("/usr/share/zoneinfo/UTC", folder / "zones/Outside");
    std::ofstream(folder / "zones/Large", std::ios::binary) << berlin << std::string(70'000, '\n');
    std::ofstream(folder / "zones/Text", std::ios::binary) << "Europe/Berlin\n";
    std::filesystem::create_directories(folder / "zones/Folder");
    EXPECT_TRUE(TimeZone::named("Good", folder / "zones"));
    EXPECT_TRUE(TimeZone::named("Inside", folder / "zones"));
    for (const char* name : {"Outside", "Large", "Text", "Folder", "Missing"}) {
        EXPECT_FALSE(TimeZone::named(name, folder / "zones")) << name;
    }

    // Every cut of a real file is refused; the whole file reads.
    for (std::size_t length = 0; length < berlin.size(); length += 7) {
        EXPECT_FALSE(TimeZone::fromData("Cut", std::string_view(berlin).substr(0, length)))
            << length;
    }
    EXPECT_TRUE(TimeZone::fromData("Whole", berlin));
    // Header counts the bytes cannot hold.
    std::string huge = berlin;
    // Counts are big-endian, so 0x7f in the first byte claims over two billion entries. The copy
    // is restored after each try, so one count is wrong at a time.
    for (std::size_t at : {32u, 36u}) {  // timecnt, typecnt of the first header
        huge[at] = '\x7f';
        EXPECT_FALSE(TimeZone::fromData("Huge", huge));
        huge = berlin;
    }
    // Among these are a missing offset, just one of the two change dates, month 13, an offset over
    // 24 hours, an unclosed name, J0 where J days count from 1, and dates without a daylight name.
    for (const char* rule : {"", "E", "EST", "EST5EDT,M3.2.0", "EST5EDT,M13.2.0,M11.1.0", "EST25",
                             "<+03", "EST5EDT,J0,J365", "EST5,M3.2.0,M11.1.0"}) {
        EXPECT_FALSE(TimeZone::fromRule("Rule", rule)) << rule;
    }
}

// A version 1 file has only the 32-bit table: it reads, and agrees with the full file within it.
TEST(TimeZoneTest, ReadsVersionOneFiles) {
    const std::string berlin = testing::readFile("/usr/share/zoneinfo/Europe/Berlin").value_or("");
    ASSERT_GT(berlin.size(), 44u);
    const auto count = [&](std::size_t at) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            // The cast keeps bytes above 0x7f from being sign-extended into the higher bits.
            value = (value << 8) | static_cast<unsigned char>(berlin[at + i]);
        }
        return std::size_t{value};
    };
    // The length of the first data block: 5 bytes per transition (a 4-byte time and a type index),
    // 6 per type, 1 per name character, 8 per leap second and 1 per standard or UT indicator. The
    // 44-byte header comes before it.
    const std::size_t v1Size =
        count(32) * 5 + count(36) * 6 + count(40) + count(28) * 8 + count(24) + count(20);
    std::string v1 = berlin.substr(0, 44 + v1Size);
    // Byte 4 is the version; zero marks version 1, so the reader must not look for the 64-bit
    // block that was cut off.
    v1[4] = '\0';
    auto old = TimeZone::fromData("Old", v1);
    auto full = TimeZone::fromData("Full", berlin);
    ASSERT_TRUE(old && full);
    // Both ends fit signed 32-bit seconds, which run from December 1901 to January 2038. The
    // comparison needs an installed file whose 32-bit table is filled, as zic writes it with -b
    // fat.
    for (std::int64_t t = utcMilliseconds(1902, 1, 1); t < utcMilliseconds(2037, 1, 1);
         t += 7 * 3'600'000 + 11 * 60'000) {
        ASSERT_EQ(old->offsetSeconds(t), full->offsetSeconds(t)) << t;
    }
}

TEST(TimeZoneTest, SlimAndFatFilesAgree) {
    TemporaryFolder folder;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before zic reads it.
    std::ofstream(folder / "test.zi") << "Rule T 1990 max - Mar lastSun 1:00u 1:00 S\n"
                                         "Rule T 1990 max - Oct lastSun 1:00u 0 -\n"
                                         "Zone Test/Zone 0:30 - LMT 1980\n"
                                         "  1:00 T CE%sT\n"
                                         "Zone Test/Half 5:45 - XXT 2000 Apr 2 2:00\n"
                                         "  9:30 - YYT\n";
    for (const char* flavour : {"slim", "fat"}) {
        // A slim file leaves the later years to its footer rule, a fat one also lists transitions
        // up to 2037. The quotes keep the shell from splitting the paths.
        const std::string command = "zic -b " + std::string(flavour) + " -d '" +
                                    (folder / flavour).string() + "' '" +
                                    (folder / "test.zi").string() + "' 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << flavour;
    }
    for (const char* name : {"Test/Zone", "Test/Half"}) {
        auto slim = TimeZone::named(name, folder / "slim");
        auto fat = TimeZone::named(name, folder / "fat");
        ASSERT_TRUE(slim && fat) << name;
        // Running to 2080 covers years where the fat file still lists transitions and the slim one
        // uses its rule, then years where both depend on the rule.
        for (std::int64_t t = utcMilliseconds(1970, 1, 1); t < utcMilliseconds(2080, 1, 1);
             t += 5 * 3'600'000 + 17 * 60'000) {
            ASSERT_EQ(slim->offsetSeconds(t), fat->offsetSeconds(t)) << name << " " << t;
        }
    }
    auto zone = TimeZone::named("Test/Zone", folder / "slim");
    EXPECT_EQ(zone->offsetSeconds(utcMilliseconds(1975, 1, 1)), 1800);
    EXPECT_EQ(zone->offsetSeconds(utcMilliseconds(2070, 7, 1)), 7200);
}

// The C library reads the same files; both must give the same wall clock.
TEST(TimeZoneTest, AgreesWithTheCLibrary) {
    const char* zones[] = {"America/New_York",    "Europe/Berlin",     "Africa/Cairo",
                           "Australia/Lord_Howe", "Asia/Kolkata",      "America/Sao_Paulo",
                           "America/Mexico_City", "Pacific/Chatham",   "America/St_Johns",
                           "Europe/Dublin",       "Africa/Casablanca", "America/Nuuk"};
    for (const char* name : zones) {
        const TimeZone tz = zone(name);
        // TZ and tzset() act on the whole process, so each zone runs in its own child and the
        // other tests keep their environment. The zone is loaded before the fork, so a failure to
        // find it is recorded in the parent.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            setenv("TZ", name, 1);
            tzset();
            int mismatches = 0;
            for (std::int64_t s = utcMilliseconds(1900, 1, 1) / 1000;
                 s < utcMilliseconds(2100, 1, 1) / 1000; s += 37 * 3600 + 113) {
                const time_t seconds = static_cast<time_t>(s);
                struct tm fields {};
                localtime_r(&seconds, &fields);
                const LocalDateTime ours = tz.localDateTime(s * 1000);
                if (ours.year != fields.tm_year + 1900 || ours.month != fields.tm_mon + 1 ||
                    ours.day != fields.tm_mday || ours.hour != fields.tm_hour ||
                    ours.minute != fields.tm_min || ours.second != fields.tm_sec ||
                    ours.weekday != fields.tm_wday ||
                    tz.offsetSeconds(s * 1000) != fields.tm_gmtoff) {
                    if (++mismatches < 5) {
                        std::fprintf(
                            stderr, "%s at %lld: ours %d-%d-%d %d:%d libc %d-%d-%d %d:%d\n", name,
                            static_cast<long long>(s), ours.year, ours.month, ours.day, ours.hour,
                            ours.minute, fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday,
                            fields.tm_hour, fields.tm_min);
                    }
                }
            }
            // _exit skips the exit handlers and the test runner's remaining work, which belong to
            // the parent. The status carries the result, because a gtest failure recorded here
            // would stay in the child's memory.
            _exit(mismatches == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // WIFEXITED comes first: a child killed by a signal has no exit status to read.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name;
    }
}

TEST(TimeZoneTest, LocalZoneFromTheEnvironmentThenTheSystemFiles) {
    // After the two TZ cases the sources are tried from the lowest up: with TZ unusable and no
    // files the answer is UTC, then etc/timezone gives the name, then the etc/localtime link wins
    // over that. This folder is passed as the system's root, so the machine's own settings don't
    // count.
    TemporaryFolder root;
    std::filesystem::create_directories(root / "etc");
    {
        ScopedEnvironment tz("TZ", "Europe/Berlin");
        EXPECT_EQ(TimeZone::local(TimeZone::systemZoneFolder(), root.path()).identifier(),
                  "Europe/Berlin");
    }
    {
        ScopedEnvironment tz("TZ", ":Asia/Kolkata");
        EXPECT_EQ(TimeZone::local(TimeZone::systemZoneFolder(), root.path()).identifier(),
                  "Asia/Kolkata");
    }
    ScopedEnvironment tz("TZ", "../../etc/passwd");  // not a zone: ignored
    EXPECT_EQ(TimeZone::local(TimeZone::systemZoneFolder(), root.path()).identifier(), "UTC");
    std::ofstream(root / "etc/timezone") << "Africa/Cairo\n";
    EXPECT_EQ(TimeZone::local(TimeZone::systemZoneFolder(), root.path()).identifier(),
              "Africa/Cairo");
    // The name comes from the link's target, so the link has to point into a zone folder by its
    // full path.
    std::filesystem::create_symlink("/usr/share/zoneinfo/America/New_York", root / "etc/localtime");
    EXPECT_EQ(TimeZone::local(TimeZone::systemZoneFolder(), root.path()).identifier(),
              "America/New_York");
    // Without any zone folder at all, UTC built in.
    EXPECT_EQ(TimeZone::local(root / "none", root / "none").identifier(), "UTC");
}

}  // namespace
}  // namespace orvell
