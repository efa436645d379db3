// The photo change tools: set_photo_info, save_image and edit_photo. Every check runs before the
// library is changed; the change log and the set of images this connector saved change only
// after the library change succeeded.

#include <cmath>

#include "connectors/photos/PhotosConnector.hpp"
#include "connectors/photos/imaging/SavableImage.hpp"
#include "platform/crypto/Base64.hpp"

namespace orvell::photos {

namespace {

// Shared by setting and clearing a location, so both are refused in the same words.
constexpr const char* kLocationRefused =
    "The user's rules don't let this app see or set where photos were taken.";

// Dividing by 1000.0 keeps the fraction: 1,500 gives 1.5. No value stays no value, which is
// different from 0, a real time that gives 0.0.
std::optional<PhotoTime> secondsOf(const std::optional<std::int64_t>& milliseconds) {
    if (!milliseconds) {
        return std::nullopt;
    }
    return static_cast<PhotoTime>(*milliseconds) / 1000.0;
}

}  // namespace

// The set is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::set<std::string>& PhotosConnector::savableImageTypes() {
    static const std::set<std::string> types{"public.jpeg", "public.png", "public.heic",
                                             "org.webmproject.webp"};
    return types;
}

// Checks the write permission first, then the arguments, the photo and the daily allowance, and
// changes the library last. Changing just the date needs no location permission.
PhotosChangeResult PhotosConnector::handleSetPhotoInfo(PhotosScope& scope,
                                                       const std::string& agentId,
                                                       const SetPhotoInfoArguments& arguments) {
    requireWritePermission(scope, &PhotosRules::allowInfoChanges,
                           "change when and where photos were taken");
    const bool clearLocation = arguments.clearLocation.value_or(false);
    if (const std::optional<PhotoLocation>& location = arguments.location) {
        if (!scope.allowsLocation()) {
            throw ConnectorError::sendNotAllowed(kLocationRefused);
        }
        // The ranges are tested for being met and then negated, so NaN, which fails every
        // comparison, is refused too. Exactly 90 and 180 are accepted.
        if (!(std::fabs(location->latitude) <= 90 && std::fabs(location->longitude) <= 180)) {
            throw ConnectorError::invalidArgument(
                "location needs a latitude from -90 to 90 and a longitude from -180 to 180.");
        }
    } else if (clearLocation) {
        // Clearing needs the same permission as setting, as it also changes where the photo was
        // taken.
        if (!scope.allowsLocation()) {
            throw ConnectorError::sendNotAllowed(kLocationRefused);
        }
    } else if (!arguments.takenAtMilliseconds) {
        throw ConnectorError::invalidArgument(
            "Give takenAtMilliseconds, location or clearLocation.");
    }
    const std::vector<std::string> ids = resolveWritablePhotos({arguments.photoId}, scope, 1);
    checkDailyChanges(1, agentId, scope);
    library().setInfo(ids.front(), secondsOf(arguments.takenAtMilliseconds), arguments.location,
                      clearLocation);
    recordChange(1, agentId);
    PhotosChangeResult result;
    result.changed = 1;
    return result;
}

// Goes from cheap checks to costly ones: permission, size of the text, decoding, image type,
// album, daily allowance, and then the save itself.
SaveImageResult PhotosConnector::handleSaveImage(PhotosScope& scope, const std::string& agentId,
                                                 const SaveImageArguments& arguments) {
    requireWritePermission(scope, &PhotosRules::allowSaving, "save images into the library");
    // Line breaks and blanks are skipped. The size is known before anything is decoded, so an
    // oversized text costs no copy.
    constexpr Base64Decoding lenient{.ignoreUnknownCharacters = true};
    const std::optional<std::size_t> size = base64DecodedSize(arguments.data, lenient);
    if (!size || *size == 0) {
        throw ConnectorError::invalidArgument("data must be a base64 image.");
    }
    // An image of exactly the maximum size passes.
    if (*size > static_cast<std::size_t>(SaveImageArguments::maximumBytes)) {
        throw ConnectorError::invalidArgument(
            "The image is over " +
            std::to_string(SaveImageArguments::maximumBytes / (1024 * 1024)) + " MB.");
    }
    const std::optional<Bytes> decoded = base64Decode(arguments.data, lenient);
    if (!decoded || decoded->empty()) {
        throw ConnectorError::invalidArgument("data must be a base64 image.");
    }
    // This view does not own its bytes: decoded must stay alive and unchanged until saveImage has
    // returned.
    const std::string_view bytes(reinterpret_cast<const char*>(decoded->data()), decoded->size());
    const std::optional<SavableImage> image = SavableImages::check(bytes);
    // The type comes from examining the bytes, not from anything the caller says, and must also be
    // in the accepted set.
    if (!image || !savableImageTypes().contains(image->typeIdentifier)) {
        throw ConnectorError::invalidArgument("Only JPEG, PNG, HEIC and WebP images can be saved.");
    }
    // The album is resolved before the save, so an album that is refused leaves no stray image in
    // the library.
    std::optional<LibraryAlbum> album;
    if (arguments.albumId) {
        album = resolveChangeableAlbum(*arguments.albumId, scope);
    }
    checkDailyChanges(1, agentId, scope);
    const std::string saved =
        library().saveImage(bytes, secondsOf(arguments.takenAtMilliseconds),
                            album ? std::optional(album->localIdentifier) : std::nullopt);
    // scanForNewPhotos skips ids in this set, so the connector's own save is not announced as a
    // new photo. The scan removes the id once it has met it.
    savedByConnector_.insert(saved);
    recordChange(1, agentId);
    SaveImageResult result;
    // The caller gets the encoded id, not the library's local identifier.
    result.photoId = scope.codec().photoId(saved);
    if (album) {
        result.albumName = album->title;
    }
    return result;
}

// Follows the same order as handleSetPhotoInfo, with one photo per call and one change counted for
// it.
PhotosChangeResult PhotosConnector::handleEditPhoto(PhotosScope& scope, const std::string& agentId,
                                                    const EditPhotoArguments& arguments) {
    requireWritePermission(scope, &PhotosRules::allowEdits, "edit photos");
    // The edit judges itself: problem() returns the sentence for the caller, or nothing when the
    // edit can be used. Asking before the photo is resolved means a bad edit is refused without a
    // lookup.
    if (const std::optional<std::string> problem = arguments.edit.problem()) {
        throw ConnectorError::invalidArgument(*problem);
    }
    const std::vector<std::string> ids = resolveWritablePhotos({arguments.photoId}, scope, 1);
    checkDailyChanges(1, agentId, scope);
    library().edit(ids.front(), arguments.edit);
    recordChange(1, agentId);
    PhotosChangeResult result;
    result.changed = 1;
    return result;
}

}  // namespace orvell::photos
