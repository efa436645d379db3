/*
 * Checks that a file is replaced as a whole or not at all, with the modes asked for and no
 * temporary file left over. Whole writes go through writeFile; a writer object is used where a
 * test must look at the folder between write and commit. Failures in the middle of a write are
 * staged in forked children that hit a size limit or are killed, while the parent waits for the
 * child and then checks the contents and the folder listing.
 */
#include "platform/files/AtomicFileWriter.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include "tests/support/TemporaryFolder.hpp"

namespace orvell {
namespace {

using testing::permissionsOf;
using testing::readFile;
using testing::TemporaryFolder;

// Lists hidden names as well, so a leftover temporary file shows up. The result is sorted because
// directory_iterator gives no fixed order and the tests compare with literal lists.
std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Sets the process umask for one test.
class ScopedUmask {
public:
    // umask sets the new mask and returns the old one, so this single call also saves what the
    // destructor puts back. The mask belongs to the whole process, not to one object.
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }

private:
    mode_t previous_;
};

TEST(AtomicFileWriterTest, ModesAreWhatWasAsked) {
    struct Case {
        const char* name;
        mode_t umask;
        // With nullopt the mode is left to the umask; a given value must be met exactly, whatever
        // the umask is.
        std::optional<mode_t> fileMode;
        std::optional<mode_t> folderMode;
        unsigned expectedFile;
        unsigned expectedFolders;
    };
    // Default modes start from 0666 for files and 0777 for folders, less the umask: 022 gives 0644
    // and 0755, 077 gives 0600 and 0700. In the second row a plain create under 077 would give
    // 0600, yet 0644 is expected.
    const Case cases[] = {
        {"private state", 022, 0600, 0700, 0600, 0700},
        {"exact even when the umask is narrower", 077, 0644, 0755, 0644, 0755},
        {"default modes follow the umask", 022, std::nullopt, std::nullopt, 0644, 0755},
        {"default modes under a strict umask", 077, std::nullopt, std::nullopt, 0600, 0700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder temp;
        ScopedUmask umask(c.umask);
        // Two levels are missing here, so the writer has to create both, and each must get the
        // folder mode, not just the innermost one.
        const auto file = temp / "Orvell Files" / "nested" / "connector-state.json";
        AtomicFileWriter::writeFile(file, "{}",
                                    {.fileMode = c.fileMode, .folderMode = c.folderMode});
        EXPECT_EQ(readFile(file), "{}");
        EXPECT_EQ(permissionsOf(file), c.expectedFile);
        EXPECT_EQ(permissionsOf(temp / "Orvell Files"), c.expectedFolders);
        EXPECT_EQ(permissionsOf(temp / "Orvell Files" / "nested"), c.expectedFolders);
        EXPECT_EQ(permissionsOf(temp.path()), 0700u) << "an existing folder keeps its mode";
    }
}

TEST(AtomicFileWriterTest, ReplacingGivesTheNewModeAndLeavesNoTemporaryFile) {
    TemporaryFolder temp;
    const auto file = temp / "state.json";
    AtomicFileWriter::writeFile(file, "old contents", {.fileMode = 0644});
    // The old file has mode 0644, so finding 0600 afterwards shows that the mode comes from the
    // new write and is not carried over.
    AtomicFileWriter::writeFile(file, "new", {.fileMode = 0600});
    EXPECT_EQ(readFile(file), "new");
    EXPECT_EQ(permissionsOf(file), 0600u);
    EXPECT_EQ(namesIn(temp.path()), std::vector<std::string>{"state.json"});

    AtomicFileWriter writer(file, {.fileMode = 0600});
    writer.write("in ");
    writer.write(asBytes("parts"));
    EXPECT_EQ(readFile(file), "new") << "nothing shows before the commit";
    writer.commit();
    EXPECT_EQ(readFile(file), "in parts");
    // A committed writer is finished: a further write throws, and the listing below shows that it
    // leaves no new temporary file.
    EXPECT_THROW(writer.write("more"), std::system_error);
    EXPECT_EQ(namesIn(temp.path()), std::vector<std::string>{"state.json"});
}

TEST(AtomicFileWriterTest, AnAbandonedWriteLeavesTheOldFileWhole) {
    TemporaryFolder temp;
    const auto file = temp / "state.json";
    AtomicFileWriter::writeFile(file, "the old contents");
    {
        // This writer goes out of scope without a commit, so its destructor has to drop the
        // partial contents.
        AtomicFileWriter writer(file, {.fileMode = 0600});
        writer.write("the new conte");
        // An unnamed temporary file has no entry in the folder, so only state.json is listed; a
        // named one makes it two.
        EXPECT_EQ(namesIn(temp.path()).size(), writer.writesUnnamed() ? 1u : 2u);
    }
    EXPECT_EQ(readFile(file), "the old contents");
    EXPECT_EQ(namesIn(temp.path()), std::vector<std::string>{"state.json"});
}

TEST(AtomicFileWriterTest, AWriteThatFailsOnAFullDiskLeavesTheOldFileWhole) {
    TemporaryFolder temp;
    const auto file = temp / "state.json";
    const std::string old(10000, 'o');
    AtomicFileWriter::writeFile(file, old);

    // The child may write only 4 KiB per file, as if the disk filled up mid-write.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Past this limit the kernel sends SIGXFSZ, which would end the child by default. With the
        // signal ignored, the write fails with EFBIG instead. The limit is set in the child only,
        // so the parent is not bound by it.
        rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The exit code carries the result to the parent: 0 for the expected EFBIG, 2 for another
        // system error, 1 if 100000 bytes went through despite the 4096 limit. _exit keeps the
        // forked copy from running the test program's exit handlers.
        try {
            AtomicFileWriter::writeFile(file, std::string(100000, 'n'));
        } catch (const std::system_error& error) {
            ::_exit(error.code().value() == EFBIG ? 0 : 2);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code below has a meaning only if the child exited by itself and was not ended by a
    // signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write reports the failure";
    EXPECT_EQ(readFile(file), old);
    EXPECT_EQ(namesIn(temp.path()), std::vector<std::string>{"state.json"});
}

TEST(AtomicFileWriterTest, AProcessKilledMidWriteLeavesTheOldFileWhole) {
    TemporaryFolder temp;
    const auto file = temp / "state.json";
    AtomicFileWriter::writeFile(file, "the old contents", {.fileMode = 0600});
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        AtomicFileWriter writer(file, {.fileMode = 0600});
        // SIGKILL can't be caught, so the writer's destructor never runs and no cleanup can help.
        // The old file must survive because the uncommitted contents never took its name.
        writer.write(std::string(50000, 'n'));
        ::raise(SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(readFile(file), "the old contents");
    EXPECT_EQ(permissionsOf(file), 0600u);
}

// Writers killed at whatever point of a write they happen to be leave no temporary file for
// good: a file of no name goes with them, and the short-lived temporary name (or the name
// itself where the file system has no unnamed files) is swept by the next write.
TEST(AtomicFileWriterTest, KilledWritersLeaveNoTemporaryFileBehind) {
    TemporaryFolder temp;
    const auto file = temp / "state.json";
    const std::string contents(64 * 1024, 'x');
    // Repeated so that the kill lands at different points of a write.
    for (int round = 0; round < 40; ++round) {
        // The pipe tells the parent that one write is complete, so state.json exists before the
        // kill.
        int pipe[2];
        ASSERT_EQ(::pipe(pipe), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe[0]);
            try {
                // told turns true after the first pass, so one byte is sent however many writes
                // follow. The loop has no exit of its own: it runs until the kill, or until a
                // failure leads to exit code 2.
                for (bool told = false;; told = true) {
                    AtomicFileWriter::writeFile(file, contents, {.fileMode = 0600});
                    if (!told) {
                        (void)!::write(pipe[1], "w", 1);  // one write is done; kill me any time
                    }
                }
            } catch (...) {
                ::_exit(2);
            }
        }
        ::close(pipe[1]);
        char byte = 0;
        // The parent has closed its own write end, so if the child dies early this read returns 0
        // and the test fails instead of hanging.
        ASSERT_EQ(::read(pipe[0], &byte, 1), 1) << "the writer wrote once";
        ::close(pipe[0]);
        ::kill(child, SIGKILL);
        int status = 0;
        // Once the child is reaped its descriptors are closed, so it can neither write nor hold a
        // lock while the checks run.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The child writes the same 64 KiB each time, so whichever write landed last reads back
        // equal, while a torn one would not.
        EXPECT_EQ(readFile(file), contents) << "round " << round;
    }
    // Killed rounds may leave a named temporary file, so the listing is checked only after this
    // further write has had its chance to sweep.
    AtomicFileWriter::writeFile(file, "after", {.fileMode = 0600});
    EXPECT_EQ(namesIn(temp.path()), std::vector<std::string>{"state.json"});
    EXPECT_EQ(readFile(file), "after");
}

TEST(AtomicFileWriterTest, AWriteSweepsStaleTemporaryFilesButNoLiveWritersOnes) {
    TemporaryFolder temp;
    // The last name differs from the first only in its capital letters and is kept too, so the
    // match on a writer's name is case sensitive.
    const std::vector<std::string> planted = {
        ".state.json.0123456789ab.tmp",  // a killed writer's: swept
        ".state.json.aaaaaaaaaaaa.tmp",  // a live writer's (locked): kept
        ".other.json.0123456789ab.tmp",  // another file's: kept
        ".state.json.tmp",               // not a writer's name: kept
        ".state.json.0123456789AB.tmp",
    };
    for (const std::string& name : planted) {
        AtomicFileWriter::writeFile(temp / name, "partial");
    }
    const int held = ::open((temp / planted[1]).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // A flock lock belongs to the open file description, so a writer that opens the file anew
    // finds it locked even within this process. It must stay held until the write below is over.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    AtomicFileWriter::writeFile(temp / "state.json", "new");
    ::close(held);
    EXPECT_EQ(namesIn(temp.path()),
              (std::vector<std::string>{
                  ".other.json.0123456789ab.tmp", ".state.json.0123456789AB.tmp",
                  ".state.json.aaaaaaaaaaaa.tmp", ".state.json.tmp", "state.json"}));
}

TEST(AtomicFileWriterTest, FailuresAreReportedAndLeaveNothingBehind) {
    TemporaryFolder temp;
    AtomicFileWriter::writeFile(temp / "plain", "x");
    std::filesystem::create_directory(temp / "folder");
    std::filesystem::create_directory(temp / "locked");
    // Mode 0500 lets the folder be entered and listed but lets nothing be created in it.
    std::filesystem::permissions(
        temp / "locked", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);

    struct Case {
        const char* name;
        std::filesystem::path target;
        int error;
    };
    // Each row fails for a reason of its own, and the errno must reach the caller unchanged in the
    // exception's code.
    const Case cases[] = {
        {"a file where a folder should be", temp / "plain" / "state.json", ENOTDIR},
        {"a folder where the file should be", temp / "folder", EISDIR},
        {"a folder that cannot be written", temp / "locked" / "state.json", EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error == EACCES && ::geteuid() == 0) {
            continue;  // root writes anywhere
        }
        try {
            AtomicFileWriter::writeFile(c.target, "contents");
            ADD_FAILURE() << "the write must fail";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), c.error) << error.what();
        }
    }
    // A temporary file for the target named folder would belong beside it, so the parent listing
    // is checked as well as the folder's inside.
    EXPECT_EQ(namesIn(temp.path()), (std::vector<std::string>{"folder", "locked", "plain"}));
    EXPECT_TRUE(std::filesystem::is_empty(temp / "folder"));
}

}  // namespace
}  // namespace orvell
