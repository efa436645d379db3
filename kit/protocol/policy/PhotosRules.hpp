#pragma once

// The Photos connector's rules for one AI app: which albums and photos it may see and how far
// back, which details, how many photos per call and how large the images, and which changes it
// may make to the library and how many per day.
//
// Read leniently: an absent or null key keeps its default ("windowDays": null means no window),
// an unreadable "albumChanges" reads as OWN, and reading brings the photo count, the pixel sizes
// and the daily change cap into range. Building a rule set in code neither clamps nor snaps, and
// writing writes the stored values with every key.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell {

enum class PhotosAlbumsMode {
    chosen,  // only the albums named in albumIds
    all,     // every album
};

template <>
struct JsonEnum<PhotosAlbumsMode> {
    static constexpr std::array<EnumCase<PhotosAlbumsMode>, 2> cases{{
        {PhotosAlbumsMode::chosen, "CHOSEN"},
        {PhotosAlbumsMode::all, "ALL"},
    }};
};

// Which albums the app may see; both keys are required when the object is present.
struct PhotosAlbums {
    PhotosAlbumsMode mode = PhotosAlbumsMode::chosen;
    std::vector<std::string> albumIds;

    bool operator==(const PhotosAlbums&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("mode", &PhotosAlbums::mode),
            field("albumIds", &PhotosAlbums::albumIds),
        };
    }
};

// Which albums the app may change.
enum class PhotosAlbumChanges {
    own,      // only albums the app made itself
    visible,  // every album the app may see
};

template <>
struct JsonEnum<PhotosAlbumChanges> {
    static constexpr std::array<EnumCase<PhotosAlbumChanges>, 2> cases{{
        {PhotosAlbumChanges::own, "OWN"},
        {PhotosAlbumChanges::visible, "VISIBLE"},
    }};
};

struct PhotosRules {
    PhotosAlbums albums;
    std::vector<std::string> hiddenAlbumIds;
    bool includeHiddenPhotos = false;
    bool includeScreenshots = false;
    // Whether the app may see, search by and set where photos were taken.
    bool allowLocation = false;
    // Days back the app may see; none: no limit. Kept as read: a zero or negative window must be
    // treated as closed (no photo visible) by the connector, never as no limit.
    std::optional<std::int64_t> windowDays = 365;
    // Reading clamps to 1...maximumPhotosPerCall.
    std::int64_t maxPhotosPerCall = 4;
    // Reading snaps to imagePixelChoices / thumbnailPixelChoices.
    std::int64_t imagePixels = 1024;
    std::int64_t thumbnailPixels = 512;
    bool allowCameraDetails = false;
    bool allowContentSearch = true;
    bool allowFavorites = true;
    PhotosAlbumChanges albumChanges = PhotosAlbumChanges::own;
    bool allowHide = false;
    // Whether the app may change a photo's details (date taken, place).
    bool allowInfoChanges = false;
    bool allowSaving = false;
    bool allowEdits = false;
    bool allowDelete = false;
    // Reading clamps to 1...maximumChangesPerDay. A rule set built in code is not clamped: a
    // consumer must treat a cap below 1 as allowing no changes.
    std::int64_t changesPerDay = 100;

    static const PhotosRules defaults;
    static constexpr bool isConnectorRuleSet = true;
    static constexpr std::int64_t maximumPhotosPerCall = 10;
    static constexpr std::int64_t maximumChangesPerDay = 1000;
    // Ascending; the Photos connector renders at these sizes.
    static constexpr std::array<std::int64_t, 3> imagePixelChoices{512, 1024, 1568};
    static constexpr std::array<std::int64_t, 3> thumbnailPixelChoices{256, 384, 512};

    bool operator==(const PhotosRules&) const = default;

    // The largest choice not above `value`; the smallest choice when every choice is above it.
    static std::int64_t snapped(std::int64_t value, const std::array<std::int64_t, 3>& choices);

    // Brings the count, the sizes and the cap into range after reading.
    void afterJsonRead();

    static constexpr auto jsonFields() {
        constexpr FieldRule keep = FieldRule::defaultWhenMissing;
        return std::tuple{
            field("albums", &PhotosRules::albums, keep),
            field("hiddenAlbumIds", &PhotosRules::hiddenAlbumIds, keep),
            field("includeHiddenPhotos", &PhotosRules::includeHiddenPhotos, keep),
            field("includeScreenshots", &PhotosRules::includeScreenshots, keep),
            field("allowLocation", &PhotosRules::allowLocation, keep),
            field("windowDays", &PhotosRules::windowDays, FieldRule::defaultWhenAbsent),
            field("maxPhotosPerCall", &PhotosRules::maxPhotosPerCall, keep),
            field("imagePixels", &PhotosRules::imagePixels, keep),
            field("thumbnailPixels", &PhotosRules::thumbnailPixels, keep),
            field("allowCameraDetails", &PhotosRules::allowCameraDetails, keep),
            field("allowContentSearch", &PhotosRules::allowContentSearch, keep),
            field("allowFavorites", &PhotosRules::allowFavorites, keep),
            field("albumChanges", &PhotosRules::albumChanges, FieldRule::lenient),
            field("allowHide", &PhotosRules::allowHide, keep),
            field("allowInfoChanges", &PhotosRules::allowInfoChanges, keep),
            field("allowSaving", &PhotosRules::allowSaving, keep),
            field("allowEdits", &PhotosRules::allowEdits, keep),
            field("allowDelete", &PhotosRules::allowDelete, keep),
            field("changesPerDay", &PhotosRules::changesPerDay, keep),
        };
    }
};

inline const PhotosRules PhotosRules::defaults{};

}  // namespace orvell
