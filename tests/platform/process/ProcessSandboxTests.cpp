// The process sandbox as a program that entered it meets it: OrvellSandboxProbe, built beside
// this program, tries each action and says which went through.

#include "platform/process/ProcessSandbox.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "tests/support/ChildProcess.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;

// The probe's line per action, from a run in a fresh folder holding "kept".
struct ProbeRun {
    std::map<std::string, std::string> outcomes;  // action → "done" or "refused"
    bool ended = false;
    std::string kept;  // the file's contents afterwards
    fs::perms keptMode{};
    bool madeAnything = false;
};

ProbeRun probe(bool threads) {
    testing::TemporaryFolder folder;
    std::ofstream(folder.path() / "kept") << "the person's words";
    fs::permissions(folder.path() / "kept", fs::perms(0600));
    std::vector<std::string> arguments{folder.path().string()};
    if (threads) {
        arguments.insert(arguments.begin(), "--threads");
    }
    ChildProcess child(testing::programFolder() / "OrvellSandboxProbe", arguments);
    ProbeRun run;
    for (const std::string& line : child.readRemainingLines()) {
        if (line == "end") {
            run.ended = true;
            continue;
        }
        const auto space = line.rfind(' ');
        run.outcomes[line.substr(0, space)] = line.substr(space + 1);
    }
    child.wait();
    run.kept = testing::readFile(folder.path() / "kept").value_or("(gone)");
    run.keptMode = fs::status(folder.path() / "kept").permissions();
    for (const auto& entry : fs::directory_iterator(folder.path())) {
        run.madeAnything |= entry.path().filename() != "kept";
    }
    return run;
}

TEST(ProcessSandboxTest, RefusesEveryChangeNewProcessAndSocketAndLetsItReadAndThink) {
    const std::map<std::string, std::string> refused{
        {"make a file", "refused"},
        {"open a file for writing", "refused"},
        {"truncate a file on opening", "refused"},
        {"truncate a file", "refused"},
        {"truncate its input", "refused"},
        {"change a file's mode", "refused"},
        {"change its input's mode", "refused"},
        {"rename a file", "refused"},
        {"link a file", "refused"},
        {"make a folder", "refused"},
        {"delete a file", "refused"},
        {"start a process", "refused"},
        {"make a socket", "refused"},
        {"trace a process", "refused"},
        {"set up an I/O ring", "refused"},
        {"run a program", "refused"},
    };
    for (const bool threads : {false, true}) {
        SCOPED_TRACE(threads ? "with threads" : "without threads");
        std::map<std::string, std::string> expected = refused;
        expected["read a file"] = "done";
        expected["map memory"] = "done";
        expected["start a thread"] = threads ? "done" : "refused";
        const ProbeRun run = probe(threads);
        EXPECT_TRUE(run.ended);
        EXPECT_EQ(run.outcomes, expected);
        EXPECT_EQ(run.kept, "the person's words");
        EXPECT_EQ(run.keptMode, fs::perms(0600));
        EXPECT_FALSE(run.madeAnything);
    }
}

TEST(ProcessSandboxTest, TheCPUBudgetEndsTheProcess) {
    // Through a shell, which says how the probe ended: 128 + the signal's number.
    const std::string probe = (testing::programFolder() / "OrvellSandboxProbe").string();
    ChildProcess shell("/bin/sh", {"-c", "'" + probe + "' --cpu-seconds 1 spin; echo ended $?"});
    ASSERT_EQ(shell.readLine(), "spinning");
    // One second of CPU time, with a generous guard for a busy machine.
    EXPECT_EQ(shell.readLine(std::chrono::seconds(60)), "ended " + std::to_string(128 + SIGXCPU));
    EXPECT_EQ(shell.wait(), 0);
}

}  // namespace
}  // namespace orvell
