/*
 * Runs CommandLine::parse() on made-up argument lists and checks the exit status, both output
 * streams and the parsed options and arguments. Parsing never ends the process: it hands back an
 * exit status for the caller to act on, or none when the program should carry on. run() wraps the
 * call for most checks, and usageText() is also tested directly.
 */
#include "platform/process/CommandLine.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace orvell {
namespace {

const ProgramUsage kUsage{"OrvellTool",
                          {"[--library FOLDER] create", "[--library FOLDER] import FILE..."},
                          "Makes things.\n"};

struct Outcome {
    // None means carry on; help and version give 0 and a refused command line gives 2.
    std::optional<int> exitStatus;
    std::string output;
    std::string error;
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> arguments;
};

// Puts the program's name in front, as argv[0]. The list has no closing null pointer, so parse()
// must go by the count alone.
Outcome run(std::vector<const char*> arguments, bool takesArguments = true) {
    arguments.insert(arguments.begin(), "OrvellTool");
    std::ostringstream output;
    std::ostringstream error;
    // The flag beside each option says whether it takes a value: "--library" uses up the next
    // argument, "--sample" does not.
    const CommandLine line = CommandLine::parse(
        kUsage, static_cast<int>(arguments.size()), arguments.data(),
        {{"--library", true}, {"--sample", false}}, takesArguments, output, error);
    return {line.exitStatus, output.str(), error.str(), line.options, line.arguments};
}

// Further forms are indented by seven spaces, the width of "usage: ", to line up under the first.
const std::string kUsageLines =
    "usage: OrvellTool [--library FOLDER] create\n"
    "       OrvellTool [--library FOLDER] import FILE...\n";

// Help and version write to the output stream only, refusals to the error stream only. Options end
// at the first plain argument or at "--", so a later "--help" is not acted on. In "--library
// --help" it is the library's value, for the same reason that "--library" alone is refused.
TEST(CommandLineTest, HelpVersionAndRefusals) {
    struct Case {
        const char* name;
        std::vector<const char*> arguments;
        bool takesArguments;
        std::optional<int> exitStatus;
        std::string output;
        std::string error;
    };
    // Built from orvellVersion(), so a new version number needs no change here.
    const std::string version = "OrvellTool " + std::string(orvellVersion()) + "\n";
    const Case cases[] = {
        {"help", {"--help"}, true, 0, kUsageLines + "\nMakes things.\n", ""},
        {"short help after an option",
         {"--sample", "-h"},
         true,
         0,
         kUsageLines + "\nMakes things.\n",
         ""},
        {"version", {"--version"}, true, 0, version, ""},
        {"an unknown option", {"--serve"}, true, 2, "", kUsageLines},
        {"an unknown option after a known one", {"--sample", "-x"}, true, 2, "", kUsageLines},
        {"a missing value", {"--library"}, true, 2, "", kUsageLines},
        {"an argument where none is taken", {"create"}, false, 2, "", kUsageLines},
        {"help past the first argument is an argument",
         {"create", "--help"},
         true,
         std::nullopt,
         "",
         ""},
        {"help after -- is an argument", {"--", "--help"}, true, std::nullopt, "", ""},
        {"a value that looks like help", {"--library", "--help"}, true, std::nullopt, "", ""},
        {"nothing", {}, false, std::nullopt, "", ""},
    };
    for (const Case& c : cases) {
        const Outcome outcome = run(c.arguments, c.takesArguments);
        EXPECT_EQ(outcome.exitStatus, c.exitStatus) << c.name;
        EXPECT_EQ(outcome.output, c.output) << c.name;
        EXPECT_EQ(outcome.error, c.error) << c.name;
    }
}

TEST(CommandLineTest, OptionsAndArgumentsInOrder) {
    const Outcome outcome = run({"--library", "/tmp/L", "--sample", "import", "a.jpg", "-"});
    EXPECT_EQ(outcome.exitStatus, std::nullopt);
    // An option without a value is listed with an empty string, and the order given is kept.
    // "import" ends the options, and a lone "-" counts as an argument, not as an unknown option.
    EXPECT_EQ(outcome.options, (std::vector<std::pair<std::string, std::string>>{
                                   {"--library", "/tmp/L"}, {"--sample", ""}}));
    EXPECT_EQ(outcome.arguments, (std::vector<std::string>{"import", "a.jpg", "-"}));

    // When an option is repeated, value() gives the last one, "b" here. For an option that was not
    // given it returns none, not an empty string.
    std::vector<const char*> argv{"OrvellTool", "--library", "a", "--library", "b"};
    const CommandLine line = CommandLine::parse(kUsage, static_cast<int>(argv.size()), argv.data(),
                                                {{"--library", true}, {"--sample", false}});
    EXPECT_TRUE(line.has("--library"));
    EXPECT_FALSE(line.has("--sample"));
    EXPECT_EQ(line.value("--library"), "b");
    EXPECT_EQ(line.value("--sample"), std::nullopt);
}

// With empty details no blank line follows the forms, and with no forms at all the usage is just
// the program's name.
TEST(CommandLineTest, AProgramWithOneFormAndNoDetails) {
    EXPECT_EQ(usageText(ProgramUsage{"OrvellNotes", {"[--help] [--version]"}, ""}),
              "usage: OrvellNotes [--help] [--version]\n");
    EXPECT_EQ(usageText(ProgramUsage{"OrvellSafariExtension", {}, ""}),
              "usage: OrvellSafariExtension\n");
}

}  // namespace
}  // namespace orvell
