// The Messages agent: serves the Messages connector to the application over the agent template.
// This computer has no Messages app: the database is the stand-in's (OrvellMessagesStandIn makes
// it), and sends go through the stand-in app, which writes into the same database.

#include "agents/common/AgentProgram.hpp"
#include "agents/messages/MessagesAgentConnector.hpp"
#include "agents/messages/MessagesStandIn.hpp"
#include "connectors/messages/AppleEventMessageSender.hpp"
#include "connectors/messages/ContactsDirectory.hpp"
#include "connectors/messages/MessagesClock.hpp"
#include "connectors/messages/standin/StandInMessagesApp.hpp"
#include "kit/protocol/xpc/ConnectorDescriptor.hpp"
#include "platform/files/ApplicationSupport.hpp"
#include "platform/files/UserDefaults.hpp"
#include "platform/permissions/StandInPermissions.hpp"

namespace orvell {
namespace {

// These paths are written out by hand, while makeConnector gets its own from helper functions, so
// a change of location has to be made in both places.
constexpr std::string_view kAbout =
    "It reads the Messages database $XDG_DATA_HOME/Orvell Stand-ins/Messages/Library/Messages/\n"
    "chat.db (OrvellMessagesStandIn makes it) and sends through the stand-in Messages app once\n"
    "\"AUTOMATION com.apple.MobileSMS\" is \"GRANTED\" in "
    "$XDG_CONFIG_HOME/Orvell/permissions.json.\n"
    "Names come from the address book in $XDG_DATA_HOME/contacts. The connector keeps its state\n"
    "in $XDG_DATA_HOME/Orvell Messages.\n";

// Wires the connector's parts together. agentMain is given this function and not a finished
// connector, because the loop and the queue used here come from the AgentParts it passes in.
std::shared_ptr<HostedConnector<MessagesRules>> makeConnector(const AgentParts& agent) {
    using namespace messages;
    MessagesAgentParts parts;
    parts.messagesHome = MessagesStandIn::home();
    parts.accountHome = homeFolder();
    parts.store = std::make_shared<ConnectorStateStore>(ConnectorStateStore::defaultURL());
    // The access check and the directory get the same path, so the permission that is asked about
    // belongs to the address book that is read.
    const std::filesystem::path book = ContactsDirectory::configuredPath(UserDefaults::standard());
    parts.contactsAccess = std::make_shared<VCardContactsAccess>(book);
    parts.contacts = std::make_shared<ContactsDirectory>(book, parts.contactsAccess);
    // Names and contacts are one shared object, not two readers of the same book.
    parts.names = parts.contacts;
    // The path is derived from parts.messagesHome, which must be set by now, so that sends land in
    // the database the connector reads. This one app object serves both as the sender's target and
    // as the automation part.
    auto app = std::make_shared<StandInMessagesApp>(
        MessagesDatabase::defaultURL(parts.messagesHome), agent.loop,
        std::make_shared<StandInPermissions>(StandInPermissions::standardLocation()));
    parts.sender = std::make_shared<AppleEventMessageSender>(app);
    parts.automation = app;
    parts.clock = std::make_shared<SystemMessagesClock>();
    return MessagesAgentConnector::make(std::move(parts), agent.queue);
}

}  // namespace
}  // namespace orvell

int main(int argc, char** argv) {
    return orvell::agentMain<orvell::MessagesRules>(
        argc, argv, orvell::kAbout, orvell::ConnectorDescriptor::messages(), orvell::makeConnector);
}
