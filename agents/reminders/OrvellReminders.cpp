// The Reminders agent: serves the Reminders connector to the application over the agent
// template. This computer keeps reminders as iCalendar tasks in a folder tree, one sub-folder per
// list, as calendar sync tools lay them out.

#include "agents/common/AgentProgram.hpp"
#include "agents/reminders/RemindersAgentConnector.hpp"
#include "kit/protocol/xpc/ConnectorDescriptor.hpp"
#include "platform/files/UserDefaults.hpp"

namespace {

constexpr std::string_view kAbout =
    "Reminders are iCalendar tasks (.ics files) in a folder tree: each sub-folder that holds\n"
    "tasks or a \"displayname\" file is a list; any other sub-folder is an account whose\n"
    "sub-folders are lists. The tree is the folder the \"RemindersFolder\" user default names\n"
    "(in $XDG_CONFIG_HOME/Orvell/defaults.json), else $XDG_DATA_HOME/calendars. Orvell may use\n"
    "it once \"REMINDERS\" is \"GRANTED\" in $XDG_CONFIG_HOME/Orvell/permissions.json.\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace orvell;
    return agentMain<JSONValue>(
        argc, argv, kAbout, ConnectorDescriptor::reminders(),
        [](const AgentParts& agent) -> std::shared_ptr<HostedConnector<JSONValue>> {
            RemindersAgentPlaces places;
            places.folder = RemindersAgentConnector::configuredFolder(UserDefaults::standard());
            return RemindersAgentConnector::make(places, agent.queue);
        });
}
