/*
 * Makes an attachment into a Base64 JPEG in two stages: decoding to one image, then encoding
 * within the size limits. Photos and videos differ only in the first stage, and both yield a
 * DecodedImage. Each stage has its own try block, so an ImagingError becomes `unreadable` or
 * `couldNotEncode` according to where it arose; exceptions of other types pass through unchanged.
 * The attachment's descriptor is borrowed throughout and stays owned by the AttachmentFile.
 */
#include "connectors/messages/AttachmentImage.hpp"

#include <string>

#include "platform/crypto/Base64.hpp"
#include "platform/image/ImageThumbnails.hpp"
#include "platform/image/ImagingError.hpp"
#include "platform/image/JpegEncoder.hpp"
#include "platform/image/VideoFrameSource.hpp"

namespace orvell::messages {

namespace {

constexpr const char* kVideoFormats = "mov,mp4,m4a,3gp,3g2,mj2";
constexpr const char* kVideoCodecs = "h264,hevc,mpeg4";

DecodedImage sourceImage(const AttachmentFile& file, AttachmentKind kind,
                         const AttachmentImage::Limits& limits) {
    if (kind == AttachmentKind::video) {
        // One point in time is fixed before the video is opened and given to both calls, so
        // opening and seeking share a single allowance, 10 seconds by default, instead of getting
        // one each.
        const auto deadline = std::chrono::steady_clock::now() + limits.videoDeadline;
        VideoFrameSource video(file.descriptor(),
                               VideoFrameOptions{kVideoFormats, kVideoCodecs, limits.longEdge,
                                                 limits.maximumSourcePixels},
                               deadline);
        return video.frameNear(limits.videoFrameSeconds, deadline);
    }
    ThumbnailOptions options;
    options.maximumPixels = limits.longEdge;
    // The list is passed explicitly so that the accepted picture formats are fixed here; adding
    // one exposes another decoder to untrusted files.
    options.allowedFormats = {ImageFormat::jpeg, ImageFormat::png, ImageFormat::heif,
                              ImageFormat::webp, ImageFormat::gif};
    options.maximumSourcePixels = limits.maximumSourcePixels;
    return ImageThumbnails::fromDescriptor(file.descriptor(), options);
}

}  // namespace

AttachmentImageError::AttachmentImageError(Kind kind)
    : std::runtime_error(
          std::string(kind == Kind::unreadable ? unreadableText : couldNotEncodeText)),
      kind_(kind) {}

MessagePhotoImage AttachmentImage::jpeg(const AttachmentFile& file, AttachmentKind kind,
                                        const Limits& limits) {
    std::optional<DecodedImage> source;
    try {
        source = sourceImage(file, kind, limits);
    } catch (const ImagingError&) {
        throw AttachmentImageError(AttachmentImageError::Kind::unreadable);
    }
    EncodedJpeg encoded;
    try {
        // `source` always holds an image here, since a failed decode has already thrown.
        encoded = JpegEncoder::encode(*source, JpegSteps{limits.longEdge, limits.qualities,
                                                         limits.maximumBytes, limits.sizes});
    } catch (const ImagingError&) {
        throw AttachmentImageError(AttachmentImageError::Kind::couldNotEncode);
    }
    MessagePhotoImage image;
    image.mimeType = "image/jpeg";
    // `maximumBytes` applies to the JPEG before this step. Base64 adds a third, so a full
    // 1,048,576 bytes become about 1.4 million characters.
    image.data = base64Encode(asBytes(encoded.bytes));
    image.width = encoded.width;
    image.height = encoded.height;
    return image;
}

}  // namespace orvell::messages
