#include "connectors/files/extract/ContentExtraction.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "connectors/files/extract/DocumentText.hpp"
#include "connectors/files/extract/PDFContents.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "platform/crypto/Base64.hpp"
#include "platform/image/ImageThumbnails.hpp"
#include "platform/image/ImagingError.hpp"
#include "platform/image/JpegEncoder.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVELL_EXTRACT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define ORVELL_EXTRACT_SANITIZED 1
#endif
#endif

namespace orvell::files {

namespace {

constexpr rlim_t kCPUSeconds = 20;
#if !defined(ORVELL_EXTRACT_SANITIZED)
constexpr rlim_t kAddressSpace = rlim_t{1} << 30;
#endif

constexpr int kJpegQuality = 82;
constexpr std::int64_t kMostSourcePixels = 100'000'000;

// The picture scaled down to at most `maximumPixels` on its longest side (never enlarged), turned
// upright, on white, in sRGB, as a JPEG without metadata.
FileImage thumbnail(std::string_view bytes, std::int64_t maximumPixels) {
    ThumbnailOptions options;
    options.maximumPixels = maximumPixels;
    options.allowedFormats = {ImageFormat::jpeg, ImageFormat::png, ImageFormat::webp,
                              ImageFormat::heif, ImageFormat::gif, ImageFormat::tiff};
    options.maximumSourcePixels = kMostSourcePixels;
    const DecodedImage picture = ImageThumbnails::fromBytes(bytes, options);
    JpegSteps steps;
    steps.longEdge = maximumPixels;
    steps.qualities = {kJpegQuality};
    const EncodedJpeg jpeg = JpegEncoder::encode(picture, steps);
    return FileImage{"image/jpeg", base64Encode(asBytes(jpeg.bytes)), jpeg.width, jpeg.height};
}

std::string_view errorText(FileContents::ReadError error) {
    return error == FileContents::ReadError::locked ? ExtractionAnswer::locked
                                                    : ExtractionAnswer::unreadable;
}

}  // namespace

ExtractionAnswer extractContent(const ExtractionRequest& request, std::string_view bytes) {
    if (bytes.size() > static_cast<std::size_t>(FilesLimits::maximumReadBytes)) {
        return ExtractionAnswer::failure(ExtractionAnswer::tooBig);
    }
    try {
        ExtractionAnswer answer;
        switch (request.kind) {
            case ExtractionRequest::Kind::document: {
                const std::optional<std::string> text = DocumentText::text(bytes);
                if (!text) {
                    return ExtractionAnswer::failure(ExtractionAnswer::unreadable);
                }
                FileContents::Slice cut = FileContents::slice(*text, request.offset);
                answer.text = std::move(cut.text);
                answer.truncated = cut.truncated;
                answer.nextOffset = cut.nextOffset;
                break;
            }
            case ExtractionRequest::Kind::pdf: {
                FileContents::PDFText read = PDFContents::pdfText(bytes, request.startPage);
                answer.text = std::move(read.text);
                answer.pageCount = read.pageCount;
                answer.nextPage = read.nextPage;
                break;
            }
            case ExtractionRequest::Kind::image:
                answer.image = thumbnail(bytes, request.maximumPixels);
                break;
        }
        if (answer.text && !isValidUtf8(*answer.text)) {
            answer.text = repairUtf8(*answer.text);
        }
        return answer;
    } catch (const FileContents::ReadFailure& failure) {
        return ExtractionAnswer::failure(errorText(failure.error()));
    } catch (const std::exception&) {
        return ExtractionAnswer::failure(ExtractionAnswer::unreadable);
    }
}

bool limitExtractionProcess() {
    if (::close_range(3, ~0U, 0) != 0) {
        for (int fd = 3; fd < 1024; ++fd) {
            ::close(fd);
        }
    }
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit cpu{kCPUSeconds, kCPUSeconds};
    const rlimit noWrites{0, 0};
    if (::setrlimit(RLIMIT_CPU, &cpu) != 0 || ::setrlimit(RLIMIT_FSIZE, &noWrites) != 0) {
        return false;
    }
#if !defined(ORVELL_EXTRACT_SANITIZED)
    const rlimit space{kAddressSpace, kAddressSpace};
    if (::setrlimit(RLIMIT_AS, &space) != 0) {
        return false;
    }
#endif
    return true;
}

}  // namespace orvell::files
