/*
 * Turns the two-case value into the id text and the hash that lists and tables need. Both ask
 * first which case is held and then take its raw text, so a word found in both cases still gives
 * two results.
 */
#include "app/model/ShareableApp.hpp"

#include <string_view>

namespace orvell::app {

std::optional<AccountCapability> ShareableApp::ifAccount() const {
    if (const auto* capability = std::get_if<AccountCapability>(&value_)) {
        return *capability;
    }
    return std::nullopt;
}

std::optional<ConnectorID> ShareableApp::ifMac() const {
    if (const auto* connector = std::get_if<ConnectorID>(&value_)) {
        return *connector;
    }
    return std::nullopt;
}

std::string ShareableApp::id() const {
    if (auto capability = ifAccount()) {
        return "account-" + std::string(rawValue(*capability));
    }
    return "mac-" + std::string(rawValue(*ifMac()));
}

}  // namespace orvell::app

std::size_t std::hash<orvell::app::ShareableApp>::operator()(
    const orvell::app::ShareableApp& app) const noexcept {
    const bool isAccount = app.ifAccount().has_value();
    const std::string_view payload =
        isAccount ? orvell::rawValue(*app.ifAccount()) : orvell::rawValue(*app.ifMac());
    const std::size_t text = std::hash<std::string_view>()(payload);
    // The case adds 1 for an account and 0 for a connector, so the two "files", whose text hashes
    // alike, end up different.
    return text ^ (static_cast<std::size_t>(isAccount) + 0x9e3779b97f4a7c15ULL + (text << 6) +
                   (text >> 2));
}
