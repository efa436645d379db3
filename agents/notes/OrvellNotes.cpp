// The Notes agent program: the agent template around the Notes connector. On this system the
// Notes app is the stand-in store under the data home ("Orvell Stand-ins/notes.sqlite").

#include "agents/common/AgentProgram.hpp"
#include "agents/notes/NotesAgentConnector.hpp"
#include "kit/protocol/xpc/ConnectorDescriptor.hpp"

namespace {

constexpr std::string_view kAbout =
    "The Notes app of this computer is the store $XDG_DATA_HOME/Orvell Stand-ins/notes.sqlite\n"
    "(OrvellNotesStandIn fills it). Orvell may use it once \"AUTOMATION com.apple.Notes\" is\n"
    "\"GRANTED\" in $XDG_CONFIG_HOME/Orvell/permissions.json. The connector keeps its state in\n"
    "$XDG_DATA_HOME/Orvell Notes.\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace orvell;
    return agentMain<NotesRules>(
        argc, argv, kAbout, ConnectorDescriptor::notes(),
        [](const AgentParts&) -> std::shared_ptr<HostedConnector<NotesRules>> {
            return notes::NotesAgentConnector::make({});
        });
}
