/*
 * Checks ContactSheet by rendering small solid-colour pictures and reading pixels back from the
 * finished sheet. The grid numbers are tested first, then the empty sheet, the order of the cells
 * with their badges, and how a picture is fitted into its cell. Expected positions are worked out
 * by hand from a 1024-pixel sheet, so a change to inset, badge or background shade means
 * recalculating the coordinates here.
 */
#include "connectors/photos/imaging/ContactSheet.hpp"

#include <gtest/gtest.h>

#include "tests/connectors/photos/imaging/PictureFixtures.hpp"

namespace orvell::photos {
namespace {

using testing::Pixel;

// The largest gap in a single channel decides, not the sum, and a gap equal to the tolerance still
// passes.
bool near(const Pixel& a, const Pixel& b, int tolerance = 6) {
    for (int i = 0; i < 3; ++i) {
        if (std::abs(a[i] - b[i]) > tolerance) {
            return false;
        }
    }
    return true;
}

TEST(ContactSheetTest, GridFollowsTheCount) {
    struct Case {
        // Columns are the square root of the count rounded up, and the cell is 1024 / columns
        // rounded down. For 5 pictures that is 3 columns of 341 pixels, so the sheet is 3 × 341 =
        // 1023 wide and, with 2 rows, 682 high. Zero counts as one column.
        std::int64_t count, columns, cell, width, height;
    };
    const Case cases[] = {
        {0, 1, 1024, 1024, 1024}, {1, 1, 1024, 1024, 1024}, {2, 2, 512, 1024, 512},
        {4, 2, 512, 1024, 1024},  {5, 3, 341, 1023, 682},   {9, 3, 341, 1023, 1023},
        {10, 4, 256, 1024, 768},  {16, 4, 256, 1024, 1024},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(ContactSheet::columns(test.count), test.columns) << test.count;
        EXPECT_EQ(ContactSheet::cellPixels(test.count), test.cell) << test.count;
        const std::vector<DecodedImage> images(static_cast<std::size_t>(test.count),
                                               testing::solid(8, 8, {200, 200, 200}));
        const DecodedImage sheet = ContactSheet::render(images);
        EXPECT_EQ(sheet.width(), test.width) << test.count;
        EXPECT_EQ(sheet.height(), test.height) << test.count;
    }
}

TEST(ContactSheetTest, NoImagesGiveAnEmptyGreySquare) {
    const DecodedImage sheet = ContactSheet::render({});
    const std::vector<std::uint8_t> rgb = sheet.rgb();
    EXPECT_EQ(sheet.width(), 1024);
    EXPECT_TRUE(std::all_of(rgb.begin(), rgb.end(), [](std::uint8_t v) { return v == 31; }));
}

TEST(ContactSheetTest, CellsFillRowByRowEachWithItsBadge) {
    const Pixel colours[] = {{220, 40, 40}, {40, 220, 40}, {40, 40, 220}, {160, 160, 40}};
    std::vector<DecodedImage> images;
    for (const Pixel& colour : colours) {
        images.push_back(testing::solid(50, 50, colour));
    }
    const DecodedImage sheet = ContactSheet::render(images);
    const std::vector<std::uint8_t> rgb = sheet.rgb();
    auto at = [&](int x, int y) {
        // Three bytes per pixel, row by row; 1024 is this sheet's width, two cells of 512.
        const std::size_t i = (static_cast<std::size_t>(y) * 1024 + x) * 3;
        return Pixel{rgb[i], rgb[i + 1], rgb[i + 2]};
    };
    // Cells of 512 pixels inset by 8; font 56, badge padding 19.6.
    for (int i = 0; i < 4; ++i) {
        // Picture 3 sits in column 1, row 1, so its inner corner is (520, 520).
        const int left = (i % 2) * 512 + 8;
        const int top = (i / 2) * 512 + 8;
        EXPECT_TRUE(near(at(left + 400, top + 400), colours[i])) << i;
        // The badge darkens the picture near the inner corner; its ink is white.
        const Pixel colour = colours[i];
        const Pixel dark{colour[0] * 28 / 100, colour[1] * 28 / 100, colour[2] * 28 / 100};
        // 12 pixels in is still within the badge's padding, so no ink can disturb the reading.
        EXPECT_TRUE(near(at(left + 12, top + 40), dark, 3)) << i;
        int white = 0;
        for (int y = top + 20; y < top + 110; ++y) {
            for (int x = left + 20; x < left + 110; ++x) {
                white += near(at(x, y), {255, 255, 255}, 10) ? 1 : 0;
            }
        }
        EXPECT_GT(white, 40) << i;
        // Outside the badge the picture is untouched.
        EXPECT_TRUE(near(at(left + 5, top + 150), colours[i])) << i;
    }
}

TEST(ContactSheetTest, PicturesAreLetterboxedOrEnlargedToFitTheInnerSquare) {
    // One cell of 1024, inset 16: the inner square is 992 pixels.
    const DecodedImage panorama = ContactSheet::render({testing::solid(400, 100, {200, 0, 0})});
    // 400 × 100 grows by 992 / 400 = 2.48 to 992 × 248, centred on rows 388 to 635. Rows 390 and
    // 633 hit the picture; 200 and 640 hit the bars.
    EXPECT_TRUE(near(testing::pixelAt(panorama, 512, 200), {31, 31, 31}, 0));
    EXPECT_TRUE(near(testing::pixelAt(panorama, 512, 390), {200, 0, 0}));
    EXPECT_TRUE(near(testing::pixelAt(panorama, 1000, 633), {200, 0, 0}));
    EXPECT_TRUE(near(testing::pixelAt(panorama, 512, 640), {31, 31, 31}, 0));
    EXPECT_TRUE(near(testing::pixelAt(panorama, 10, 512), {31, 31, 31}, 0));

    const DecodedImage tiny = ContactSheet::render({testing::solid(2, 4, {0, 0, 200})});
    // 496 × 992, centred: columns 264 to 759.
    EXPECT_TRUE(near(testing::pixelAt(tiny, 266, 900), {0, 0, 200}));
    EXPECT_TRUE(near(testing::pixelAt(tiny, 757, 1006), {0, 0, 200}));
    EXPECT_TRUE(near(testing::pixelAt(tiny, 261, 900), {31, 31, 31}, 0));
    EXPECT_TRUE(near(testing::pixelAt(tiny, 762, 900), {31, 31, 31}, 0));
}

}  // namespace
}  // namespace orvell::photos
