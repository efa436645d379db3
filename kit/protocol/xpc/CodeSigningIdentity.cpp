/*
 * Answers none for the team identifier without reading any signature.
 */
#include "kit/protocol/xpc/CodeSigningIdentity.hpp"

namespace orvell {

std::optional<std::string> CodeSigningIdentity::currentTeamIdentifier() {
    return std::nullopt;
}

}  // namespace orvell
