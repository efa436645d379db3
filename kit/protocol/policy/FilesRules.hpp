#pragma once

// The Files connector's rules for one AI app: which shared folders it may see and change, which
// kinds of files, hidden files, the Trash and a daily cap on changes.
//
// Read leniently: an absent or null key keeps its default; a present value must have the right
// kind and is taken unchanged, except that "fileKinds" leaves out texts that name no file kind.
// Every key is written.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/protocol/connector/FileKind.hpp"
#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell {

struct FilesRules {
    // Shared folders (by identifier) the app may see.
    std::vector<std::string> folderIds;
    // Shared folders in which the app may change files (only those it may also see).
    std::vector<std::string> changeFolderIds;
    // Kinds of files the app may use; an empty list allows none.
    std::vector<FileKind> fileKinds{FileKind::text, FileKind::pdf, FileKind::image,
                                    FileKind::document, FileKind::other};
    bool includeHidden = false;
    // Whether the app may put files in the Trash.
    bool allowDelete = false;
    // Kept as read, unclamped: zero or a negative cap must be treated as allowing no changes.
    std::int64_t changesPerDay = 100;

    static const FilesRules defaults;
    static constexpr bool isConnectorRuleSet = true;

    bool operator==(const FilesRules&) const = default;

    bool allowsSeeing(std::string_view folderId) const;
    bool allowsChanging(std::string_view folderId) const;

    static constexpr auto jsonFields() {
        constexpr FieldRule keep = FieldRule::defaultWhenMissing;
        return std::tuple{
            field("folderIds", &FilesRules::folderIds, keep),
            field("changeFolderIds", &FilesRules::changeFolderIds, keep),
            field("fileKinds", &FilesRules::fileKinds, FieldRule::knownCasesOnly),
            field("includeHidden", &FilesRules::includeHidden, keep),
            field("allowDelete", &FilesRules::allowDelete, keep),
            field("changesPerDay", &FilesRules::changesPerDay, keep),
        };
    }
};

inline const FilesRules FilesRules::defaults{};

}  // namespace orvell
