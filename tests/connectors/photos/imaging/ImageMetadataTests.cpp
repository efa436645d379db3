/*
 * Tests which metadata a picture may carry and what ImageMetadata reads from its header. The
 * fixtures are built in memory: a small JPEG is encoded, then an EXIF, XMP or IPTC segment is
 * spliced in behind its start marker. The same bytes go to PhotosDiagnostics::hasNoMetadata for
 * the verdict and to ImageMetadata::header to show whether they are readable at all. A second test
 * looks at the size and the blocks that the header returns.
 */
#include "connectors/photos/imaging/ImageMetadata.hpp"

#include <gtest/gtest.h>
#include <libexif/exif-data.h>

#include <cstdlib>
#include <cstring>

#include "connectors/photos/PhotosDiagnostics.hpp"
#include "connectors/photos/imaging/PhotoEncoder.hpp"
#include "tests/connectors/photos/imaging/PictureFixtures.hpp"
#include "tests/support/media/TestMedia.hpp"

namespace orvell::photos {
namespace {

// One EXIF entry as a fixture writes it.
struct Entry {
    ExifIfd ifd;
    ExifTag tag;
    ExifFormat format;
    std::vector<unsigned char> value;  // stored bytes, in Intel byte order
};

// Low byte first, which has to match the Intel order that exifBlock sets; 300 (0x012c) becomes 2c
// 01. Bits above the sixteenth are lost.
std::vector<unsigned char> shortValue(unsigned value) {
    return {static_cast<unsigned char>(value & 0xff), static_cast<unsigned char>(value >> 8)};
}
std::vector<unsigned char> longValue(unsigned value) {
    return {static_cast<unsigned char>(value & 0xff), static_cast<unsigned char>(value >> 8),
            static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
}
// EXIF text is stored with its closing zero, which counts towards the size: "N" takes two bytes.
std::vector<unsigned char> asciiValue(const std::string& text) {
    std::vector<unsigned char> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

// An EXIF block written by libexif with exactly these entries.
std::string exifBlock(const std::vector<Entry>& entries) {
    ExifData* data = exif_data_new();
    // A new ExifData has both options on. They are cleared so that libexif is not asked to adjust
    // entries to the specification or to ignore tags it doesn't know, which the unknown-tag case
    // relies on.
    exif_data_unset_option(data, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_unset_option(data, EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
    exif_data_set_byte_order(data, EXIF_BYTE_ORDER_INTEL);
    for (const Entry& wanted : entries) {
        ExifEntry* entry = exif_entry_new();
        entry->tag = wanted.tag;
        entry->format = wanted.format;
        // EXIF counts values, not bytes: a four-byte LONG is 1 component, while "Maker" with its
        // zero is 6 ASCII components.
        entry->components = wanted.value.size() / exif_format_get_size(wanted.format);
        entry->size = static_cast<unsigned int>(wanted.value.size());
        // The entry owns this buffer and libexif releases it with free, so it must come from
        // malloc, not from new or a vector.
        entry->data = static_cast<unsigned char*>(std::malloc(wanted.value.size()));
        std::memcpy(entry->data, wanted.value.data(), wanted.value.size());
        exif_content_add_entry(data->ifd[wanted.ifd], entry);
        // The content took its own reference when the entry was added, so this drops just the
        // local one; exif_data_unref later releases the rest.
        exif_entry_unref(entry);
    }
    unsigned char* bytes = nullptr;
    unsigned int size = 0;
    // libexif allocates the output and the caller must free it. The block already begins with the
    // "Exif" identifier, so it can serve as a segment body unchanged.
    exif_data_save_data(data, &bytes, &size);
    std::string block(reinterpret_cast<const char*>(bytes), size);
    std::free(bytes);
    exif_data_unref(data);
    return block;
}

// The JPEG with one more application segment right after its start marker.
std::string withSegment(const std::string& jpeg, unsigned char marker, const std::string& body) {
    // The length field includes its own two bytes but not the marker, and is stored high byte
    // first: a body of 33 bytes gives 35, written 00 23. Two bytes limit the body to 65533.
    const std::size_t length = body.size() + 2;
    std::string segment{'\xff', static_cast<char>(marker), static_cast<char>(length >> 8),
                        static_cast<char>(length & 0xff)};
    return jpeg.substr(0, 2) + segment + body + jpeg.substr(2);
}

std::string plainJpeg() {
    // The 16 × 12 size is repeated in kPixelX, kPixelY and the upright-size test, so change them
    // together. The unequal sides make a quarter turn visible.
    return PhotoEncoder::jpeg(testing::solid(16, 12, {120, 60, 30}), 64, PhotoEncoder::maximumBytes,
                              0.82)
        .jpeg;
}

std::string withExif(const std::vector<Entry>& entries) {
    // 0xe1 is the APP1 marker, shared by EXIF and XMP; the identifier at the start of the body
    // tells them apart.
    return withSegment(plainJpeg(), 0xe1, exifBlock(entries));
}

// The properties land inside the still open start tag of rdf:Description, so the argument must
// close that tag itself: attributes go before the closing bracket, child elements after it.
std::string withXmp(const std::string& properties) {
    const std::string xmp =
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"test\">"
        "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
        "<rdf:Description rdf:about=\"\" xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" "
        "xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" xmlns:ex=\"http://ns.adobe.com/exif/1.0/\" " +
        properties + "</rdf:Description></rdf:RDF></x:xmpmeta>";
    // The explicit length of 29 keeps the zero that ends the XMP identifier; without it the string
    // would stop just before that byte.
    return withSegment(plainJpeg(), 0xe1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + xmp);
}

const Entry kColourSpace{EXIF_IFD_EXIF, EXIF_TAG_COLOR_SPACE, EXIF_FORMAT_SHORT, shortValue(1)};
const Entry kPixelX{EXIF_IFD_EXIF, EXIF_TAG_PIXEL_X_DIMENSION, EXIF_FORMAT_LONG, longValue(16)};
const Entry kPixelY{EXIF_IFD_EXIF, EXIF_TAG_PIXEL_Y_DIMENSION, EXIF_FORMAT_LONG, longValue(12)};

TEST(ImageMetadataTest, OnlyColourSpaceAndPixelDimensionsMayStay) {
    struct Case {
        const char* name;
        std::string bytes;
        // The expected verdict. Bytes that are no picture expect false too, and so does the "ex"
        // prefix, although it is bound to the same namespace as "exif".
        bool clean;
    };
    const Case cases[] = {
        {"plain", plainJpeg(), true},
        {"colour space and size", withExif({kColourSpace, kPixelX, kPixelY}), true},
        {"GPS",
         withExif({kColourSpace,
                   {EXIF_IFD_GPS, static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE_REF),
                    EXIF_FORMAT_ASCII, asciiValue("N")}}),
         false},
        {"date",
         withExif({kColourSpace,
                   {EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL, EXIF_FORMAT_ASCII,
                    asciiValue("2024:01:02 03:04:05")}}),
         false},
        {"camera maker",
         withExif({{EXIF_IFD_0, EXIF_TAG_MAKE, EXIF_FORMAT_ASCII, asciiValue("Maker")}}), false},
        {"unknown EXIF tag",
         withExif(
             {{EXIF_IFD_EXIF, static_cast<ExifTag>(0xc0de), EXIF_FORMAT_SHORT, shortValue(3)}}),
         false},
        {"maker note",
         withExif({{EXIF_IFD_EXIF, EXIF_TAG_MAKER_NOTE, EXIF_FORMAT_UNDEFINED, {1, 2, 3, 4}}}),
         false},
        {"IPTC",
         withSegment(plainJpeg(), 0xed,
                     std::string("Photoshop 3.0\0"
                                 "8BIM\x04\x04\0\0\0\0\0\x05\x1c\x02\x05\0\x00\0",
                                 33)),
         false},
        {"XMP colour space",
         withXmp("exif:ColorSpace=\"1\"><exif:PixelXDimension>16</exif:PixelXDimension>"), true},
        {"XMP camera", withXmp("><tiff:Make>Maker</tiff:Make>"), false},
        {"XMP date", withXmp("exif:DateTimeOriginal=\"2024-01-02\">"), false},
        {"XMP other prefix", withXmp("ex:ColorSpace=\"1\">"), false},
        {"not an image", "just some text", false},
        {"empty", "", false},
    };
    // Must stay a reference, because the address of the row is compared with the end of the table
    // below. Further unreadable rows belong at the end, with the 2 adjusted.
    for (const Case& test : cases) {
        EXPECT_EQ(PhotosDiagnostics::hasNoMetadata(test.bytes), test.clean) << test.name;
        // Every fixture but the last two is a readable picture: the answer is about metadata.
        EXPECT_EQ(ImageMetadata::header(test.bytes).has_value(), &test < std::end(cases) - 2)
            << test.name;
    }
}

TEST(ImageMetadataTest, ReadsTheUprightSizeAndTheBlocks) {
    const std::string jpeg = withExif({
        {EXIF_IFD_0, EXIF_TAG_MAKE, EXIF_FORMAT_ASCII, asciiValue("Maker")},
        {EXIF_IFD_0, EXIF_TAG_ORIENTATION, EXIF_FORMAT_SHORT, shortValue(6)},
    });
    const auto header = ImageMetadata::header(jpeg);
    // Stops the test here when there is no header, since the lines below dereference it.
    ASSERT_TRUE(header);
    EXPECT_EQ(header->width, 12);  // turned a quarter by its orientation
    EXPECT_EQ(header->height, 16);
    ASSERT_TRUE(header->exif);
    // The view needs its length of 6, or it would end at the first zero byte.
    EXPECT_TRUE(header->exif->starts_with(std::string_view("Exif\0\0", 6)));
    EXPECT_FALSE(header->xmp);
    EXPECT_FALSE(header->iptc);
    // A bare GIF signature with no picture behind it yields no header.
    EXPECT_FALSE(ImageMetadata::header("GIF89a"));
}

}  // namespace
}  // namespace orvell::photos
