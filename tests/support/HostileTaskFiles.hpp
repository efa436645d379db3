#pragma once

// Task files made to hurt whoever reads them, for the Reminders tests. The same bytes are a
// seed of the task file fuzz target.

#include <string_view>

namespace orvell::testing {

// A task whose own time zone changes its clocks every second from 1601 on, due in 9999: a
// reader that works out the zone's changes up to the due time never ends (456 bytes).
inline constexpr std::string_view secondlyTimeZoneTask =
    "BEGIN:VCALENDAR\r\n"
    "VERSION:2.0\r\n"
    "PRODID:-//Hostile//EN\r\n"
    "BEGIN:VTIMEZONE\r\n"
    "TZID:Hostile\r\n"
    "BEGIN:STANDARD\r\n"
    "DTSTART:16010101T000000\r\n"
    "RRULE:FREQ=SECONDLY\r\n"
    "TZOFFSETFROM:+0100\r\n"
    "TZOFFSETTO:+0000\r\n"
    "END:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\n"
    "DTSTART:16010101T000001\r\n"
    "RRULE:FREQ=SECONDLY;INTERVAL=2\r\n"
    "TZOFFSETFROM:+0000\r\n"
    "TZOFFSETTO:+0100\r\n"
    "END:DAYLIGHT\r\n"
    "END:VTIMEZONE\r\n"
    "BEGIN:VTODO\r\n"
    "UID:hostile\r\n"
    "SUMMARY:Due in a hostile zone!\r\n"
    "DUE;TZID=Hostile:99991231T235959\r\n"
    "END:VTODO\r\n"
    "END:VCALENDAR\r\n";

}  // namespace orvell::testing
