#pragma once

// The person's own folders, found the freedesktop way (XDG base directories). The Application
// Support folder of the system's files is the data home; user defaults live in the config home;
// sockets in the runtime folder. A variable that is unset, empty or not an absolute path is
// ignored, as the base-directory rules ask.

#include <filesystem>
#include <optional>

namespace orvell {

// $HOME, else the password database's home; std::runtime_error when neither names one.
std::filesystem::path homeFolder();
// $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path applicationSupportFolder();
// $XDG_CONFIG_HOME, else ~/.config.
std::filesystem::path userConfigFolder();
// $XDG_RUNTIME_DIR, when it names a folder (not a link) that we own with mode 0700, as the
// base-directory rules require of it; a folder that anyone else could have made or can enter is
// not used (logged once for each such value).
std::optional<std::filesystem::path> userRuntimeFolder();

}  // namespace orvell
