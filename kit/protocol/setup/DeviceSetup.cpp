/*
 * Converts capability lists between JSON texts and enum values, checks the connector address after
 * a read, and answers questions about the finished document. The capability queries share has()
 * and differ in how they treat an account's working flag. All queries are plain scans in document
 * order that change nothing and return copies, so a result outlives the document it came from.
 */
#include "kit/protocol/setup/DeviceSetup.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "kit/protocol/setup/URLParts.hpp"

namespace orvell {

std::vector<AccountCapability> JsonCodec<std::vector<AccountCapability>>::read(const JSONValue& v,
                                                                               const JsonPath& p) {
    const JSONArray& texts = json_detail::requireArray(v, p);
    std::vector<AccountCapability> out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& text = json_detail::requireString(texts[i], p.index(i));
        // An unknown text is skipped, so ["email", "fax", "files"] reads as email and files, while
        // a non-text element still fails with its own index in the path. Repeated capabilities are
        // kept.
        if (auto capability = fromRawValue<AccountCapability>(text)) {
            out.push_back(*capability);
        }
    }
    return out;
}

JSONValue JsonCodec<std::vector<AccountCapability>>::write(
    const std::vector<AccountCapability>& v) {
    JSONArray::Storage out;
    out.reserve(v.size());
    for (AccountCapability capability : v) {
        out.emplace_back(std::string(rawValue(capability)));
    }
    return JSONValue(JSONArray(std::move(out)));
}

namespace {

bool has(const DeviceSetup::Account& account, AccountCapability capability) {
    for (AccountCapability c : account.capabilities) {
        if (c == capability) {
            return true;
        }
    }
    return false;
}

// Each word's first letter in upper case and the rest in lower case.
std::string capitalised(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the label the same whatever language the Mac is set to; Turkish rules,
    // for instance, would change how an "i" is capitalised.
    unicode.toTitle(nullptr, icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

}  // namespace

bool DeviceSetup::isOn(AccountCapability capability) const {
    for (const Account& account : accounts) {
        if (account.working && has(account, capability)) {
            return true;
        }
    }
    return false;
}

std::vector<DeviceSetup::Account> DeviceSetup::needsReconnecting(
    AccountCapability capability) const {
    std::vector<Account> out;
    for (const Account& account : accounts) {
        // An account that shares the capability therefore counts either here or towards isOn,
        // never both.
        if (!account.working && has(account, capability)) {
            out.push_back(account);
        }
    }
    return out;
}

std::vector<DeviceSetup::Account> DeviceSetup::accountsSharing(AccountCapability capability) const {
    std::vector<Account> out;
    for (const Account& account : accounts) {
        if (has(account, capability)) {
            out.push_back(account);
        }
    }
    return out;
}

std::string DeviceSetup::providerLabel(std::string_view providerId) const {
    for (const Provider& provider : providers) {
        if (provider.id == providerId) {
            return provider.label;
        }
    }
    return capitalised(providerId);
}

void DeviceSetup::afterJsonRead(const JsonPath& path) {
    // The empty text is refused separately, because an empty string is a valid relative reference
    // under the URL standard. Throwing here rejects the document and names the field at fault.
    if (connectorURL.empty() || !URLParts::reference(connectorURL)) {
        throw JsonReadError(path.key("connectorURL"), "expected a URL");
    }
}

}  // namespace orvell
