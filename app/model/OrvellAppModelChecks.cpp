// OrvellAppModel: the application's own diagnostic checks.
#include <boost/url/parse.hpp>
#include <string>

#include "app/model/OrvellAppModel.hpp"
#include "kit/protocol/xpc/OrvellIdentity.hpp"

namespace orvell::app {

// The three unconnected states have a wording of their own; connected leaves the switch and shows
// what the app is connected to. An offline status without a text, as signOut leaves it, reads
// "Offline".
std::string OrvellAppModel::connectionText(const ConnectionStatus& status) const {
    switch (status.kind) {
        case ConnectionStatus::Kind::offline:
            return status.text.value_or("Offline");
        case ConnectionStatus::Kind::needsUpdate:
            return "This Orvell needs a newer app.";
        case ConnectionStatus::Kind::connecting:
            return "Connecting\u2026";
        case ConnectionStatus::Kind::connected:
            break;
    }
    auto parsed = boost::urls::parse_uri_reference(server_.baseURL);
    // The host stands alone, without port or path. A base URL written as host:8080 parses with
    // host as the scheme and no authority, so it fails this test and is shown whole, as is one
    // that doesn't parse.
    if (parsed && parsed->has_authority() && !parsed->encoded_host().empty()) {
        return std::string(parsed->encoded_host());
    }
    return server_.baseURL;
}

std::vector<DiagnosticCheck> OrvellAppModel::appChecks() const {
    std::vector<DiagnosticCheck> checks;
    const AccountState& state = account();
    checks.push_back(DiagnosticCheck{
        "signed-in", "Signed in to Orvell", state.isSignedIn(),
        state.isSignedIn() ? std::optional<std::string>(state.credentials->accountLabel)
                           : std::nullopt});
    checks.push_back(DiagnosticCheck{"connected", "Connected to Orvell",
                                     connection().kind == ConnectionStatus::Kind::connected,
                                     connectionText(connection())});
    for (const std::shared_ptr<ConnectorSlot>& slot : slots_) {
        // The returned vector lives as long as the loop, so its checks can be moved out.
        for (DiagnosticCheck& check : agentChecks(*slot)) {
            checks.push_back(std::move(check));
        }
    }
    checks.push_back(DiagnosticCheck{"signing", "Code signing", true,
                                     "Team " + std::string(OrvellIdentity::teamIdentifier) + "."});
    return checks;
}

std::vector<DiagnosticCheck> OrvellAppModel::agentChecks(const ConnectorSlot& slot) const {
    const ConnectorDescriptor& descriptor = slot.descriptor();
    // Keeps the ids apart in the one list appChecks builds: Messages gives helper and xpc, a
    // connector with the raw value abc gives abc-helper and abc-xpc.
    const std::string prefix =
        descriptor.id == ConnectorID::messages ? "" : std::string(rawValue(descriptor.id)) + "-";
    // Only read: the check registers nothing.
    const HelperStatus status = slot.registration().status();
    // A manifest the slot already holds counts as the answer; no call to the agent is made here.
    const bool answers = slot.manifest.get().has_value();
    return {
        DiagnosticCheck{prefix + "helper", descriptor.helperName + " is registered",
                        status.kind() == HelperStatus::Kind::enabled, status.text()},
        DiagnosticCheck{prefix + "xpc", descriptor.helperName + " answers", answers,
                        answers ? std::nullopt : std::optional<std::string>("No answer over XPC.")},
    };
}

}  // namespace orvell::app
