/*
 * Checks a permission store kept in a JSON file, whose answers are looked up by a key made of a
 * kind and an optional target. status() only looks an answer up, while request() settles an
 * undecided key and records the outcome. The tests open further stores over the same file to tell
 * what was written to disk from what one object remembers. They also damage the file on purpose to
 * see what survives.
 */
#include "platform/permissions/StandInPermissions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TemporaryFolder.hpp"

namespace orvell {
namespace {

using testing::ScopedEnvironment;
using testing::TemporaryFolder;

// The key in its written form, kind, space, target; the first test ties it to what key() builds,
// and the others pass it directly.
const std::string kMessages = "AUTOMATION com.apple.MobileSMS";

// A file that is missing or cannot be opened gives an empty string, so a check for kept-aside text
// fails rather than passes.
std::string contentsOf(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Without a target the key is the kind alone, with no trailing space.
TEST(StandInPermissionsTest, KeysNameTheKindAndTheTarget) {
    EXPECT_EQ(StandInPermissions::key(PermissionKind::automation, "com.apple.MobileSMS"),
              kMessages);
    EXPECT_EQ(StandInPermissions::key(PermissionKind::contacts), "CONTACTS");
}

TEST(StandInPermissionsTest, AskingRecordsTheConfiguredAnswer) {
    struct Case {
        const char* name;
        std::optional<PermissionStatus> whenAsked;  // none: nothing configured
        // What request() returns; `afterwards` is what a second store then reads from the file.
        PermissionStatus answered;
        PermissionStatus afterwards;
    };
    const std::vector<Case> cases{
        {"granted by default", std::nullopt, PermissionStatus::granted, PermissionStatus::granted},
        {"configured denial", PermissionStatus::denied, PermissionStatus::denied,
         PermissionStatus::denied},
        {"no answer given", PermissionStatus::notDetermined, PermissionStatus::notDetermined,
         PermissionStatus::notDetermined},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder temp;
        StandInPermissions permissions(temp / "Orvell" / "permissions.json");
        // Left out for the first case, so that request() has to fall back on granting.
        if (c.whenAsked) {
            ASSERT_TRUE(permissions.setAnswerWhenAsked(kMessages, *c.whenAsked));
        }
        // Configuring an answer must not record it: until request() runs, the key stays undecided
        // even where a denial is waiting.
        EXPECT_EQ(permissions.status(kMessages), PermissionStatus::notDetermined);
        EXPECT_EQ(permissions.request(kMessages), c.answered);
        // Another process (a new store over the same file) sees the recorded answer.
        StandInPermissions later(permissions.file());
        EXPECT_EQ(later.status(kMessages), c.afterwards);
        // Asking about one key leaves the others undecided.
        EXPECT_EQ(later.status("CONTACTS"), PermissionStatus::notDetermined);
    }
}

// The first request() returns the recorded denial although an unconfigured store would grant,
// which shows that a recorded answer is not asked for again.
TEST(StandInPermissionsTest, ARecordedAnswerStandsUntilChangedOrForgotten) {
    TemporaryFolder temp;
    StandInPermissions permissions(temp / "Orvell" / "permissions.json");
    ASSERT_TRUE(permissions.set(kMessages, PermissionStatus::denied));
    EXPECT_EQ(permissions.request(kMessages), PermissionStatus::denied);
    ASSERT_TRUE(permissions.set(kMessages, PermissionStatus::granted));
    EXPECT_EQ(permissions.status(kMessages), PermissionStatus::granted);
    ASSERT_TRUE(permissions.setAnswerWhenAsked(kMessages, PermissionStatus::denied));
    // Setting notDetermined forgets the recorded answer but not the configured one, so the next
    // request() moves from granted to denied.
    ASSERT_TRUE(permissions.set(kMessages, PermissionStatus::notDetermined));
    EXPECT_EQ(permissions.status(kMessages), PermissionStatus::notDetermined);
    EXPECT_EQ(permissions.request(kMessages), PermissionStatus::denied);

    // The struct keyword is needed because a function named stat exists too. The mask 0777 drops
    // the file type bits from st_mode, leaving the permissions: owner only, for the file and for
    // the folder, which this test did not create itself.
    struct stat info {};
    ASSERT_EQ(::stat(permissions.file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(permissions.file().parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(StandInPermissionsTest, UnreadableContentsAreKeptAsideAndEntriesThatDoNotReadAreIgnored) {
    TemporaryFolder temp;
    const std::filesystem::path file = temp / "Orvell" / "permissions.json";
    std::filesystem::create_directories(file.parent_path());
    std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all);
    // The unnamed stream is closed at the end of the statement, so the text is on disk before the
    // store reads it. "MAYBE" is no known answer and 3 is no string, yet the valid entry beside
    // them must still count.
    std::ofstream(file)
        << R"({"answers": {"CONTACTS": "MAYBE", "PHOTOS": 3, "REMINDERS": "DENIED"}})";
    StandInPermissions permissions(file);
    EXPECT_EQ(permissions.status("CONTACTS"), PermissionStatus::notDetermined);
    EXPECT_EQ(permissions.status("PHOTOS"), PermissionStatus::notDetermined);
    EXPECT_EQ(permissions.status("REMINDERS"), PermissionStatus::denied);

    // A person's edit with a mistake: what was read last stands, and the next change writes it
    // again with the change, keeping the edit aside.
    std::ofstream(file, std::ios::trunc) << "{not json";
    EXPECT_EQ(permissions.status("REMINDERS"), PermissionStatus::denied);
    EXPECT_EQ(permissions.request("CONTACTS"), PermissionStatus::granted);
    EXPECT_EQ(contentsOf(temp / "Orvell" / "permissions.json.unreadable"), "{not json");
    // New stores read the file itself, proving that the old denial and the new grant were both
    // written and not merely remembered by `permissions`.
    EXPECT_EQ(StandInPermissions(file).status("REMINDERS"), PermissionStatus::denied);
    EXPECT_EQ(StandInPermissions(file).status("CONTACTS"), PermissionStatus::granted);

    // Read by one that never read it well, it is empty.
    std::ofstream(file, std::ios::trunc) << "[1]";
    // "[1]" is valid JSON but not an object, and is treated like broken text. This store has no
    // earlier good reading to fall back on, so the denial is lost and the request grants.
    StandInPermissions fresh(file);
    EXPECT_EQ(fresh.status("REMINDERS"), PermissionStatus::notDetermined);
    EXPECT_EQ(fresh.request("REMINDERS"), PermissionStatus::granted);
    // The name for the kept-aside copy is reused, so the newer contents replace "{not json".
    EXPECT_EQ(contentsOf(temp / "Orvell" / "permissions.json.unreadable"), "[1]");
    EXPECT_EQ(fresh.status("REMINDERS"), PermissionStatus::granted);
}

TEST(StandInPermissionsTest, TheStandardFileIsInTheConfigHome) {
    TemporaryFolder temp;
    // Fixes the config home so that the expected path does not depend on who runs the test.
    ScopedEnvironment config("XDG_CONFIG_HOME", (temp / "config").string());
    EXPECT_EQ(StandInPermissions::standardLocation(),
              temp / "config" / "Orvell" / "permissions.json");
}

}  // namespace
}  // namespace orvell
