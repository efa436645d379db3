#pragma once

// Who may be at the other end of a connection.
//
// CodeSigningRequirement builds the requirement texts in the code-signing requirement language
// (an Apple-anchored signature, one of the given identifiers, the signing team in the leaf
// certificate's organisational unit). PeerRequirement is the same requirement in structured
// form, which the connection layer enforces: a peer must run, as our own user, the program that
// one of the identifiers names (OrvellIdentity::programName), installed beside us.
//
// Identifiers go into the texts unchanged, so only plain ones are taken: letters, digits, dots
// and hyphens. Any other identifier throws std::invalid_argument.

#include <string>
#include <string_view>
#include <vector>

namespace orvell {

struct PeerRequirement {
    // The signing identifiers a peer may carry, in the order the text lists them.
    std::vector<std::string> identifiers;
    // The signing team the peer's certificate names.
    std::string teamIdentifier;
    // Whether the text uses the list form, parentheses included, even for one identifier.
    bool listForm = false;

    // The requirement text.
    std::string text() const;
    // Whether `identifier` is one of the allowed ones.
    bool allows(std::string_view identifier) const;

    bool operator==(const PeerRequirement&) const = default;
};

class CodeSigningRequirement {
public:
    CodeSigningRequirement() = delete;

    // anchor apple generic and identifier "<identifier>" and certificate leaf[subject.OU] =
    // "<team>"
    static std::string peer(std::string_view identifier);
    // anchor apple generic and (identifier "<a>" or identifier "<b>") and certificate
    // leaf[subject.OU] = "<team>"; an empty list gives empty parentheses.
    static std::string peerAnyOf(const std::vector<std::string>& identifiers);

    // The structured forms of the two, with OrvellIdentity::teamIdentifier.
    static PeerRequirement peerRequirement(std::string_view identifier);
    static PeerRequirement peerRequirementAnyOf(std::vector<std::string> identifiers);

    // Letters, digits, dots and hyphens, at least one.
    static bool isPlainIdentifier(std::string_view identifier);
};

}  // namespace orvell
