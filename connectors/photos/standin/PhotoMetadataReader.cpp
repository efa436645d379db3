/*
 * Reads camera details, time and place out of a JPEG's EXIF block, and builds such a block to
 * insert into a JPEG. Reading goes from raw bytes to a libexif tree, then through small typed
 * readers that answer nothing when an entry is absent, has another format or is too short, so one
 * bad entry doesn't spoil the rest. Writing fills an empty tree through the add functions,
 * serialises it and splices it in as one segment. Both directions share the conventions for
 * coordinates: degrees, minutes and seconds without a sign, plus a reference letter.
 */
#include "connectors/photos/standin/PhotoMetadataReader.hpp"

#include <libexif/exif-data.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace orvell::photos::standin {

namespace {

// libexif counts references. Dropping the last one frees the tree and its entries, so pointers
// from entryOf are valid only while the ExifDataPointer lives.
struct ExifDataFree {
    void operator()(ExifData* data) const { exif_data_unref(data); }
};
using ExifDataPointer = std::unique_ptr<ExifData, ExifDataFree>;

// The directory matters as much as the tag: GPS tags have small numbers that mean something else
// in other directories. The entry is borrowed, not to be freed.
ExifEntry* entryOf(ExifData* data, ExifIfd ifd, ExifTag tag) {
    return data->ifd[ifd] != nullptr ? exif_content_get_entry(data->ifd[ifd], tag) : nullptr;
}

std::optional<std::string> asciiOf(ExifEntry* entry) {
    if (entry == nullptr || entry->format != EXIF_FORMAT_ASCII || entry->data == nullptr ||
        entry->size == 0) {
        return std::nullopt;
    }
    // The terminating zero may be missing from a file's entry, so the search for it stops at the
    // entry's size.
    std::string text(reinterpret_cast<const char*>(entry->data),
                     strnlen(reinterpret_cast<const char*>(entry->data), entry->size));
    // Fixed-width fields are padded with spaces: "ABC  " gives "ABC", and a field of spaces only
    // counts as absent.
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

// The `index`th value of a rational entry, or none.
std::optional<double> rationalOf(ExifData* data, ExifEntry* entry, unsigned index = 0) {
    // components is what the file claims; the size tests below check that the bytes are really
    // there.
    if (entry == nullptr || entry->data == nullptr || entry->components <= index) {
        return std::nullopt;
    }
    const ExifByteOrder order = exif_data_get_byte_order(data);
    // A rational takes 8 bytes, two 32-bit numbers. The third value, index 2, therefore needs a
    // size of at least 24 and starts at byte 16. With 280 and 100 the answer is 2.8.
    if (entry->format == EXIF_FORMAT_RATIONAL && entry->size >= 8 * (index + 1)) {
        const ExifRational value = exif_get_rational(entry->data + 8 * index, order);
        // A denominator of 0 counts as no value, so no infinity or NaN gets into the results.
        if (value.denominator == 0) {
            return std::nullopt;
        }
        return static_cast<double>(value.numerator) / static_cast<double>(value.denominator);
    }
    if (entry->format == EXIF_FORMAT_SRATIONAL && entry->size >= 8 * (index + 1)) {
        const ExifSRational value = exif_get_srational(entry->data + 8 * index, order);
        if (value.denominator == 0) {
            return std::nullopt;
        }
        return static_cast<double>(value.numerator) / static_cast<double>(value.denominator);
    }
    return std::nullopt;
}

// Accepts the two unsigned integer formats, 16 and 32 bits, and reads them in the byte order of
// the file. Further values in the entry are ignored.
std::optional<std::int64_t> firstIntegerOf(ExifData* data, ExifEntry* entry) {
    if (entry == nullptr || entry->data == nullptr || entry->components == 0) {
        return std::nullopt;
    }
    const ExifByteOrder order = exif_data_get_byte_order(data);
    if (entry->format == EXIF_FORMAT_SHORT && entry->size >= 2) {
        return exif_get_short(entry->data, order);
    }
    if (entry->format == EXIF_FORMAT_LONG && entry->size >= 4) {
        return exif_get_long(entry->data, order);
    }
    return std::nullopt;
}

// Needs all three parts. 48, 51 and 30 give 48 + 51/60 + 30/3600, about 48.8583, and the reference
// letter in negative turns that into -48.8583. With no reference the value stays positive.
std::optional<double> coordinateOf(ExifData* data, ExifTag valueTag, ExifTag referenceTag,
                                   char negative, double limit) {
    ExifEntry* value = entryOf(data, EXIF_IFD_GPS, valueTag);
    const auto degrees = rationalOf(data, value, 0);
    const auto minutes = rationalOf(data, value, 1);
    const auto seconds = rationalOf(data, value, 2);
    if (!degrees || !minutes || !seconds) {
        return std::nullopt;
    }
    double result = *degrees + *minutes / 60.0 + *seconds / 3600.0;
    const std::optional<std::string> reference = asciiOf(entryOf(data, EXIF_IFD_GPS, referenceTag));
    if (reference && !reference->empty() && (*reference)[0] == negative) {
        result = -result;
    }
    // The limit itself is allowed, so 90 degrees of latitude passes and 90.1 counts as absent.
    if (!std::isfinite(result) || std::fabs(result) > limit) {
        return std::nullopt;
    }
    return result;
}

// All six numbers must be found, so a date without a time, or a field left blank, gives none.
std::optional<PhotoTime> timeOf(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    std::tm parts{};
    int year = 0;
    int month = 0;
    if (std::sscanf(text->c_str(), "%4d:%2d:%2d %2d:%2d:%2d", &year, &month, &parts.tm_mday,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec) != 6 ||
        year < 1 || month < 1 || month > 12 || parts.tm_mday < 1 || parts.tm_mday > 31 ||
        parts.tm_hour > 23 || parts.tm_min > 59 || parts.tm_sec > 60) {
        return std::nullopt;
    }
    // tm counts years from 1900 and months from 0: 2024 and March become 124 and 2.
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    // timegm reads the parts as UTC, so the result doesn't depend on the machine's time zone.
    return static_cast<PhotoTime>(timegm(&parts));
}

// Adds an entry of raw `size` bytes to one directory and answers its data to fill in.
unsigned char* addEntry(ExifData* data, ExifIfd ifd, ExifTag tag, ExifFormat format,
                        unsigned long components) {
    // The entry's data comes from the same allocator as the entry, because the entry releases it
    // through that allocator.
    ExifMem* memory = exif_mem_new_default();
    ExifEntry* entry = exif_entry_new_mem(memory);
    const unsigned long size = exif_format_get_size(format) * components;
    entry->data = static_cast<unsigned char*>(exif_mem_alloc(memory, size));
    entry->size = static_cast<unsigned int>(size);
    entry->tag = tag;
    entry->components = components;
    entry->format = format;
    unsigned char* bytes = entry->data;
    exif_content_add_entry(data->ifd[ifd], entry);  // the directory keeps the entry
    // These drop this function's own references. The tree still holds the entry and the entry its
    // allocator, so the returned bytes stay valid until the tree goes.
    exif_mem_unref(memory);
    exif_entry_unref(entry);
    return bytes;
}

void addText(ExifData* data, ExifIfd ifd, ExifTag tag, const std::string& text) {
    // One more than the text's length, for the terminating zero that EXIF text carries.
    unsigned char* bytes = addEntry(data, ifd, tag, EXIF_FORMAT_ASCII, text.size() + 1);
    std::memcpy(bytes, text.c_str(), text.size() + 1);
}

// Drops the sign, since the EXIF type is unsigned. 2.8 with denominator 100 becomes 280/100. The
// scaled value has to fit in 32 bits.
ExifRational rational(double value, std::uint32_t denominator) {
    return ExifRational{static_cast<ExifLong>(std::llround(std::fabs(value) * denominator)),
                        denominator};
}

void addRationals(ExifData* data, ExifIfd ifd, ExifTag tag,
                  const std::vector<ExifRational>& values) {
    unsigned char* bytes = addEntry(data, ifd, tag, EXIF_FORMAT_RATIONAL, values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The byte order here and in addShort has to match the one withExif sets on the tree;
        // otherwise readers would take the bytes in reverse.
        exif_set_rational(bytes + 8 * i, EXIF_BYTE_ORDER_MOTOROLA, values[i]);
    }
}

void addShort(ExifData* data, ExifIfd ifd, ExifTag tag, std::uint16_t value) {
    exif_set_short(addEntry(data, ifd, tag, EXIF_FORMAT_SHORT, 1), EXIF_BYTE_ORDER_MOTOROLA, value);
}

// Splits the magnitude and leaves the sign to the letter: latitude -33.5 becomes 33, 30 and 0 with
// "S". Zero takes the positive letter. Seconds are kept to a ten-thousandth.
void addCoordinate(ExifData* data, ExifTag valueTag, ExifTag referenceTag, double value,
                   const char* positive, const char* negative) {
    const double magnitude = std::fabs(value);
    const double degrees = std::floor(magnitude);
    const double minutes = std::floor((magnitude - degrees) * 60.0);
    const double seconds = ((magnitude - degrees) * 60.0 - minutes) * 60.0;
    addText(data, EXIF_IFD_GPS, referenceTag, value < 0 ? negative : positive);
    addRationals(data, EXIF_IFD_GPS, valueTag,
                 {rational(degrees, 1), rational(minutes, 1), rational(seconds, 10000)});
}

}  // namespace

PictureMetadata readPictureMetadata(std::string_view fileBytes) {
    PictureMetadata metadata;
    if (fileBytes.size() < 4 || static_cast<unsigned char>(fileBytes[0]) != 0xFF ||
        static_cast<unsigned char>(fileBytes[1]) != 0xD8) {
        return metadata;  // only JPEG files carry an EXIF block this reader looks at
    }
    ExifDataPointer data(exif_data_new());
    if (!data) {
        return metadata;
    }
    // Has to come before the load: with this option on, libexif adds and corrects entries to suit
    // the standard, and values the file doesn't hold could appear.
    exif_data_unset_option(data.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_load_data(data.get(), reinterpret_cast<const unsigned char*>(fileBytes.data()),
                        static_cast<unsigned int>(fileBytes.size()));
    ExifData* d = data.get();
    metadata.camera.make = asciiOf(entryOf(d, EXIF_IFD_0, EXIF_TAG_MAKE));
    metadata.camera.model = asciiOf(entryOf(d, EXIF_IFD_0, EXIF_TAG_MODEL));
    metadata.camera.lens = asciiOf(entryOf(d, EXIF_IFD_EXIF, EXIF_TAG_LENS_MODEL));
    metadata.camera.focalLengthMillimetres =
        rationalOf(d, entryOf(d, EXIF_IFD_EXIF, EXIF_TAG_FOCAL_LENGTH));
    metadata.camera.aperture = rationalOf(d, entryOf(d, EXIF_IFD_EXIF, EXIF_TAG_FNUMBER));
    metadata.camera.exposureSeconds =
        rationalOf(d, entryOf(d, EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_TIME));
    metadata.camera.iso = firstIntegerOf(d, entryOf(d, EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS));
    metadata.takenAt = timeOf(asciiOf(entryOf(d, EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL)));
    // The casts are needed because libexif defines the GPS tags as plain numbers, not as members
    // of ExifTag.
    const auto latitude = coordinateOf(d, static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE),
                                       static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE_REF), 'S', 90);
    const auto longitude = coordinateOf(d, static_cast<ExifTag>(EXIF_TAG_GPS_LONGITUDE),
                                        static_cast<ExifTag>(EXIF_TAG_GPS_LONGITUDE_REF), 'W', 180);
    // Half a position is useless, so one missing or out-of-range coordinate drops both.
    if (latitude && longitude) {
        metadata.place = PhotoLocation{*latitude, *longitude};
    }
    return metadata;
}

std::string withExif(std::string_view jpeg, const ExifToWrite& exif) {
    if (jpeg.size() < 2 || static_cast<unsigned char>(jpeg[0]) != 0xFF ||
        static_cast<unsigned char>(jpeg[1]) != 0xD8) {
        return std::string(jpeg);
    }
    ExifDataPointer data(exif_data_new());
    ExifData* d = data.get();
    // The tree is still empty here, so no entry has to be converted to the new order.
    exif_data_set_byte_order(d, EXIF_BYTE_ORDER_MOTOROLA);
    exif_data_unset_option(d, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    // Written even when nothing else is given, so each block has at least an orientation.
    addShort(d, EXIF_IFD_0, EXIF_TAG_ORIENTATION, static_cast<std::uint16_t>(exif.orientation));
    if (exif.make) {
        addText(d, EXIF_IFD_0, EXIF_TAG_MAKE, *exif.make);
    }
    if (exif.model) {
        addText(d, EXIF_IFD_0, EXIF_TAG_MODEL, *exif.model);
    }
    if (exif.lens) {
        addText(d, EXIF_IFD_EXIF, EXIF_TAG_LENS_MODEL, *exif.lens);
    }
    if (exif.focalLengthMillimetres) {
        addRationals(d, EXIF_IFD_EXIF, EXIF_TAG_FOCAL_LENGTH,
                     {rational(*exif.focalLengthMillimetres, 100)});
    }
    if (exif.aperture) {
        addRationals(d, EXIF_IFD_EXIF, EXIF_TAG_FNUMBER, {rational(*exif.aperture, 100)});
    }
    // Steps of a hundred-thousandth keep short exposures: 1/125 s is 0.008 and becomes 800/100000.
    if (exif.exposureSeconds) {
        addRationals(d, EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_TIME,
                     {rational(*exif.exposureSeconds, 100000)});
    }
    if (exif.iso) {
        // The entry is 16 bits wide, so the value should lie between 0 and 65535.
        addShort(d, EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS,
                 static_cast<std::uint16_t>(*exif.iso));
    }
    if (exif.dateTimeOriginal) {
        addText(d, EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL, *exif.dateTimeOriginal);
    }
    if (exif.place) {
        addCoordinate(d, static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE),
                      static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE_REF), exif.place->latitude, "N",
                      "S");
        addCoordinate(d, static_cast<ExifTag>(EXIF_TAG_GPS_LONGITUDE),
                      static_cast<ExifTag>(EXIF_TAG_GPS_LONGITUDE_REF), exif.place->longitude, "E",
                      "W");
    }
    unsigned char* saved = nullptr;
    unsigned int savedSize = 0;
    exif_data_save_data(d, &saved, &savedSize);
    // A segment's length field has 16 bits and counts its own two bytes, which leaves 65535 - 2 =
    // 65533 for the block. If it doesn't fit, the picture comes back unchanged.
    if (saved == nullptr || savedSize == 0 || savedSize > 65533) {
        std::free(saved);
        return std::string(jpeg);
    }
    std::string out;
    // The 4 extra bytes are the segment's marker and its length.
    out.reserve(jpeg.size() + savedSize + 4);
    out.append(jpeg.substr(0, 2));
    const unsigned segmentLength = savedSize + 2;
    // FF E1 marks the APP1 segment, where EXIF readers look.
    out.push_back(static_cast<char>(0xFF));
    out.push_back(static_cast<char>(0xE1));
    // The length goes high byte first: a block of 300 bytes gives 302, written as 01 2E.
    out.push_back(static_cast<char>((segmentLength >> 8) & 0xFF));
    out.push_back(static_cast<char>(segmentLength & 0xFF));
    out.append(reinterpret_cast<const char*>(saved), savedSize);
    out.append(jpeg.substr(2));
    // libexif allocated this buffer and leaves it to the caller to free.
    std::free(saved);
    return out;
}

}  // namespace orvell::photos::standin
