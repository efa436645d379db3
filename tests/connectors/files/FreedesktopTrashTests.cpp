/*
 * Moves files into a Trash folder built inside a temporary folder, with the clock fixed and the
 * time zone set to UTC, then checks the names, contents and info texts that result. A second test
 * checks how paths are escaped for the info files.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "connectors/files/FreedesktopTrash.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string contents(const fs::path& file) {
    std::ifstream stream(file, std::ios::binary);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

TEST(FreedesktopTrashTest, TakesTheNextFreeNameAndLeavesNoInfoForAFailedMove) {
    orvell::testing::TemporaryFolder temp;
    const fs::path root = fs::canonical(temp.path());
    const fs::path trash = root / "Data/Trash";
    fs::create_directories(root / "work");
    std::ofstream(root / "work/a b.txt") << "one";
    // A file in the Trash without its info file: its name is taken all the same.
    fs::create_directories(trash / "files");
    std::ofstream(trash / "files/a b.txt") << "older";
    // An O_PATH descriptor cannot list or read the folder; it serves as the starting point for
    // calls that take a folder descriptor and a relative name.
    const int folder = ::open((root / "work").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const FreedesktopTrash bin(
        trash, ::getuid(), [] { return std::chrono::system_clock::time_point(1'772'719'629s); },
        TimeZone::utc());

    // The plain name is taken in files/, so the moved file gets the suffix .2, and its info file
    // must carry the same suffix.
    EXPECT_EQ(bin.trash(folder, "a b.txt", root / "work/a b.txt"), trash / "files/a b.txt.2");
    EXPECT_EQ(contents(trash / "files/a b.txt"), "older");
    EXPECT_EQ(contents(trash / "files/a b.txt.2"), "one");
    EXPECT_FALSE(fs::exists(trash / "info/a b.txt.trashinfo"));
    // 1'772'719'629 seconds after the start of 1970 is 14:07:09 UTC on 5 March 2026.
    EXPECT_EQ(contents(trash / "info/a b.txt.2.trashinfo"),
              "[Trash Info]\nPath=" + root.native() +
                  "/work/a%20b.txt\nDeletionDate=2026-03-05T14:07:09\n");
    EXPECT_FALSE(fs::exists(root / "work/a b.txt"));

    // Nothing there: nothing made in the Trash.
    EXPECT_THROW(bin.trash(folder, "gone.txt", root / "work/gone.txt"), std::system_error);
    EXPECT_FALSE(fs::exists(trash / "info/gone.txt.trashinfo"));
    ::close(folder);
}

TEST(FreedesktopTrashTest, EscapesPathsAsTheInfoFilesWriteThem) {
    // Slashes stay as separators, and other special bytes become % and two hex digits. A two-byte
    // letter gives two escapes (C3 A9 becomes %C3%A9), and an escaped newline cannot end the Path
    // line early.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/home/p/Notes/a.txt", "/home/p/Notes/a.txt"},
        {"/home/p/My Notes/100%.txt", "/home/p/My%20Notes/100%25.txt"},
        {"/home/p/R\xC3\xA9sum\xC3\xA9.md", "/home/p/R%C3%A9sum%C3%A9.md"},
        {"/x/a\nb", "/x/a%0Ab"},
    };
    for (const auto& [path, escaped] : cases) {
        EXPECT_EQ(FreedesktopTrash::escapedPath(path), escaped);
    }
}

}  // namespace
}  // namespace orvell::files
