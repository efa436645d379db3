/*
 * Answers that there is no team identifier, on every call.
 */
#include "kit/protocol/CodeSigningIdentity.hpp"

namespace orvell {

std::optional<std::string> CodeSigningIdentity::currentTeamIdentifier() {
    return std::nullopt;
}

}  // namespace orvell
