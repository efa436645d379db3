#pragma once

// AppleAccountReader: the e-mail address of the account signed in on this computer, read
// read-only from the accounts database under the person's home folder. Any failure (no file, a
// refusal, another layout, an odd value) gives none. Safe from any thread.

#include <filesystem>
#include <optional>
#include <string>

namespace orvell::messages {

struct AppleAccountReader {
    // <home>/Library/Accounts/Accounts4.sqlite
    static std::filesystem::path databaseFile(const std::filesystem::path& home);
    // The user name of the active account of the account type with the smallest key, trimmed,
    // when it holds "@" and has fewer than 255 characters.
    static std::optional<std::string> signedIn(const std::filesystem::path& home);
};

}  // namespace orvell::messages
