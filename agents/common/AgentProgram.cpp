/*
 * Composes an agent's help text from its descriptor and an optional extra paragraph, then lets the
 * shared command-line parser act on the arguments. The parser's exit status is passed on, and an
 * empty one lets the program go on to serve.
 */
#include "agents/common/AgentProgram.hpp"

#include <string>

#include "kit/protocol/xpc/OrvellIdentity.hpp"

namespace orvell {

ProgramUsage agentUsage(const ConnectorDescriptor& descriptor, std::string_view about) {
    const std::string program = std::string(
        OrvellIdentity::programName(descriptor.bundleIdentifier).value_or(descriptor.helperName));
    std::string details = "Serves the " + descriptor.displayName +
                          " connector to the Orvell application (OrvellMac), which starts it,\n"
                          "until SIGTERM or SIGINT.\n";
    if (!about.empty()) {
        details += '\n';
        details += about;
        // Ends the paragraph's last line if the caller did not, so that the newline opening the
        // logging text still produces a blank line.
        if (about.back() != '\n') {
            details += '\n';
        }
    }
    details += "\nIt logs to the systemd journal (journalctl --user -t " + program +
               "), and to standard error\nwhen that is a terminal or there is no journal.\n";
    return ProgramUsage{program, {"[--help] [--version]"}, std::move(details)};
}

std::optional<int> agentCommandLine(int argc, char** argv, const ConnectorDescriptor& descriptor,
                                    std::string_view about) {
    return CommandLine::parse(agentUsage(descriptor, about), argc, argv, {}).exitStatus;
}

}  // namespace orvell
