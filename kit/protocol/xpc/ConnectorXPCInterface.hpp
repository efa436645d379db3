#pragma once

// What the connection layer needs to carry the two connector interfaces: each method's selector,
// in declared order, with the kinds of its arguments and of its reply's arguments.
//
// Selectors are written as the interfaces name them ("call:reply:"). A method either is one-way
// or has a reply, which may carry nothing; OVConnectorXPCProtocol and
// OVConnectorClientXPCProtocol take the same arguments in the same order.

#include <cstdint>
#include <span>
#include <string_view>

namespace orvell {

enum class XPCValueKind : std::uint8_t {
    data,          // the bytes of one JSON text
    text,          // a plain text
    optionalText,  // a plain text, or none
    boolean,
};

struct XPCMethodDescription {
    std::string_view selector;
    std::span<const XPCValueKind> arguments;
    // False for a one-way method.
    bool hasReply = false;
    std::span<const XPCValueKind> replyArguments;
};

struct XPCInterfaceDescription {
    // The name the interface is registered under ("OVConnectorXPCProtocol").
    std::string_view name;
    std::span<const XPCMethodDescription> methods;

    // The method with that selector, or null.
    const XPCMethodDescription* method(std::string_view selector) const;
};

class ConnectorXPCInterface {
public:
    ConnectorXPCInterface() = delete;

    // OVConnectorXPCProtocol: exported by the agents, called by the application.
    static const XPCInterfaceDescription& connector();
    // OVConnectorClientXPCProtocol: exported by the application, called by the agents.
    static const XPCInterfaceDescription& client();
};

}  // namespace orvell
