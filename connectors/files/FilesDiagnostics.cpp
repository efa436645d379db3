/*
 * Runs the checks in a fixed order, from what the connector has stored to what the system really
 * does. The stored folder list gives the counts, the usable folders among them are then opened and
 * read, and the first of them serves for a trial search. A failed check becomes a line in the
 * answer and doesn't stop the ones after it.
 */
#include "connectors/files/FilesDiagnostics.hpp"

#include <dirent.h>
#include <unistd.h>

#include <chrono>

#include "connectors/files/FilesBackups.hpp"
#include "connectors/files/FilesConnector.hpp"

namespace orvell::files {

namespace {

DiagnosticCheck check(const char* id, const char* title, bool passed, std::string detail) {
    return DiagnosticCheck{id, title, passed, std::move(detail)};
}

bool lists(const std::filesystem::path& folder) {
    DIR* stream = ::opendir(folder.c_str());
    if (stream == nullptr) {
        return false;
    }
    // `readdir` returns null both at the end and on an error, and only `errno` tells them apart.
    // So it is cleared first and read before `closedir`, which may change it. An empty folder
    // passes.
    errno = 0;
    while (::readdir(stream) != nullptr) {
    }
    const bool read = errno == 0;
    ::closedir(stream);
    return read;
}

}  // namespace

std::vector<DiagnosticCheck> FilesDiagnostics::run(FilesConnector& connector,
                                                   const SystemVersion& system) {
    std::vector<DiagnosticCheck> checks;
    // Nothing here depends on the version of the system it was first written for: name this one.
    checks.push_back(
        check("files.macos", "macOS version", true, system.name + " " + system.version));

    std::size_t wanted = 0;
    std::size_t shared = 0;
    std::size_t refused = 0;
    std::size_t missing = 0;
    for (const SharedFolderInfo& info : connector.folderInfos()) {
        if (!info.wanted) {
            continue;
        }
        ++wanted;
        // The three counts are independent: a granted folder that is missing counts only as
        // missing, while a refused one that is missing counts twice. They needn't add up to
        // `wanted`.
        shared += info.status == PermissionStatus::granted && !info.missing ? 1 : 0;
        refused += info.status == PermissionStatus::denied ? 1 : 0;
        missing += info.missing ? 1 : 0;
    }
    checks.push_back(check("files.folders", "Shared folders", shared > 0,
                           std::to_string(shared) + " shared of " + std::to_string(wanted) +
                               " turned on; " + std::to_string(refused) + " refused by macOS, " +
                               std::to_string(missing) + " not found"));

    const std::vector<FilesConnector::Root> usable = connector.sharedRoots();
    std::size_t opened = 0;
    for (const FilesConnector::Root& root : usable) {
        opened += lists(root.url) ? 1 : 0;
    }
    checks.push_back(
        check("files.read", "Opening shared folders", opened == usable.size(),
              std::to_string(opened) + " of " + std::to_string(usable.size()) + " open"));

    // Without a usable folder there is nothing to search, so this check is left out of the list
    // instead of failing.
    if (!usable.empty()) {
        const auto start = std::chrono::steady_clock::now();
        std::optional<std::vector<std::filesystem::path>> found;
        if (FileSearching* engine = connector.primarySearch()) {
            found = engine->search("a", {usable.front().url}, false, 5);
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        // An empty result is still an answer and passes with "0 found"; only no engine or no
        // answer fails.
        checks.push_back(
            found ? check("files.spotlight", "Searching with Spotlight", true,
                          std::to_string(found->size()) + " found in " +
                              std::to_string(elapsed.count()) + " ms")
                  : check("files.spotlight", "Searching with Spotlight", false,
                          "Spotlight didn't answer; names are matched by walking the folders "
                          "instead"));
    }

    const bool writable = connector.backups().prepareDirectory();
    checks.push_back(check("files.versions", "Keeping previous versions", writable,
                           writable ? "Kept " + std::to_string(FilesLimits::backupDays) + " days"
                                    : "The Previous Versions folder can't be written"));
    return checks;
}

}  // namespace orvell::files
