#pragma once

// Links of the application's URL scheme "orvell-mac", read into values. The service's pages use
// them to ask the application to do something on the Mac; the account-connection callback comes
// back on the same scheme. Parsing is strict: anything outside the grammar gives none.
//
//   orvell-mac://open
//   orvell-mac://setup/<connector>[?ask=1]        setUp, or switchOn with ask=1
//   orvell-mac://turn-off/<connector>
//   orvell-mac://connect/<provider>?mode=&login_hint=&return_to=
//   orvell-mac://signed-out
//   orvell-mac://files/folder/<id>[?on=1] | files/add | files/allow | files/versions

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kit/protocol/connector/ConnectorID.hpp"

namespace orvell {

// A request to connect an online account through a provider.
struct AccountConnectRequest {
    std::string provider;                  // one or more ASCII letters
    std::optional<std::string> mode;       // passed through unread
    std::optional<std::string> loginHint;  // passed through unread
    std::string returnTo = "/";            // a path on the service's own site

    bool operator==(const AccountConnectRequest&) const = default;
};

// What a files link asks for.
class FilesLinkAction {
public:
    enum class Kind { setFolder, add, allow, previousVersions };

    // Share (`on` true) or stop sharing the shared folder with that id.
    static FilesLinkAction setFolder(std::string folderId, bool on);
    static FilesLinkAction add() { return FilesLinkAction(Kind::add); }
    static FilesLinkAction allow() { return FilesLinkAction(Kind::allow); }
    static FilesLinkAction previousVersions() { return FilesLinkAction(Kind::previousVersions); }

    Kind kind() const { return kind_; }
    // Payload of setFolder; empty and false for the others.
    const std::string& folderId() const { return folderId_; }
    bool on() const { return on_; }

    bool operator==(const FilesLinkAction&) const = default;

private:
    explicit FilesLinkAction(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::string folderId_;
    bool on_ = false;
};

// A link the application obeys.
class OrvellMacLink {
public:
    enum class Kind { setUp, switchOn, turnOff, connect, files, open, signedOut };

    static OrvellMacLink setUp(ConnectorID id) { return {Kind::setUp, id}; }
    static OrvellMacLink switchOn(ConnectorID id) { return {Kind::switchOn, id}; }
    static OrvellMacLink turnOff(ConnectorID id) { return {Kind::turnOff, id}; }
    static OrvellMacLink connect(AccountConnectRequest request) {
        return {Kind::connect, std::move(request)};
    }
    static OrvellMacLink files(FilesLinkAction action) { return {Kind::files, std::move(action)}; }
    static OrvellMacLink open() { return {Kind::open, std::monostate{}}; }
    static OrvellMacLink signedOut() { return {Kind::signedOut, std::monostate{}}; }

    // The link a URL text names, or none.
    static std::optional<OrvellMacLink> fromURL(std::string_view url);

    Kind kind() const { return kind_; }
    // The connector of setUp, switchOn and turnOff; none for the others.
    std::optional<ConnectorID> connector() const;
    // The payload of connect and files; null for the others.
    const AccountConnectRequest* connectRequest() const;
    const FilesLinkAction* filesAction() const;

    // Whether carrying the link out needs the main window: false for setUp, switchOn and open.
    bool needsWindow() const;

    bool operator==(const OrvellMacLink&) const = default;

private:
    using Payload =
        std::variant<std::monostate, ConnectorID, AccountConnectRequest, FilesLinkAction>;
    OrvellMacLink(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    Payload payload_;
};

// How an account connection ended.
enum class AccountConnectOutcome { connected, cancelled, failed, stateMismatch };

// Reads the callback of an account connection. The "state" item must equal the state sent with
// the request, whatever else the callback holds; then its "error" item decides.
AccountConnectOutcome accountConnectOutcome(std::string_view callback,
                                            std::string_view expectedState);

}  // namespace orvell
