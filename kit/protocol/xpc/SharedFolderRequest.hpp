#pragma once

// What the application asks of the Files connector's list of shared folders.

#include <array>
#include <optional>
#include <string>

#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell {

enum class SharedFolderAction {
    list,       // only report the list
    setWanted,  // mark folderId wanted or not (wanted)
    askAll,     // ask for access to every wanted folder not yet determined
    add,        // add the folder at path
    remove,     // take folderId out of the list
};

template <>
struct JsonEnum<SharedFolderAction> {
    static constexpr std::array<EnumCase<SharedFolderAction>, 5> cases{{
        {SharedFolderAction::list, "LIST"},
        {SharedFolderAction::setWanted, "SET_WANTED"},
        {SharedFolderAction::askAll, "ASK_ALL"},
        {SharedFolderAction::add, "ADD"},
        {SharedFolderAction::remove, "REMOVE"},
    }};
};

struct SharedFolderRequest {
    SharedFolderAction action = SharedFolderAction::list;
    std::optional<std::string> folderId;
    std::optional<bool> wanted;
    // A folder's absolute path.
    std::optional<std::string> path;

    bool operator==(const SharedFolderRequest&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("action", &SharedFolderRequest::action),
            field("folderId", &SharedFolderRequest::folderId),
            field("wanted", &SharedFolderRequest::wanted),
            field("path", &SharedFolderRequest::path),
        };
    }
};

}  // namespace orvell
