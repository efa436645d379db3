/*
 * Checks which image bytes are accepted for saving, and under which type identifier. Real pictures
 * come from the shared picture maker, while the helpers here assemble HEIF file type boxes and PNG
 * chunks by hand for brands and sizes that would be awkward to produce otherwise. Those handmade
 * files hold no pixel data, so a verdict on them rests on their headers.
 */
#include "connectors/photos/imaging/SavableImage.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/media/TestMedia.hpp"

namespace orvell::photos {
namespace {

std::string picture(const std::string& suffix, int width = 16, int height = 12) {
    orvell::testing::PictureRecipe wanted;
    wanted.suffix = suffix;
    wanted.width = width;
    wanted.height = height;
    return orvell::testing::makePicture(wanted);
}

// PNG fields and HEIF box sizes both put the most significant byte first: 4096 becomes 00 00 10
// 00.
std::string bigEndian(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16 & 0xff),
            static_cast<char>(value >> 8 & 0xff), static_cast<char>(value & 0xff)};
}

// A leading "ftyp" box with these brands, then nothing a decoder could read.
std::string fileTypeBox(const std::string& major, const std::vector<std::string>& compatible) {
    std::string box = "ftyp" + major + std::string(4, '\0');
    for (const std::string& brand : compatible) {
        box += brand;
    }
    // The size field counts itself, hence the 4. With major "mif1" and one compatible brand the
    // box is 4 + 4 + 4 + 4 + 4 = 20 bytes; the 64 zeros after it lie outside.
    return bigEndian(static_cast<std::uint32_t>(box.size() + 4)) + box + std::string(64, '\0');
}

std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t crc = 0xffffffffu;
    for (const char c : bytes) {
        // Without the cast, a byte of 0x80 or more could be sign-extended and flip the upper 24
        // bits of the sum as well.
        crc ^= static_cast<unsigned char>(c);
        for (int bit = 0; bit < 8; ++bit) {
            // `0u - (crc & 1u)` is all ones when the low bit is set and zero otherwise, so the
            // polynomial is applied only for a set bit, without a branch.
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

std::string pngChunk(const std::string& type, const std::string& data) {
    // The length counts the data alone, but the checksum covers the type and the data.
    return bigEndian(static_cast<std::uint32_t>(data.size())) + type + data +
           bigEndian(crc32(type + data));
}

// A PNG whose header claims this size; its pixel data is never there.
std::string pngClaiming(std::uint32_t width, std::uint32_t height) {
    // The explicit length of 5 is needed because the literal holds zero bytes; without it the
    // string would end after its first byte, and the header would fall short of 13 bytes.
    const std::string header =
        bigEndian(width) + bigEndian(height) + std::string("\x01\x00\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1A\n", 8) + pngChunk("IHDR", header) + pngChunk("IDAT", "") +
           pngChunk("IEND", "");
}

TEST(SavableImageTest, TakesOnlyTheFourFormatsByTheirOwnSignature) {
    const std::string jpeg = picture(".jpg");
    struct Row {
        std::string name;
        std::string bytes;
        std::optional<std::string> type;  // none: refused
    };
    // The last two rows sit on either side of the pixel limit: 10,000 * 10,000 is exactly
    // 100,000,000 and passes, while one more column adds 10,000 pixels and is refused. The PNG
    // behind a JPEG signature shows that a matching start is not enough.
    const Row rows[] = {
        {"JPEG", jpeg, "public.jpeg"},
        {"PNG", picture(".png"), "public.png"},
        {"WebP", picture(".webp"), "org.webmproject.webp"},
        {"HEIC", picture(".heic"), "public.heic"},
        {"GIF", picture(".gif"), std::nullopt},
        {"TIFF", picture(".tif"), std::nullopt},
        {"AVIF", picture(".avif"), std::nullopt},
        {"PDF", "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n",
         std::nullopt},
        {"JPEG cut inside its header", jpeg.substr(0, 40), std::nullopt},
        {"a PNG behind a JPEG signature", "\xFF\xD8\xFF" + picture(".png"), std::nullopt},
        {"empty", "", std::nullopt},
        {"100 megapixels", pngClaiming(10'000, 10'000), "public.png"},
        {"100,010,000 pixels", pngClaiming(10'001, 10'000), std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<SavableImage> image = SavableImages::check(row.bytes);
        // Has to stop the test on a mismatch, since `*row.type` below is valid only when both
        // sides hold a value.
        ASSERT_EQ(image.has_value(), row.type.has_value());
        if (image) {
            EXPECT_EQ(image->typeIdentifier, *row.type);
            EXPECT_GT(image->width, 0);
        }
    }
    EXPECT_EQ(SavableImages::check(jpeg), (SavableImage{ImageFormat::jpeg, "public.jpeg", 16, 12}));
}

TEST(SavableImageTest, KnowsHeicByItsFileTypeBrands) {
    struct Row {
        std::string major;
        std::vector<std::string> compatible;
        bool heic;
    };
    // A HEVC major brand decides by itself. The general brands "mif1" and "msf1" defer to the
    // compatible list, which is searched past "avif" to find "hevx". Under "avif" or "isom" a
    // listed "heic" does not count.
    const Row rows[] = {
        {"heic", {}, true},
        {"heix", {"mif1"}, true},
        {"hevc", {}, true},
        {"mif1", {"heic"}, true},
        {"msf1", {"avif", "hevx"}, true},
        {"mif1", {"avif", "miaf"}, false},
        {"avif", {"mif1", "heic"}, false},
        {"mif1", {}, false},
        {"isom", {"heic"}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.major);
        EXPECT_EQ(SavableImages::sniffedFormat(fileTypeBox(row.major, row.compatible)) ==
                      ImageFormat::heif,
                  row.heic);
    }
    // A box that claims more bytes than there are names nothing.
    std::string cut = fileTypeBox("mif1", {"heic"});
    cut.replace(0, 4, bigEndian(4096));
    EXPECT_EQ(SavableImages::sniffedFormat(cut), std::nullopt);
}

}  // namespace
}  // namespace orvell::photos
