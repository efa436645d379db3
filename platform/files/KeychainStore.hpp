#pragma once

// KeychainStore: our keychain of generic-password items, each named by a service and an account
// and holding secret bytes with a label and an accessibility text. The items live in one JSON file
// of mode 0600 in a folder of mode 0700 (standardLocation(): "Orvell Keychain" under the
// Application Support folder), replaced atomically on every change, and guarded by a lock file so
// that two processes never interleave a change. The folder is never reached through a link and
// must be this user's own; a wider mode of the folder or of the file is narrowed (to 0700 and
// 0600) whenever the store opens them. Its files are opened within the folder, never through
// links. Nothing here logs.
//
// Operations answer a status, as a keychain does. A store file that cannot be read (or is no
// regular file) is never replaced, and a folder that is a link or another user's answers the
// same: every operation answers storeUnreadable until it is repaired or removed.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/Bytes.hpp"

namespace orvell {

enum class KeychainStatus : std::int32_t {
    success = 0,
    itemNotFound = 1,
    duplicateItem = 2,
    storeUnreadable = 3,
    writeFailed = 4,
};

// The keychain's sentence for a status code, or none for a code it does not know.
std::optional<std::string> keychainStatusMessage(std::int32_t status);

struct KeychainItem {
    std::string service;
    std::string account;
    std::string label;
    std::string accessibility;
    Bytes data;
};

struct KeychainLookup {
    KeychainStatus status = KeychainStatus::itemNotFound;
    Bytes data;  // the item's bytes when status is success
};

class KeychainStore {
public:
    explicit KeychainStore(std::filesystem::path file);
    static std::filesystem::path standardLocation();

    // Adds a new item; duplicateItem when one with its service and account exists.
    KeychainStatus add(const KeychainItem& item);
    // Puts `item` in place of any item with its service and account, in one atomic write: when
    // the write fails, the old item is still there.
    KeychainStatus replace(const KeychainItem& item);
    KeychainLookup find(std::string_view service, std::string_view account) const;
    // Removes the item; itemNotFound when there is none.
    KeychainStatus remove(std::string_view service, std::string_view account);

    const std::filesystem::path& file() const { return file_; }

private:
    const std::filesystem::path file_;
    mutable std::mutex mutex_;
};

}  // namespace orvell
