/*
 * Decides from raw bytes whether an image may be saved, in stages that go from cheap to costly.
 * `sniffedFormat` compares the leading bytes with fixed signatures, and the format it returns
 * picks the one libvips loader that `loadHeader` calls. `check` then takes the dimensions from
 * that header and bounds their product before it fills in a SavableImage. A refusal at any stage
 * comes back as an empty optional, without a reason.
 */
#include "connectors/photos/imaging/SavableImage.hpp"

#include <array>
#include <memory>

#include "platform/image/detail/Vips.hpp"

namespace orvell::photos {

namespace {

constexpr std::array<std::string_view, 6> kHevcBrands = {"heic", "heix", "heim",
                                                         "heis", "hevc", "hevx"};
constexpr std::array<std::string_view, 2> kImageSetBrands = {"mif1", "msf1"};

template <std::size_t N>
bool among(std::string_view brand, const std::array<std::string_view, N>& brands) {
    for (std::string_view candidate : brands) {
        if (brand == candidate) {
            return true;
        }
    }
    return false;
}

// The caller must make sure that four bytes exist from `at`. The cast to unsigned char stops bytes
// from 0x80 up from being sign-extended into the higher bits; 00 00 00 18 gives 24.
std::uint32_t bigEndian32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

// An ISO media file whose leading "ftyp" box names an HEVC-coded image: by its major brand, or by
// a general image brand whose compatible brands list one.
bool isHeic(std::string_view bytes) {
    // Sixteen bytes cover the box size, the type, the major brand and the minor version, so the
    // fixed offsets below stay in range.
    if (bytes.size() < 16 || bytes.substr(4, 4) != "ftyp") {
        return false;
    }
    const std::uint32_t boxSize = bigEndian32(bytes, 0);
    // The size comes from the input, so it is held to the bytes at hand before the loop relies on
    // it.
    if (boxSize < 16 || boxSize > bytes.size()) {
        return false;
    }
    const std::string_view major = bytes.substr(8, 4);
    if (among(major, kHevcBrands)) {
        return true;
    }
    if (!among(major, kImageSetBrands)) {
        return false;
    }
    // Compatible brands start at 16, after the minor version at 12, in steps of four: a box of 24
    // bytes holds two, at 16 and 20, and one of 16 holds none.
    for (std::size_t at = 16; at + 4 <= boxSize; at += 4) {
        if (among(bytes.substr(at, 4), kHevcBrands)) {
            return true;
        }
    }
    return false;
}

std::string_view typeIdentifierOf(ImageFormat format) {
    switch (format) {
        case ImageFormat::jpeg:
            return "public.jpeg";
        case ImageFormat::png:
            return "public.png";
        case ImageFormat::heif:
            return "public.heic";
        case ImageFormat::webp:
            return "org.webmproject.webp";
        default:
            return {};
    }
}

struct ImageUnref {
    void operator()(VipsImage* image) const { g_object_unref(image); }
};
using ImageHandle = std::unique_ptr<VipsImage, ImageUnref>;

// The header read by the format's own loader; none when it does not read.
ImageHandle loadHeader(ImageFormat format, std::string_view bytes) {
    // The loaders only read from the buffer; the image is dropped before the bytes are.
    void* buffer = const_cast<char*>(bytes.data());
    VipsImage* image = nullptr;
    int status = -1;
    switch (format) {
        case ImageFormat::jpeg:
            status = vips_jpegload_buffer(buffer, bytes.size(), &image, "access",
                                          VIPS_ACCESS_SEQUENTIAL, nullptr);
            break;
        case ImageFormat::png:
            status = vips_pngload_buffer(buffer, bytes.size(), &image, "access",
                                         VIPS_ACCESS_SEQUENTIAL, nullptr);
            break;
        case ImageFormat::webp:
            status = vips_webpload_buffer(buffer, bytes.size(), &image, "access",
                                          VIPS_ACCESS_SEQUENTIAL, nullptr);
            break;
        case ImageFormat::heif:
            status = vips_heifload_buffer(buffer, bytes.size(), &image, "access",
                                          VIPS_ACCESS_SEQUENTIAL, nullptr);
            break;
        default:
            break;
    }
    if (status != 0 || image == nullptr) {
        if (image != nullptr) {
            g_object_unref(image);
        }
        // A failed load leaves a message in libvips's error buffer, which is emptied so that it
        // doesn't turn up in a later, unrelated error.
        vips_error_clear();
        return nullptr;
    }
    return ImageHandle(image);
}

}  // namespace

std::optional<ImageFormat> SavableImages::sniffedFormat(std::string_view bytes) {
    if (bytes.starts_with("\xFF\xD8\xFF")) {
        return ImageFormat::jpeg;
    }
    if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1A\n", 8))) {
        return ImageFormat::png;
    }
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") {
        return ImageFormat::webp;
    }
    if (isHeic(bytes)) {
        return ImageFormat::heif;
    }
    return std::nullopt;
}

std::optional<SavableImage> SavableImages::check(std::string_view bytes) {
    const std::optional<ImageFormat> format = sniffedFormat(bytes);
    if (!format) {
        return std::nullopt;
    }
    imaging_detail::startVips();
    const ImageHandle image = loadHeader(*format, bytes);
    if (!image) {
        return std::nullopt;
    }
    const std::int64_t width = vips_image_get_width(image.get());
    const std::int64_t height = vips_image_get_height(image.get());
    // The division bounds the product without forming it: for a height of 5000 the quotient is
    // 20000, so a width of 20000 passes and 20001 is refused. The height test must come first, or
    // a height of 0 would divide by zero.
    if (width < 1 || height < 1 || width > maximumPixels / height) {
        return std::nullopt;
    }
    return SavableImage{*format, std::string(typeIdentifierOf(*format)), width, height};
}

}  // namespace orvell::photos
