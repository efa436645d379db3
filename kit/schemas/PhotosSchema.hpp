#pragma once

// The Photos connector's tools as AI apps see them: the eighteen tool names in manifest order,
// which of them change data, the event it raises, and the records of the search, listing,
// fetching and album tools together with the photo records every Photos result shares. The
// records of the viewing, details, video and change tools are in PhotosViewingSchema.hpp.
//
// Records only carry their JSON form: they fill in no defaults and check no limits. The limits
// below are enforced by the Photos connector, which also pairs each tool with its records:
//
//   list_albums        ListAlbumsArguments    -> ListAlbumsResult
//   search_photos      SearchPhotosArguments  -> SearchPhotosResult
//   get_photos         GetPhotosArguments     -> GetPhotosResult
//   create_album       CreateAlbumArguments   -> CreateAlbumResult
//   add_to_album       AddToAlbumArguments    -> AddToAlbumResult
//   remove_from_album  AddToAlbumArguments    -> PhotosChangeResult
//
// Photo identifiers ("photo_...") and album identifiers ("album_...") are opaque texts issued by
// the Photos connector.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kit/protocol/connector/ConnectorError.hpp"
#include "kit/protocol/json/JsonRecord.hpp"
#include "kit/schemas/PhotoLocation.hpp"
#include "kit/schemas/ToolImage.hpp"

namespace orvell {

// ---- tools and event ----

// A tool travels only as its wire name in a call's "tool" text; allCases<PhotosTool>() lists
// the tools in the order of the connector's manifest.
enum class PhotosTool {
    listAlbums,
    searchPhotos,
    viewPhotos,
    getPhotos,
    getPhotoDetails,
    viewVideo,
    readNewPhotos,
    createAlbum,
    addToAlbum,
    removeFromAlbum,
    renameAlbum,
    deleteAlbum,
    setFavorite,
    hidePhotos,
    setPhotoInfo,
    saveImage,
    editPhoto,
    deletePhotos,
};

template <>
struct JsonEnum<PhotosTool> {
    static constexpr std::array<EnumCase<PhotosTool>, 18> cases{{
        {PhotosTool::listAlbums, "list_albums"},
        {PhotosTool::searchPhotos, "search_photos"},
        {PhotosTool::viewPhotos, "view_photos"},
        {PhotosTool::getPhotos, "get_photos"},
        {PhotosTool::getPhotoDetails, "get_photo_details"},
        {PhotosTool::viewVideo, "view_video"},
        {PhotosTool::readNewPhotos, "read_new_photos"},
        {PhotosTool::createAlbum, "create_album"},
        {PhotosTool::addToAlbum, "add_to_album"},
        {PhotosTool::removeFromAlbum, "remove_from_album"},
        {PhotosTool::renameAlbum, "rename_album"},
        {PhotosTool::deleteAlbum, "delete_album"},
        {PhotosTool::setFavorite, "set_favorite"},
        {PhotosTool::hidePhotos, "hide_photos"},
        {PhotosTool::setPhotoInfo, "set_photo_info"},
        {PhotosTool::saveImage, "save_image"},
        {PhotosTool::editPhoto, "edit_photo"},
        {PhotosTool::deletePhotos, "delete_photos"},
    }};
};

// Whether the tool changes the library: every tool from create_album on.
constexpr bool isWrite(PhotosTool tool) {
    switch (tool) {
        case PhotosTool::listAlbums:
        case PhotosTool::searchPhotos:
        case PhotosTool::viewPhotos:
        case PhotosTool::getPhotos:
        case PhotosTool::getPhotoDetails:
        case PhotosTool::viewVideo:
        case PhotosTool::readNewPhotos:
            return false;
        case PhotosTool::createAlbum:
        case PhotosTool::addToAlbum:
        case PhotosTool::removeFromAlbum:
        case PhotosTool::renameAlbum:
        case PhotosTool::deleteAlbum:
        case PhotosTool::setFavorite:
        case PhotosTool::hidePhotos:
        case PhotosTool::setPhotoInfo:
        case PhotosTool::saveImage:
        case PhotosTool::editPhoto:
        case PhotosTool::deletePhotos:
            return true;
    }
    return true;
}

// The one event of the Photos connector. Its data is {"photoId": the new photo's identifier}.
namespace PhotosEvent {
inline constexpr std::string_view photoAdded = "photo.added";
}

// ---- enumerations ----

enum class PhotoSubtype {
    screenshot,
    panorama,
    hdr,
    portrait,
    livePhoto,
    burst,
    screenRecording,
    slowMotion,
    timeLapse,
    cinematic,
};

template <>
struct JsonEnum<PhotoSubtype> {
    static constexpr std::array<EnumCase<PhotoSubtype>, 10> cases{{
        {PhotoSubtype::screenshot, "SCREENSHOT"},
        {PhotoSubtype::panorama, "PANORAMA"},
        {PhotoSubtype::hdr, "HDR"},
        {PhotoSubtype::portrait, "PORTRAIT"},
        {PhotoSubtype::livePhoto, "LIVE_PHOTO"},
        {PhotoSubtype::burst, "BURST"},
        {PhotoSubtype::screenRecording, "SCREEN_RECORDING"},
        {PhotoSubtype::slowMotion, "SLOW_MOTION"},
        {PhotoSubtype::timeLapse, "TIME_LAPSE"},
        {PhotoSubtype::cinematic, "CINEMATIC"},
    }};
};

enum class PhotoSort { newest, oldest };

template <>
struct JsonEnum<PhotoSort> {
    static constexpr std::array<EnumCase<PhotoSort>, 2> cases{{
        {PhotoSort::newest, "NEWEST"},
        {PhotoSort::oldest, "OLDEST"},
    }};
};

// "LIVE_PHOTO" is also a PhotoSubtype text; the key that carries it says which is meant.
enum class PhotoMediaType { photo, video, livePhoto };

template <>
struct JsonEnum<PhotoMediaType> {
    static constexpr std::array<EnumCase<PhotoMediaType>, 3> cases{{
        {PhotoMediaType::photo, "PHOTO"},
        {PhotoMediaType::video, "VIDEO"},
        {PhotoMediaType::livePhoto, "LIVE_PHOTO"},
    }};
};

enum class PhotoAlbumKind { album, shared, smart };

template <>
struct JsonEnum<PhotoAlbumKind> {
    static constexpr std::array<EnumCase<PhotoAlbumKind>, 3> cases{{
        {PhotoAlbumKind::album, "ALBUM"},
        {PhotoAlbumKind::shared, "SHARED"},
        {PhotoAlbumKind::smart, "SMART"},
    }};
};

// ---- shared photo records ----

// An image of a photo: "mimeType", "data" (base64), "width", "height".
using PhotoImage = ToolImage;

// One photo or video in a Photos result.
struct PhotoSummary {
    std::string photoId;
    std::optional<std::int64_t> takenAtMilliseconds;  // absent when the library has no date
    PhotoMediaType mediaType = PhotoMediaType::photo;
    std::int64_t width = 0;  // full-size pixels
    std::int64_t height = 0;
    std::optional<double> durationSeconds;  // videos only
    bool favorite = false;
    bool hidden = false;
    std::vector<PhotoSubtype> subtypes;
    std::optional<PhotoLocation> location;  // in its rounded form; absent when not shown

    bool operator==(const PhotoSummary&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("photoId", &PhotoSummary::photoId),
            field("takenAtMilliseconds", &PhotoSummary::takenAtMilliseconds),
            field("mediaType", &PhotoSummary::mediaType),
            field("width", &PhotoSummary::width),
            field("height", &PhotoSummary::height),
            field("durationSeconds", &PhotoSummary::durationSeconds),
            field("favorite", &PhotoSummary::favorite),
            field("hidden", &PhotoSummary::hidden),
            field("subtypes", &PhotoSummary::subtypes),
            field("location", &PhotoSummary::location),
        };
    }
};

// A photo left out of a result, with a wire error code and one sentence for the app. A code
// this version does not know reads as INTERNAL.
struct SkippedPhoto {
    std::string photoId;
    ConnectorErrorCode code = ConnectorErrorCode::internalError;
    std::string message;

    bool operator==(const SkippedPhoto&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("photoId", &SkippedPhoto::photoId),
            field("code", &SkippedPhoto::code),
            field("message", &SkippedPhoto::message),
        };
    }
};

// ---- list_albums ----

struct ListAlbumsArguments {
    // For a call from an app, and for the listing of the service's rules editor (no app).
    static constexpr std::int64_t maximumLimit = 100;
    static constexpr std::int64_t maximumLimitForPerson = 500;

    std::optional<std::string> query;  // text to look for in album names
    std::optional<std::int64_t> limit;

    bool operator==(const ListAlbumsArguments&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("query", &ListAlbumsArguments::query),
            field("limit", &ListAlbumsArguments::limit),
        };
    }
};

struct AlbumSummary {
    std::string albumId;
    std::string name;
    PhotoAlbumKind kind = PhotoAlbumKind::album;
    std::int64_t count = 0;
    bool canAdd = false;                  // whether this app may add photos to it
    std::vector<std::string> folderPath;  // enclosing folder titles, outermost first

    bool operator==(const AlbumSummary&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("albumId", &AlbumSummary::albumId),
            field("name", &AlbumSummary::name),
            field("kind", &AlbumSummary::kind),
            field("count", &AlbumSummary::count),
            field("canAdd", &AlbumSummary::canAdd),
            field("folderPath", &AlbumSummary::folderPath),
        };
    }
};

struct ListAlbumsResult {
    std::vector<AlbumSummary> albums;

    bool operator==(const ListAlbumsResult&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{field("albums", &ListAlbumsResult::albums)};
    }
};

// ---- search_photos ----

// A circle on the Earth; the key is spelled "radiusKilometers".
struct NearPlace {
    double latitude = 0;
    double longitude = 0;
    double radiusKilometers = 0;

    bool operator==(const NearPlace&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("latitude", &NearPlace::latitude),
            field("longitude", &NearPlace::longitude),
            field("radiusKilometers", &NearPlace::radiusKilometers),
        };
    }
};

// Every key is optional: an empty object searches the whole library.
struct SearchPhotosArguments {
    static constexpr std::int64_t maximumLimit = 50;

    std::optional<std::string> albumId;
    std::optional<std::int64_t> sinceMilliseconds;
    std::optional<std::int64_t> untilMilliseconds;
    std::optional<bool> favoritesOnly;
    std::optional<PhotoMediaType> mediaType;
    std::optional<std::vector<PhotoSubtype>> subtypes;
    std::optional<bool> hasLocation;
    std::optional<NearPlace> near;
    std::optional<std::string> text;  // looked up in the photo content index
    std::optional<PhotoSort> sort;
    std::optional<std::string> beforePhotoId;  // paging cursor
    std::optional<std::int64_t> limit;

    bool operator==(const SearchPhotosArguments&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("albumId", &SearchPhotosArguments::albumId),
            field("sinceMilliseconds", &SearchPhotosArguments::sinceMilliseconds),
            field("untilMilliseconds", &SearchPhotosArguments::untilMilliseconds),
            field("favoritesOnly", &SearchPhotosArguments::favoritesOnly),
            field("mediaType", &SearchPhotosArguments::mediaType),
            field("subtypes", &SearchPhotosArguments::subtypes),
            field("hasLocation", &SearchPhotosArguments::hasLocation),
            field("near", &SearchPhotosArguments::near),
            field("text", &SearchPhotosArguments::text),
            field("sort", &SearchPhotosArguments::sort),
            field("beforePhotoId", &SearchPhotosArguments::beforePhotoId),
            field("limit", &SearchPhotosArguments::limit),
        };
    }
};

struct ContentIndexProgress {
    std::int64_t indexed = 0;
    std::int64_t total = 0;

    bool operator==(const ContentIndexProgress&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("indexed", &ContentIndexProgress::indexed),
            field("total", &ContentIndexProgress::total),
        };
    }
};

struct SearchPhotosResult {
    std::vector<PhotoSummary> photos;
    bool more = false;  // further matches exist beyond this page
    std::optional<ContentIndexProgress> contentIndex;

    bool operator==(const SearchPhotosResult&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("photos", &SearchPhotosResult::photos),
            field("more", &SearchPhotosResult::more),
            field("contentIndex", &SearchPhotosResult::contentIndex),
        };
    }
};

// ---- get_photos ----

struct GetPhotosArguments {
    std::vector<std::string> photoIds;

    bool operator==(const GetPhotosArguments&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{field("photoIds", &GetPhotosArguments::photoIds)};
    }
};

struct PhotoWithImage {
    PhotoSummary photo;
    std::vector<std::string> albumNames;
    PhotoImage image;

    bool operator==(const PhotoWithImage&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("photo", &PhotoWithImage::photo),
            field("albumNames", &PhotoWithImage::albumNames),
            field("image", &PhotoWithImage::image),
        };
    }
};

struct GetPhotosResult {
    std::vector<PhotoWithImage> photos;
    std::vector<SkippedPhoto> skipped;

    bool operator==(const GetPhotosResult&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("photos", &GetPhotosResult::photos),
            field("skipped", &GetPhotosResult::skipped),
        };
    }
};

// ---- create_album, add_to_album, remove_from_album ----

struct CreateAlbumArguments {
    static constexpr std::int64_t maximumNameLength = 100;

    std::string name;

    bool operator==(const CreateAlbumArguments&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{field("name", &CreateAlbumArguments::name)};
    }
};

struct CreateAlbumResult {
    std::string albumId;
    std::string albumName;

    bool operator==(const CreateAlbumResult&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("albumId", &CreateAlbumResult::albumId),
            field("albumName", &CreateAlbumResult::albumName),
        };
    }
};

// Arguments of both add_to_album and remove_from_album.
struct AddToAlbumArguments {
    static constexpr std::int64_t maximumCount = 100;

    std::string albumId;
    std::vector<std::string> photoIds;

    bool operator==(const AddToAlbumArguments&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("albumId", &AddToAlbumArguments::albumId),
            field("photoIds", &AddToAlbumArguments::photoIds),
        };
    }
};

struct AddToAlbumResult {
    std::string albumId;
    std::string albumName;
    std::int64_t added = 0;  // photos added by this call

    bool operator==(const AddToAlbumResult&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("albumId", &AddToAlbumResult::albumId),
            field("albumName", &AddToAlbumResult::albumName),
            field("added", &AddToAlbumResult::added),
        };
    }
};

}  // namespace orvell
