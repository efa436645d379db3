#pragma once

// The Notes connector's rules for one AI app: which note folders it may see and change, shared
// folders and locked notes, how far back, deletion and a daily cap on changes.
//
// Read leniently: an absent or null key keeps its default; a present value must have the right
// kind and is taken unchanged. Every key is written ("windowDays" none as null).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell {

enum class NotesFoldersMode {
    chosen,  // only the folders named in folderIds
    all,     // every folder
};

template <>
struct JsonEnum<NotesFoldersMode> {
    static constexpr std::array<EnumCase<NotesFoldersMode>, 2> cases{{
        {NotesFoldersMode::chosen, "CHOSEN"},
        {NotesFoldersMode::all, "ALL"},
    }};
};

// Which note folders the app may see; both keys are required when the object is present.
struct NotesFolders {
    NotesFoldersMode mode = NotesFoldersMode::chosen;
    std::vector<std::string> folderIds;

    bool operator==(const NotesFolders&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("mode", &NotesFolders::mode),
            field("folderIds", &NotesFolders::folderIds),
        };
    }
};

struct NotesRules {
    NotesFolders folders;
    // Never visible, whatever the mode.
    std::vector<std::string> hiddenFolderIds;
    // Folders in which the app may add and change notes.
    std::vector<std::string> changeFolderIds;
    bool hideShared = true;
    bool hideLocked = true;
    // Days back the app may see; none: no limit. Kept as read: a zero or negative window must be
    // treated as closed (no note visible) by the connector, never as no limit.
    std::optional<std::int64_t> windowDays;
    bool allowDelete = false;
    // Kept as read, unclamped: zero or a negative cap must be treated as allowing no changes.
    std::int64_t changesPerDay = 50;

    static const NotesRules defaults;
    static constexpr bool isConnectorRuleSet = true;

    bool operator==(const NotesRules&) const = default;

    // Hidden folders never, shared folders not while hideShared, otherwise by the folders' mode.
    bool allowsSeeing(std::string_view folderId, bool shared) const;
    // Only whether changeFolderIds names the folder; the connector checks seeing separately.
    bool allowsChanging(std::string_view folderId) const;

    static constexpr auto jsonFields() {
        constexpr FieldRule keep = FieldRule::defaultWhenMissing;
        return std::tuple{
            field("folders", &NotesRules::folders, keep),
            field("hiddenFolderIds", &NotesRules::hiddenFolderIds, keep),
            field("changeFolderIds", &NotesRules::changeFolderIds, keep),
            field("hideShared", &NotesRules::hideShared, keep),
            field("hideLocked", &NotesRules::hideLocked, keep),
            field("windowDays", &NotesRules::windowDays, keep),
            field("allowDelete", &NotesRules::allowDelete, keep),
            field("changesPerDay", &NotesRules::changesPerDay, keep),
        };
    }
};

inline const NotesRules NotesRules::defaults{};

}  // namespace orvell
