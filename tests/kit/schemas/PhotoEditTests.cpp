/*
 * Holds PhotoEdit::problem() to its exact wording and to the edges of its ranges. One table builds
 * edits in C++; the other decodes them from JSON first, so it also shows which keys count as a
 * change. Both hand the answer to expectProblem, where null stands for an acceptable edit. The
 * expected sentences are full copies, so new wording in problem() has to be repeated here.
 */
#include "kit/schemas/PhotoEdit.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace orvell {
namespace {

const char* const kRotate = "rotateDegrees must be 90, 180 or 270.";
// The text says above 0, but the rows below set the least size higher: a width or height of
// exactly 0.01 gets this answer, and 0.0101 passes.
const char* const kCrop =
    "crop must be fractions of the photo: x and y from 0, width and height above 0, staying "
    "inside it.";
const char* const kExposure = "exposure must be from -2 to 2.";
const char* const kContrast = "contrast must be from 0.5 to 1.5.";
const char* const kSaturation = "saturation must be from 0 to 2.";
const char* const kWarmth = "warmth must be from -1 to 1.";
const char* const kNothing = "Say what to change.";

// The edit's problem is `expected`, or there is none when that is null.
void expectProblem(const std::optional<std::string>& problem, const char* expected) {
    // Null needs its own branch, because building a std::string from a null pointer is undefined
    // behaviour.
    if (expected == nullptr) {
        EXPECT_EQ(problem, std::nullopt);
    } else {
        // Wrapped in an optional so that a missing problem simply compares as unequal instead of
        // being dereferenced.
        EXPECT_EQ(problem, std::optional<std::string>(expected));
    }
}

TEST(PhotoEditTest, Problem) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        PhotoEdit edit;
        const char* problem;  // null: acceptable
    };
    // The limits of the four adjustments are themselves allowed: exposure 2 passes, 2.0001 does
    // not. The crop has a little slack at its far edges, where 0.5 + 0.5001 = 1.0001 passes and
    // 0.5 + 0.5002 = 1.0002 fails, but none at x or y, where -0.0001 fails. The NaN rows matter
    // because ordered comparisons with NaN are false, so a check written as "below the minimum or
    // above the maximum" would let NaN through.
    const Case cases[] = {
        {"nothing to change", {}, kNothing},

        {"rotate 90", {.rotateDegrees = 90}, nullptr},
        {"rotate 180", {.rotateDegrees = 180}, nullptr},
        {"rotate 270", {.rotateDegrees = 270}, nullptr},
        {"rotate 0", {.rotateDegrees = 0}, kRotate},
        {"rotate 45", {.rotateDegrees = 45}, kRotate},
        {"rotate 360", {.rotateDegrees = 360}, kRotate},
        {"rotate -90", {.rotateDegrees = -90}, kRotate},

        {"whole photo", {.crop = CropRect{0, 0, 1, 1}}, nullptr},
        {"right half, a hair over", {.crop = CropRect{0.5, 0, 0.5001, 1}}, nullptr},
        {"bottom edge a hair over", {.crop = CropRect{0, 0.5, 1, 0.5001}}, nullptr},
        {"just above the sliver", {.crop = CropRect{0, 0, 0.0101, 0.0101}}, nullptr},
        {"width of exactly the sliver", {.crop = CropRect{0, 0, 0.01, 0.5}}, kCrop},
        {"height of exactly the sliver", {.crop = CropRect{0, 0, 0.5, 0.01}}, kCrop},
        {"x below 0", {.crop = CropRect{-0.0001, 0, 0.5, 0.5}}, kCrop},
        {"y below 0", {.crop = CropRect{0, -0.0001, 0.5, 0.5}}, kCrop},
        {"past the right edge", {.crop = CropRect{0.5, 0, 0.5002, 1}}, kCrop},
        {"past the bottom edge", {.crop = CropRect{0, 0.5, 1, 0.5002}}, kCrop},
        {"infinite width", {.crop = CropRect{0, 0, inf, 0.5}}, kCrop},

        {"exposure 2", {.exposure = 2}, nullptr},
        {"exposure -2", {.exposure = -2}, nullptr},
        {"exposure 0", {.exposure = 0}, nullptr},
        {"exposure 2.0001", {.exposure = 2.0001}, kExposure},
        {"exposure -2.0001", {.exposure = -2.0001}, kExposure},

        {"contrast 0.5", {.contrast = 0.5}, nullptr},
        {"contrast 1.5", {.contrast = 1.5}, nullptr},
        {"contrast 0", {.contrast = 0}, kContrast},
        {"contrast 0.49", {.contrast = 0.49}, kContrast},
        {"contrast 1.51", {.contrast = 1.51}, kContrast},

        {"saturation 0", {.saturation = 0}, nullptr},
        {"saturation 2", {.saturation = 2}, nullptr},
        {"saturation -0.1", {.saturation = -0.1}, kSaturation},
        {"saturation 2.1", {.saturation = 2.1}, kSaturation},

        {"warmth -1", {.warmth = -1}, nullptr},
        {"warmth 1", {.warmth = 1}, nullptr},
        {"warmth 1.01", {.warmth = 1.01}, kWarmth},
        {"warmth -inf", {.warmth = -inf}, kWarmth},

        {"only a filter", {.filter = PhotoFilter::noir}, nullptr},
        {"filter with the rest",
         {90, CropRect{0.1, 0.1, 0.8, 0.8}, 1, 1.2, 0.5, -0.5, PhotoFilter::transfer},
         nullptr},

        // The first failing test answers.
        {"bad rotation before bad exposure", {.rotateDegrees = 45, .exposure = 5}, kRotate},
        {"bad crop before bad warmth", {.crop = CropRect{0, 0, 2, 1}, .warmth = 3}, kCrop},
        {"bad contrast before bad saturation", {.contrast = 2, .saturation = 3}, kContrast},
        {"good rotation, bad saturation", {.rotateDegrees = 180, .saturation = -1}, kSaturation},

        // NaN fails every range it meets.
        {"NaN crop x", {.crop = CropRect{nan, 0, 0.5, 0.5}}, kCrop},
        {"NaN crop y", {.crop = CropRect{0, nan, 0.5, 0.5}}, kCrop},
        {"NaN crop width", {.crop = CropRect{0, 0, nan, 0.5}}, kCrop},
        {"NaN crop height", {.crop = CropRect{0, 0, 0.5, nan}}, kCrop},
        {"NaN exposure", {.exposure = nan}, kExposure},
        {"NaN contrast", {.contrast = nan}, kContrast},
        {"NaN saturation", {.saturation = nan}, kSaturation},
        {"NaN warmth", {.warmth = nan}, kWarmth},
    };
    for (const Case& c : cases) {
        // A failure is reported at a line inside expectProblem, so the trace is what tells which
        // row it was.
        SCOPED_TRACE(c.name);
        expectProblem(c.edit.problem(), c.problem);
    }
}

// An edit read from a call is checked as read: a zero exposure alone is a change (it is
// present), and an edit whose only key is null is no change at all.
TEST(PhotoEditTest, ProblemOfEditsAsRead) {
    struct Case {
        const char* text;
        const char* problem;
    };
    // 90.0 has to arrive as the whole number 90 to be accepted. In the last row the crop is the
    // whole photo and only the contrast, 1.6 against a maximum of 1.5, is out of range.
    const Case cases[] = {
        {"{}", kNothing},
        {R"({"filter":null})", kNothing},
        {R"({"exposure":0})", nullptr},
        {R"({"filter":"NOIR"})", nullptr},
        {R"({"rotateDegrees":90.0})", nullptr},
        {R"({"crop":{"x":0,"y":0,"width":1,"height":1},"contrast":1.6})", kContrast},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Text that does not decode throws here and ends the test, so these rows hold only JSON
        // that reads as a PhotoEdit.
        expectProblem(decodeJson<PhotoEdit>(c.text).problem(), c.problem);
    }
}

}  // namespace
}  // namespace orvell
