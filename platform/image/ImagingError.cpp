/*
 * Gives every failure kind a fixed English sentence, which becomes the exception's what() text,
 * while the kind itself stays readable through failure().
 */
#include "platform/image/ImagingError.hpp"

namespace orvell {

namespace {

const char* describe(ImagingFailure failure) {
    switch (failure) {
        case ImagingFailure::unreadable:
            return "The file couldn't be read as a picture or video.";
        case ImagingFailure::timedOut:
            return "The video wasn't read in time.";
        case ImagingFailure::couldNotDraw:
            return "The picture couldn't be redrawn.";
        case ImagingFailure::couldNotEncode:
            return "The picture couldn't be made into a JPEG.";
        case ImagingFailure::tooLarge:
            return "The picture stayed too large.";
    }
    // Reached only by a value outside the enumeration; without a default label, compilers can warn
    // when a new kind has no case.
    return "The picture couldn't be made.";
}

}  // namespace

ImagingError::ImagingError(ImagingFailure failure)
    : std::runtime_error(describe(failure)), failure_(failure) {}

}  // namespace orvell
