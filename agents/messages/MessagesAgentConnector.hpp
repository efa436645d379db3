#pragma once

// The Messages connector as the Messages agent hosts it. Its events, change notices and sent
// messages go to the agent's hub, which tells every connected application; a send that needs the
// person's approval asks the hub, which asks one application and waits.
//
// The database watcher runs on a loop of its own; each wake queues a scan for new messages on the
// agent's serial queue, where the tools run, so a scan never overlaps a call. `start` begins
// watching and `stop` ends it before the agent's queues close.
//
// Permission requests: AUTOMATION asks for automation of the Messages app, CONTACTS for the
// contacts, anything else tries to read the database. Local settings answer the Apple account
// signed in under the person's home ("{}" for a request that doesn't read).

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents/common/HostedConnector.hpp"
#include "connectors/messages/MessagesConnector.hpp"
#include "kit/protocol/policy/MessagesRules.hpp"
#include "platform/runtime/AsioLoop.hpp"
#include "platform/runtime/SerialQueue.hpp"

namespace orvell {

class FileEventSource;

namespace messages {
class ChatDatabaseWatcher;
class ContactsDirectory;
}  // namespace messages

// What the agent builds its connector from.
struct MessagesAgentParts {
    // The Messages home: the database is Library/Messages/chat.db under it, the attachments
    // beside it.
    std::filesystem::path messagesHome;
    // The person's home, where the Apple account is looked up.
    std::filesystem::path accountHome;
    std::shared_ptr<messages::ConnectorStateStore> store;
    std::shared_ptr<const messages::ContactNameResolving> names;
    // Watched for changes of the address book when set.
    std::shared_ptr<messages::ContactsDirectory> contacts;
    std::shared_ptr<messages::MessageSending> sender;
    std::shared_ptr<messages::MessagesClock> clock;
    std::shared_ptr<messages::AutomationAccess> automation;
    std::shared_ptr<messages::ContactsAccess> contactsAccess;
    double confirmationPollInterval = 0.25;
    double confirmationTimeout = 8.0;
    // How often the watcher looks without a file event.
    std::chrono::milliseconds watcherPoll{std::chrono::seconds(10)};
};

class MessagesAgentConnector final : public HostedConnector<MessagesRules>,
                                     public messages::MessagesConnectorDelegate {
public:
    // Builds the connector; the watcher's scans run on `queue`, which outlives `stop`.
    static std::shared_ptr<MessagesAgentConnector> make(MessagesAgentParts parts,
                                                        SerialQueue& queue);
    ~MessagesAgentConnector() override;

    messages::MessagesConnector& connector() const { return *connector_; }

    void start() override;
    void stop() override;

    ConnectorManifest manifest() override;
    void setPolicies(ConnectorPoliciesFrame<MessagesRules> frame) override;
    void handle(CallFrame call, ResultCompletion done) override;
    std::vector<DiagnosticCheck> diagnostics() override;
    std::vector<EventFrame> replayEvents(const std::optional<std::string>& afterEventId) override;
    void acknowledgeEvent(const std::string& eventId) override;
    ConnectorLocalStatus localStatus() override;
    void resumeSending(const std::string& agentId) override;
    PermissionStatus requestPermission(std::optional<PermissionKind> kind) override;
    std::string localSettings(const std::string& request) override;

    // messages::MessagesConnectorDelegate
    void connectorDidEmitEvent(const EventFrame& event) override;
    void connectorDidChange() override;
    void connectorDidSend(const SentMessageRecord& record) override;

    // The hub's answer to a send approval; false without a hub.
    bool approveThroughHub(const SendApprovalRequest& request);

    MessagesAgentConnector(MessagesAgentParts parts, SerialQueue& queue);

private:
    MessagesAgentParts parts_;
    SerialQueue& queue_;
    std::unique_ptr<messages::MessagesConnector> connector_;

    // The watcher's loop and what runs on it; made by `start`, ended by `stop`.
    std::unique_ptr<AsioLoop> watcherLoop_;
    std::thread watcherThread_;
    std::unique_ptr<FileEventSource> events_;
    std::shared_ptr<messages::ChatDatabaseWatcher> watcher_;
};

}  // namespace orvell
