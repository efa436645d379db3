#pragma once

// CommandLine: the options every Orvell program answers the same way. "--help" (or "-h") prints
// the program's usage and what it does to standard output and ends with status 0; "--version"
// prints "<program> <version>" and ends with 0; an option the program doesn't take, an option
// without its value, or an argument where the program takes none prints the usage to standard
// error and ends with status 2. These are looked for up to the first argument that is no option
// (or "--"), so a text such as a message may still read "--help".
//
//   const ProgramUsage usage{"OrvellNotes", {"[--help] [--version]"}, "Serves ..."};
//   CommandLine line = CommandLine::parse(usage, argc, argv, {});
//   if (line.exitStatus) return *line.exitStatus;

#include <functional>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvell {

struct ProgramUsage {
    // The program's name, as on its first usage line.
    std::string name;
    // Each form of the command after the program's name ("[--local] [--sign-in]").
    std::vector<std::string> forms;
    // What --help prints after the usage lines: what the program does and where its data is.
    std::string details;
};

struct OptionSpec {
    std::string_view name;
    bool takesValue = false;
};

class CommandLine {
public:
    // Set when the program should end now with this status (help, version or a refusal, already
    // printed).
    std::optional<int> exitStatus;
    // The options given, in order, with their values (empty for a flag).
    std::vector<std::pair<std::string, std::string>> options;
    // The arguments after the options.
    std::vector<std::string> arguments;

    // `takesArguments`: whether arguments may follow the options.
    static CommandLine parse(const ProgramUsage& usage, int argc, const char* const* argv,
                             std::initializer_list<OptionSpec> accepted,
                             bool takesArguments = false);
    static CommandLine parse(const ProgramUsage& usage, int argc, const char* const* argv,
                             const std::vector<OptionSpec>& accepted, bool takesArguments,
                             std::ostream& output, std::ostream& error);

    bool has(std::string_view option) const;
    // The last value given to `option`.
    std::optional<std::string> value(std::string_view option) const;
};

// The usage lines: "usage: <name> <form>", the next forms aligned under the first.
std::string usageText(const ProgramUsage& usage);
// Prints the usage lines to `error` (standard error by default) and answers 2, the status of a
// command line a program can't take.
int refuseCommandLine(const ProgramUsage& usage);
int refuseCommandLine(const ProgramUsage& usage, std::ostream& error);

// The version of this build of Orvell ("1.0.0").
std::string_view orvellVersion();

// The main function of a command-line tool: prepares the process as every Orvell program does,
// parses its command line and runs `body` with it; an exception out of `body` ends the tool with
// "<name>: <what>" on standard error and status 1.
int runTool(const ProgramUsage& usage, int argc, const char* const* argv,
            const std::vector<OptionSpec>& accepted, bool takesArguments,
            const std::function<int(const CommandLine&)>& body);

}  // namespace orvell
