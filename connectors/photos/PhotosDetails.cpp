// get_photo_details and view_video: what is known about photos beyond their summary, each part
// only as far as the app's rules allow, and one video as a numbered contact sheet of its frames.

#include <algorithm>
#include <cmath>

#include "connectors/photos/PhotosConnector.hpp"
#include "connectors/photos/PhotosViewingSupport.hpp"
#include "connectors/photos/imaging/ContactSheet.hpp"
#include "connectors/photos/imaging/PhotoEncoder.hpp"

namespace orvell::photos {

namespace {

// Seconds to one decimal place, halves away from zero: 2.25 gives 2.3, 4.04 gives 4.0.
double tenths(double seconds) {
    return std::round(seconds * 10.0) / 10.0;
}

}  // namespace

// Works through the requested photos one by one. The scope decides which optional parts are filled
// in, and a part that is forbidden or unavailable stays at its default instead of failing the
// call.
PhotoDetailsResult PhotosConnector::handlePhotoDetails(PhotosScope& scope,
                                                       const PhotoDetailsArguments& arguments) {
    const std::vector<Requested> requested = resolveRequested(
        arguments.photoIds, scope, PhotoDetailsArguments::maximumCount,
        "Ask for details of up to " + std::to_string(PhotoDetailsArguments::maximumCount) +
            " photos at a time.");
    // A null index stands for two cases, a rule against content search and no index to ask, so the
    // loop has one test for both.
    const PhotoContentIndex* index = scope.allowsContentSearch() ? contentIndex() : nullptr;
    const bool camera = scope.allowsCameraDetails();

    PhotoDetailsResult result;
    for (const Requested& entry : requested) {
        // An entry holds either an asset or a refusal; the refusal is dereferenced unchecked.
        // Refused photos are listed in skipped, so one of them does not cost the caller the
        // others.
        if (!entry.asset) {
            result.skipped.push_back(*entry.refusal);
            continue;
        }
        const std::string& local = entry.asset->localIdentifier;
        PhotoDetails details;
        details.photo = photoSummary(*entry.asset, scope);
        if (const std::optional<AssetFileInfo> info = library().fileInfo(local)) {
            details.fileName = info->fileName;
            details.fileType = info->fileType;
            details.edited = info->edited;
        }
        details.albumNames = scope.albumNames(local);
        if (camera) {
            details.camera = library().cameraDetails(local);
        }
        if (index != nullptr) {
            if (std::optional<PhotoContent> content = index->content(local)) {
                details.labels = std::move(content->labels);
                // Empty text leaves details.text untouched. Labels and text are moved out of
                // content, but faces is a separate member and can still be read afterwards.
                if (!content->text.empty()) {
                    details.text = std::move(content->text);
                }
                details.faces = content->faces;
            }
        }
        result.photos.push_back(std::move(details));
    }
    return result;
}

// Resolves one id, refuses anything but a video, then has the library take the frames, draws them
// onto one sheet and encodes that as a JPEG.
ViewVideoResult PhotosConnector::handleViewVideo(PhotosScope& scope,
                                                 const ViewVideoArguments& arguments) {
    // A request for 0 or -3 frames becomes 1, and one above the maximum becomes the maximum. No
    // number at all gives the default.
    const std::int64_t count =
        arguments.frames
            ? std::clamp<std::int64_t>(*arguments.frames, 1, ViewVideoArguments::maximumFrames)
            : ViewVideoArguments::defaultFrames;
    // One identifier always passes the limit.
    const std::vector<Requested> requested =
        resolveRequested({arguments.photoId}, scope, 1, "Look at one video at a time.");
    // front() needs resolveRequested to return an entry even for a refused id.
    const Requested& entry = requested.front();
    if (!entry.asset) {
        // A photo hidden by the rules keeps its own error code; every other refusal is reported as
        // not found, with its message kept.
        if (entry.refusal->code == ConnectorErrorCode::hiddenByRules) {
            throw ConnectorError::hiddenByRules(entry.refusal->message);
        }
        throw ConnectorError::notFound(entry.refusal->message);
    }
    const LibraryAsset& asset = *entry.asset;
    if (asset.mediaType != PhotoMediaType::video) {
        throw ConnectorError::invalidArgument("That's a photo, not a video: use view_photos.");
    }

    const std::int64_t cell = ContactSheet::cellPixels(count);
    const std::vector<VideoFrame> frames =
        library().videoFrames(asset.localIdentifier, count, cell);
    std::vector<DecodedImage> images;
    ViewVideoResult result;
    // Images and times are added in the same pass, so frameSeconds[i] belongs to the i-th picture
    // on the sheet.
    for (const VideoFrame& frame : frames) {
        images.push_back(frame.image);
        result.frameSeconds.push_back(tenths(frame.seconds));
    }
    const DecodedImage sheet = ContactSheet::render(images);
    result.photo = photoSummary(asset, scope);
    result.image = photoImage(PhotoEncoder::jpeg(
        sheet, ContactSheet::side, PhotoEncoder::maximumBytes, PhotoEncoder::thumbnailQuality));
    return result;
}

}  // namespace orvell::photos
