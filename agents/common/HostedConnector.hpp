#pragma once

// The connector an agent program hosts, as its endpoint calls it, and the two ways the connector
// reaches back: the delegate that tells every connected application about events, changes and
// sent messages, and the approver that asks one application for a send approval.
//
// The endpoint calls a connector from the places its agent's table names (the agent's serial
// queue, its settings queue, the shared pool or its main loop), never two of them at once on
// the serial queue. `handle` answers through its completion exactly once: synchronous
// connectors before they return, a connector that waits (the Browser) later, from any thread.
// Nothing here throws; a connector turns its own failures into failure outcomes.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/protocol/connector/ConnectorManifest.hpp"
#include "kit/protocol/frames/CallFrame.hpp"
#include "kit/protocol/frames/ConnectorPoliciesFrame.hpp"
#include "kit/protocol/frames/EventFrame.hpp"
#include "kit/protocol/frames/ResultFrame.hpp"
#include "kit/protocol/xpc/ConnectorLocalStatus.hpp"
#include "kit/protocol/xpc/DiagnosticCheck.hpp"
#include "kit/protocol/xpc/SendApprovalRequest.hpp"
#include "kit/protocol/xpc/SentMessageRecord.hpp"
#include "kit/protocol/xpc/XPCReply.hpp"

namespace orvell {

// What a connector reports; the agent's hub sends each to every connected application.
class ConnectorDelegate {
public:
    virtual ~ConnectorDelegate() = default;
    virtual void connectorDidEmitEvent(const EventFrame& event) = 0;
    virtual void connectorDidChange() = 0;
    virtual void connectorDidSend(const SentMessageRecord& record) = 0;
};

// Asks the person, through one connected application, whether a send may go ahead; blocks the
// calling thread for at most the request's time-out. False unless the person said yes in time.
class SendApprover {
public:
    virtual ~SendApprover() = default;
    virtual bool approve(const SendApprovalRequest& request) = 0;
};

// The completion of one call: the first answer of any copy goes out, later ones do nothing, and
// a completion dropped unanswered fails the caller's request instead of leaving it waiting.
using ResultCompletion = XPCReply<ResultFrame>;

class HostedConnectorBase {
public:
    virtual ~HostedConnectorBase() = default;

    // Set by the agent's service before `start`, then fixed for the life of the process.
    void setDelegate(std::weak_ptr<ConnectorDelegate> delegate) { delegate_ = std::move(delegate); }
    void setApprover(std::shared_ptr<SendApprover> approver) { approver_ = std::move(approver); }

    // The connector's own start step (its watchers), once the agent listens.
    virtual void start() {}
    // Ends what `start` began, once the connections are closed and before the agent's queues
    // close: nothing may post to them afterwards.
    virtual void stop() {}

    virtual ConnectorManifest manifest() = 0;
    virtual void handle(CallFrame call, ResultCompletion done) = 0;
    virtual std::vector<DiagnosticCheck> diagnostics() = 0;
    // Emits every held event after `afterEventId` (all of them without one) through the
    // delegate and answers them.
    virtual std::vector<EventFrame> replayEvents(const std::optional<std::string>& afterEventId) {
        (void)afterEventId;
        return {};
    }
    virtual void acknowledgeEvent(const std::string& eventId) { (void)eventId; }
    virtual ConnectorLocalStatus localStatus() { return {}; }
    virtual void resumeSending(const std::string& agentId) { (void)agentId; }
    // `kind` is none for a text that names no permission kind.
    virtual PermissionStatus requestPermission(std::optional<PermissionKind> kind) {
        (void)kind;
        return PermissionStatus::unknown;
    }
    // Bytes of a settings request to bytes of its reply.
    virtual std::string localSettings(const std::string& request) {
        (void)request;
        return "{}";
    }
    // Runs after a policies frame that read was taken and replied to (the Reminders agent scans
    // then); not after one that was dropped.
    virtual void policiesApplied() {}

protected:
    std::shared_ptr<ConnectorDelegate> delegate() const { return delegate_.lock(); }
    const std::shared_ptr<SendApprover>& approver() const { return approver_; }

private:
    std::weak_ptr<ConnectorDelegate> delegate_;
    std::shared_ptr<SendApprover> approver_;
};

// A connector over the rule set `Rules` (JSONValue for a connector that reads its rules itself).
// The endpoint reads each policies frame as `ConnectorPoliciesFrame<Rules>`; a frame that does
// not read arrives here as an empty frame of the connector's own id, so no app keeps rules.
template <class Rules>
class HostedConnector : public HostedConnectorBase {
public:
    using RuleSet = Rules;

    virtual void setPolicies(ConnectorPoliciesFrame<Rules> frame) = 0;
};

}  // namespace orvell
