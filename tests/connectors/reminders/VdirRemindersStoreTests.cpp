/*
 * Tests a reminders store that keeps lists as folders and tasks as .ics files. In the first half a
 * harness turns the steps of a shared store contract into folders, files and permission entries,
 * and the contract's tests run against the real store. The second half covers what files bring
 * with them: other programs' content, shared files, links, modes, writes by others during a save,
 * and time limits on reads. Its fixture fixes the wall clock, moves the steady clock by hand and
 * lets a test step in before a change is written. Both halves grant access through a permissions
 * file in a temporary folder.
 */
#include "connectors/reminders/VdirRemindersStore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "connectors/reminders/VdirItem.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "platform/logging/Logger.hpp"
#include "tests/connectors/reminders/RemindersStoreContract.hpp"
#include "tests/support/HostileTaskFiles.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::reminders {
namespace {

namespace fs = std::filesystem;
using orvell::testing::readFile;
using orvell::testing::TemporaryFolder;

// Replaces the whole file, and has closed it on return. Tests also call this in the middle of a
// save to act as another program.
void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Gives the UTC form that ends in Z, such as 20270104T070000Z. Fractions of a second are dropped,
// and the seconds are turned back into milliseconds for the zone.
std::string stamp(Date date) {
    const std::int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
    const LocalDateTime local = TimeZone::utc().localDateTime(seconds * 1000);
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02dZ", local.year, local.month,
                  local.day, local.hour, local.minute, local.second);
    return text;
}

// Returns what follows the property name, separator included: ":20270105T120000" for a time,
// ";VALUE=DATE:20270105" for a whole day. A time carries neither Z nor a zone, so it is floating.
// A missing minute counts as 0.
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
        // The numbers 0 to 3 index the table above. Any other is written as HOURLY, which stands
        // for a rule the store can't express as a repeat.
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
                // Expects an offset at or before the due time, in whole minutes: -900 seconds
                // becomes 900, then 15, and is written as -PT15M.
                text += "TRIGGER;RELATED=END:-PT" +
                        std::to_string(static_cast<int>(-alarm.offsetSeconds) / 60) + "M\r\n";
                break;
            case StoredAlarm::Kind::location:
                // The PROXIMITY line makes this a location alarm. The trigger is there because an
                // alarm in this format must have one.
                text += "TRIGGER:PT0S\r\nPROXIMITY:ARRIVE\r\n";
                break;
        }
        text += "END:VALARM\r\n";
    }
    text += "END:VTODO\r\nEND:VCALENDAR\r\n";
    return text;
}

// Gives the contract's tests one set of steps to prepare and inspect a store. Lists and reminders
// are written straight to disk, past the store, so the store has to find them by reading.
struct VdirHarness {
    TemporaryFolder place;
    std::unique_ptr<VdirRemindersStore> vdir;
    bool failSaves = false;
    int next = 0;

    VdirHarness() {
        VdirRemindersStoreOptions options;
        options.root = place / "calendars";
        options.permissionsFile = place / "permissions.json";
        // Reads the flag on each call, so setFailSaves works after the store is built. The error
        // thrown is the one a full disk gives. The hook keeps a pointer to this harness, which
        // must therefore stay where it was built.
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
    // The folder's name is the list's identifier, so the title is returned as it is. The
    // displayname file is written first, because the folder takes no new files once its mode is
    // 0555.
    std::string addList(std::string title, bool allowsModifications) {
        writeText(root() / title / "displayname", title + "\n");
        if (!allowsModifications) {
            ::chmod((root() / title).c_str(), 0555);
        }
        return title;
    }
    // The record must name its list, as that is the folder written to. Of its other fields only
    // title, due and start reach the file; alarms and rules come from their own arguments. The
    // counter keeps identifiers apart, and the file is named after the UID.
    std::string addReminder(ReminderRecord record, std::vector<StoredAlarm> alarms = {},
                            std::vector<StoredRule> rules = {}) {
        const std::string uid = "uid-" + std::to_string(++next);
        writeText(root() / record.listIdentifier / (uid + ".ics"),
                  taskText(uid, record, alarms, rules));
        return uid;
    }
    // A calendar file with an event and no task, so the identifier belongs to nothing the store
    // may treat as a reminder.
    void addEvent(const std::string& identifier) {
        writeText(root() / "Work" / "event.ics",
                  "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:" + identifier +
                      "\r\nDTSTART:20260101T100000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    }
    // Any value other than full access or not determined is stored as denied.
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

namespace orvell::reminders {
namespace {

// One file with much that a careless rewrite would lose: a zone defined in the file itself, an
// unknown property folded over two lines, two repeat rules, a location alarm beside a timed one, a
// moved occurrence under the same UID, and an event that is no task. The tests below rely on these
// exact lines and on the CRLF line ends.
const char* const foreignItem =
    "BEGIN:VCALENDAR\r\n"
    "VERSION:2.0\r\n"
    "PRODID:-//Other//EN\r\n"
    "BEGIN:VTIMEZONE\r\n"
    "TZID:Custom/Plus3\r\n"
    "BEGIN:STANDARD\r\n"
    "DTSTART:19700101T000000\r\n"
    "TZOFFSETFROM:+0300\r\n"
    "TZOFFSETTO:+0300\r\n"
    "TZNAME:P3\r\n"
    "END:STANDARD\r\n"
    "END:VTIMEZONE\r\n"
    "BEGIN:VTODO\r\n"
    "UID:foreign-1\r\n"
    "DTSTAMP:20260101T000000Z\r\n"
    "CREATED:20260101T080000Z\r\n"
    "SUMMARY:Pay rent\r\n"
    "DESCRIPTION:Line one\\nLine two\r\n"
    "X-OTHER-APP;X-PARAM=1:keep me and this rather long value that another program fo\r\n"
    " lded\r\n"
    "DUE;TZID=Custom/Plus3:20270105T120000\r\n"
    "DTSTART:20270104T090000Z\r\n"
    "PRIORITY:1\r\n"
    "RRULE:FREQ=WEEKLY;INTERVAL=2\r\n"
    "RRULE:FREQ=DAILY\r\n"
    "BEGIN:VALARM\r\n"
    "ACTION:DISPLAY\r\n"
    "DESCRIPTION:where\r\n"
    "TRIGGER:-PT5M\r\n"
    "X-APPLE-STRUCTURED-LOCATION;VALUE=URI:geo:1,2\r\n"
    "END:VALARM\r\n"
    "BEGIN:VALARM\r\n"
    "ACTION:DISPLAY\r\n"
    "DESCRIPTION:soon\r\n"
    "TRIGGER;RELATED=END:-PT15M\r\n"
    "END:VALARM\r\n"
    "END:VTODO\r\n"
    "BEGIN:VTODO\r\n"
    "UID:foreign-1\r\n"
    "RECURRENCE-ID:20270112T090000Z\r\n"
    "SUMMARY:Pay rent (moved)\r\n"
    "END:VTODO\r\n"
    "BEGIN:VEVENT\r\n"
    "UID:event-1\r\n"
    "DTSTART:20270101T100000Z\r\n"
    "SUMMARY:Party\r\n"
    "END:VEVENT\r\n"
    "END:VCALENDAR\r\n";

// Each line passed in must end with a newline, since END:VTODO follows directly. Line ends are
// plain LF here, so the store is tried with both kinds.
std::string task(const std::string& lines) {
    return "BEGIN:VCALENDAR\nVERSION:2.0\nBEGIN:VTODO\n" + lines + "END:VTODO\nEND:VCALENDAR\n";
}

// Lines keep their endings, so a CRLF turned into LF shows up as a difference. A last line without
// a newline is kept as well: "A\r\nB" gives "A\r\n" and "B".
std::vector<std::string> linesWithout(const std::string& text,
                                      const std::vector<std::string>& prefixes) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string line =
            text.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
        start = end == std::string::npos ? text.size() : end + 1;
        if (std::none_of(prefixes.begin(), prefixes.end(),
                         [&](const std::string& prefix) { return line.starts_with(prefix); })) {
            lines.push_back(line);
        }
    }
    return lines;
}

Date utc(int year, int month, int day, int hour, int minute) {
    return Date(std::chrono::milliseconds(
        TimeZone::utc().instant({year, month, day, hour, minute, 0, 0, 0}).value()));
}

class VdirRemindersStoreTest : public ::testing::Test {
protected:
    // The folder and the permission are in place before the store is built. A test that needs
    // another state changes them afterwards.
    VdirRemindersStoreTest() {
        fs::create_directories(root());
        grant();
        make();
    }

    fs::path root() const { return place / "calendars"; }
    void grant() {
        StandInPermissions(place / "permissions.json")
            .set(StandInPermissions::key(PermissionKind::reminders), PermissionStatus::granted);
    }
    void make() {
        VdirRemindersStoreOptions options;
        options.root = root();
        options.zone = TimeZone::named("Europe/Berlin").value();
        options.permissionsFile = place / "permissions.json";
        // The store gets a wrapper that looks up the member at each call, so a test can set or
        // replace beforeChange while the store lives.
        options.beforeChange = [this](const fs::path& file) {
            if (beforeChange) {
                beforeChange(file);
            }
        };
        // Time moves by step at each reading and not in between. With the initial step of zero the
        // clock stands still.
        options.steadyNow = [this] {
            steady += step;
            return std::chrono::steady_clock::time_point(steady);
        };
        // The fixed time behind the 20270201T120000Z stamps and the completion date that the edit
        // test expects.
        options.now = [] { return utc(2027, 2, 1, 12, 0); };
        store = std::make_unique<VdirRemindersStore>(options);
    }
    // A file that can't be read gives an empty text, in which a search finds nothing.
    std::string file(const fs::path& relative) { return readFile(root() / relative).value_or(""); }

    // The message must match exactly. An exception of another type is not caught here and fails
    // the test by itself.
    template <class Body>
    void expectSaveFailed(Body&& body, const std::string& message) {
        try {
            body();
            ADD_FAILURE() << "no failure";
        } catch (const RemindersStoreError& error) {
            EXPECT_EQ(error.kind(), RemindersStoreError::Kind::saveFailed);
            EXPECT_EQ(error.message(), message);
        }
    }

    TemporaryFolder place;
    std::unique_ptr<VdirRemindersStore> store;
    std::function<void(const fs::path&)> beforeChange;
    std::chrono::steady_clock::duration steady{};
    std::chrono::steady_clock::duration step{};
};

TEST_F(VdirRemindersStoreTest, FindsListsInAccountsAndSkipsEventsLinksAndHiddenFolders) {
    writeText(root() / "Home" / "a.ics", task("UID:a\nSUMMARY:A\n"));
    // A displayname is enough to make the folder a list, and the spaces around the name are
    // trimmed.
    writeText(root() / "acct" / "Work" / "displayname", "  Work stuff\n");
    writeText(root() / "acct" / "Events" / "e.ics",
              "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:e\nEND:VEVENT\nEND:VCALENDAR\n");
    fs::create_directories(root() / "acct" / "Empty");
    writeText(root() / ".hidden" / "h.ics", task("UID:h\n"));
    fs::create_directory_symlink(root() / "Home", root() / "Linked");
    fs::create_directory_symlink(root() / "Home", root() / "acct" / "Linked");

    // Identifiers are paths relative to the root. Lists directly below the root belong to
    // "Reminders", the others to the folder that holds them.
    EXPECT_EQ(store->lists(),
              (std::vector<ReminderListRecord>{{"Home", "Home", "Reminders", true},
                                               {"acct/Work", "Work stuff", "acct", true}}));
}

TEST_F(VdirRemindersStoreTest, NamesItemsByUidElseByFileAndSkipsWhatIsNoTaskFile) {
    writeText(root() / "Home" / "1.ics", task("UID:same\nSUMMARY:first\n"));
    // The second file with a UID already taken goes by its path, so both tasks can still be
    // addressed.
    writeText(root() / "Home" / "2.ics", task("UID:same\nSUMMARY:second\n"));
    writeText(root() / "Home" / "3.ics", task("SUMMARY:no uid\n"));
    // The description alone is as long as the largest item allowed, so the lines around it take
    // the file over the limit.
    writeText(root() / "Home" / "4.ics",
              task("UID:big\nDESCRIPTION:" + std::string(vdir::maximumItemSize, 'x') + "\n"));
    writeText(root() / "Home" / "5.ics", "not a calendar at all \xff\n");
    writeText(root() / "Home" / "notes.txt", task("UID:txt\n"));
    writeText(place / "elsewhere.ics", task("UID:outside\n"));
    // The link leads to a valid task outside the root, which must not be listed.
    fs::create_symlink(place / "elsewhere.ics", root() / "Home" / "6.ics");

    std::vector<std::pair<std::string, std::string>> found;
    for (const ReminderRecord& record : store->reminders({"Home"})) {
        found.emplace_back(record.identifier, record.title);
    }
    EXPECT_EQ(
        found,
        (std::vector<std::pair<std::string, std::string>>{
            {"same", "first"}, {"file:Home/2.ics", "second"}, {"file:Home/3.ics", "no uid"}}));
    // An edit rewrites the file, but the task keeps the identifier made from its path.
    EXPECT_EQ(store->update("file:Home/3.ics", titled("named")).identifier, "file:Home/3.ics");
}

TEST_F(VdirRemindersStoreTest, ReadsOtherProgramsTasks) {
    writeText(root() / "Home" / "f.ics", foreignItem);
    // This file names a zone without defining it, so the offset has to come from the system's zone
    // data.
    writeText(root() / "Home" / "g.ics",
              task("UID:g\nDUE;TZID=America/New_York:20270105T120000\nRRULE:FREQ=HOURLY\n"
                   "COMPLETED:20270106T100000Z\n"));
    writeText(root() / "Home" / "h.ics",
              task("UID:h\nDUE;VALUE=DATE:20270105\nDTSTART:20270104T080000\n"
                   "STATUS:CANCELLED\nLAST-MODIFIED:20270102T030405Z\n"
                   "BEGIN:VALARM\nTRIGGER;VALUE=DATE-TIME:20270104T070000Z\nEND:VALARM\n"
                   "BEGIN:VALARM\nTRIGGER:PT0S\nPROXIMITY:DEPART\nEND:VALARM\n"));
    // The checks below go by index and count on the order of the file names: f, g, h.
    const auto records = store->reminders({"Home"});
    ASSERT_EQ(records.size(), 3u);

    const ReminderRecord& foreign = records[0];
    EXPECT_EQ(foreign.identifier, "foreign-1");
    EXPECT_EQ(foreign.title, "Pay rent");
    EXPECT_EQ(foreign.notes, "Line one\nLine two");
    EXPECT_EQ(foreign.priority, 1);
    // 12:00 at the file's own +03:00 is 09:00 UTC, and Berlin is one hour ahead in January.
    EXPECT_EQ(foreign.due, (DateComponents{2027, 1, 5, 10, 0}));  // 09:00 UTC in Berlin
    EXPECT_EQ(foreign.start, (DateComponents{2027, 1, 4, 10, 0}));
    // Of the two rules in the file the first is reported.
    EXPECT_EQ(foreign.recurrence, (ReminderRepeat{ReminderRepeatFrequency::weekly, 2}));
    // 15 minutes are 900 seconds. The location alarm is left out, though it has a trigger of its
    // own.
    EXPECT_EQ(foreign.alarms, std::vector{ReminderAlarmRecord::relative(-900)});
    EXPECT_EQ(foreign.creationDate, utc(2026, 1, 1, 8, 0));
    EXPECT_FALSE(foreign.isCompleted);

    const ReminderRecord& zoned = records[1];
    // 12:00 in New York is 17:00 UTC in January, hence 18:00 in Berlin.
    EXPECT_EQ(zoned.due, (DateComponents{2027, 1, 5, 18, 0}));  // the system's New York
    EXPECT_FALSE(zoned.recurrence);
    // The COMPLETED line is enough, as this file has no STATUS.
    EXPECT_TRUE(zoned.isCompleted);
    EXPECT_EQ(zoned.completionDate, utc(2027, 1, 6, 10, 0));

    const ReminderRecord& day = records[2];
    EXPECT_EQ(day.due, (DateComponents{2027, 1, 5, std::nullopt, std::nullopt}));
    EXPECT_EQ(day.start, (DateComponents{2027, 1, 4, 8, 0}));  // floating, as written
    // A cancelled task counts as completed.
    EXPECT_TRUE(day.isCompleted);
    EXPECT_EQ(day.lastModifiedDate, Date(utc(2027, 1, 2, 3, 4) + std::chrono::seconds(5)));
    EXPECT_EQ(day.alarms, std::vector{ReminderAlarmRecord::absolute(utc(2027, 1, 4, 7, 0))});
}

TEST_F(VdirRemindersStoreTest, AnEditChangesOnlyItsLines) {
    writeText(root() / "Home" / "f.ics", foreignItem);
    ReminderEdit edit = titled("Pay the rent");
    store->update("foreign-1", edit);
    const std::string after = file("Home/f.ics");
    EXPECT_NE(after.find("SUMMARY:Pay the rent\r\n"), std::string::npos);
    EXPECT_NE(after.find("LAST-MODIFIED:20270201T120000Z\r\n"), std::string::npos);
    EXPECT_NE(after.find("DTSTAMP:20270201T120000Z\r\n"), std::string::npos);
    // These prefixes cover the old and new forms of the edited lines. The "\r" after "Pay rent"
    // matters: without it the moved occurrence, "Pay rent (moved)", would be dropped as well and
    // no longer compared.
    const std::vector<std::string> changed{"SUMMARY:Pay rent\r", "SUMMARY:Pay the rent",
                                           "DTSTAMP:2026", "DTSTAMP:2027", "LAST-MODIFIED"};
    EXPECT_EQ(linesWithout(after, changed), linesWithout(foreignItem, changed));

    // Steps that touch alarms, rules and the due keep the rest too.
    ReminderEdit more;
    more.due = FieldChange<DateComponents>::set({2027, 3, 1, std::nullopt, std::nullopt});
    // Leaves no alarm in the file, the location one included.
    more.alertAtDue = false;
    more.recurrence = FieldChange<ReminderRepeat>::set({ReminderRepeatFrequency::monthly, 1});
    more.completed = true;
    const ReminderRecord done = store->update("foreign-1", more);
    EXPECT_EQ(done.due, (DateComponents{2027, 3, 1, std::nullopt, std::nullopt}));
    EXPECT_TRUE(done.alarms.empty());
    EXPECT_EQ(done.recurrence, (ReminderRepeat{ReminderRepeatFrequency::monthly, 1}));
    EXPECT_EQ(done.completionDate, utc(2027, 2, 1, 12, 0));
    const std::string last = file("Home/f.ics");
    EXPECT_NE(last.find("DUE;VALUE=DATE:20270301\r\n"), std::string::npos);
    EXPECT_EQ(last.find("BEGIN:VALARM"), std::string::npos);
    // The folded line, the moved occurrence and the event have to outlast this larger edit too.
    EXPECT_NE(last.find(" lded\r\n"), std::string::npos);
    EXPECT_NE(last.find("RECURRENCE-ID:20270112T090000Z"), std::string::npos);
    EXPECT_NE(last.find("BEGIN:VEVENT"), std::string::npos);

    ReminderEdit reopen;
    reopen.completed = false;
    EXPECT_FALSE(store->update("foreign-1", reopen).completionDate);
    EXPECT_EQ(file("Home/f.ics").find("COMPLETED:"), std::string::npos);
}

TEST_F(VdirRemindersStoreTest, MovesAndDeletesOnlyTheTaskOfASharedFile) {
    writeText(root() / "Home" / "f.ics", foreignItem);
    // Makes Work a list, so that the move has a target.
    writeText(root() / "Work" / "displayname", "Work");
    ReminderEdit move;
    move.listIdentifier = "Work";
    EXPECT_EQ(store->update("foreign-1", move).listIdentifier, "Work");
    const std::string moved = file("Work/f.ics");
    // The due date refers to this zone, so its definition has to travel with the task, as does the
    // moved occurrence. The event stays behind.
    EXPECT_NE(moved.find("TZID:Custom/Plus3"), std::string::npos);
    EXPECT_NE(moved.find("RECURRENCE-ID"), std::string::npos);
    EXPECT_EQ(moved.find("VEVENT"), std::string::npos);
    const std::string left = file("Home/f.ics");
    EXPECT_EQ(left.find("VTODO"), std::string::npos);
    EXPECT_NE(left.find("UID:event-1"), std::string::npos);

    // The moved file holds only the task: deleting it removes the file; in a shared file only
    // the task goes.
    store->remove("foreign-1");
    EXPECT_FALSE(fs::exists(root() / "Work" / "f.ics"));
    // The copy in Work is gone by now, so foreign-1 names one task again, this time in a file
    // shared with an event.
    writeText(root() / "Home" / "f.ics", foreignItem);
    store->remove("foreign-1");
    EXPECT_EQ(file("Home/f.ics").find("VTODO"), std::string::npos);
    EXPECT_NE(file("Home/f.ics").find("UID:event-1"), std::string::npos);
}

TEST_F(VdirRemindersStoreTest, AFileChangedWhileSavingKeepsThatChange) {
    writeText(root() / "Home" / "t.ics", task("UID:t\nSUMMARY:Old\n"));
    int writes = 0;
    beforeChange = [&](const fs::path& path) {
        // Only the first attempt is disturbed. The store has to notice the new content and apply
        // the edit to that, so their notes and our title both survive.
        if (writes++ == 0) {
            writeText(path, task("UID:t\nSUMMARY:Old\nDESCRIPTION:theirs\n"));
        }
    };
    EXPECT_EQ(store->update("t", titled("Mine")).notes, "theirs");
    EXPECT_EQ(store->reminders({"Home"}).front().title, "Mine");

    // Changed again and again: nothing of ours is written.
    beforeChange = [&](const fs::path& path) {
        // The counter makes each text different, so the file never matches what the store last
        // read, and the save is given up.
        writeText(path, task("UID:t\nSUMMARY:Theirs " + std::to_string(writes++) + "\n"));
    };
    expectSaveFailed([&] { store->update("t", titled("Lost")); },
                     "The reminder was changed elsewhere while saving.");
    EXPECT_TRUE(store->reminders({"Home"}).front().title.starts_with("Theirs"));
}

TEST_F(VdirRemindersStoreTest, KeepsModesAndRefusesUnsafeValues) {
    writeText(root() / "Home" / "t.ics", task("UID:t\nSUMMARY:Old\n"));
    ::chmod((root() / "Home" / "t.ics").c_str(), 0640);
    store->update("t", titled("New"));
    // An edited file keeps the mode it had, while a new one is open to its owner alone.
    EXPECT_EQ(orvell::testing::permissionsOf(root() / "Home" / "t.ics"), 0640u);
    const ReminderRecord created = store->create(titled("Fresh"), "Home");
    EXPECT_EQ(orvell::testing::permissionsOf(root() / "Home" / (created.identifier + ".ics")),
              0600u);

    // The length of 3 is needed, as a string made from the literal alone would end at the NUL.
    expectSaveFailed([&] { store->update("t", titled(std::string("a\0b", 3))); },
                     "A text holds a NUL character.");
    ReminderEdit link;
    // Written as it is, the line break would end the URL line and start a property of its own.
    link.url = FieldChange<std::string>::set("https://example.org/\r\nX-EVIL:1");
    expectSaveFailed([&] { store->update("t", link); }, "The link holds a control character.");
    EXPECT_NE(file("Home/t.ics").find("SUMMARY:New"), std::string::npos);
    EXPECT_EQ(file("Home/t.ics").find("EVIL"), std::string::npos);
}

TEST_F(VdirRemindersStoreTest, AccessIsAskedOnceAndFollowsTheFolder) {
    fs::remove_all(root());
    StandInPermissions(place / "permissions.json")
        .set(StandInPermissions::key(PermissionKind::reminders), PermissionStatus::notDetermined);
    EXPECT_EQ(store->authorization(), PermissionStatus::notDetermined);
    EXPECT_THROW(store->lists(), RemindersStoreError);

    // Asking creates the missing root, closed to other users, with a first list called Reminders.
    EXPECT_EQ(store->requestAccess(), PermissionStatus::granted);
    EXPECT_EQ(orvell::testing::permissionsOf(root()), 0700u);
    EXPECT_EQ(store->lists(),
              (std::vector<ReminderListRecord>{{"Reminders", "Reminders", "Reminders", true}}));

    // The permissions file still says granted, but without its folder the store reports denied.
    fs::remove_all(root());
    EXPECT_EQ(store->authorization(), PermissionStatus::denied);
}

TEST_F(VdirRemindersStoreTest, AReadPastItsLimitFails) {
    for (const char* name : {"a.ics", "b.ics", "c.ics"}) {
        writeText(root() / "Home" / name, task(std::string("UID:") + name + "\n"));
    }
    // Each reading of the clock now adds 6 seconds, which takes three files past the limit. At 1
    // second per reading the same files are read in time.
    step = std::chrono::seconds(6);
    expectSaveFailed([&] { store->reminders({"Home"}); }, "Reminders didn't answer in time.");
    step = std::chrono::seconds(1);
    EXPECT_EQ(store->reminders({"Home"}).size(), 3u);
}

TEST_F(VdirRemindersStoreTest, ATaskWhoseZoneIsNotUsedIsListedAndItsFileLoggedOnce) {
    ScopedLogCapture logs;
    writeText(root() / "Home" / "a.ics", task("UID:a\nSUMMARY:A\n"));
    writeText(root() / "Home" / "hostile.ics", std::string(testing::secondlyTimeZoneTask));
    // Dropping the cache makes the second round read the file again. The message must still appear
    // once, so what has been logged is remembered apart from the cache.
    for (int round = 0; round < 2; ++round) {
        const auto records = store->reminders({"Home"});
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[1].due, (DateComponents{9999, 12, 31, 23, 59}));  // as written
        store->dropCache();
    }
    const std::vector<std::string> lines = logs.messages();
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "A task file's time zone was not used: hostile.ics"),
        1);
}

// A read cut short keeps the files it has finished. With no time to spend, the turns read a, then
// b, then c, and the third returns all three records; with a budget the still clock never uses up,
// one turn is enough.
TEST_F(VdirRemindersStoreTest, AReadWithinABudgetGoesOnWhereTheLastOneStopped) {
    for (const char* name : {"a.ics", "b.ics", "c.ics"}) {
        writeText(root() / "Home" / name, task(std::string("UID:") + name + "\n"));
    }
    struct Case {
        const char* name;
        std::chrono::milliseconds budget;
        int turns;
    };
    // The clock stands still: a budget of nothing reads one file a turn.
    const std::vector<Case> cases = {
        {"no time", std::chrono::milliseconds(0), 3},
        {"time enough", std::chrono::milliseconds(1), 1},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Files kept from the case before would make this one need fewer turns.
        store->dropCache();
        int turns = 0;
        std::vector<ReminderRecord> records;
        // withReadBudget returns true when the read was cut short. The limit of 10 ends the loop
        // if the turns make no progress.
        for (bool cutShort = true; cutShort && turns < 10; ++turns) {
            cutShort = store->withReadBudget(row.budget, [&] {
                try {
                    records = store->reminders({"Home"});
                } catch (const RemindersStoreError& error) {
                    EXPECT_EQ(error.message(), "Reminders didn't answer in time.");
                }
            });
        }
        EXPECT_EQ(turns, row.turns);
        EXPECT_EQ(records.size(), 3u);
    }
    // Without a budget a read takes what it needs.
    store->dropCache();
    // The budget holds only inside this call: the read in it fails, and the same read after it
    // completes.
    EXPECT_TRUE(store->withReadBudget(std::chrono::milliseconds(0), [&] {
        EXPECT_THROW(store->reminders({"Home"}), RemindersStoreError);
    }));
    EXPECT_EQ(store->reminders({"Home"}).size(), 3u);
}

}  // namespace
}  // namespace orvell::reminders
