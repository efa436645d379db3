#pragma once

// Small bridges between reply blocks and message arguments, shared by the typed proxies and
// exports.

#include <string>
#include <vector>

#include "kit/protocol/xpc/XPCReply.hpp"
#include "platform/ipc/IPCConnection.hpp"
#include "platform/ipc/IPCExportedObject.hpp"

namespace orvell::ipc_replies {

// Reply handlers for outgoing messages: the reply's arguments into the caller's block.
inline IPCReplyHandler data(XPCReply<std::string> reply) {
    return [reply](std::vector<IPCValue> values) { reply(values.at(0).takeBytes()); };
}
inline IPCReplyHandler text(XPCReply<std::string> reply) {
    return [reply](std::vector<IPCValue> values) { reply(values.at(0).takeBytes()); };
}
inline IPCReplyHandler boolean(XPCReply<bool> reply) {
    return [reply](std::vector<IPCValue> values) { reply(values.at(0).flag()); };
}
inline IPCReplyHandler empty(XPCReply<> reply) {
    return [reply](std::vector<IPCValue>) { reply(); };
}

// Reply blocks for incoming calls: the served method's answer onto the wire.
inline XPCReply<std::string> dataBlock(IPCReplySender sender) {
    return XPCReply<std::string>([sender](std::string bytes) {
        sender.reply(ipcArguments(IPCValue::data(std::move(bytes))));
    });
}
inline XPCReply<std::string> textBlock(IPCReplySender sender) {
    return XPCReply<std::string>([sender](std::string text) {
        sender.reply(ipcArguments(IPCValue::text(std::move(text))));
    });
}
inline XPCReply<bool> booleanBlock(IPCReplySender sender) {
    return XPCReply<bool>(
        [sender](bool flag) { sender.reply(ipcArguments(IPCValue::boolean(flag))); });
}
inline XPCReply<> emptyBlock(IPCReplySender sender) {
    return XPCReply<>([sender] { sender.reply({}); });
}

}  // namespace orvell::ipc_replies
