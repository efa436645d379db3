// The Photos agent: serves the Photos connector to the application over the agent template,
// with the content indexer and the library watcher beside it. On this computer the photo library
// is the stand-in library that OrvellPhotosStandIn makes and fills.

#include "agents/common/AgentProgram.hpp"
#include "agents/photos/PhotosAgentConnector.hpp"
#include "kit/protocol/xpc/ConnectorDescriptor.hpp"

namespace {

constexpr std::string_view kAbout =
    "It indexes the text in photos in the background. The photo library is the folder\n"
    "$XDG_DATA_HOME/Orvell Stand-ins/Photos Library (made and filled with OrvellPhotosStandIn);\n"
    "the connector keeps its state and content index in $XDG_DATA_HOME/Orvell Photos.\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace orvell;
    return agentMain<PhotosRules>(
        argc, argv, kAbout, ConnectorDescriptor::photos(),
        [](const AgentParts& agent) -> std::shared_ptr<HostedConnector<PhotosRules>> {
            return photos::PhotosAgentConnector::make({}, agent.queue);
        });
}
