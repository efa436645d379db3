#pragma once

// The records of the Photos tools that view photos and videos, read details and new photos, and
// change the library. The Photos connector pairs each tool with its records:
//
//   view_photos        ViewPhotosArguments     -> ViewPhotosResult
//   get_photo_details  PhotoDetailsArguments   -> PhotoDetailsResult
//   view_video         ViewVideoArguments      -> ViewVideoResult
//   read_new_photos    ReadNewPhotosArguments  -> ReadNewPhotosResult
//   rename_album       RenameAlbumArguments    -> PhotosChangeResult
//   delete_album       DeleteAlbumArguments    -> PhotosChangeResult
//   set_favorite       SetFavoriteArguments    -> PhotosChangeResult
//   hide_photos        HidePhotosArguments     -> PhotosChangeResult
//   set_photo_info     SetPhotoInfoArguments   -> PhotosChangeResult
//   save_image         SaveImageArguments      -> SaveImageResult
//   edit_photo         EditPhotoArguments      -> PhotosChangeResult
//   delete_photos      DeletePhotosArguments   -> PhotosChangeResult
//
// As in PhotosSchema.hpp, records fill in no defaults and check no limits; the connector enforces
// the limits and runs PhotoEdit::problem before it touches the library.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kit/protocol/json/JsonRecord.hpp"
#include "kit/schemas/PhotoEdit.hpp"
#include "kit/schemas/PhotoLocation.hpp"
#include "kit/schemas/PhotosSchema.hpp"

namespace orvell {

// ---- view_photos ----

// SHEET puts every photo on one contact sheet whose cells carry their numbers; SEPARATE gives
// one image per photo.
enum class ViewLayout { sheet, separate };

template <>
struct JsonEnum<ViewLayout> {
    static constexpr std::array<EnumCase<ViewLayout>, 2> cases{{
        {ViewLayout::sheet, "SHEET"},
        {ViewLayout::separate, "SEPARATE"},
    }};
};

struct ViewPhotosArguments {
    static constexpr std::int64_t maximumCount = 16;

    std::vector<std::string> photoIds;  // in the order to show them
    std::optional<ViewLayout> layout;   // absent means SHEET

    bool operator==(const ViewPhotosArguments&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("photoIds", &ViewPhotosArguments::photoIds),
            field("layout", &ViewPhotosArguments::layout),
        };
    }
};

struct ViewedPhoto {
    std::int64_t number = 0;  // place among the photos shown, from 1; the number on its cell
    PhotoSummary photo;

    bool operator==(const ViewedPhoto&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("number", &ViewedPhoto::number),
            field("photo", &ViewedPhoto::photo),
        };
    }
};

struct ViewPhotosResult {
    ViewLayout layout = ViewLayout::sheet;
    std::vector<ViewedPhoto> photos;
    std::vector<PhotoImage> images;  // one sheet, or one image per photo in the order of photos
    std::vector<SkippedPhoto> skipped;

    bool operator==(const ViewPhotosResult&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("layout", &ViewPhotosResult::layout),
            field("photos", &ViewPhotosResult::photos),
            field("images", &ViewPhotosResult::images),
            field("skipped", &ViewPhotosResult::skipped),
        };
    }
};

// ---- get_photo_details ----

struct PhotoDetailsArguments {
    static constexpr std::int64_t maximumCount = 20;

    std::vector<std::string> photoIds;

    bool operator==(const PhotoDetailsArguments&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{field("photoIds", &PhotoDetailsArguments::photoIds)};
    }
};

// Camera data from the image metadata; any of it may be missing.
struct CameraDetails {
    std::optional<std::string> make;
    std::optional<std::string> model;
    std::optional<std::string> lens;
    std::optional<double> focalLengthMillimetres;
    std::optional<double> aperture;  // f-number
    std::optional<double> exposureSeconds;
    std::optional<std::int64_t> iso;

    bool operator==(const CameraDetails&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("make", &CameraDetails::make),
            field("model", &CameraDetails::model),
            field("lens", &CameraDetails::lens),
            field("focalLengthMillimetres", &CameraDetails::focalLengthMillimetres),
            field("aperture", &CameraDetails::aperture),
            field("exposureSeconds", &CameraDetails::exposureSeconds),
            field("iso", &CameraDetails::iso),
        };
    }
};

// camera is given only when the app's rules allow camera details; labels, text and faces only
// when they allow content search and the content index has analysed the photo.
struct PhotoDetails {
    PhotoSummary photo;
    std::optional<std::string> fileName;  // of the main resource as imported
    std::optional<std::string> fileType;  // its uniform type identifier
    bool edited = false;
    std::vector<std::string> albumNames;  // among the albums the app may see
    std::optional<CameraDetails> camera;
    std::optional<std::vector<std::string>> labels;
    std::optional<std::string> text;
    std::optional<std::int64_t> faces;

    bool operator==(const PhotoDetails&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("photo", &PhotoDetails::photo),
            field("fileName", &PhotoDetails::fileName),
            field("fileType", &PhotoDetails::fileType),
            field("edited", &PhotoDetails::edited),
            field("albumNames", &PhotoDetails::albumNames),
            field("camera", &PhotoDetails::camera),
            field("labels", &PhotoDetails::labels),
            field("text", &PhotoDetails::text),
            field("faces", &PhotoDetails::faces),
        };
    }
};

struct PhotoDetailsResult {
    std::vector<PhotoDetails> photos;
    std::vector<SkippedPhoto> skipped;

    bool operator==(const PhotoDetailsResult&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("photos", &PhotoDetailsResult::photos),
            field("skipped", &PhotoDetailsResult::skipped),
        };
    }
};

// ---- view_video ----

struct ViewVideoArguments {
    static constexpr std::int64_t defaultFrames = 9;
    static constexpr std::int64_t maximumFrames = 16;

    std::string photoId;
    std::optional<std::int64_t> frames;  // absent means defaultFrames

    bool operator==(const ViewVideoArguments&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("photoId", &ViewVideoArguments::photoId),
            field("frames", &ViewVideoArguments::frames),
        };
    }
};

struct ViewVideoResult {
    PhotoSummary photo;
    std::vector<double> frameSeconds;  // each frame's time from the start, in cell order
    PhotoImage image;                  // one contact sheet of the frames

    bool operator==(const ViewVideoResult&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("photo", &ViewVideoResult::photo),
            field("frameSeconds", &ViewVideoResult::frameSeconds),
            field("image", &ViewVideoResult::image),
        };
    }
};

// ---- read_new_photos ----

struct ReadNewPhotosArguments {
    std::vector<std::string> photoIds;  // as named by photo.added events

    bool operator==(const ReadNewPhotosArguments&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{field("photoIds", &ReadNewPhotosArguments::photoIds)};
    }
};

struct ReadNewPhotosResult {
    std::vector<PhotoSummary> photos;  // those the app may see

    bool operator==(const ReadNewPhotosResult&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{field("photos", &ReadNewPhotosResult::photos)};
    }
};

// ---- album and photo changes ----

struct RenameAlbumArguments {
    std::string albumId;
    std::string name;

    bool operator==(const RenameAlbumArguments&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("albumId", &RenameAlbumArguments::albumId),
            field("name", &RenameAlbumArguments::name),
        };
    }
};

struct DeleteAlbumArguments {
    std::string albumId;

    bool operator==(const DeleteAlbumArguments&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{field("albumId", &DeleteAlbumArguments::albumId)};
    }
};

struct SetFavoriteArguments {
    std::vector<std::string> photoIds;
    bool favorite = false;

    bool operator==(const SetFavoriteArguments&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("photoIds", &SetFavoriteArguments::photoIds),
            field("favorite", &SetFavoriteArguments::favorite),
        };
    }
};

struct HidePhotosArguments {
    std::vector<std::string> photoIds;
    bool hidden = false;

    bool operator==(const HidePhotosArguments&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("photoIds", &HidePhotosArguments::photoIds),
            field("hidden", &HidePhotosArguments::hidden),
        };
    }
};

// Each change is optional here; the connector asks for at least one.
struct SetPhotoInfoArguments {
    std::string photoId;
    std::optional<std::int64_t> takenAtMilliseconds;
    std::optional<PhotoLocation> location;
    std::optional<bool> clearLocation;

    bool operator==(const SetPhotoInfoArguments&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("photoId", &SetPhotoInfoArguments::photoId),
            field("takenAtMilliseconds", &SetPhotoInfoArguments::takenAtMilliseconds),
            field("location", &SetPhotoInfoArguments::location),
            field("clearLocation", &SetPhotoInfoArguments::clearLocation),
        };
    }
};

struct SaveImageArguments {
    // 10 MiB, counted after base64 decoding.
    static constexpr std::int64_t maximumBytes = 10 * 1024 * 1024;

    std::string data;  // base64 of a JPEG, PNG, HEIC or WebP file
    std::optional<std::string> albumId;
    std::optional<std::int64_t> takenAtMilliseconds;

    bool operator==(const SaveImageArguments&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("data", &SaveImageArguments::data),
            field("albumId", &SaveImageArguments::albumId),
            field("takenAtMilliseconds", &SaveImageArguments::takenAtMilliseconds),
        };
    }
};

struct SaveImageResult {
    std::string photoId;
    std::optional<std::string> albumName;  // absent when no album was given

    bool operator==(const SaveImageResult&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("photoId", &SaveImageResult::photoId),
            field("albumName", &SaveImageResult::albumName),
        };
    }
};

struct EditPhotoArguments {
    std::string photoId;
    PhotoEdit edit;

    bool operator==(const EditPhotoArguments&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("photoId", &EditPhotoArguments::photoId),
            field("edit", &EditPhotoArguments::edit),
        };
    }
};

struct DeletePhotosArguments {
    static constexpr std::int64_t maximumCount = 50;

    std::vector<std::string> photoIds;

    bool operator==(const DeletePhotosArguments&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{field("photoIds", &DeletePhotosArguments::photoIds)};
    }
};

// The answer of every tool that changes albums or photos without making something new.
struct PhotosChangeResult {
    std::int64_t changed = 0;            // photos the call applied to; 1 for one album or one photo
    std::optional<std::string> albumId;  // given by the album tools
    std::optional<std::string> albumName;  // after rename_album, the new name

    bool operator==(const PhotosChangeResult&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("changed", &PhotosChangeResult::changed),
            field("albumId", &PhotosChangeResult::albumId),
            field("albumName", &PhotosChangeResult::albumName),
        };
    }
};

}  // namespace orvell
