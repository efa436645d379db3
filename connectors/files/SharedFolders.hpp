#pragma once

// The person's shared folders on disk: the three suggested folders, the checks on a folder the
// person picks, finding a stored folder again after it moved, and the short text that says where
// a folder is ("~/Documents/Taxes", "iCloud Drive › Work", "Backup › Photos").
//
// Paths are compared as standardised texts (lexically normal, no trailing "/", links not
// resolved) unless a function says it resolves links. Everything here is a pure function of its
// arguments and the file system: no lock, any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "connectors/files/FilesConnectorState.hpp"

namespace orvell::files::SharedFolders {

// home + "Library/Mobile Documents/com~apple~CloudDocs".
std::filesystem::path iCloudDrive(const std::filesystem::path& home);

// iCloud Drive, Documents and Desktop of `home`, each with a new id, no bookmark, wanted and
// NOT_DETERMINED.
std::vector<SharedFolderRecord> suggestions(const std::filesystem::path& home);

// Folders outside the home folder that no shared folder may be or lie in.
const std::vector<std::string>& systemRoots();

// Folders too broad to share at once (besides the home folder itself).
std::vector<std::string> tooBroadFolders();

// Orvell's own folders (every "Orvell …" folder of the data home, the configuration folder):
// no shared folder may be, lie in or hold one.
std::vector<std::filesystem::path> ownFolders();

// Why a picked folder cannot be shared.
class ChoiceError {
public:
    enum class Kind { tooBroad, notAFolder, systemFolder, hiddenFolder, insideLibrary };

    // `folderText` is "Your home folder" or "That folder".
    static ChoiceError tooBroad(std::string folderText) {
        return ChoiceError(Kind::tooBroad, std::move(folderText));
    }
    static ChoiceError notAFolder() { return ChoiceError(Kind::notAFolder, {}); }
    static ChoiceError systemFolder() { return ChoiceError(Kind::systemFolder, {}); }
    static ChoiceError hiddenFolder() { return ChoiceError(Kind::hiddenFolder, {}); }
    static ChoiceError insideLibrary() { return ChoiceError(Kind::insideLibrary, {}); }

    Kind kind() const { return kind_; }
    // The sentence shown to the person.
    std::string errorDescription() const;

    bool operator==(const ChoiceError&) const = default;

private:
    ChoiceError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

// The picked folder with links resolved and standardised, or why it cannot be shared. `picked`
// must be an absolute path in UTF-8.
std::variant<std::filesystem::path, ChoiceError> validateChoice(const std::filesystem::path& picked,
                                                                const std::filesystem::path& home);

// Whether a folder (links followed) is at `location`.
bool exists(const std::filesystem::path& location);

// Where a folder is, as the person and the apps read it.
std::string location(const std::filesystem::path& folder, const std::filesystem::path& home);

struct CurrentLocation {
    std::filesystem::path location;
    // The record with its new path (and a new bookmark when the old one was stale), when the
    // folder was found somewhere other than its stored path.
    std::optional<SharedFolderRecord> updated;
};

// Where a stored folder is now: through its bookmark when it has one that resolves, else at its
// stored path.
CurrentLocation currentURL(const SharedFolderRecord& record, const std::filesystem::path& home);

// A path lexically normalised, without a trailing "/" (except the root).
std::filesystem::path standardised(const std::filesystem::path& path);
// The path with links resolved and standardised; as much as exists is resolved.
std::filesystem::path resolved(const std::filesystem::path& path);
// Whether `path` is `folder` or lies below it (both standardised texts).
bool isSameOrInside(const std::filesystem::path& path, const std::filesystem::path& folder);

// The name of the user running the connector (for /media/<user>); empty when unknown.
std::string currentUserName();

}  // namespace orvell::files::SharedFolders
