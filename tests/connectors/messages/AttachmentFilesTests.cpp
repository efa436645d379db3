/*
 * Checks which stored attachment paths may be opened: a path is expanded, resolved through links
 * and ".." parts, and accepted when it ends at a regular file inside the Attachments folder. The
 * tests use a real folder tree with links leading inside and outside it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "connectors/messages/AttachmentFiles.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::messages {
namespace {

using testing::TemporaryFolder;

TEST(AttachmentFilesTest, OnlyRegularFilesInsideTheAttachmentsFolder) {
    TemporaryFolder temp;
    const auto home = temp / "home";
    const auto messages = home / "Library/Messages";
    const auto attachments = messages / "Attachments";
    std::filesystem::create_directories(attachments / "ab/01");
    std::filesystem::create_directories(temp / "outside");
    std::ofstream(attachments / "ab/01/photo.jpeg") << "photo";
    std::ofstream(messages / "chat.db") << "db";
    std::ofstream(temp / "outside/secret.txt") << "secret";
    // One link leaves the folder as a file and another, below, as a whole directory; the alias
    // between them stays inside. Together they show that the target decides, not the fact of being
    // a link.
    std::filesystem::create_symlink(temp / "outside/secret.txt", attachments / "ab/01/out.jpeg");
    std::filesystem::create_symlink("photo.jpeg", attachments / "ab/01/alias.jpeg");
    std::filesystem::create_symlink(temp / "outside", attachments / "ab/outdir");
    ::mkfifo((attachments / "ab/01/pipe").c_str(), 0600);
    // The same home reached through a symlink.
    std::filesystem::create_symlink(home, temp / "linked-home");

    const AttachmentFiles files(messages / "chat.db", home);
    const std::string folder = attachments.string();
    // A ".." is no ground for refusal by itself: "ab/01/../01" stays inside and is accepted, while
    // "Attachments/../chat.db" leaves and is refused. The pipe is a case of its own because
    // opening one for reading normally waits for a writer, so it has to be refused without
    // hanging.
    const std::pair<std::string, bool> cases[] = {
        {"~/Library/Messages/Attachments/ab/01/photo.jpeg", true},
        {folder + "/ab/01/photo.jpeg", true},
        {folder + "/ab/01/../01/photo.jpeg", true},
        {folder + "/ab/01/alias.jpeg", true},
        {(temp / "linked-home/Library/Messages/Attachments/ab/01/photo.jpeg").string(), true},
        {"~/Library/Messages/Attachments/../chat.db", false},
        {folder + "/../chat.db", false},
        {(messages / "chat.db").string(), false},
        {(temp / "outside/secret.txt").string(), false},
        {folder + "/ab/01/out.jpeg", false},
        {folder + "/ab/outdir/secret.txt", false},
        {"~root/Library/Messages/Attachments/ab/01/photo.jpeg", false},
        {"~", false},
        {"Library/Messages/Attachments/ab/01/photo.jpeg", false},
        {folder + "/ab/01", false},
        {folder, false},
        {folder + "/ab/01/pipe", false},
        {folder + "/ab/01/missing.jpeg", false},
        {"", false},
    };
    for (const auto& [stored, exists] : cases) {
        EXPECT_EQ(files.exists(stored), exists) << stored;
    }

    const auto opened = files.open("~/Library/Messages/Attachments/ab/01/photo.jpeg");
    ASSERT_TRUE(opened.has_value());
    char buffer[16] = {};
    // The file holds 5 bytes and the buffer 16 zeroed ones, so the text is still ended by a zero
    // when it is made into a string.
    EXPECT_EQ(::read(opened->descriptor(), buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer), "photo");
}

TEST(AttachmentFilesTest, ExpandsOnlyALeadingTildeSlash) {
    // None of these paths needs to exist, as expansion works on the text alone. A relative path
    // gives nothing, so the result never depends on the working directory.
    const AttachmentFiles files("/h/Library/Messages/chat.db", "/h");
    EXPECT_EQ(files.expanded("~/a/b"), std::filesystem::path("/h/a/b"));
    EXPECT_EQ(files.expanded("/x/~/y"), std::filesystem::path("/x/~/y"));
    EXPECT_EQ(files.expanded("~user/a"), std::nullopt);
    EXPECT_EQ(files.expanded("a/b"), std::nullopt);
}

}  // namespace
}  // namespace orvell::messages
