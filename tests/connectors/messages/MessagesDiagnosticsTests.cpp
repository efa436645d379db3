/*
 * Checks the list of diagnostics that MessagesDiagnostics::run gives for a database and a set of
 * permissions, and the account name that AppleAccountReader finds. The run returns seven checks in
 * a fixed order, and the tests pick them by index: 0 is the system, 1 to 4 read files of the
 * database, 5 and 6 are the permissions. Permissions come from small classes with a preset answer,
 * so the results don't depend on the machine. Case tables mostly call a single check directly,
 * while the account tests build their own small database.
 */
#include "connectors/messages/MessagesDiagnostics.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "connectors/messages/AppleAccountReader.hpp"
#include "connectors/messages/standin/StandInDatabaseWriter.hpp"
#include "tests/support/MessagesFixture.hpp"
#include "tests/support/TemporaryFolder.hpp"
#include "tests/support/Unprivileged.hpp"

namespace orvell::messages {
namespace {

using testing::FixtureAttachment;
using testing::FixtureChat;
using testing::FixtureMessage;
using testing::MessagesFixture;
using testing::TemporaryFolder;

// Answers with the status it was built with, whatever the argument, so a test never waits for a
// system prompt.
class FixedAutomation final : public AutomationAccess {
public:
    explicit FixedAutomation(PermissionStatus status) : status_(status) {}
    PermissionStatus automation(bool) override { return status_; }

private:
    PermissionStatus status_;
};

// Asking and requesting give the same preset status, so a request can't change the outcome of a
// test.
class FixedContacts final : public ContactsAccess {
public:
    explicit FixedContacts(PermissionStatus status) : status_(status) {}
    PermissionStatus contacts() override { return status_; }
    PermissionStatus requestContacts() override { return status_; }

private:
    PermissionStatus status_;
};

// A system other than macOS, so the version rule doesn't apply and the first check passes in the
// tests that are about something else.
const SystemVersion kDebian{"Debian GNU/Linux 12 (bookworm)", "12.0.0"};

PermissionProbe grantedProbe() {
    return PermissionProbe(std::make_shared<FixedAutomation>(PermissionStatus::granted),
                           std::make_shared<FixedContacts>(PermissionStatus::granted));
}

// Finds a check by its ID instead of its position. A missing ID is recorded as a failure, because
// the nullopt returned then is also the normal detail of a check that passed with nothing to say.
std::optional<std::string> detailOf(const std::vector<DiagnosticCheck>& checks, const char* id) {
    for (const auto& check : checks) {
        if (check.id == id) {
            return check.detail;
        }
    }
    ADD_FAILURE() << "no check " << id;
    return std::nullopt;
}

TEST(MessagesDiagnosticsTest, AWorkingDatabasePassesEveryCheckInOrder) {
    TemporaryFolder temp;
    MessagesFixture fixture(temp / "home");
    const std::int64_t handle = fixture.handle("+15550000001");
    const std::int64_t chat = fixture.chat({.guid = "iMessage;-;a", .participants = {handle}});
    const std::int64_t message = fixture.message(
        {.guid = "m", .text = "photo", .handle = handle, .date = 1, .chats = {chat}});
    // The attachment check needs a row whose filename lies in the Attachments folder and a file
    // there that isn't empty; three bytes are enough.
    fixture.attachment({.message = message,
                        .guid = "a",
                        .filename = "~/Library/Messages/Attachments/a/photo.jpg",
                        .content = "\xFF\xD8\xFF"});

    const auto checks = MessagesDiagnostics::run(fixture.database(), grantedProbe(), kDebian);
    std::vector<std::string> ids;
    std::vector<std::string> titles;
    for (const auto& check : checks) {
        ids.push_back(check.id);
        titles.push_back(check.title);
        // Prints the ID and detail of a failed check and goes on, so that one run shows all that
        // failed.
        EXPECT_TRUE(check.passed) << check.id << ": " << check.detail.value_or("");
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"macos", "full-disk-access", "wal", "attachment",
                                             "schema", "automation", "contacts"}));
    EXPECT_EQ(titles[1], "Full Disk Access: open chat.db and count messages");
    EXPECT_EQ(titles[4], "Schema: the message table has the columns the connector needs");
    // The system check carries a detail even when it passes. The next three explain only failures
    // and have none here.
    EXPECT_EQ(checks[0].detail, "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(checks[1].detail, std::nullopt);
    EXPECT_EQ(checks[2].detail, std::nullopt);
    EXPECT_EQ(checks[3].detail, std::nullopt);
}

TEST(MessagesDiagnosticsTest, WithoutADatabaseEveryReadingCheckSaysWhy) {
    TemporaryFolder temp;
    const MessagesDatabase database(MessagesDatabase::defaultURL(temp.path()), temp.path());
    const auto checks = MessagesDiagnostics::run(database, grantedProbe(), kDebian);
    ASSERT_EQ(checks.size(), 7u);
    // SQLite 14 is SQLITE_CANTOPEN and errno 2 is ENOENT. The second number is what tells a
    // missing file from one the system refuses to open.
    EXPECT_EQ(checks[1].detail, "Couldn't open the Messages database (SQLite 14, errno 2).");
    EXPECT_EQ(checks[2].detail, "There is no chat.db-wal file.");
    EXPECT_EQ(checks[3].detail, "chat.db can't be read, so no attachment to try.");
    EXPECT_EQ(checks[4].detail, "chat.db can't be read.");
    // Only the four checks that read files fail. The system and permission checks don't depend on
    // the database.
    for (std::size_t i = 1; i <= 4; ++i) {
        EXPECT_FALSE(checks[i].passed);
    }
    // A missing file says nothing about the permission, so the answer is unknown and not denied.
    EXPECT_EQ(PermissionProbe::fullDiskAccess(database), PermissionStatus::unknown);
}

TEST(MessagesDiagnosticsTest, ARefusedDatabaseNamesFullDiskAccess) {
    TemporaryFolder temp;
    MessagesFixture fixture(temp / "home");
    const auto database = fixture.database();
    // Root opens every file: an ordinary user is refused one without rights.
    for (auto folder = database.url().parent_path(); folder != temp.path().parent_path();
         folder = folder.parent_path()) {
        ::chmod(folder.c_str(), 0755);
    }
    ASSERT_EQ(::chmod(database.url().c_str(), 0), 0);
    // The callback reports through its return value, 0 for success, and uses no test macros. The
    // conditional operator binds weaker than &&, so 0 needs both the right text and the denied
    // status.
    const auto answer = testing::runUnprivileged([&] {
        const auto check = MessagesDiagnostics::fullDiskAccessCheck(database);
        const bool texts =
            !check.passed &&
            check.detail == "macOS refused: Full Disk Access isn't on for Orvell Messages.";
        return texts && PermissionProbe::fullDiskAccess(database) == PermissionStatus::denied ? 0
                                                                                              : 1;
    });
    EXPECT_EQ(answer, 0);
}

TEST(MessagesDiagnosticsTest, TheLayoutCheckNamesMissingColumns) {
    struct Case {
        const char* what;
        std::set<std::string> leftOut;
        bool passed;
        std::optional<std::string> detail;
        PermissionStatus fullDiskAccess;
    };
    // In the first case the layout check fails although opening and counting pass, so full disk
    // access still reads as granted. In the second the check passes and yet has a detail, so the
    // two fields must be judged separately. Optional columns are listed without their table's
    // name.
    const std::vector<Case> cases{
        {"no text at all",
         {"message.text", "message.attributedBody"},
         false,
         "Missing: message.text or message.attributedBody.",
         PermissionStatus::granted},
        {"two optional columns",
         {"message.is_delivered", "message.date_edited"},
         true,
         "Works without: date_edited, is_delivered.",
         PermissionStatus::granted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryFolder temp;
        MessagesFixture fixture(temp / "home", {.leftOutColumns = c.leftOut});
        const auto checks = MessagesDiagnostics::run(fixture.database(), grantedProbe(), kDebian);
        EXPECT_TRUE(checks[1].passed);
        EXPECT_EQ(checks[4].passed, c.passed);
        EXPECT_EQ(checks[4].detail, c.detail);
        EXPECT_EQ(PermissionProbe::fullDiskAccess(fixture.database()), c.fullDiskAccess);
    }
}

TEST(MessagesDiagnosticsTest, TheLogHeaderMustBeAWriteAheadLogs) {
    struct Case {
        const char* what;
        std::string bytes;
        bool passed;
    };
    // The two accepted headers differ only in their fourth byte. The first case has eight bytes,
    // four of header and the word "rest", and shows that what follows the header doesn't matter.
    const std::vector<Case> cases{
        {"big-endian checksums", std::string("\x37\x7F\x06\x82rest", 8), true},
        {"little-endian checksums", std::string("\x37\x7F\x06\x83", 4), true},
        {"fewer than four bytes", std::string("\x37\x7F\x06", 3), false},
        {"other bytes", "SQLite format 3", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryFolder temp;
        // No chat.db is created here: the check needs only the path of the log beside it.
        const MessagesDatabase database(temp / "chat.db", temp.path());
        // The stream is a temporary that closes at the end of this statement, so the bytes are in
        // the file before the check opens it. Binary mode keeps them unchanged.
        std::ofstream(database.walURL(), std::ios::binary) << c.bytes;
        const auto check = MessagesDiagnostics::writeAheadLogCheck(database);
        EXPECT_EQ(check.passed, c.passed);
        // An empty log gets the same text as a wrong one. That differs from a log that doesn't
        // exist, for which the detail is "There is no chat.db-wal file."
        EXPECT_EQ(check.detail,
                  c.passed ? std::nullopt
                           : std::optional<std::string>("The header isn't a write-ahead log's."));
    }
}

TEST(MessagesDiagnosticsTest, TheAttachmentCheckReadsOneDownloadedFile) {
    struct Case {
        const char* what;
        std::optional<std::string> content;  // none: no attachment row
        bool passed;
        std::optional<std::string> detail;
    };
    const std::vector<Case> cases{
        {"none downloaded", std::nullopt, false, "No downloaded attachment to try."},
        {"an empty file", "", false, "The attachment read back empty."},
        {"a file with bytes", "GIF89a", true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryFolder temp;
        MessagesFixture fixture(temp / "home");
        // Tests whether there is a content at all, not whether it is empty: the empty string still
        // writes a row and a file of zero bytes, which is the second case.
        if (c.content) {
            const std::int64_t message = fixture.message({.guid = "m", .date = 1});
            fixture.attachment({.message = message,
                                .guid = "a",
                                .filename = "~/Library/Messages/Attachments/a/file.gif",
                                .content = *c.content});
        }
        const auto check = MessagesDiagnostics::attachmentCheck(fixture.database());
        EXPECT_EQ(check.passed, c.passed);
        EXPECT_EQ(check.detail, c.detail);
    }
}

TEST(MessagesDiagnosticsTest, TheSystemCheckComparesOnlyThatSystemsVersion) {
    struct Case {
        SystemVersion system;
        bool passed;
        std::string detail;
    };
    // The first macOS version that passes lies above 14.6.1 and no higher than 15.0.0. Debian
    // passes with its 12.0.0, so the name decides whether the number is compared. The detail joins
    // name and version for macOS but gives only the name for Debian.
    const std::vector<Case> cases{
        {{"macOS", "14.6.1"}, false, "macOS 14.6.1"},
        {{"macOS", "15.0.0"}, true, "macOS 15.0.0"},
        {{"macOS", "26.1.0"}, true, "macOS 26.1.0"},
        {kDebian, true, "Debian GNU/Linux 12 (bookworm)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detail);
        const auto check = MessagesDiagnostics::systemCheck(c.system);
        EXPECT_EQ(check.id, "macos");
        EXPECT_EQ(check.title, "macOS version");
        EXPECT_EQ(check.passed, c.passed);
        EXPECT_EQ(check.detail, c.detail);
    }
}

TEST(MessagesDiagnosticsTest, PermissionStatesMapToTheirTexts) {
    struct Case {
        PermissionStatus status;
        bool passed;
        std::string automation;
        std::string contacts;
    };
    // Only granted passes. The other three states all fail, so their texts are what tells the user
    // which one it is.
    const std::vector<Case> cases{
        {PermissionStatus::granted, true, "Allowed.", "Allowed: names come from Contacts."},
        {PermissionStatus::denied, false,
         "Turned off in System Settings \u203a Privacy & Security \u203a Automation.",
         "Turned off: phone numbers and emails are shown instead of names."},
        {PermissionStatus::notDetermined, false,
         "Not asked yet: macOS asks the first time Orvell sends.", "Not asked yet."},
        {PermissionStatus::unknown, false, "Messages isn't running, so macOS can't say.",
         "Unknown."},
    };
    TemporaryFolder temp;
    // One database without a file serves all cases, because only checks 5 and 6 are looked at and
    // neither reads it.
    const MessagesDatabase database(temp / "chat.db", temp.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.automation);
        const PermissionProbe probe(std::make_shared<FixedAutomation>(c.status),
                                    std::make_shared<FixedContacts>(c.status));
        const auto checks = MessagesDiagnostics::run(database, probe, kDebian);
        EXPECT_EQ(checks[5].passed, c.passed);
        EXPECT_EQ(checks[5].detail, c.automation);
        EXPECT_EQ(checks[6].passed, c.passed);
        EXPECT_EQ(checks[6].detail, c.contacts);
    }
    // Without the platform's services the probes cannot say.
    const auto checks =
        MessagesDiagnostics::run(database, PermissionProbe(nullptr, nullptr), kDebian);
    // Null services give the same two texts as PermissionStatus::unknown in the table above, and
    // the run must get through without using them.
    EXPECT_EQ(detailOf(checks, "automation"), "Messages isn't running, so macOS can't say.");
    EXPECT_EQ(detailOf(checks, "contacts"), "Unknown.");
}

// ---- the account reader ----

class AppleAccountReaderTest : public ::testing::Test {
protected:
    // Builds an accounts database with just the columns these tests fill. The folder has to exist
    // before the writer opens the file in it. Type 1 is the one the reader looks for; type 2 is
    // there to be ignored.
    void SetUp() override {
        const auto file = AppleAccountReader::databaseFile(temp.path());
        std::filesystem::create_directories(file.parent_path());
        writer = std::make_unique<StandInDatabaseWriter>(file);
        writer->execute(
            "CREATE TABLE ZACCOUNTTYPE (Z_PK INTEGER PRIMARY KEY, ZIDENTIFIER VARCHAR);"
            "CREATE TABLE ZACCOUNT (Z_PK INTEGER PRIMARY KEY, ZACCOUNTTYPE INTEGER, ZACTIVE "
            "INTEGER, ZUSERNAME VARCHAR);"
            "INSERT INTO ZACCOUNTTYPE VALUES (1, 'com.apple.account.AppleAccount'), "
            "(2, 'com.apple.account.Google');");
    }
    // Inserts one account row through bound values. The name is a StandInValue and not a string,
    // so that a case can also store NULL.
    void account(std::int64_t key, std::int64_t type, bool active, StandInValue name) {
        writer->run("INSERT INTO ZACCOUNT VALUES (?, ?, ?, ?)",
                    {key, type, std::int64_t{active ? 1 : 0}, std::move(name)});
    }

    // Declared before the writer, so that the writer is destroyed first and closes its file before
    // the folder goes.
    TemporaryFolder temp;
    std::unique_ptr<StandInDatabaseWriter> writer;
};

TEST_F(AppleAccountReaderTest, TheActiveAccountWithTheSmallestKey) {
    EXPECT_EQ(AppleAccountReader::signedIn(temp.path()), std::nullopt);  // no row
    // Key 5 is the smallest but inactive, and key 6 is active but of the other type, so there is
    // still no result. Key 9 is then added before key 7, and the answer from 7 shows that the key
    // decides and not the order of insertion.
    account(5, 1, false, std::string("inactive@example.com"));
    account(6, 2, true, std::string("other-type@example.com"));
    EXPECT_EQ(AppleAccountReader::signedIn(temp.path()), std::nullopt);
    account(9, 1, true, std::string("later@example.com"));
    account(7, 1, true, std::string("first@example.com"));
    EXPECT_EQ(AppleAccountReader::signedIn(temp.path()), "first@example.com");
}

TEST_F(AppleAccountReaderTest, TheNameMustLookLikeAnAddressOfSaneLength) {
    const std::string domain = "@example.com";
    struct Case {
        const char* what;
        StandInValue stored;
        std::optional<std::string> expected;
    };
    // The domain has 12 characters, so 242 letters make a name of 254, the longest accepted, and
    // 243 make one of 255, which is refused. The phone number lacks the @ sign. Spaces and line
    // breaks around a name are removed, and std::monostate stores no value.
    const std::vector<Case> cases{
        {"a phone number", std::string("+15550000001"), std::nullopt},
        {"surrounded by spaces and a line break", std::string("  me@example.com\n"),
         "me@example.com"},
        {"254 characters", std::string(254 - domain.size(), 'a') + domain,
         std::string(254 - domain.size(), 'a') + domain},
        {"255 characters", std::string(255 - domain.size(), 'a') + domain, std::nullopt},
        {"no value", std::monostate{}, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        // Leaves one account per case. Otherwise a valid name from an earlier case, which has a
        // smaller key, would be returned for the later ones.
        writer->execute("DELETE FROM ZACCOUNT");
        account(static_cast<std::int64_t>(i) + 1, 1, true, cases[i].stored);
        EXPECT_EQ(AppleAccountReader::signedIn(temp.path()), cases[i].expected);
    }
}

// Covers two failures that must end in nullopt and not in an exception: no file at all, and a file
// whose tables aren't the expected ones.
TEST(AppleAccountReaderFailureTest, AMissingOrForeignDatabaseGivesNone) {
    TemporaryFolder temp;
    EXPECT_EQ(AppleAccountReader::signedIn(temp.path()), std::nullopt);
    const auto file = AppleAccountReader::databaseFile(temp.path());
    std::filesystem::create_directories(file.parent_path());
    // The writer is a temporary and is gone after this statement, so the file is closed before it
    // is read. Its one table has a familiar name but lacks the type, active and name columns, and
    // there is no table of account types.
    StandInDatabaseWriter(file).execute("CREATE TABLE ZACCOUNT (Z_PK INTEGER PRIMARY KEY)");
    EXPECT_EQ(AppleAccountReader::signedIn(temp.path()), std::nullopt);
}

}  // namespace
}  // namespace orvell::messages
