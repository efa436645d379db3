#pragma once

// What the Files connector remembers between runs, saved as one JSON file: the person's shared
// folders in their order, the latest Files rules of every calling app, and each app's recent
// changes. Every key is required when the file is read, except a folder's "bookmark"; an origin
// or status outside the known texts makes the whole file unreadable.
//
//   {"folders": [<SharedFolderRecord>...], "policies": <HeldPolicyBook>,
//    "changes": {"changes": {"<agentId>": [<ms since 1970>...]}}}

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/protocol/connector/ConnectorManifest.hpp"
#include "kit/protocol/json/JsonRecord.hpp"
#include "kit/protocol/policy/FilesRules.hpp"
#include "kit/protocol/policy/HeldPolicyBook.hpp"
#include "kit/protocol/xpc/SharedFolderReply.hpp"
#include "platform/state/Base64Data.hpp"
#include "platform/state/StampCounter.hpp"

namespace orvell::files {

// One folder in the person's list.
struct SharedFolderRecord {
    // "folder_" and 32 lower-case hexadecimal digits; what apps and rules name the folder by.
    std::string folderId;
    // "Documents", "Desktop", "iCloud Drive" or a chosen folder's own name.
    std::string name;
    SharedFolderOrigin origin = SharedFolderOrigin::chosen;
    // Absolute, as last saved.
    std::string path;
    // Finds the folder again after it was moved or renamed (FolderBookmark); none for folders
    // that are found by path alone.
    std::optional<Base64Data> bookmark;
    bool wanted = false;
    PermissionStatus status = PermissionStatus::notDetermined;

    bool operator==(const SharedFolderRecord&) const = default;

    // A new folder identifier from the secure random generator.
    static std::string newId();

    static constexpr auto jsonFields() {
        using T = SharedFolderRecord;
        return std::tuple{field("folderId", &T::folderId), field("name", &T::name),
                          field("origin", &T::origin),     field("path", &T::path),
                          field("bookmark", &T::bookmark), field("wanted", &T::wanted),
                          field("status", &T::status)};
    }
};

// Each app's changes of the last 24 hours (StampCounter.hpp).
struct FilesChangeCounter {
    StampLists changes;

    bool operator==(const FilesChangeCounter&) const = default;

    std::int64_t count(const std::string& agentId, std::int64_t now) const {
        return countStamps(changes, agentId, now);
    }
    void record(const std::string& agentId, std::int64_t now) {
        recordStamp(changes, agentId, now);
    }

    static constexpr auto jsonFields() {
        return std::tuple{field("changes", &FilesChangeCounter::changes)};
    }
};

struct FilesConnectorState {
    std::vector<SharedFolderRecord> folders;
    HeldPolicyBook<FilesRules> policies;
    FilesChangeCounter changes;

    bool operator==(const FilesConnectorState&) const = default;

    // A first run: the three suggested folders of `home`, no policies, no changes.
    static FilesConnectorState fresh(const std::filesystem::path& home);

    // The first folder with that id, or null.
    SharedFolderRecord* folder(std::string_view folderId);
    const SharedFolderRecord* folder(std::string_view folderId) const;

    // Gives the first folder with that id the status (UNKNOWN is kept as NOT_DETERMINED); no
    // such folder: nothing.
    void setStatus(PermissionStatus status, std::string_view folderId);

    static constexpr auto jsonFields() {
        using T = FilesConnectorState;
        return std::tuple{field("folders", &T::folders), field("policies", &T::policies),
                          field("changes", &T::changes)};
    }
};

}  // namespace orvell::files
