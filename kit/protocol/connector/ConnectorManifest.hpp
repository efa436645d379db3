/*
 * Defines a connector's manifest as plain values that compare by content and are described for
 * JSON by field and case tables. Each enum has a `JsonEnum` table giving its wire texts, and each
 * struct lists its members in `jsonFields`. A manifest holds its permissions by value, and
 * `permission` searches them by kind.
 */
#pragma once

// What one connector offers and whether it can serve: its state, the system permissions it
// depends on, its tools and its events.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "kit/protocol/connector/ConnectorID.hpp"
#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell {

enum class ConnectorState { ready, needsPermission, paused };

// These texts are the wire form, so renaming an enumerator is harmless but changing a text breaks
// peers that use the old one.
template <>
struct JsonEnum<ConnectorState> {
    static constexpr std::array<EnumCase<ConnectorState>, 3> cases{{
        {ConnectorState::ready, "READY"},
        {ConnectorState::needsPermission, "NEEDS_PERMISSION"},
        {ConnectorState::paused, "PAUSED"},
    }};
};

enum class PermissionKind {
    fullDiskAccess,
    automation,
    contacts,
    reminders,
    photos,
    browserExtension,
    filesAndFolders,
};

template <>
struct JsonEnum<PermissionKind> {
    // The size is written out, so a new kind needs both a row and a higher count.
    static constexpr std::array<EnumCase<PermissionKind>, 7> cases{{
        {PermissionKind::fullDiskAccess, "FULL_DISK_ACCESS"},
        {PermissionKind::automation, "AUTOMATION"},
        {PermissionKind::contacts, "CONTACTS"},
        {PermissionKind::reminders, "REMINDERS"},
        {PermissionKind::photos, "PHOTOS"},
        {PermissionKind::browserExtension, "BROWSER_EXTENSION"},
        {PermissionKind::filesAndFolders, "FILES_AND_FOLDERS"},
    }};
};

enum class PermissionStatus { granted, denied, notDetermined, unknown };

template <>
struct JsonEnum<PermissionStatus> {
    // `unknown` is an ordinary case with its own wire text here, not a fallback for unrecognised
    // texts as in `JsonEnum<ConnectorErrorCode>`.
    static constexpr std::array<EnumCase<PermissionStatus>, 4> cases{{
        {PermissionStatus::granted, "GRANTED"},
        {PermissionStatus::denied, "DENIED"},
        {PermissionStatus::notDetermined, "NOT_DETERMINED"},
        {PermissionStatus::unknown, "UNKNOWN"},
    }};
};

// One permission a connector depends on; `scope` names the place it covers, `target` the other
// application it concerns.
struct ConnectorPermission {
    PermissionKind kind = PermissionKind::fullDiskAccess;
    std::optional<std::string> scope;
    std::optional<std::string> target;
    // Until a status is set, a permission claims neither a grant nor a refusal.
    PermissionStatus status = PermissionStatus::unknown;

    bool operator==(const ConnectorPermission&) const = default;

    // A new member has to be listed here too; otherwise the comparison would count it while the
    // JSON form lost it.
    static constexpr auto jsonFields() {
        return std::tuple{
            field("kind", &ConnectorPermission::kind),
            field("scope", &ConnectorPermission::scope),
            field("target", &ConnectorPermission::target),
            field("status", &ConnectorPermission::status),
        };
    }
};

struct ConnectorManifest {
    ConnectorID id = ConnectorID::messages;
    std::string name;
    std::string version;
    // The default is `ready`, so code that builds a manifest must set the state itself when a
    // permission is missing or the connector is paused.
    ConnectorState state = ConnectorState::ready;
    // One kind may appear more than once with different scopes or targets; `permission` then gives
    // only the first, so order matters and the rest must be read from here.
    std::vector<ConnectorPermission> permissions;
    std::vector<std::string> tools;
    std::vector<std::string> events;

    // The first permission of that kind, or none.
    std::optional<ConnectorPermission> permission(PermissionKind kind) const;

    // The lists compare element by element, so the same tools in another order make two manifests
    // unequal.
    bool operator==(const ConnectorManifest&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("id", &ConnectorManifest::id),
            field("name", &ConnectorManifest::name),
            field("version", &ConnectorManifest::version),
            field("state", &ConnectorManifest::state),
            field("permissions", &ConnectorManifest::permissions),
            field("tools", &ConnectorManifest::tools),
            field("events", &ConnectorManifest::events),
        };
    }
};

}  // namespace orvell
