// The Reminders agent: serves the Reminders connector to the application over the agent
// template. This computer keeps reminders as iCalendar tasks in a folder tree, one sub-folder per
// list, as calendar sync tools lay them out.

#include <cstdio>
#include <cstring>

#include "agents/common/AgentMain.hpp"
#include "agents/reminders/RemindersAgentConnector.hpp"
#include "kit/protocol/xpc/ConnectorDescriptor.hpp"
#include "platform/files/UserDefaults.hpp"

namespace {

constexpr const char* kUsage =
    "Usage: OrvellReminders [--help]\n"
    "\n"
    "Serves the Reminders connector to the Orvell application until SIGTERM or SIGINT.\n"
    "\n"
    "Reminders are iCalendar tasks (.ics files) in a folder tree: each sub-folder that holds\n"
    "tasks or a \"displayname\" file is a list; any other sub-folder is an account whose\n"
    "sub-folders are lists. The tree is the folder the \"RemindersFolder\" user default names\n"
    "(in $XDG_CONFIG_HOME/Orvell/defaults.json), else $XDG_DATA_HOME/calendars.\n";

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
    return agentMain<JSONValue>(
        ConnectorDescriptor::reminders(),
        [](const AgentParts& agent) -> std::shared_ptr<HostedConnector<JSONValue>> {
            RemindersAgentPlaces places;
            places.folder = RemindersAgentConnector::configuredFolder(UserDefaults::standard());
            return RemindersAgentConnector::make(places, agent.queue);
        });
}
