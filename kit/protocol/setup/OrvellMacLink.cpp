/*
 * Turns a link text into a typed OrvellMacLink and judges the callback of an account connection.
 * fromURL splits the text with URLParts, picks the action by host, and lets a small reader for
 * that action check the path and query; a reader that finds something missing makes the whole link
 * none. The return path is the exception: an unacceptable one is replaced by "/" and the link
 * still stands. The callback is handled apart from this, by accountConnectOutcome, and never
 * becomes a link.
 */
#include "kit/protocol/setup/OrvellMacLink.hpp"

#include <algorithm>
#include <vector>

#include "kit/protocol/setup/URLParts.hpp"

namespace orvell {

namespace {

constexpr std::string_view kScheme = "orvell-mac";

// The connector named by the last path component.
std::optional<ConnectorID> lastComponentConnector(const URLParts& url) {
    // back() on an empty vector is undefined, so a link with no path has to leave here.
    if (url.pathComponents.empty()) {
        return std::nullopt;
    }
    return fromRawValue<ConnectorID>(url.pathComponents.back());
}

// The value of the first item with that name, when it has one that is not empty.
std::optional<std::string> firstValue(const URLParts& url, std::string_view name) {
    // Only the first item of that name is looked at: with "mode=&mode=x" the result is none, not
    // "x".
    const URLQueryItem* item = url.firstItem(name);
    if (item == nullptr || !item->value || item->value->empty()) {
        return std::nullopt;
    }
    return item->value;
}

bool isASCIILetters(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

// A path that a browser could read as another site (a network-path "//host", a backslash that it
// turns into a slash, or whitespace and control characters that it drops before reading).
bool leavesTheSite(std::string_view path) {
    if (path.empty() || path.front() != '/') {
        return true;
    }
    // This scan covers the query and fragment too, so a raw space anywhere refuses the path.
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7f || c == '\\') {
            return true;
        }
    }
    // A double slash matters only before the query or fragment: "/a?next=//b" passes, "/a//b" does
    // not.
    const std::string_view pathPart = path.substr(0, path.find_first_of("?#"));
    return pathPart.find("//") != std::string_view::npos;
}

// The place on the service's own site to return to: "/" unless the path stays on the site, as
// read and once more percent-decoded (a page may decode it again before it loads it).
std::string ownSitePath(std::optional<std::string> returnTo) {
    // The decoded check catches what the first cannot see: "/%2Fhost" has no double slash as read,
    // but decodes to "//host" and becomes "/". It also refuses "/a?q=x%20y", whose decoded form
    // holds a space. The path returned is the undecoded one.
    if (!returnTo || leavesTheSite(*returnTo) || leavesTheSite(percentDecoded(*returnTo))) {
        return "/";
    }
    return std::move(*returnTo);
}

std::optional<AccountConnectRequest> readConnectRequest(const URLParts& url) {
    // Exactly one component is accepted, so a longer path is refused rather than cut to its first
    // or last part.
    if (url.pathComponents.size() != 1 || !isASCIILetters(url.pathComponents[0])) {
        return std::nullopt;
    }
    return AccountConnectRequest{url.pathComponents[0], firstValue(url, "mode"),
                                 firstValue(url, "login_hint"),
                                 ownSitePath(firstValue(url, "return_to"))};
}

std::optional<FilesLinkAction> readFilesAction(const URLParts& url) {
    // These views point into url.pathComponents, which outlives them; the folder id is copied into
    // a string before it is returned.
    std::vector<std::string_view> words;
    for (const std::string& component : url.pathComponents) {
        if (component != "/") {
            words.push_back(component);
        }
    }
    if (words.empty()) {
        return std::nullopt;
    }
    if (words[0] == "folder") {
        // The id must be present and nothing may follow it. The other actions look at the first
        // word alone and ignore any further ones.
        if (words.size() != 2) {
            return std::nullopt;
        }
        // Without "on=1" the link means stop sharing, so a missing or different value turns the
        // folder off.
        return FilesLinkAction::setFolder(std::string(words[1]), url.hasItem("on", "1"));
    }
    if (words[0] == "add") {
        return FilesLinkAction::add();
    }
    if (words[0] == "allow") {
        return FilesLinkAction::allow();
    }
    if (words[0] == "versions") {
        return FilesLinkAction::previousVersions();
    }
    return std::nullopt;
}

}  // namespace

FilesLinkAction FilesLinkAction::setFolder(std::string folderId, bool on) {
    FilesLinkAction action(Kind::setFolder);
    action.folderId_ = std::move(folderId);
    action.on_ = on;
    return action;
}

std::optional<OrvellMacLink> OrvellMacLink::fromURL(std::string_view text) {
    const std::optional<URLParts> url = URLParts::absolute(text);
    // The action is the host, so a text that parses without one cannot name any action.
    if (!url || url->scheme != kScheme || !url->host) {
        return std::nullopt;
    }
    const std::string& host = *url->host;
    if (host == "open") {
        return open();
    }
    if (host == "setup") {
        const auto connector = lastComponentConnector(*url);
        if (!connector) {
            return std::nullopt;
        }
        // Only the exact value "1" selects switchOn; "ask=0" or no item gives setUp.
        return url->hasItem("ask", "1") ? switchOn(*connector) : setUp(*connector);
    }
    if (host == "turn-off") {
        const auto connector = lastComponentConnector(*url);
        if (!connector) {
            return std::nullopt;
        }
        return turnOff(*connector);
    }
    if (host == "connect") {
        auto request = readConnectRequest(*url);
        if (!request) {
            return std::nullopt;
        }
        return connect(std::move(*request));
    }
    if (host == "signed-out") {
        return signedOut();
    }
    if (host == "files") {
        auto action = readFilesAction(*url);
        if (!action) {
            return std::nullopt;
        }
        return files(std::move(*action));
    }
    return std::nullopt;
}

std::optional<ConnectorID> OrvellMacLink::connector() const {
    // The payload's type decides, not the kind, so the three connector kinds need no separate
    // cases here.
    if (const auto* id = std::get_if<ConnectorID>(&payload_)) {
        return *id;
    }
    return std::nullopt;
}

const AccountConnectRequest* OrvellMacLink::connectRequest() const {
    return std::get_if<AccountConnectRequest>(&payload_);
}

const FilesLinkAction* OrvellMacLink::filesAction() const {
    return std::get_if<FilesLinkAction>(&payload_);
}

bool OrvellMacLink::needsWindow() const {
    switch (kind_) {
        case Kind::setUp:
        case Kind::switchOn:
        case Kind::open:
            return false;
        case Kind::turnOff:
        case Kind::connect:
        case Kind::files:
        case Kind::signedOut:
            return true;
    }
    return true;
}

AccountConnectOutcome accountConnectOutcome(std::string_view callback,
                                            std::string_view expectedState) {
    const std::optional<URLParts> url = URLParts::reference(callback);
    // The item pointers refer into url, which must stay alive until the outcome is decided.
    const URLQueryItem* state = url ? url->firstItem("state") : nullptr;
    // An empty state never matches: the check must not pass on a request that sent none.
    if (state == nullptr || !state->value || state->value->empty() ||
        *state->value != expectedState) {
        return AccountConnectOutcome::stateMismatch;
    }
    // A matching state was found, so url holds a value and can be read without another check.
    const URLQueryItem* error = url->firstItem("error");
    if (error == nullptr || !error->value) {
        return AccountConnectOutcome::connected;
    }
    // A present but empty error value counts as failed, because only the exact text "cancelled"
    // means the person stopped.
    return *error->value == "cancelled" ? AccountConnectOutcome::cancelled
                                        : AccountConnectOutcome::failed;
}

}  // namespace orvell
