/*
 * Keeps one credentials record per service as JSON text in the keychain, under a fixed service
 * name with the base URL as the account. Saving encodes the record and replaces the item, and a
 * refusal becomes an exception. Loading runs the same path backwards but reports every failure as
 * no credentials. The installation identifier takes a separate path through the user defaults and
 * is shared by all base URLs.
 */
#include "app/model/DeviceCredentialStore.hpp"

#include "kit/protocol/json/JsonErrors.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "platform/crypto/UUID.hpp"
#include "platform/files/KeychainStore.hpp"
#include "platform/files/UserDefaults.hpp"

namespace orvell::app {

namespace {

// A status without a system message still gives readable text: -1 would end in "error -1".
std::string refusalText(std::int32_t status) {
    std::optional<std::string> message = keychainStatusMessage(status);
    return "The Keychain refused: " + (message ? *message : "error " + std::to_string(status));
}

}  // namespace

DeviceCredentialStoreError::DeviceCredentialStoreError(std::int32_t status)
    : std::runtime_error(refusalText(status)), status_(status) {}

DeviceCredentialStore::DeviceCredentialStore(ServerConfiguration server, KeychainStore& keychain)
    : server_(std::move(server)), keychain_(keychain) {}

std::optional<DeviceCredentials> DeviceCredentialStore::load() const {
    KeychainLookup found = keychain_.find(kService, server_.baseURL);
    // A refused lookup and a missing item look the same to the caller.
    if (found.status != KeychainStatus::success) {
        return std::nullopt;
    }
    try {
        return fromJson<DeviceCredentials>(readJson(toText(found.data)));
    } catch (const std::exception&) {  // not JSON, not UTF-8, or not the record
        return std::nullopt;
    }
}

void DeviceCredentialStore::save(const DeviceCredentials& credentials) {
    // Encoding comes before the keychain is touched, so a failure here leaves the stored item
    // alone.
    const std::string text = writeJson(toJson(credentials));
    const KeychainStatus status = keychain_.replace(KeychainItem{
        .service = std::string(kService),
        .account = server_.baseURL,
        .label = std::string(kLabel),
        .accessibility = std::string(kAccessibility),
        .data = toBytes(text),
    });
    if (status != KeychainStatus::success) {
        throw DeviceCredentialStoreError(static_cast<std::int32_t>(status));
    }
}

void DeviceCredentialStore::remove() {
    (void)keychain_.remove(kService, server_.baseURL);
}

std::string installationIdentifier(UserDefaults& defaults) {
    if (std::optional<std::string> stored = defaults.string(kInstallationIdKey)) {
        return *stored;
    }
    std::string identifier = UUID::random().lowercaseString();
    // Stored before it is returned, so the next call finds this same text.
    defaults.set(std::string(kInstallationIdKey), JSONValue(identifier));
    return identifier;
}

}  // namespace orvell::app
