// Arbitrary bytes as an attachment's file, read as a photo (and, when they start like an MPEG-4
// file, also as a video): every outcome is a JPEG within the limits or one of the two failures,
// never a crash, a hang or a leak.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "connectors/messages/AttachmentImage.hpp"
#include "platform/crypto/Base64.hpp"

namespace {

using orvell::AttachmentKind;
using orvell::messages::AttachmentFile;
using orvell::messages::AttachmentImage;
using orvell::messages::AttachmentImageError;

// Small enough that one input never takes long.
AttachmentImage::Limits fuzzLimits() {
    AttachmentImage::Limits limits;
    limits.longEdge = 256;
    limits.maximumSourcePixels = 4'000'000;
    limits.videoDeadline = std::chrono::seconds(2);
    return limits;
}

void check(const AttachmentFile& file, AttachmentKind kind) {
    static const AttachmentImage::Limits limits = fuzzLimits();
    try {
        const auto image = AttachmentImage::jpeg(file, kind, limits);
        const auto jpeg = orvell::base64Decode(image.data);
        if (!jpeg || jpeg->size() > limits.maximumBytes || image.mimeType != "image/jpeg" ||
            image.width < 1 || image.height < 1 || image.width > limits.longEdge ||
            image.height > limits.longEdge) {
            std::abort();
        }
    } catch (const AttachmentImageError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int descriptor = ::memfd_create("attachment", MFD_CLOEXEC);
    if (descriptor < 0) {
        std::abort();
    }
    AttachmentFile file(descriptor);
    std::size_t written = 0;
    while (written < size) {
        const ssize_t count = ::write(descriptor, data + written, size - written);
        if (count <= 0) {
            std::abort();
        }
        written += static_cast<std::size_t>(count);
    }
    check(file, AttachmentKind::image);
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (bytes.size() > 8 && bytes.substr(4, 4) == "ftyp") {
        check(file, AttachmentKind::video);
    }
    return 0;
}
