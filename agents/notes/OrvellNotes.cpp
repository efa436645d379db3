// The Notes agent program: the agent template around the Notes connector. On this system the
// Notes app is the stand-in store under the data home ("Orvell Stand-ins/notes.sqlite").

#include "agents/common/AgentMain.hpp"
#include "agents/notes/NotesAgentConnector.hpp"
#include "kit/protocol/xpc/ConnectorDescriptor.hpp"

int main() {
    using namespace orvell;
    return agentMain<NotesRules>(
        ConnectorDescriptor::notes(),
        [](const AgentParts&) -> std::shared_ptr<HostedConnector<NotesRules>> {
            return notes::NotesAgentConnector::make({});
        });
}
