/*
 * Turns argc and argv into options, arguments and an optional exit status, and runs a tool's body
 * on the result. Parsing doesn't exit by itself: help, version and refusals print their text, set
 * exitStatus and return, so a caller has to test exitStatus before using the rest. runTool makes
 * that test itself and calls the body only when no status is set. Refusals go through
 * refuseCommandLine, which prints usageText and supplies the status.
 */
#include "platform/process/CommandLine.hpp"

#include <algorithm>
#include <exception>
#include <iostream>

#include "platform/process/ProcessStartup.hpp"

#ifndef ORVELL_VERSION
#error "ORVELL_VERSION is set by the build"
#endif

namespace orvell {

std::string_view orvellVersion() {
    return ORVELL_VERSION;
}

std::string usageText(const ProgramUsage& usage) {
    std::string text;
    // Seven spaces, the width of "usage: ", so the program's name starts in the same column on
    // each line.
    const std::string indent(std::string_view("usage: ").size(), ' ');
    bool first = true;
    // Without forms, one empty form stands in, so the name still gets its line. The conditional
    // yields a temporary vector, which the range-for keeps alive for the whole loop.
    for (const std::string& form :
         usage.forms.empty() ? std::vector<std::string>{""} : usage.forms) {
        text += first ? "usage: " : indent;
        text += usage.name;
        if (!form.empty()) {
            text += ' ';
            text += form;
        }
        text += '\n';
        first = false;
    }
    return text;
}

int refuseCommandLine(const ProgramUsage& usage, std::ostream& error) {
    error << usageText(usage) << std::flush;
    return 2;
}

int refuseCommandLine(const ProgramUsage& usage) {
    return refuseCommandLine(usage, std::cerr);
}

CommandLine CommandLine::parse(const ProgramUsage& usage, int argc, const char* const* argv,
                               std::initializer_list<OptionSpec> accepted, bool takesArguments) {
    return parse(usage, argc, argv, std::vector<OptionSpec>(accepted), takesArguments, std::cout,
                 std::cerr);
}

CommandLine CommandLine::parse(const ProgramUsage& usage, int argc, const char* const* argv,
                               const std::vector<OptionSpec>& accepted, bool takesArguments,
                               std::ostream& output, std::ostream& error) {
    CommandLine line;
    int index = 1;
    for (; index < argc; ++index) {
        const std::string_view argument = argv[index] != nullptr ? argv[index] : "";
        if (argument == "--") {
            // The break skips the loop's own increment, so step past "--" here or it would be
            // stored as an argument.
            ++index;
            break;
        }
        // A lone "-" and an empty or null entry count as arguments and end the options.
        if (argument.size() < 2 || argument.front() != '-') {
            break;  // the first argument that is no option
        }
        // Options are judged left to right: an unknown option before "--help" is refused before
        // help is reached.
        if (argument == "--help" || argument == "-h") {
            output << usageText(usage);
            if (!usage.details.empty()) {
                output << '\n' << usage.details;
                if (usage.details.back() != '\n') {
                    output << '\n';
                }
            }
            output << std::flush;
            line.exitStatus = 0;
            return line;
        }
        if (argument == "--version") {
            output << usage.name << ' ' << orvellVersion() << std::endl;
            line.exitStatus = 0;
            return line;
        }
        // The whole argument must match, so "--name=value" is not split into a name and a value.
        const auto spec = std::find_if(accepted.begin(), accepted.end(),
                                       [&](const OptionSpec& s) { return s.name == argument; });
        if (spec == accepted.end()) {
            line.exitStatus = refuseCommandLine(usage, error);
            return line;
        }
        std::string value;
        if (spec->takesValue) {
            if (index + 1 >= argc || argv[index + 1] == nullptr) {
                line.exitStatus = refuseCommandLine(usage, error);
                return line;
            }
            // The next entry is the value whatever it looks like, even "--help" or "--". The
            // increment keeps the loop from reading it again as an option.
            value = argv[++index];
        }
        line.options.emplace_back(std::string(argument), std::move(value));
    }
    for (; index < argc; ++index) {
        line.arguments.emplace_back(argv[index] != nullptr ? argv[index] : "");
    }
    if (!takesArguments && !line.arguments.empty()) {
        line.exitStatus = refuseCommandLine(usage, error);
    }
    return line;
}

int runTool(const ProgramUsage& usage, int argc, const char* const* argv,
            const std::vector<OptionSpec>& accepted, bool takesArguments,
            const std::function<int(const CommandLine&)>& body) {
    prepareProcess();
    const CommandLine line =
        CommandLine::parse(usage, argc, argv, accepted, takesArguments, std::cout, std::cerr);
    if (line.exitStatus) {
        return *line.exitStatus;
    }
    try {
        return body(line);
    } catch (const std::exception& error) {
        std::cerr << usage.name << ": " << error.what() << std::endl;
        return 1;
    }
}

bool CommandLine::has(std::string_view option) const {
    return std::any_of(options.begin(), options.end(),
                       [&](const auto& given) { return given.first == option; });
}

// Searches from the back, so "--port 1 --port 2" answers "2". A flag that was given answers an
// empty string, not nullopt.
std::optional<std::string> CommandLine::value(std::string_view option) const {
    for (auto given = options.rbegin(); given != options.rend(); ++given) {
        if (given->first == option) {
            return given->second;
        }
    }
    return std::nullopt;
}

}  // namespace orvell
