#include "connectors/reminders/VdirRemindersStore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

#include "connectors/reminders/VdirItem.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "tests/connectors/reminders/RemindersStoreContract.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::reminders {
namespace {

namespace fs = std::filesystem;
using orvell::testing::readFile;
using orvell::testing::TemporaryFolder;

void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

std::string stamp(Date date) {
    const std::int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
    const LocalDateTime local = TimeZone::utc().localDateTime(seconds * 1000);
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02dZ", local.year, local.month,
                  local.day, local.hour, local.minute, local.second);
    return text;
}

std::string dateText(const DateComponents& date) {
    char text[32];
    if (date.hasTime()) {
        std::snprintf(text, sizeof text, ":%04d%02d%02dT%02d%02d00", date.year, date.month,
                      date.day, *date.hour, date.minute.value_or(0));
    } else {
        std::snprintf(text, sizeof text, ";VALUE=DATE:%04d%02d%02d", date.year, date.month,
                      date.day);
    }
    return text;
}

// A task file as another program writes it.
std::string taskText(const std::string& uid, const ReminderRecord& record,
                     const std::vector<StoredAlarm>& alarms, const std::vector<StoredRule>& rules) {
    static const char* frequencies[] = {"DAILY", "WEEKLY", "MONTHLY", "YEARLY"};
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VTODO\r\n";
    text += "UID:" + uid + "\r\nSUMMARY:" + record.title + "\r\n";
    if (record.due) {
        text += "DUE" + dateText(*record.due) + "\r\n";
    }
    if (record.start) {
        text += "DTSTART" + dateText(*record.start) + "\r\n";
    }
    for (const StoredRule& rule : rules) {
        const bool known = rule.frequency >= 0 && rule.frequency <= 3;
        text += std::string("RRULE:FREQ=") + (known ? frequencies[rule.frequency] : "HOURLY") +
                ";INTERVAL=" + std::to_string(rule.interval) + "\r\n";
    }
    for (const StoredAlarm& alarm : alarms) {
        text += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:x\r\n";
        switch (alarm.kind) {
            case StoredAlarm::Kind::absolute:
                text += "TRIGGER;VALUE=DATE-TIME:" + stamp(alarm.date) + "\r\n";
                break;
            case StoredAlarm::Kind::relative:
                text += "TRIGGER;RELATED=END:-PT" +
                        std::to_string(static_cast<int>(-alarm.offsetSeconds) / 60) + "M\r\n";
                break;
            case StoredAlarm::Kind::location:
                text += "TRIGGER:PT0S\r\nPROXIMITY:ARRIVE\r\n";
                break;
        }
        text += "END:VALARM\r\n";
    }
    text += "END:VTODO\r\nEND:VCALENDAR\r\n";
    return text;
}

struct VdirHarness {
    TemporaryFolder place;
    std::unique_ptr<VdirRemindersStore> vdir;
    bool failSaves = false;
    int next = 0;

    VdirHarness() {
        VdirRemindersStoreOptions options;
        options.root = place / "calendars";
        options.permissionsFile = place / "permissions.json";
        options.beforeChange = [this](const fs::path&) {
            if (failSaves) {
                throw std::system_error(ENOSPC, std::generic_category());
            }
        };
        fs::create_directories(options.root);
        vdir = std::make_unique<VdirRemindersStore>(options);
        StandInPermissions(options.permissionsFile)
            .set(StandInPermissions::key(PermissionKind::reminders), PermissionStatus::granted);
    }

    fs::path root() const { return place / "calendars"; }
    RemindersStore& store() { return *vdir; }
    std::string addList(std::string title, bool allowsModifications) {
        writeText(root() / title / "displayname", title + "\n");
        if (!allowsModifications) {
            ::chmod((root() / title).c_str(), 0555);
        }
        return title;
    }
    std::string addReminder(ReminderRecord record, std::vector<StoredAlarm> alarms = {},
                            std::vector<StoredRule> rules = {}) {
        const std::string uid = "uid-" + std::to_string(++next);
        writeText(root() / record.listIdentifier / (uid + ".ics"),
                  taskText(uid, record, alarms, rules));
        return uid;
    }
    void addEvent(const std::string& identifier) {
        writeText(root() / "Work" / "event.ics",
                  "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:" + identifier +
                      "\r\nDTSTART:20260101T100000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    }
    void setAccess(Access access) {
        const PermissionStatus status = access == Access::fullAccess ? PermissionStatus::granted
                                        : access == Access::notDetermined
                                            ? PermissionStatus::notDetermined
                                            : PermissionStatus::denied;
        StandInPermissions(place / "permissions.json")
            .set(StandInPermissions::key(PermissionKind::reminders), status);
    }
    void setFailSaves(bool fail) { failSaves = fail; }
    int fetches() { return static_cast<int>(vdir->fetches()); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Vdir, RemindersStoreContract, ::testing::Types<VdirHarness>);

}  // namespace
}  // namespace orvell::reminders
