/*
 * Describes the browser bridge's two methods in a constant table, which bridge() pairs with the
 * protocol's name and hands out by reference.
 */
#include "kit/protocol/xpc/BrowserBridgeXPCInterface.hpp"

#include <array>

#include "kit/protocol/xpc/OVBrowserBridgeXPCProtocol.hpp"

namespace orvell {

namespace {

constexpr std::array<XPCValueKind, 0> kNothing{};
constexpr std::array<XPCValueKind, 1> kData{XPCValueKind::data};

// Both methods reply: kNothing in the last place means a reply without arguments, not a missing
// reply.
constexpr std::array<XPCMethodDescription, 2> kBridgeMethods{{
    {"poll:reply:", kData, true, kData},
    {"deliver:reply:", kData, true, kNothing},
}};

}  // namespace

const XPCInterfaceDescription& BrowserBridgeXPCInterface::bridge() {
    static constexpr XPCInterfaceDescription description{OVBrowserBridgeXPCProtocol::name,
                                                         kBridgeMethods};
    return description;
}

}  // namespace orvell
