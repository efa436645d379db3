/*
 * Answers the Notes connector's questions about the desktop from whether one file exists, without
 * starting or watching a process.
 */
#include "connectors/notes/standin/StandInNotesWorkspace.hpp"

#include "connectors/notes/AppleEventNotesScripting.hpp"

namespace orvell::notes {

StandInNotesWorkspace::StandInNotesWorkspace(std::filesystem::path storeFile)
    : storeFile_(std::move(storeFile)) {}

bool StandInNotesWorkspace::isInstalled(std::string_view bundleIdentifier) {
    // With an error code, exists() answers false on a failed lookup instead of throwing.
    std::error_code ignored;
    return bundleIdentifier == AppleEventNotesScripting::notesBundleIdentifier &&
           std::filesystem::exists(storeFile_, ignored);
}

bool StandInNotesWorkspace::isRunning(std::string_view bundleIdentifier) {
    return isInstalled(bundleIdentifier);
}

void StandInNotesWorkspace::openHidden(std::string_view, std::function<void()> completion) {
    // Runs before openHidden returns, on the caller's thread; calling an empty function would
    // throw.
    if (completion) {
        completion();
    }
}

}  // namespace orvell::notes
