#pragma once

// AttachmentImage: a photo or video attachment as a JPEG an app can look at. A picture becomes a
// thumbnail of at most `longEdge` pixels (orientation applied, never enlarged); a video gives its
// frame near half a second, upright, read within 10 seconds. Either is redrawn in sRGB on white
// and encoded at falling qualities, then at smaller sizes, until it fits in `maximumBytes`; no
// metadata goes with it. The file is untrusted: only JPEG, PNG, HEIF, WebP and GIF pictures and
// MPEG-4/QuickTime videos in H.264, HEVC or MPEG-4 are read, judged by their content, and
// pictures over 100 megapixels are refused.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "connectors/messages/AttachmentFiles.hpp"
#include "kit/schemas/MessagesSchema.hpp"

namespace orvell::messages {

class AttachmentImageError : public std::runtime_error {
public:
    enum class Kind { unreadable, couldNotEncode };

    static constexpr std::string_view unreadableText =
        "The file couldn't be opened as a photo or video.";
    static constexpr std::string_view couldNotEncodeText =
        "The photo couldn't be made into a JPEG.";

    explicit AttachmentImageError(Kind kind);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

class AttachmentImage {
public:
    static constexpr std::int64_t longEdge = 1568;
    static constexpr std::size_t maximumBytes = 1'048'576;

    // What a call may cost. The defaults are the tool's; tests and fuzzing pass smaller ones.
    struct Limits {
        std::int64_t longEdge = AttachmentImage::longEdge;
        std::size_t maximumBytes = AttachmentImage::maximumBytes;
        std::vector<int> qualities{82, 70, 55, 40};
        int sizes = 6;
        std::int64_t maximumSourcePixels = 100'000'000;
        double videoFrameSeconds = 0.5;
        std::chrono::milliseconds videoDeadline{10'000};
    };

    // "VIDEO" takes the video path, every other kind the picture path. Throws
    // AttachmentImageError.
    static MessagePhotoImage jpeg(const AttachmentFile& file, AttachmentKind kind,
                                  const Limits& limits);
    static MessagePhotoImage jpeg(const AttachmentFile& file, AttachmentKind kind) {
        return jpeg(file, kind, Limits{});
    }
};

}  // namespace orvell::messages
