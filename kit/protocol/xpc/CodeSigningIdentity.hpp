#pragma once

// The running program's own signing information.

#include <optional>
#include <string>

namespace orvell {

class CodeSigningIdentity {
public:
    CodeSigningIdentity() = delete;

    // The signing team identifier from the running program's own signature, or none when the
    // program is unsigned or its signature can't be read. Programs here carry no signature, so
    // the answer is always none; requirements use OrvellIdentity::teamIdentifier instead.
    static std::optional<std::string> currentTeamIdentifier();
};

}  // namespace orvell
