#pragma once

// ShareableApp: something AI apps may use that can need the person's attention: a capability
// of an online account (connected on the web) or a connector on this computer. The menu lists
// the ones that need the person by `id`: "account-" or "mac-" and the payload's raw text, so the
// two "files" never collide. Equal when case and payload are equal.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "kit/protocol/connector/ConnectorID.hpp"
#include "kit/protocol/setup/DeviceSetup.hpp"

namespace orvell::app {

class ShareableApp {
public:
    static ShareableApp account(AccountCapability capability) { return ShareableApp(capability); }
    static ShareableApp mac(ConnectorID connector) { return ShareableApp(connector); }

    std::optional<AccountCapability> ifAccount() const;
    std::optional<ConnectorID> ifMac() const;

    // "account-email", "mac-files", ...
    std::string id() const;

    bool operator==(const ShareableApp&) const = default;

private:
    explicit ShareableApp(AccountCapability capability) : value_(capability) {}
    explicit ShareableApp(ConnectorID connector) : value_(connector) {}

    std::variant<AccountCapability, ConnectorID> value_;
};

}  // namespace orvell::app

// Combines the case and the payload's raw text.
template <>
struct std::hash<orvell::app::ShareableApp> {
    std::size_t operator()(const orvell::app::ShareableApp& app) const noexcept;
};
