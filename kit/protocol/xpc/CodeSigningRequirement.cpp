/*
 * Builds peer requirements as structured values and renders them as requirement text. The builders
 * check the identifiers, fill in the shared team and choose the form; peer and peerAnyOf go
 * through them, so a text comes from the same value that the structured form returns.
 * PeerRequirement checks nothing itself, so one filled in by hand can hold identifiers that the
 * builders would refuse.
 */
#include "kit/protocol/xpc/CodeSigningRequirement.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "kit/protocol/xpc/OrvellIdentity.hpp"

namespace orvell {

namespace {

void requirePlain(std::string_view identifier) {
    if (!CodeSigningRequirement::isPlainIdentifier(identifier)) {
        throw std::invalid_argument(
            "A signing identifier is made of letters, digits, dots and hyphens");
    }
}

// Nothing is escaped here: a quote inside the identifier would end the quoted text early, so the
// builders pass each identifier through requirePlain first.
std::string clause(std::string_view identifier) {
    std::string out = "identifier \"";
    out += identifier;
    out += '"';
    return out;
}

std::string teamSuffix(std::string_view team) {
    std::string out = " and certificate leaf[subject.OU] = \"";
    out += team;
    out += '"';
    return out;
}

}  // namespace

// Compares ASCII ranges directly, so the locale plays no part and the bytes of accented letters
// are refused.
bool CodeSigningRequirement::isPlainIdentifier(std::string_view identifier) {
    return !identifier.empty() && std::all_of(identifier.begin(), identifier.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-';
    });
}

std::string PeerRequirement::text() const {
    std::string out = "anchor apple generic and ";
    if (listForm) {
        out += '(';
        for (std::size_t i = 0; i < identifiers.size(); ++i) {
            if (i > 0) {
                out += " or ";
            }
            out += clause(identifiers[i]);
        }
        out += ')';
    } else {
        // Without identifiers this writes an empty quoted one, because front() on an empty vector
        // is undefined.
        out += clause(identifiers.empty() ? std::string_view() : identifiers.front());
    }
    out += teamSuffix(teamIdentifier);
    return out;
}

bool PeerRequirement::allows(std::string_view identifier) const {
    // Exact and case-sensitive; an empty list allows nobody.
    return std::find(identifiers.begin(), identifiers.end(), identifier) != identifiers.end();
}

PeerRequirement CodeSigningRequirement::peerRequirement(std::string_view identifier) {
    requirePlain(identifier);
    return PeerRequirement{
        {std::string(identifier)}, std::string(OrvellIdentity::teamIdentifier), false};
}

PeerRequirement CodeSigningRequirement::peerRequirementAnyOf(std::vector<std::string> identifiers) {
    for (const std::string& identifier : identifiers) {
        requirePlain(identifier);
    }
    return PeerRequirement{std::move(identifiers), std::string(OrvellIdentity::teamIdentifier),
                           true};
}

std::string CodeSigningRequirement::peer(std::string_view identifier) {
    return peerRequirement(identifier).text();
}

std::string CodeSigningRequirement::peerAnyOf(const std::vector<std::string>& identifiers) {
    return peerRequirementAnyOf(identifiers).text();
}

}  // namespace orvell
