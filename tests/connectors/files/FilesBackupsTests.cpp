/*
 * Checks how previous versions of files are copied into day folders and how old ones are pruned,
 * on real files in a temporary folder. The fixture's keep() opens a file and hands the descriptor
 * with its name to FilesBackups, which takes its folder, clock and time zone from the test. With a
 * fixed clock, the day folders and the 30-day limit come out the same on every run. Each test then
 * looks at what is left on disk.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "connectors/files/FilesBackups.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

// 64 bits wide, because 3072 * MiB is 3,221,225,472 and would overflow a 32-bit int.
constexpr std::int64_t MiB = 1024 * 1024;

void write(const fs::path& file, std::string_view bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// A file of `size` bytes that takes no room on disk.
void sparse(const fs::path& file, std::int64_t size) {
    // resize_file needs an existing file, so an empty one is made first, with its parent folders.
    write(file, "");
    fs::resize_file(file, static_cast<std::uintmax_t>(size));
}

std::string contents(const fs::path& file) {
    std::ifstream stream(file, std::ios::binary);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().native());
    }
    return names;
}

class FilesBackupsTest : public ::testing::Test {
protected:
    FilesBackupsTest() {
        // Resolves links in the temporary path, so the paths built from it compare equal to
        // resolved ones.
        root = fs::canonical(temp.path());
        directory = root / "Previous Versions";
        write(root / "work/notes.md", "my notes");
    }

    // Keeps work/notes.md.
    fs::path keep(FilesBackups& backups, const fs::path& file) {
        // O_NONBLOCK lets the open of a FIFO return at once; without it, a read-only open waits
        // until some process opens the other end for writing. The descriptor stays owned here and
        // is closed on both the normal and the throwing path.
        const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        try {
            fs::path kept = backups.keep(fd, file.filename().native());
            ::close(fd);
            return kept;
        } catch (...) {
            ::close(fd);
            throw;
        }
    }

    orvell::testing::TemporaryFolder temp;
    fs::path root;
    fs::path directory;
    Time now = Time(1'772'719'629s);  // 2026-03-05T14:07:09Z
};

TEST_F(FilesBackupsTest, KeepsACopyNamedByTheDayAndTimeOfTheZone) {
    // 2026-03-05T14:07:09Z is 15:07:09 in Berlin and 09:07:09 in New York.
    const std::vector<std::pair<const char*, std::string>> zones{
        {"UTC", "14.07.09"}, {"Europe/Berlin", "15.07.09"}, {"America/New_York", "09.07.09"}};
    for (const auto& [zone, time] : zones) {
        SCOPED_TRACE(zone);
        const std::optional<TimeZone> timeZone = TimeZone::named(zone);
        if (!timeZone) {
            // Leaves the whole test, not just this zone.
            GTEST_SKIP() << "no zone files";
        }
        FilesBackups backups(
            directory, [this] { return now; }, *timeZone);
        const fs::path first = keep(backups, root / "work/notes.md");
        // The clock stands still between the two calls, so only the six hex digits can keep the
        // names apart.
        const fs::path second = keep(backups, root / "work/notes.md");
        EXPECT_EQ(first.parent_path(), directory / "2026-03-05");
        EXPECT_TRUE(std::regex_match(first.filename().native(),
                                     std::regex(time + "-[0-9a-f]{6} notes\\.md")))
            << first;
        EXPECT_NE(first, second);
        EXPECT_EQ(contents(first), "my notes");
        EXPECT_EQ(fs::last_write_time(first), fs::last_write_time(root / "work/notes.md"));
        EXPECT_EQ(fs::status(first).permissions(),
                  fs::status(root / "work/notes.md").permissions());
        EXPECT_EQ(fs::status(directory).permissions(), fs::perms::owner_all);
        // The next zone starts without the folder, so its permissions are checked on a newly made
        // one again.
        fs::remove_all(directory);
    }
}

TEST_F(FilesBackupsTest, AFailedCopyChangesNothingAndPrunesNothing) {
    FilesBackups backups(
        directory, [this] { return now; }, TimeZone::utc());
    // Today's folder is a file: it stays as it is.
    write(directory / "2026-03-05", "in the way");
    write(directory / "2020-01-01/old", "old");
    // The 2020 folder is far older than 30 days, so any pruning would remove it. That it survives
    // shows that a failed copy doesn't lead to pruning.
    EXPECT_THROW(keep(backups, root / "work/notes.md"), std::system_error);
    EXPECT_EQ(contents(directory / "2026-03-05"), "in the way");
    EXPECT_TRUE(fs::exists(directory / "2020-01-01/old"));
    fs::remove(directory / "2026-03-05");
    // A FIFO is never opened for writing or copied; the day folder it needed stays, empty.
    ::mkfifo((root / "work/pipe.txt").c_str(), 0600);
    EXPECT_THROW(keep(backups, root / "work/pipe.txt"), std::system_error);
    EXPECT_TRUE(fs::is_empty(directory / "2026-03-05"));
    EXPECT_TRUE(fs::exists(directory / "2020-01-01/old"));
}

TEST_F(FilesBackupsTest, PrunesOldDaysThenTheOldestWhileOverOneGibibyte) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::int64_t>> entries;  // name, bytes (-1: folder)
        std::set<std::string> left;
    };
    // The clock: 2026-03-31T10:00:00Z, so the last day kept is 2026-03-01.
    const std::vector<Case> cases{
        {"30 days",
         {{"2026-02-28", 1}, {"2026-03-01", 1}, {"2026-03-30", 1}, {".keep", 1}, {"notes", 1}},
         {"2026-03-01", "2026-03-30", ".keep", "notes"}},
        {"600 MiB and 500 MiB",
         {{"2026-03-10", 600 * MiB}, {"2026-03-11", 500 * MiB}},
         {"2026-03-11"}},
        {"exactly 1 GiB",
         {{"2026-03-10", 512 * MiB}, {"2026-03-11", 512 * MiB}},
         {"2026-03-10", "2026-03-11"}},
        {"one day of 3 GiB", {{"2026-03-10", 3072 * MiB}}, {"2026-03-10"}},
        {"hidden entries don't count",
         {{".big", 2048 * MiB}, {"2026-03-10", 1}, {"2026-03-11", 1}},
         {".big", "2026-03-10", "2026-03-11"}},
        {"other names count", {{"2026-03-10", 1}, {"zz", 1100 * MiB}}, {"zz"}},
    };
    // In the size cases, 600 + 500 MiB is 1100, over 1024, so the older day goes and 500 is left;
    // 512 + 512 is exactly the limit and stays. With "zz" at 1100 MiB, the one-byte day goes
    // although that can't bring the total under the limit.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(directory);
        for (const auto& [name, bytes] : c.entries) {
            // A day becomes a folder with its bytes two levels down, so its size is right only
            // when summed through subfolders. Other names become plain files directly in the
            // folder.
            if (name.starts_with("2")) {
                sparse(directory / name / "a" / "copy", bytes);
            } else {
                sparse(directory / name, bytes);
            }
        }
        FilesBackups backups(
            directory, [] { return Time(1'774'951'200s); }, TimeZone::utc());
        backups.prune();
        EXPECT_EQ(namesIn(directory), c.left);
    }
}

TEST_F(FilesBackupsTest, PruningNeverFollowsLinks) {
    write(root / "elsewhere/keep.txt", "precious");
    fs::create_directories(directory / "2020-01-01");
    // Two traps: a link inside an expired day, and below it a link that is itself named like an
    // expired day. Both links must go while the file they lead to stays.
    fs::create_directory_symlink(root / "elsewhere", directory / "2020-01-01/link");
    fs::create_directory_symlink(root / "elsewhere", directory / "2020-01-02");
    FilesBackups backups(
        directory, [this] { return now; }, TimeZone::utc());
    backups.prune();
    EXPECT_TRUE(namesIn(directory).empty());
    EXPECT_EQ(contents(root / "elsewhere/keep.txt"), "precious");
}

}  // namespace
}  // namespace orvell::files
