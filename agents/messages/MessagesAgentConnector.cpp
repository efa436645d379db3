/*
 * Connects the Messages connector to its host in both directions. Calls and queries are forwarded
 * inward and answered before they return, while events, changes, sent messages and approval
 * requests go outward to the delegate or the approver. New messages are noticed on a separate
 * thread that runs the watcher's loop and only posts a scan to the serial queue. `make` must build
 * the object, since the constructor leaves the connector unset, and `start` and `stop` bracket the
 * life of the watcher's thread.
 */
#include "agents/messages/MessagesAgentConnector.hpp"

#include "connectors/messages/AppleAccountReader.hpp"
#include "connectors/messages/ChatDatabaseWatcher.hpp"
#include "connectors/messages/ContactsDirectory.hpp"
#include "connectors/messages/MessagesDiagnostics.hpp"
#include "kit/protocol/xpc/AppleAccountRequest.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "platform/files/InotifyFileEventSource.hpp"
#include "platform/system/SystemVersion.hpp"

namespace orvell {

namespace {

// Asks the agent's hub through the connector that hosts the Messages connector, held weakly so
// the two don't keep each other alive.
class HubApprover final : public messages::SendApproving {
public:
    explicit HubApprover(std::weak_ptr<MessagesAgentConnector> owner) : owner_(std::move(owner)) {}

    // Locking keeps the owner alive while the hub is asked. If the owner is already gone the send
    // is refused.
    bool approveSend(const SendApprovalRequest& request) override {
        const std::shared_ptr<MessagesAgentConnector> owner = owner_.lock();
        return owner && owner->approveThroughHub(request);
    }

private:
    std::weak_ptr<MessagesAgentConnector> owner_;
};

}  // namespace

std::shared_ptr<MessagesAgentConnector> MessagesAgentConnector::make(MessagesAgentParts parts,
                                                                     SerialQueue& queue) {
    // Built in two steps: the approver and the delegate both need a weak pointer to the object,
    // which exists only once a shared pointer owns it.
    auto hosted = std::make_shared<MessagesAgentConnector>(std::move(parts), queue);
    // `parts` was moved from on the line above, so the rest reads the object's own copy.
    const MessagesAgentParts& held = hosted->parts_;
    hosted->connector_ = std::make_unique<messages::MessagesConnector>(
        std::make_shared<const messages::MessagesDatabase>(
            messages::MessagesDatabase::defaultURL(held.messagesHome), held.messagesHome),
        held.store, held.names, held.sender, std::make_shared<HubApprover>(hosted),
        held.confirmationPollInterval, held.confirmationTimeout, held.clock,
        messages::PermissionProbe(held.automation, held.contactsAccess));
    hosted->connector_->setDelegate(std::weak_ptr<messages::MessagesConnectorDelegate>(hosted));
    return hosted;
}

MessagesAgentConnector::MessagesAgentConnector(MessagesAgentParts parts, SerialQueue& queue)
    : parts_(std::move(parts)), queue_(queue) {}

// Destroying a thread that is still joinable ends the program, so the watcher is stopped here in
// case nobody did it before. After an earlier `stop` this does nothing.
MessagesAgentConnector::~MessagesAgentConnector() {
    stop();
}

void MessagesAgentConnector::start() {
    // The loop pointer doubles as the running flag: `start` sets it and `stop` clears it last, so
    // a second `start` is ignored and one after `stop` begins afresh.
    if (watcherLoop_) {
        return;
    }
    watcherLoop_ = std::make_unique<AsioLoop>();
    events_ = std::make_unique<InotifyFileEventSource>();
    // Each wake queues a scan on the agent's queue. The watcher is stopped before the queue
    // closes, and the connector outlives the queue's last work.
    watcher_ = messages::ChatDatabaseWatcher::make(
        connector_->database(), *watcherLoop_, *events_,
        [this] { queue_.post([this] { connector_->scanForNewMessages(); }); }, parts_.watcherPoll);
    watcher_->start();
    if (parts_.contacts) {
        // Posted so that the contacts' watching begins on the loop's own thread. The raw pointers
        // stay valid because `stop` joins that thread before freeing the loop and the event
        // source.
        watcherLoop_->post([contacts = parts_.contacts, loop = watcherLoop_.get(),
                            events = events_.get()] { contacts->watchChanges(*loop, *events); });
    }
    // Started last, when everything the loop will use is in place.
    watcherThread_ = std::thread([loop = watcherLoop_.get()] { loop->run(); });
}

void MessagesAgentConnector::stop() {
    if (!watcherLoop_) {
        return;
    }
    // The watcher and the contacts are stopped from the loop's thread, where their work runs, and
    // not from the caller's.
    watcherLoop_->post([this, loop = watcherLoop_.get()] {
        // The watcher closes its watches in a work item of its own; the loop ends after it.
        watcher_->stop();
        if (parts_.contacts) {
            parts_.contacts->stopWatching();
        }
        loop->post([loop] { loop->stop(); });
    });
    // Nothing may be freed before the join, as the loop's thread still uses it. The watcher then
    // goes first because it was given the event source and the loop, and the loop goes last.
    // Calling `stop` from the loop's own thread would make it join itself.
    watcherThread_.join();
    watcher_.reset();
    events_.reset();
    watcherLoop_.reset();
}

ConnectorManifest MessagesAgentConnector::manifest() {
    return connector_->manifest();
}

void MessagesAgentConnector::setPolicies(ConnectorPoliciesFrame<MessagesRules> frame) {
    connector_->setPolicies(frame);
}

void MessagesAgentConnector::handle(CallFrame call, ResultCompletion done) {
    // Answers on the calling thread, so a slow call holds up whatever is queued behind it.
    done(connector_->handle(call));
}

std::vector<DiagnosticCheck> MessagesAgentConnector::diagnostics() {
    return messages::MessagesDiagnostics::run(connector_->database(), connector_->permissions(),
                                              SystemVersion::current());
}

std::vector<EventFrame> MessagesAgentConnector::replayEvents(
    const std::optional<std::string>& afterEventId) {
    return connector_->replayEvents(afterEventId);
}

void MessagesAgentConnector::acknowledgeEvent(const std::string& eventId) {
    connector_->acknowledgeEvent(eventId);
}

ConnectorLocalStatus MessagesAgentConnector::localStatus() {
    return connector_->localStatus();
}

void MessagesAgentConnector::resumeSending(const std::string& agentId) {
    connector_->resumeSending(agentId);
}

PermissionStatus MessagesAgentConnector::requestPermission(std::optional<PermissionKind> kind) {
    if (kind == PermissionKind::automation) {
        return connector_->permissions().automation(true);
    }
    if (kind == PermissionKind::contacts) {
        return connector_->permissions().requestContacts();
    }
    // An absent kind matches neither test above and ends here as well.
    return messages::PermissionProbe::fullDiskAccess(connector_->database());
}

std::string MessagesAgentConnector::localSettings(const std::string& request) {
    // The decoded request is dropped: it only has to be valid, and nothing in it shapes the reply.
    if (!ConnectorPayload::decodeIfValid<AppleAccountRequest>(request)) {
        return std::string(ConnectorPayload::emptyObject);
    }
    return ConnectorPayload::encode(
        AppleAccountReply{messages::AppleAccountReader::signedIn(parts_.accountHome)});
}

void MessagesAgentConnector::connectorDidEmitEvent(const EventFrame& event) {
    // With no delegate the event isn't passed on from here; the same holds for the two notices
    // below.
    if (std::shared_ptr<ConnectorDelegate> delegate = this->delegate()) {
        delegate->connectorDidEmitEvent(event);
    }
}

void MessagesAgentConnector::connectorDidChange() {
    if (std::shared_ptr<ConnectorDelegate> delegate = this->delegate()) {
        delegate->connectorDidChange();
    }
}

void MessagesAgentConnector::connectorDidSend(const SentMessageRecord& record) {
    if (std::shared_ptr<ConnectorDelegate> delegate = this->delegate()) {
        delegate->connectorDidSend(record);
    }
}

bool MessagesAgentConnector::approveThroughHub(const SendApprovalRequest& request) {
    const std::shared_ptr<SendApprover>& hub = approver();
    // Without an approver the answer is false, so a send that needs approval is refused, not let
    // through.
    return hub && hub->approve(request);
}

}  // namespace orvell
