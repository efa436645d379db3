#pragma once
// DeviceCredentialStore: the device's credentials in the keychain, one item per service base URL
// (a Mac pointed at the development service reads and writes another item). The installation
// identifier lives in the user defaults beside it. Main thread only; nothing here logs.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>

#include "app/model/ServerConfiguration.hpp"
#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell {
class KeychainStore;
class UserDefaults;
}  // namespace orvell

namespace orvell::app {

// What the token exchange gives a signed-in Mac.
struct DeviceCredentials {
    std::string deviceId;
    std::string deviceToken;
    std::string accountLabel;

    bool operator==(const DeviceCredentials&) const = default;
    static constexpr auto jsonFields() {
        return std::tuple{field("deviceId", &DeviceCredentials::deviceId),
                          field("deviceToken", &DeviceCredentials::deviceToken),
                          field("accountLabel", &DeviceCredentials::accountLabel)};
    }
};

// The keychain refused a change; `status` is its status code.
class DeviceCredentialStoreError : public std::runtime_error {
public:
    explicit DeviceCredentialStoreError(std::int32_t status);
    std::int32_t status() const { return status_; }

private:
    std::int32_t status_;
};

class DeviceCredentialStore {
public:
    static constexpr std::string_view kService = "com.quillon.Orvell.Mac.device";
    static constexpr std::string_view kLabel = "Orvell device token";
    static constexpr std::string_view kAccessibility = "afterFirstUnlock";

    DeviceCredentialStore(ServerConfiguration server, KeychainStore& keychain);

    // The stored credentials; none when there are none or they do not read.
    std::optional<DeviceCredentials> load() const;
    // Puts `credentials` in place of the stored ones in one write; when the keychain refuses,
    // throws DeviceCredentialStoreError and the stored ones stay.
    void save(const DeviceCredentials& credentials);
    // Removes the item; a missing one is fine.
    void remove();

    const ServerConfiguration& server() const { return server_; }

private:
    ServerConfiguration server_;
    KeychainStore& keychain_;
};

inline constexpr std::string_view kInstallationIdKey = "OrvellInstallationId";

// The identifier of this installation: the stored text unchanged, else a new random UUID in
// lower case, stored first.
std::string installationIdentifier(UserDefaults& defaults);

}  // namespace orvell::app
