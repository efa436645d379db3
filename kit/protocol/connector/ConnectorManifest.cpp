/*
 * Finds a permission by a linear scan and returns a copy, so changing it leaves the manifest
 * untouched.
 */
#include "kit/protocol/connector/ConnectorManifest.hpp"

namespace orvell {

std::optional<ConnectorPermission> ConnectorManifest::permission(PermissionKind kind) const {
    for (const ConnectorPermission& p : permissions) {
        if (p.kind == kind) {
            return p;
        }
    }
    return std::nullopt;
}

}  // namespace orvell
