#pragma once

// The one failure of the image and video work: what went wrong, never the bytes, a path or a
// library's own message. Callers turn each kind into their own sentence.

#include <stdexcept>

namespace orvell {

enum class ImagingFailure {
    unreadable,      // not an allowed, readable picture or video, or over a size limit
    timedOut,        // a picture or video was not read before its deadline
    couldNotDraw,    // the picture could not be redrawn
    couldNotEncode,  // the JPEG encoder failed
    tooLarge,        // no JPEG of the sizes and qualities tried was small enough
};

class ImagingError : public std::runtime_error {
public:
    explicit ImagingError(ImagingFailure failure);
    ImagingFailure failure() const { return failure_; }

private:
    ImagingFailure failure_;
};

}  // namespace orvell
