/*
 * Turns the bytes of one document, PDF or picture into text or a small JPEG, or into a failure
 * answer. extractContent picks the reader by the request's kind and turns the readers' standard
 * exceptions into answers. limitExtractionProcess is a separate step that restricts the process it
 * is called in, so it has to come before extractContent for its limits to cover the reading.
 */
#include "connectors/files/extract/ContentExtraction.hpp"

#include "connectors/files/extract/DocumentText.hpp"
#include "connectors/files/extract/PDFContents.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "platform/crypto/Base64.hpp"
#include "platform/image/ImageThumbnails.hpp"
#include "platform/image/ImagingError.hpp"
#include "platform/image/JpegEncoder.hpp"
#include "platform/process/ProcessSandbox.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers reserve huge address ranges for their shadow memory, which a cap on address space
// would not leave room for. Such builds therefore run without that cap.
#define ORVELL_EXTRACT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define ORVELL_EXTRACT_SANITIZED 1
#endif
#endif

namespace orvell::files {

namespace {

#if !defined(ORVELL_EXTRACT_SANITIZED)
// 1 GiB.
constexpr std::size_t kAddressSpace = std::size_t{1} << 30;
#endif

constexpr int kJpegQuality = 82;
// A bound on the source, apart from the size asked for: 12,000 by 9,000 is 108 million pixels and
// lies over it.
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
    // Width and height come from the encoded JPEG, not from the decoded picture, so they describe
    // the bytes that are sent.
    return FileImage{"image/jpeg", base64Encode(asBytes(jpeg.bytes)), jpeg.width, jpeg.height};
}

std::string_view errorText(FileContents::ReadError error) {
    // A locked file is the one case told apart; other read errors are answered as unreadable.
    return error == FileContents::ReadError::locked ? ExtractionAnswer::locked
                                                    : ExtractionAnswer::unreadable;
}

}  // namespace

ExtractionAnswer extractContent(const ExtractionRequest& request, std::string_view bytes) {
    // Tested before the switch, so no reader is handed more than the limit.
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
                // The whole text is extracted on each call and then cut from `offset`. A caller
                // goes on with nextOffset here, but with nextPage for a PDF.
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
        // Runs after the cut, so nextOffset counts in the text before repair and not in the text
        // that is returned.
        if (answer.text && !isValidUtf8(*answer.text)) {
            answer.text = repairUtf8(*answer.text);
        }
        return answer;
    } catch (const FileContents::ReadFailure& failure) {
        return ExtractionAnswer::failure(errorText(failure.error()));
    } catch (const std::exception&) {
        // std::bad_alloc lands here too, so an allocation that fails under the address space cap
        // is answered as unreadable.
        return ExtractionAnswer::failure(ExtractionAnswer::unreadable);
    }
}

// `kind` decides only whether threads are allowed; the CPU and address space limits don't depend
// on it.
bool limitExtractionProcess(ExtractionRequest::Kind kind) {
    ProcessSandboxSettings settings;
    settings.cpuSeconds = extractionCPUSeconds;
#if !defined(ORVELL_EXTRACT_SANITIZED)
    settings.addressSpace = kAddressSpace;
#endif
    // The picture library decodes on worker threads; the document and PDF readers start none.
    settings.threads = kind == ExtractionRequest::Kind::image;
    return ProcessSandbox::enter(settings);
}

}  // namespace orvell::files
