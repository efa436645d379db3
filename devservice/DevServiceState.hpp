#pragma once

// What the development service keeps across restarts: the signed-in devices (their tokens only as
// SHA-256), the last acknowledged event per device and connector, the last policies frame per
// connector and the setup document. One JSON file, written atomically (0600 in a 0700 folder).
// A file that does not read is moved aside as "state.json.unreadable" and a fresh state begins.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell {

struct DevDeviceRecord {
    std::string id;
    std::string accountLabel;
    std::string tokenSha256;  // lower-case hexadecimal of the token's SHA-256
    std::string installationId;
    // Connector wire identifier to the last event id the service acknowledged.
    std::map<std::string, std::string> lastEventId;

    bool operator==(const DevDeviceRecord&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{
            field("id", &DevDeviceRecord::id),
            field("accountLabel", &DevDeviceRecord::accountLabel),
            field("tokenSha256", &DevDeviceRecord::tokenSha256),
            field("installationId", &DevDeviceRecord::installationId),
            field("lastEventId", &DevDeviceRecord::lastEventId, FieldRule::defaultWhenMissing),
        };
    }
};

struct DevServiceState {
    std::vector<DevDeviceRecord> devices;
    // Connector wire identifier to its last policies frame (without "type").
    std::map<std::string, JSONValue> policies;
    // None until something replaces or changes the default document.
    std::optional<JSONValue> setup;

    bool operator==(const DevServiceState&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{
            field("devices", &DevServiceState::devices, FieldRule::defaultWhenMissing),
            field("policies", &DevServiceState::policies, FieldRule::defaultWhenMissing),
            field("setup", &DevServiceState::setup),
        };
    }
};

// The state folder: created 0700 when missing; refused (std::runtime_error) when it is a link,
// not a folder or not ours; narrowed to 0700 when others may read it.
void prepareStateFolder(const std::filesystem::path& folder);
// The file's contents when it is a regular file (links are not followed); none when missing.
// Throws std::system_error for other failures.
std::optional<std::string> readStoreFile(const std::filesystem::path& file);

DevServiceState loadDevServiceState(const std::filesystem::path& folder);
void saveDevServiceState(const std::filesystem::path& folder, const DevServiceState& state);

// The control token in "control-token" (0600), made from 32 random bytes on first use.
std::string loadOrMakeControlToken(const std::filesystem::path& folder);

}  // namespace orvell
