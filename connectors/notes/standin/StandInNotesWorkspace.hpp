#pragma once

// The desktop as the Notes connector sees it on this system: the Notes app is the stand-in
// store, installed while its file exists and then always running; opening it finishes at once.

#include <filesystem>

#include "connectors/notes/NotesPermissionProbe.hpp"

namespace orvell::notes {

class StandInNotesWorkspace final : public NotesWorkspace {
public:
    explicit StandInNotesWorkspace(std::filesystem::path storeFile);

    bool isInstalled(std::string_view bundleIdentifier) override;
    bool isRunning(std::string_view bundleIdentifier) override;
    void openHidden(std::string_view bundleIdentifier, std::function<void()> completion) override;

private:
    std::filesystem::path storeFile_;
};

}  // namespace orvell::notes
