// The Files agent: serves the Files connector to the application over the agent template.

#include "agents/common/AgentMain.hpp"
#include "agents/files/FilesAgentConnector.hpp"
#include "kit/protocol/xpc/ConnectorDescriptor.hpp"

int main() {
    using namespace orvell;
    return agentMain<FilesRules>(ConnectorDescriptor::files(), [](const AgentParts& parts) {
        return FilesAgentConnector::make(FilesAgentConnector::programParts(), parts.loop);
    });
}
