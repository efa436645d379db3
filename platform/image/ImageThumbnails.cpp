/*
 * Makes a thumbnail from the bytes of an image, within limits on format, source size and time.
 * fromDescriptor reads a regular file and hands its bytes to fromBytes, which checks the loader
 * and header before it builds a lazy thumbnail and decodes it into memory. The format is checked
 * at each point where the library picks a loader. A deadline is tested between steps and, during
 * the decoding, by DeadlineWatch.
 */
#include "platform/image/ImageThumbnails.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string>

#include "platform/image/ImagingError.hpp"
#include "platform/image/detail/Vips.hpp"

namespace orvell {

namespace {

struct LoaderFormat {
    const char* prefix;  // of the loader's nickname: "jpegload_source"
    ImageFormat format;
};

// Matched by prefix, because one format has several loaders, such as "jpegload_buffer" and
// "jpegload_source".
constexpr LoaderFormat kLoaders[] = {
    {"jpegload", ImageFormat::jpeg}, {"pngload", ImageFormat::png}, {"heifload", ImageFormat::heif},
    {"webpload", ImageFormat::webp}, {"gifload", ImageFormat::gif}, {"tiffload", ImageFormat::tiff},
};

// A loader outside the table gives none, which allowed() refuses whatever the options hold.
std::optional<ImageFormat> formatOfLoader(std::string_view nickname) {
    for (const LoaderFormat& loader : kLoaders) {
        if (nickname.starts_with(loader.prefix)) {
            return loader.format;
        }
    }
    return std::nullopt;
}

// The nickname of the loader that the bytes would open with, or empty.
std::string loaderFor(VipsSource* source) {
    const char* typeName = vips_foreign_find_load_source(source);
    if (typeName == nullptr) {
        // Unrecognized bytes are an ordinary answer here, so the message is dropped from the
        // library's error buffer.
        vips_error_clear();
        return {};
    }
    const char* nickname = vips_nickname_find(g_type_from_name(typeName));
    return nickname == nullptr ? std::string() : std::string(nickname);
}

bool allowed(const std::optional<ImageFormat>& format, const ThumbnailOptions& options) {
    return format && std::find(options.allowedFormats.begin(), options.allowedFormats.end(),
                               *format) != options.allowedFormats.end();
}

[[noreturn]] void unreadable() {
    throw ImagingError(ImagingFailure::unreadable);
}

bool passed(const ThumbnailOptions& options) {
    return options.deadline && std::chrono::steady_clock::now() >= *options.deadline;
}

// Kills the evaluation of an image once the deadline has passed: the pixel library signals
// progress on the image between pieces of work, and a killed image fails its pipeline at the
// next piece.
class DeadlineWatch {
public:
    // Takes no reference to the image, which must outlive the watch. The signal keeps a pointer to
    // this object, which is why copying is deleted.
    DeadlineWatch(VipsImage* image, std::chrono::steady_clock::time_point deadline)
        : image_(image), deadline_(deadline) {
        // Without progress switched on, the image sends no "eval" signal and the deadline goes
        // unnoticed.
        vips_image_set_progress(image_, TRUE);
        handler_ = g_signal_connect(image_, "eval", G_CALLBACK(&DeadlineWatch::evaluated), this);
    }
    ~DeadlineWatch() {
        g_signal_handler_disconnect(image_, handler_);
        vips_image_set_progress(image_, FALSE);
    }
    DeadlineWatch(const DeadlineWatch&) = delete;
    DeadlineWatch& operator=(const DeadlineWatch&) = delete;

private:
    static void evaluated(VipsImage* image, VipsProgress*, DeadlineWatch* watch) {
        if (std::chrono::steady_clock::now() >= watch->deadline_) {
            vips_image_set_kill(image, TRUE);
        }
    }

    VipsImage* image_;
    std::chrono::steady_clock::time_point deadline_;
    gulong handler_ = 0;
};

// A killed evaluation and a broken file both arrive as the same library error, so the clock
// decides which failure is reported.
[[noreturn]] void failed(const ThumbnailOptions& options) {
    throw ImagingError(passed(options) ? ImagingFailure::timedOut : ImagingFailure::unreadable);
}

}  // namespace

// Scales by the longest side and doesn't enlarge: 4000 × 3000 with a maximum of 1000 gives a scale
// of 0.25 and 1000 × 750, while 200 × 100 stays. A side that rounds to 0 becomes 1, as with 10000
// × 2 at a maximum of 100.
ImageThumbnails::Size ImageThumbnails::fitted(std::int64_t width, std::int64_t height,
                                              std::int64_t maximumPixels) {
    const double longest = static_cast<double>(std::max<std::int64_t>(std::max(width, height), 1));
    const double scale = std::min(static_cast<double>(maximumPixels) / longest, 1.0);
    auto side = [&](std::int64_t value) {
        return std::max<std::int64_t>(std::llround(static_cast<double>(value) * scale), 1);
    };
    return Size{side(width), side(height)};
}

std::optional<ImageFormat> ImageThumbnails::formatOf(std::string_view bytes) {
    imaging_detail::startVips();
    try {
        vips::VSource source = vips::VSource::new_from_memory(bytes.data(), bytes.size());
        return formatOfLoader(loaderFor(source.get_source()));
    } catch (const vips::VError&) {
        vips_error_clear();
        return std::nullopt;
    }
}

DecodedImage ImageThumbnails::fromBytes(std::string_view bytes, const ThumbnailOptions& options) {
    imaging_detail::startVips();
    if (options.maximumPixels < 1 || bytes.empty()) {
        unreadable();
    }
    if (passed(options)) {
        throw ImagingError(ImagingFailure::timedOut);
    }
    try {
        vips::VSource source = vips::VSource::new_from_memory(bytes.data(), bytes.size());
        const std::string loader = loaderFor(source.get_source());
        // Refused before any loader opens the bytes.
        if (!allowed(formatOfLoader(loader), options)) {
            unreadable();
        }
        // The header alone: its size, with the orientation that the thumbnail will apply.
        vips::VImage header = vips::VImage::new_from_source(
            source, "", vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
        // new_from_source picks its loader itself, so the one it really used is checked too.
        if (!allowed(formatOfLoader(header.get_string("vips-loader")), options)) {
            unreadable();
        }
        std::int64_t width = header.width();
        std::int64_t height = header.height();
        // Tested on the header, before the pixels are decoded. The sides are widened to 64 bits
        // first: 50000 × 50000 is 2,500,000,000, past a 32-bit int.
        if (width < 1 || height < 1 || width * height > options.maximumSourcePixels) {
            unreadable();
        }
        // The thumbnail is turned upright, so the size must be worked out for the turned picture:
        // 4000 × 3000 with a quarter turn and a maximum of 1000 needs 750 × 1000.
        if (vips_image_get_orientation_swap(header.get_image())) {
            std::swap(width, height);
        }
        const Size size = fitted(width, height, options.maximumPixels);
        // FORCE yields exactly this size without regard to proportions, which fitted() has already
        // kept up to rounding. The pipeline is lazy, so most of the decoding waits for inMemory.
        vips::VImage thumbnail =
            vips::VImage::thumbnail_source(source, static_cast<int>(size.width),
                                           vips::VImage::option()
                                               ->set("height", static_cast<int>(size.height))
                                               ->set("size", VIPS_SIZE_FORCE)
                                               ->set("export_profile", "srgb"));
        if (!allowed(formatOfLoader(thumbnail.get_string("vips-loader")), options)) {
            unreadable();
        }
        if (passed(options)) {
            throw ImagingError(ImagingFailure::timedOut);
        }
        // Decoded here, so that a broken file fails now and not while encoding.
        std::optional<DecodedImage> decoded;
        {
            // The inner scope ends the watch, and with it the signal handler, as soon as decoding
            // is over and while the thumbnail still exists.
            std::optional<DeadlineWatch> watch;
            if (options.deadline) {
                watch.emplace(thumbnail.get_image(), *options.deadline);
            }
            decoded = imaging_detail::inMemory(thumbnail);
        }
        // The last progress signal can come before the deadline and the work end after it, so the
        // clock is read once more.
        if (passed(options)) {
            throw ImagingError(ImagingFailure::timedOut);  // the picture came too late
        }
        if (decoded->width() != size.width || decoded->height() != size.height) {
            unreadable();
        }
        return *decoded;
    } catch (const vips::VError&) {
        vips_error_clear();
        failed(options);
    }
}

DecodedImage ImageThumbnails::fromDescriptor(int descriptor, const ThumbnailOptions& options) {
    struct stat status {};
    // The size limit is applied before the buffer of that size is allocated.
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 1 ||
        status.st_size > options.maximumFileBytes) {
        unreadable();
    }
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    // pread may return less than asked, hence the loop; it also leaves the descriptor's own offset
    // where the caller had it.
    while (done < bytes.size()) {
        const ssize_t count =
            ::pread(descriptor, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;  // the file shrank meanwhile: decode what is there
        }
        done += static_cast<std::size_t>(count);
    }
    // Cuts off the zero bytes that weren't filled. When nothing was read, fromBytes gets an empty
    // view and throws unreadable.
    bytes.resize(done);
    return fromBytes(bytes, options);
}

}  // namespace orvell
