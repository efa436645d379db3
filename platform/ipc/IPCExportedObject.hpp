#pragma once

// The object a connection hands incoming messages to (what one side exports), and the way it
// answers them.

#include <memory>
#include <string>
#include <vector>

#include "kit/protocol/xpc/ConnectorXPCInterface.hpp"
#include "platform/ipc/IPCValue.hpp"

namespace orvell {

namespace ipc_detail {
struct ReplyState;
}  // namespace ipc_detail

// Sends the one answer of a message with a reply. Copies share the answer: the first reply or
// fail goes out, later ones do nothing. When the last copy goes away unanswered, the caller gets
// an error, so every call ends. Safe from any thread. An empty sender (a one-way message) does
// nothing.
class IPCReplySender {
public:
    IPCReplySender() = default;

    // Replies with `arguments`, which must fit the method's reply; a reply that doesn't, or that
    // is over the frame cap, reaches the caller as an error instead.
    void reply(std::vector<IPCValue> arguments) const;
    // Answers with an error.
    void fail(std::string description) const;

    explicit operator bool() const { return state_ != nullptr; }

private:
    friend class IPCConnectionAccess;
    explicit IPCReplySender(std::shared_ptr<ipc_detail::ReplyState> state)
        : state_(std::move(state)) {}

    std::shared_ptr<ipc_detail::ReplyState> state_;
};

struct IPCIncomingMessage {
    // The method of the exported interface the message names.
    const XPCMethodDescription* method = nullptr;
    // Of the kinds the method names, in its order.
    std::vector<IPCValue> arguments;
    // Empty for a one-way message.
    IPCReplySender reply;
};

class IPCExportedObject {
public:
    virtual ~IPCExportedObject() = default;

    // The interface whose methods this object takes; messages of other selectors, or with
    // arguments of other kinds, never reach it (a call among them is answered with an error).
    virtual const XPCInterfaceDescription& interface() const = 0;

    // One message, on the connection's executor, in the order the peer sent them.
    virtual void receive(IPCIncomingMessage message) = 0;
};

}  // namespace orvell
