#pragma once

// The command line of an agent program, shared by every agent: "--help" says what the agent
// serves, where its data is and where it logs; "--version" its version; any other argument is
// refused with the usage line (status 2) before anything starts. The entry with a command line:
//
//   int main(int argc, char** argv) {
//       return orvell::agentMain<NotesRules>(argc, argv, kAbout, ConnectorDescriptor::notes(),
//                                            makeNotesConnector);
//   }

#include <optional>
#include <string_view>

#include "agents/common/AgentMain.hpp"
#include "platform/process/CommandLine.hpp"

namespace orvell {

// The usage of the agent program of `descriptor`; `about` (what it reads and where, one or more
// paragraphs) follows the line saying what it serves.
ProgramUsage agentUsage(const ConnectorDescriptor& descriptor, std::string_view about);

// Answers --help and --version and refuses anything else; the status to end with, or none to
// serve.
std::optional<int> agentCommandLine(int argc, char** argv, const ConnectorDescriptor& descriptor,
                                    std::string_view about);

template <class Rules>
int agentMain(int argc, char** argv, std::string_view about, const ConnectorDescriptor& descriptor,
              const typename AgentService<Rules>::MakeConnector& makeConnector,
              AgentProgramOptions options = {}) {
    if (const std::optional<int> status = agentCommandLine(argc, argv, descriptor, about)) {
        return *status;
    }
    return agentMain<Rules>(descriptor, makeConnector, std::move(options));
}

}  // namespace orvell
