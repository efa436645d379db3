#pragma once

// The Files connector's list of shared folders after a request was handled.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "kit/protocol/connector/ConnectorManifest.hpp"
#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell {

// How a folder came to be in the list.
enum class SharedFolderOrigin { iCloudDrive, documents, desktop, chosen };

template <>
struct JsonEnum<SharedFolderOrigin> {
    static constexpr std::array<EnumCase<SharedFolderOrigin>, 4> cases{{
        {SharedFolderOrigin::iCloudDrive, "ICLOUD_DRIVE"},
        {SharedFolderOrigin::documents, "DOCUMENTS"},
        {SharedFolderOrigin::desktop, "DESKTOP"},
        {SharedFolderOrigin::chosen, "CHOSEN"},
    }};
};

// One folder of the list as the person sees it; its identity is folderId.
struct SharedFolderInfo {
    std::string folderId;
    std::string name;
    // Where the folder is, for the person ("iCloud Drive").
    std::string location;
    SharedFolderOrigin origin = SharedFolderOrigin::chosen;
    bool wanted = false;
    // Whether the connector may read the folder.
    PermissionStatus status = PermissionStatus::unknown;
    // The folder no longer exists as a folder.
    bool missing = false;

    // Wanted, granted and present.
    bool isShared() const { return wanted && status == PermissionStatus::granted && !missing; }

    bool operator==(const SharedFolderInfo&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("folderId", &SharedFolderInfo::folderId),
            field("name", &SharedFolderInfo::name),
            field("location", &SharedFolderInfo::location),
            field("origin", &SharedFolderInfo::origin),
            field("wanted", &SharedFolderInfo::wanted),
            field("status", &SharedFolderInfo::status),
            field("missing", &SharedFolderInfo::missing),
        };
    }
};

struct SharedFolderReply {
    // The text of the reply to a request that doesn't read.
    static constexpr std::string_view requestDidNotDecodeMessage = "The request didn't decode.";

    // The whole list, in the connector's order.
    std::vector<SharedFolderInfo> folders;
    // One sentence for the person when the request was not carried out.
    std::optional<std::string> error;

    // The reply to a request that doesn't read: the current list and requestDidNotDecodeMessage.
    static SharedFolderReply requestDidNotDecode(std::vector<SharedFolderInfo> folders) {
        return SharedFolderReply{std::move(folders), std::string(requestDidNotDecodeMessage)};
    }

    bool operator==(const SharedFolderReply&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("folders", &SharedFolderReply::folders),
            field("error", &SharedFolderReply::error),
        };
    }
};

}  // namespace orvell
