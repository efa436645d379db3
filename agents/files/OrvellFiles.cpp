// The Files agent: serves the Files connector to the application over the agent template.

#include "agents/common/AgentProgram.hpp"
#include "agents/files/FilesAgentConnector.hpp"
#include "kit/protocol/xpc/ConnectorDescriptor.hpp"

namespace {

constexpr std::string_view kAbout =
    "It serves the folders the person shares (Documents and Desktop of the home folder are\n"
    "suggested) and keeps its state and the earlier versions of changed files in\n"
    "$XDG_DATA_HOME/Orvell Files. Documents, PDFs and pictures are read by OrvellFilesExtract\n"
    "beside it.\n";

}  // namespace

// The connector is handed over as a factory, not an object, because its extraction queue is timed
// on a loop that exists only once `agentMain` supplies the parts.
int main(int argc, char** argv) {
    using namespace orvell;
    return agentMain<FilesRules>(
        argc, argv, kAbout, ConnectorDescriptor::files(), [](const AgentParts& parts) {
            // The worker count is left at the queue's default, so two extractions can run at once.
            return FilesAgentConnector::make(FilesAgentConnector::programParts(), parts.loop);
        });
}
