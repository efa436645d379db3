// Every program of the build answers --help and --version and refuses an option it doesn't take
// with its usage line (status 2), before it starts anything: an agent asked for help never
// serves.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;

TEST(ProgramOptions, EveryProgramAnswersHelpAndVersionAndRefusesTheRest) {
    testing::TemporaryFolder temp;
    ChildProcess::Options options;
    options.mergeError = true;
    options.environment = {
        "HOME=" + temp.path().string(), "XDG_CONFIG_HOME=" + (temp / "config").string(),
        "XDG_DATA_HOME=" + (temp / "data").string(), "XDG_RUNTIME_DIR=" + (temp / "run").string()};
    struct Row {
        std::string argument;
        int status;
        std::string firstLineStart;
    };
    int programs = 0;
    for (const char* name :
         {"OrvellMac", "OrvellMessages", "OrvellReminders", "OrvellNotes", "OrvellPhotos",
          "OrvellFiles", "OrvellBrowser", "OrvellSafariExtension", "OrvellMessagesStandIn",
          "OrvellNotesStandIn", "OrvellPhotosStandIn", "OrvellFilesExtract"}) {
        const fs::path program = testing::programFolder() / name;
        if (!fs::exists(program)) {
            continue;  // not built here
        }
        ++programs;
        for (const Row& row : {Row{"--help", 0, "usage: " + std::string(name)},
                               Row{"--version", 0, std::string(name) + " 1."},
                               Row{"--frobnicate", 2, "usage: " + std::string(name)}}) {
            SCOPED_TRACE(std::string(name) + " " + row.argument);
            ChildProcess child(program, {row.argument}, options);
            const std::vector<std::string> lines = child.readRemainingLines();
            ASSERT_FALSE(lines.empty());
            EXPECT_TRUE(lines.front().starts_with(row.firstLineStart)) << lines.front();
            EXPECT_EQ(child.wait(), row.status);
        }
    }
    EXPECT_GE(programs, 1);
    // Nothing was made on the way.
    EXPECT_FALSE(fs::exists(temp / "data"));
    EXPECT_FALSE(fs::exists(temp / "config"));
}

}  // namespace
}  // namespace orvell
