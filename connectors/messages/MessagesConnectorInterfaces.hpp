#pragma once

// What the Messages connector is built on besides the database and its saved state: the delegate
// it reports to (held weakly), the approver of sends, and the sender that hands a text to the
// Messages app. Names come through ContactNameResolving.

#include <string>

#include "kit/protocol/frames/EventFrame.hpp"
#include "kit/protocol/xpc/SendApprovalRequest.hpp"
#include "kit/protocol/xpc/SentMessageRecord.hpp"
#include "kit/schemas/MessagesSchema.hpp"

namespace orvell::messages {

// Told of events, of changes to the manifest or the local status, and of each sent message; called
// on the connector's caller's thread, never with the state lock held.
class MessagesConnectorDelegate {
public:
    virtual ~MessagesConnectorDelegate() = default;
    virtual void connectorDidEmitEvent(const EventFrame& event) = 0;
    virtual void connectorDidChange() = 0;
    virtual void connectorDidSend(const SentMessageRecord& record) = 0;
};

class SendApproving {
public:
    virtual ~SendApproving() = default;
    // Blocks until the person answers or the request's time-out passes; true only on an explicit
    // approval.
    virtual bool approveSend(const SendApprovalRequest& request) = 0;
};

// Refuses every send at once without asking anyone.
class NoSendApproval final : public SendApproving {
public:
    bool approveSend(const SendApprovalRequest&) override { return false; }
};

class MessageSending {
public:
    virtual ~MessageSending() = default;
    // Sends into the existing chat with this database chat GUID; throws only ConnectorError.
    virtual void send(const std::string& text, const std::string& toChatGUID) = 0;
    // Sends to one phone number or e-mail address; throws only ConnectorError.
    virtual void send(const std::string& text, const std::string& toHandle,
                      ChatService service) = 0;
};

}  // namespace orvell::messages
