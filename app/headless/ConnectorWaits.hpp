#pragma once
// What a connector the person wants waits for before it can serve, in this computer's terms:
// the answer to give in permissions.json, the data a stand-in tool makes, the folder to share,
// the browser extension to connect. The application without windows prints it, since it has no
// setup panel to show.
#include <filesystem>
#include <optional>
#include <string>

#include "app/model/ConnectorSlot.hpp"

namespace orvell::app {

// The files the person edits instead of a setup panel.
struct SettingsFiles {
    // $XDG_CONFIG_HOME/Orvell/defaults.json: connectors on and set up, folders to share.
    std::filesystem::path defaults;
    // $XDG_CONFIG_HOME/Orvell/permissions.json: the answers to permission questions.
    std::filesystem::path permissions;
};

// The user default that lists the folders the Files connector shares (["~/Documents"]); a
// leading "~/" is the home folder.
inline constexpr std::string_view kSharedFoldersKey = "SharedFolders";

// For a wanted connector that is not on: "Notes waits for "AUTOMATION com.apple.Notes":
// "GRANTED" in <permissions.json>", each thing it waits for joined with " and "; for a wanted
// connector whose agent hasn't answered: "<name> waits for its agent <program> to answer". None
// when the connector is on and its agent answers, or when it is not wanted.
std::optional<std::string> waitingLine(const ConnectorSlot& slot, const SettingsFiles& files);

}  // namespace orvell::app
