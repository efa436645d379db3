/*
 * Describes the two connector interfaces as constant tables with a row for each method, and finds
 * a row by its selector. oneWay and withReply build the rows; connector() and client() pair a
 * table with its protocol's name and return a reference to a static description. The tables and
 * descriptions are constexpr, so they are ready before any code runs.
 */
#include "kit/protocol/xpc/ConnectorXPCInterface.hpp"

#include <array>

#include "kit/protocol/xpc/OVConnectorClientXPCProtocol.hpp"
#include "kit/protocol/xpc/OVConnectorXPCProtocol.hpp"

namespace orvell {

namespace {

using K = XPCValueKind;

// The rows keep spans that point at these arrays without copying them, so the arrays must live as
// long as the tables.
constexpr std::array<K, 0> kNothing{};
constexpr std::array<K, 1> kData{K::data};
constexpr std::array<K, 1> kText{K::text};
constexpr std::array<K, 1> kOptionalText{K::optionalText};
constexpr std::array<K, 1> kBoolean{K::boolean};

// hasReply tells the two kinds apart: a one-way row and "setPolicies:reply:" both have empty reply
// arguments, but only the second gets a reply.
constexpr XPCMethodDescription oneWay(std::string_view selector,
                                      std::span<const XPCValueKind> arguments) {
    return {selector, arguments, false, kNothing};
}

constexpr XPCMethodDescription withReply(std::string_view selector,
                                         std::span<const XPCValueKind> arguments,
                                         std::span<const XPCValueKind> reply) {
    return {selector, arguments, true, reply};
}

// The size must match the rows: too many don't compile, but too few leave empty rows at the end
// without an error.
constexpr std::array<XPCMethodDescription, 10> kConnectorMethods{{
    withReply("manifestWithReply:", kNothing, kData),
    withReply("setPolicies:reply:", kData, kNothing),
    withReply("call:reply:", kData, kData),
    withReply("diagnosticsWithReply:", kNothing, kData),
    withReply("replayEventsAfterEventId:reply:", kOptionalText, kNothing),
    oneWay("acknowledgeEvent:", kText),
    withReply("localStatusWithReply:", kNothing, kData),
    withReply("resumeSendingWithAgentId:reply:", kText, kNothing),
    withReply("requestPermission:reply:", kText, kText),
    withReply("localSettings:reply:", kData, kData),
}};

constexpr std::array<XPCMethodDescription, 4> kClientMethods{{
    oneWay("connectorDidEmitEvent:", kData),
    oneWay("connectorDidChange", kNothing),
    oneWay("connectorDidSend:", kData),
    withReply("connectorRequestsSendApproval:reply:", kData, kBoolean),
}};

}  // namespace

// The whole selector must match, colons included: "call:reply:" is found, "call" gives null. The
// pointer leads into the table itself.
const XPCMethodDescription* XPCInterfaceDescription::method(std::string_view selector) const {
    for (const XPCMethodDescription& m : methods) {
        if (m.selector == selector) {
            return &m;
        }
    }
    return nullptr;
}

const XPCInterfaceDescription& ConnectorXPCInterface::connector() {
    static constexpr XPCInterfaceDescription description{OVConnectorXPCProtocol::name,
                                                         kConnectorMethods};
    return description;
}

const XPCInterfaceDescription& ConnectorXPCInterface::client() {
    static constexpr XPCInterfaceDescription description{OVConnectorClientXPCProtocol::name,
                                                         kClientMethods};
    return description;
}

}  // namespace orvell
