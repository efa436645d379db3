#pragma once

// PhotoEncoder: every picture the Photos connector hands to an app, as a JPEG of bounded size.
// The picture is redrawn in sRGB on opaque white at a pixel limit (never enlarged) and encoded at
// falling qualities; when none fits, the limit shrinks and the qualities are tried again, for at
// most six sizes. The JPEG carries no metadata and no colour profile.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/image/DecodedImage.hpp"

namespace orvell::photos {

struct EncodedPhoto {
    std::string jpeg;
    std::int64_t width = 0;  // of the picture that was encoded
    std::int64_t height = 0;

    bool operator==(const EncodedPhoto&) const = default;
};

enum class PhotoEncodingErrorCode { couldNotDraw, couldNotEncode, tooLarge };

class PhotoEncodingError : public std::runtime_error {
public:
    explicit PhotoEncodingError(PhotoEncodingErrorCode code);
    PhotoEncodingErrorCode code() const { return code_; }

private:
    PhotoEncodingErrorCode code_;
};

// One encoding that was tried: the redrawn size and the JPEG quality (1 to 100).
struct EncodingAttempt {
    std::int64_t width = 0;
    std::int64_t height = 0;
    int quality = 0;

    bool operator==(const EncodingAttempt&) const = default;
};

namespace PhotoEncoder {

inline constexpr std::size_t maximumBytes = 1'048'576;
inline constexpr double thumbnailQuality = 0.7;
inline constexpr int maximumPasses = 6;

// The qualities tried at each size: `firstQuality`, then those of 0.82, 0.7, 0.55 and 0.4 below it.
std::vector<double> qualities(double firstQuality);

// The picture at most `limit` pixels on its longest side, 8-bit sRGB without alpha, transparency
// on white, any colour profile applied and dropped. Throws PhotoEncodingError (couldNotDraw).
DecodedImage redraw(const DecodedImage& image, std::int64_t limit);

// Throws PhotoEncodingError. `observe`, when given, sees every encoding before it is tried.
EncodedPhoto jpeg(const DecodedImage& from, std::int64_t maxPixels, std::size_t maximumBytes,
                  double firstQuality,
                  const std::function<void(const EncodingAttempt&)>& observe = {});

}  // namespace PhotoEncoder

}  // namespace orvell::photos
