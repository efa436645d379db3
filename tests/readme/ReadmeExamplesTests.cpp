// The README's "Try it" examples, taken from the README's own text and run as a person would:
// tools/run.sh on its demo profile (in a folder of this test's, with this build's programs and a
// service port of its own), then each fenced block of the section in bash from the folder that
// holds build/run, each block after the section's first (which sets up the shell). A block's
// comment lines starting with "# " are what it prints, line by line, "…" standing for any text.
// The application's standard input is a terminal, where the test answers the send approval.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;

constexpr auto kGuard = 180s;

struct Block {
    std::string text;
    std::vector<std::string> expected;
};

// The fenced blocks between the heading `heading` and the next heading of its level or above.
std::vector<Block> blocksOfSection(const std::string& readme, const std::string& heading) {
    std::istringstream lines(readme);
    std::vector<Block> blocks;
    std::string line;
    bool inSection = false;
    bool inBlock = false;
    const std::size_t level = heading.find(' ');
    while (std::getline(lines, line)) {
        if (!inBlock && line.starts_with("#")) {
            const std::size_t lineLevel = line.find(' ');
            if (line == heading) {
                inSection = true;
                continue;
            }
            if (inSection && lineLevel <= level) {
                break;
            }
        }
        if (!inSection) {
            continue;
        }
        if (line.starts_with("```")) {
            inBlock = !inBlock;
            if (inBlock) {
                blocks.emplace_back();
            }
            continue;
        }
        if (inBlock) {
            blocks.back().text += line + "\n";
            if (line.starts_with("# ")) {
                blocks.back().expected.push_back(line.substr(2));
            }
        }
    }
    return blocks;
}

// Whether `line` is what `expected` shows, "…" standing for any text.
bool matches(const std::string& line, const std::string& expected) {
    static const std::string ellipsis = "\u2026";
    std::string pattern;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = expected.find(ellipsis, start);
        const std::string piece = expected.substr(start, at - start);
        pattern += std::regex_replace(piece, std::regex(R"([\^$.|?*+()\[\]{}\\])"), R"(\$&)");
        if (at == std::string::npos) {
            break;
        }
        pattern += ".*";
        start = at + ellipsis.size();
    }
    return std::regex_match(line, std::regex(pattern));
}

std::string readText(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// tools/run.sh on a demo profile of the test's own, and what it printed so far.
struct Demo {
    testing::TemporaryFolder temp;
    fs::path root = temp / "clone";
    std::unique_ptr<ChildProcess> run;
    std::vector<std::string> lines;

    Demo() {
        fs::create_directories(root / "build" / "run");
        fs::create_directories(temp / "runtime");
        fs::permissions(temp / "runtime", fs::perms::owner_all);
        ChildProcess::Options options;
        options.terminalInput = true;
        options.newProcessGroup = true;
        options.errorFile = temp / "run.log";
        options.environment = {
            "ORVELL_RUN_BIN=" + testing::programFolder().string(),
            "ORVELL_RUN_BUILD=" + (root / "build" / "run").string(),
            "ORVELL_RUN_PORT=0",
            "XDG_RUNTIME_DIR=" + (temp / "runtime").string(),
        };
        run = std::make_unique<ChildProcess>(
            "/bin/bash", std::vector<std::string>{std::string(ORVELL_SOURCE_DIR) + "/tools/run.sh"},
            options);
    }

    ~Demo() {
        if (run) {
            ::kill(-run->pid(), SIGTERM);
            run->readRemainingLines(kGuard);
            run->wait(kGuard);
        }
    }

    // Reads the demo's output until a line starts with `prefix`.
    bool saw(const std::string& prefix) {
        for (const std::string& line : lines) {
            if (line.starts_with(prefix)) {
                return true;
            }
        }
        const auto end = std::chrono::steady_clock::now() + kGuard;
        while (std::chrono::steady_clock::now() < end) {
            std::optional<std::string> line =
                run->readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now()));
            if (!line) {
                return false;
            }
            lines.push_back(*line);
            if (line->starts_with(prefix)) {
                return true;
            }
        }
        return false;
    }

    // Runs `prelude` and `block` in bash from the folder that holds build/run, answering "y"
    // when the application asks whether to send; the lines printed.
    std::vector<std::string> runBlock(const std::string& prelude, const std::string& block) {
        ChildProcess::Options options;
        options.errorFile = temp / "block.log";
        ChildProcess shell(
            "/bin/bash", {"-c", "cd " + root.string() + " && " + prelude + "\n" + block}, options);
        std::future<std::vector<std::string>> printed =
            std::async(std::launch::async, [&shell] { return shell.readRemainingLines(kGuard); });
        while (printed.wait_for(0s) != std::future_status::ready) {
            // The caption comes just before the prompt, which ends no line.
            if (std::optional<std::string> line = run->readLine(200ms)) {
                lines.push_back(*line);
                if (*line == "Sent messages can't be unsent.") {
                    run->writeInput("y\n");
                }
            }
        }
        std::vector<std::string> result = printed.get();
        shell.wait(kGuard);
        return result;
    }
};

TEST(ReadmeExamples, EveryTryItExampleAnswersAsPrinted) {
    const std::string readme = readText(fs::path(ORVELL_SOURCE_DIR) / "README.md");
    const std::vector<Block> blocks = blocksOfSection(readme, "### Try it");
    ASSERT_GE(blocks.size(), 7u) << "the set-up block and one example per connector";

    Demo demo;
    ASSERT_TRUE(demo.saw("Connection: connected")) << readText(demo.temp / "run.log");
    for (const char* ready : {"Messages is on", "Reminders is on", "Notes is on", "Photos is on",
                              "Files is on", "Browser waits for "}) {
        ASSERT_TRUE(demo.saw(ready)) << ready << "\n" << readText(demo.temp / "run.log");
    }

    for (std::size_t i = 1; i < blocks.size(); ++i) {
        const Block& block = blocks[i];
        SCOPED_TRACE(block.text);
        const std::vector<std::string> printed = demo.runBlock(blocks.front().text, block.text);
        ASSERT_EQ(printed.size(), block.expected.size()) << readText(demo.temp / "block.log");
        for (std::size_t line = 0; line < printed.size(); ++line) {
            EXPECT_TRUE(matches(printed[line], block.expected[line]))
                << printed[line] << "\n  is not\n"
                << block.expected[line];
        }
    }
}

}  // namespace
}  // namespace orvell
