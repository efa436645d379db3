/*
 * Builds the manifest text for one host path, then writes it to, or looks for it in, the folder of
 * each listed browser. Both install and installed compare a file's bytes with freshly built text,
 * so a changed host path, wording or JSON style makes an existing file count as outdated. Empty
 * text stands for a manifest that could not be built and leaves both with an empty list.
 */
#include "connectors/browser/ChromeNativeHostInstaller.hpp"

#include <fstream>
#include <optional>
#include <sstream>

#include "connectors/browser/ChromeNativeHost.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "platform/files/AtomicFileWriter.hpp"

namespace orvell::browser {

namespace {

// Small files only: a manifest is a few hundred bytes.
constexpr std::size_t kMaximumManifestBytes = 1 << 20;

std::optional<std::string> readSmallFile(const std::filesystem::path& file) {
    std::error_code error;
    // Only a regular file is opened, since reading a pipe could block. A size that can't be read
    // ends here too, and a missing result never equals a manifest.
    if (!std::filesystem::is_regular_file(file, error) ||
        std::filesystem::file_size(file, error) > kMaximumManifestBytes || error) {
        return std::nullopt;
    }
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        return std::nullopt;
    }
    std::ostringstream contents;
    contents << stream.rdbuf();
    if (stream.bad()) {
        return std::nullopt;
    }
    return contents.str();
}

}  // namespace

// Entries are joined to the configuration folder and must stay relative: an absolute path would
// replace that folder in the join. The same text is what install and installed answer.
const std::array<std::string_view, 8> ChromeNativeHostInstaller::browserFolders{
    "google-chrome",
    "google-chrome-beta",
    "google-chrome-unstable",
    "google-chrome-canary",
    "google-chrome-for-testing",
    "chromium",
    "BraveSoftware/Brave-Browser",
    "microsoft-edge",
};

std::filesystem::path ChromeNativeHostInstaller::manifestFile(
    const std::filesystem::path& configFolder, std::string_view browserFolder) {
    return configFolder / browserFolder / "NativeMessagingHosts" /
           (std::string(OrvellIdentity::chromeNativeHostName) + ".json");
}

std::string ChromeNativeHostInstaller::manifest(std::string_view hostPath) {
    // A file path may hold arbitrary bytes on some systems, while JSON text has to be Unicode.
    if (!isValidUtf8(hostPath)) {
        return {};
    }
    const JSONObject record{
        {"name", std::string(OrvellIdentity::chromeNativeHostName)},
        {"description",
         "Orvell for Mac: lets the AI apps you allow use this browser under your rules."},
        {"path", std::string(hostPath)},
        {"type", "stdio"},
        {"allowed_origins", JSONArray{std::string(ChromeNativeHost::allowedOrigin)}},
    };
    try {
        return writeJson(JSONValue(record), JsonStyle{.escapeSlashes = false, .pretty = true});
    } catch (const std::exception&) {
        return {};
    }
}

std::vector<std::string> ChromeNativeHostInstaller::install(
    std::string_view hostPath, const std::filesystem::path& configFolder) {
    const std::string bytes = manifest(hostPath);
    std::vector<std::string> placed;
    if (bytes.empty()) {
        return placed;  // nothing sensible to write
    }
    for (std::string_view folder : browserFolders) {
        std::error_code error;
        // symlink_status looks at the entry itself, so a browser folder that is a link counts as
        // installed even when its target is missing.
        if (!std::filesystem::exists(
                std::filesystem::symlink_status(configFolder / folder, error))) {
            continue;  // not installed
        }
        const std::filesystem::path file = manifestFile(configFolder, folder);
        // A file that is already current is not rewritten, but it still counts as placed.
        if (readSmallFile(file) == bytes) {
            placed.emplace_back(folder);
            continue;
        }
        try {
            AtomicFileWriter::writeFile(file, bytes);
            placed.emplace_back(folder);
        } catch (const std::exception&) {
            // left out of the answer
        }
    }
    return placed;
}

std::vector<std::string> ChromeNativeHostInstaller::installed(
    std::string_view hostPath, const std::filesystem::path& configFolder) {
    const std::string bytes = manifest(hostPath);
    std::vector<std::string> found;
    if (bytes.empty()) {
        return found;
    }
    for (std::string_view folder : browserFolders) {
        if (readSmallFile(manifestFile(configFolder, folder)) == bytes) {
            found.emplace_back(folder);
        }
    }
    return found;
}

}  // namespace orvell::browser
