// The Photos agent: serves the Photos connector to the application over the agent template,
// with the content indexer and the library watcher beside it. On this computer the photo library
// is the stand-in library that OrvellPhotosStandIn makes and fills.

#include <cstdio>
#include <cstring>

#include "agents/common/AgentMain.hpp"
#include "agents/photos/PhotosAgentConnector.hpp"
#include "kit/protocol/xpc/ConnectorDescriptor.hpp"

namespace {

constexpr const char* kUsage =
    "Usage: OrvellPhotos [--help]\n"
    "\n"
    "Serves the Photos connector to the Orvell application until SIGTERM or SIGINT, and indexes\n"
    "the text in photos in the background.\n"
    "\n"
    "The photo library is the folder $XDG_DATA_HOME/Orvell Stand-ins/Photos Library (made and\n"
    "filled with OrvellPhotosStandIn); the connector keeps its state and content index in\n"
    "$XDG_DATA_HOME/Orvell Photos.\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace orvell;
    for (int index = 1; index < argc; ++index) {
        if (std::strcmp(argv[index], "--help") == 0 || std::strcmp(argv[index], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        std::fputs(kUsage, stderr);
        return 2;
    }
    return agentMain<PhotosRules>(
        ConnectorDescriptor::photos(),
        [](const AgentParts& agent) -> std::shared_ptr<HostedConnector<PhotosRules>> {
            return photos::PhotosAgentConnector::make({}, agent.queue);
        });
}
