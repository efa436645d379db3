/*
 * Makes test pictures with libvips and test videos with FFmpeg, and decodes pictures back to plain
 * RGB so tests can compare pixels. Pictures are drawn in memory, tagged with metadata and then
 * encoded; videos go frame by frame through an encoder and a muxer into a file. Both mark the
 * top-left corner, so a test can tell from the corner's place how a picture was turned or scaled.
 * Failures surface as exceptions.
 */
#include "tests/support/media/TestMedia.hpp"

#include <vips/vips8>

#include <cstdlib>
#include <mutex>
#include <random>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
}

// The HEIF encoder (x265) keeps a few tables for the life of the process; the tests that make
// HEIF pictures would otherwise report them as leaks; so does the font configuration that text
// drawing loads once.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer finds this function by its name and reads one suppression per line.
    return "leak:libx265.so\nleak:libfontconfig.so\n";
}

namespace orvell::testing {

namespace {

// Runs before the first vips operation of both picture functions. If the start throws, call_once
// leaves the flag unset, so the next call tries again.
void startVips() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("orvell-tests") != 0) {
            throw std::runtime_error("vips did not start");
        }
    });
}

vips::VImage filled(const PictureRecipe& recipe) {
    using vips::VImage;
    // At least one pixel, so that a picture narrower or lower than 4 pixels still has a corner.
    const int cornerWidth = std::max(recipe.width / 4, 1);
    const int cornerHeight = std::max(recipe.height / 4, 1);
    // Each pixel of this image holds its own coordinates, x in band 0 and y in band 1. Comparing
    // the bands gives the corner mask: at 64 × 32 it covers x 0 to 15 and y 0 to 7.
    VImage xy = VImage::xyz(recipe.width, recipe.height);
    VImage cornerMask = (xy.extract_band(0) < cornerWidth) & (xy.extract_band(1) < cornerHeight);
    switch (recipe.fill) {
        case PictureRecipe::Fill::marked: {
            VImage red = cornerMask.ifthenelse(std::vector<double>{255, 0, 0},
                                               std::vector<double>{128, 128, 128});
            return red.cast(VIPS_FORMAT_UCHAR);
        }
        case PictureRecipe::Fill::noise: {
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(recipe.width) * recipe.height *
                                            3);
            // The standard fixes this generator's sequence, so the same size gives the same bytes
            // on every run.
            std::mt19937 random(7);
            for (auto& byte : bytes) {
                byte = static_cast<std::uint8_t>(random() & 0xff);
            }
            // Copied, because the vector ends with this block while the image lives on. The VImage
            // takes over the reference.
            VipsImage* image = vips_image_new_from_memory_copy(
                bytes.data(), bytes.size(), recipe.width, recipe.height, 3, VIPS_FORMAT_UCHAR);
            return VImage(image);
        }
        case PictureRecipe::Fill::transparent: {
            VImage rgba = cornerMask.ifthenelse(std::vector<double>{0, 0, 0, 255},
                                                std::vector<double>{0, 0, 0, 0});
            return rgba.cast(VIPS_FORMAT_UCHAR);
        }
    }
    throw std::logic_error("unknown fill");
}

// Owns one FFmpeg object whose free function takes the address of the pointer, so that it is
// released when a check throws.
template <class T, void (*Free)(T**)>
struct Freed {
    T* value = nullptr;
    ~Freed() { Free(&value); }
};

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("making the test video failed: ") + what);
    }
}

}  // namespace

std::string makePicture(const PictureRecipe& recipe) {
    startVips();
    // The drawn bands carry no colour meaning yet; marking them as sRGB tells the encoder how to
    // read them.
    vips::VImage image = filled(recipe).copy(
        vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    // Metadata must be set on an image that nothing else shares, hence a copy of its own.
    image = image.copy();
    if (recipe.orientation != 1) {
        image.set("orientation", recipe.orientation);
    }
    if (recipe.withMetadata) {
        image.set("exif-ifd0-Make", "Orvell Test Camera");
        image.set("jpeg-comment", "a comment");
        image.set("exif-ifd0-Software", "orvell");
    }
    void* buffer = nullptr;
    std::size_t size = 0;
    // The suffix picks the encoder. Stripping is turned off, or the orientation and the other
    // fields set above would be lost.
    image.write_to_buffer(recipe.suffix.c_str(), &buffer, &size,
                          vips::VImage::option()->set("strip", false));
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

void writeVideo(const std::filesystem::path& path, const VideoRecipe& recipe) {
    av_log_set_level(AV_LOG_QUIET);
    AVFormatContext* format = nullptr;
    check(avformat_alloc_output_context2(&format, nullptr, recipe.container.c_str(),
                                         path.c_str()) >= 0,
          "muxer");
    // Declared before the codec, frame and packet, so it is destroyed after them. The file is
    // closed only if it was opened, as an earlier check may throw before that.
    struct FormatGuard {
        AVFormatContext* format;
        ~FormatGuard() {
            if (format->pb != nullptr) {
                avio_closep(&format->pb);
            }
            avformat_free_context(format);
        }
    } formatGuard{format};

    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    check(encoder != nullptr, "encoder");
    Freed<AVCodecContext, avcodec_free_context> codec{avcodec_alloc_context3(encoder)};
    codec.value->width = recipe.width;
    codec.value->height = recipe.height;
    codec.value->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick is one frame, so the frame index serves as the timestamp: at 25 frames a second,
    // frame 5 is shown at 0.2 s.
    codec.value->time_base = AVRational{1, recipe.framesPerSecond};
    codec.value->framerate = AVRational{recipe.framesPerSecond, 1};
    codec.value->gop_size = 10;
    // Equal bounds pin the quantizer to a fine step, which keeps the decoded grey levels close to
    // those drawn.
    codec.value->qmin = 2;
    codec.value->qmax = 2;
    // Containers such as MP4 keep the codec headers apart from the packets. The flag must be set
    // before the encoder is opened, and the parameters copied afterwards carry those headers to
    // the stream.
    if (format->oformat->flags & AVFMT_GLOBALHEADER) {
        codec.value->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    check(avcodec_open2(codec.value, encoder, nullptr) >= 0, "open encoder");

    AVStream* stream = avformat_new_stream(format, nullptr);
    check(stream != nullptr, "stream");
    stream->time_base = codec.value->time_base;
    check(avcodec_parameters_from_context(stream->codecpar, codec.value) >= 0, "parameters");
    if (recipe.clockwiseDegrees != 0) {
        auto* matrix = reinterpret_cast<std::int32_t*>(
            av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(std::int32_t)));
        check(matrix != nullptr, "display matrix");
        // Reading the matrix back (av_display_rotation_get) gives the counterclockwise angle,
        // -clockwiseDegrees, as a phone's portrait video gives -90.
        av_display_rotation_set(matrix, recipe.clockwiseDegrees);
    }
    check(avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0, "open file");
    check(avformat_write_header(format, nullptr) >= 0, "header");

    Freed<AVFrame, av_frame_free> frame{av_frame_alloc()};
    Freed<AVPacket, av_packet_free> packet{av_packet_alloc()};
    frame.value->format = AV_PIX_FMT_YUV420P;
    frame.value->width = recipe.width;
    frame.value->height = recipe.height;
    check(av_frame_get_buffer(frame.value, 0) >= 0, "frame");

    // Writes out every packet the encoder has ready. EAGAIN means that it wants another frame
    // first, EOF that it is flushed; neither is an error.
    auto drain = [&] {
        for (;;) {
            const int received = avcodec_receive_packet(codec.value, packet.value);
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) {
                return;
            }
            check(received >= 0, "encode");
            // Writing the header may change the stream's time base, so timestamps are converted
            // from the codec's. From 1/25 to 1/12800, for example, 3 becomes 1536.
            av_packet_rescale_ts(packet.value, codec.value->time_base, stream->time_base);
            packet.value->stream_index = stream->index;
            check(av_interleaved_write_frame(format, packet.value) >= 0, "write");
        }
    };
    for (int index = 0; index < recipe.frames; ++index) {
        // The encoder may still hold a reference to the last frame's buffer; this gives a fresh
        // one in that case, so drawing doesn't alter a frame being encoded.
        check(av_frame_make_writable(frame.value) >= 0, "writable");
        // Stops at video white: frame 27 has level 232, and from frame 28 on the grey equals the
        // corner.
        const int level = std::min(16 + 8 * index, 235);
        for (int y = 0; y < recipe.height; ++y) {
            for (int x = 0; x < recipe.width; ++x) {
                const bool corner = x < recipe.width / 4 && y < recipe.height / 4;
                // Rows are linesize bytes apart, which can be more than the width because of
                // padding.
                frame.value->data[0][y * frame.value->linesize[0] + x] =
                    static_cast<std::uint8_t>(corner ? 235 : level);
            }
        }
        // The colour planes have half the width and height in 4:2:0, and 128 is neutral, leaving
        // pure grey.
        for (int y = 0; y < recipe.height / 2; ++y) {
            for (int x = 0; x < recipe.width / 2; ++x) {
                frame.value->data[1][y * frame.value->linesize[1] + x] = 128;
                frame.value->data[2][y * frame.value->linesize[2] + x] = 128;
            }
        }
        frame.value->pts = index;
        check(avcodec_send_frame(codec.value, frame.value) >= 0, "send");
        drain();
    }
    // A null frame starts the flush; the packets still held back must be written before the
    // trailer.
    check(avcodec_send_frame(codec.value, nullptr) >= 0, "flush");
    drain();
    check(av_write_trailer(format) >= 0, "trailer");
}

// Rows lie one after another without padding: at width 4, pixel (1, 2) starts at byte (2 × 4 + 1)
// × 3 = 27. The caller keeps x and y inside the picture.
std::array<int, 3> SampledPicture::at(int x, int y) const {
    const std::size_t offset = (static_cast<std::size_t>(y) * width + x) * 3;
    return {rgb[offset], rgb[offset + 1], rgb[offset + 2]};
}

SampledPicture samplePicture(std::string_view bytes) {
    startVips();
    vips::VImage image = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
    // Brings greyscale and other colour spaces to RGB. Transparency is then blended over black,
    // the default background, which leaves three bands.
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    if (image.has_alpha()) {
        image = image.flatten();
    }
    image = image.cast(VIPS_FORMAT_UCHAR);
    std::size_t size = 0;
    void* memory = image.write_to_memory(&size);
    SampledPicture sampled;
    sampled.width = image.width();
    sampled.height = image.height();
    sampled.rgb.assign(static_cast<std::uint8_t*>(memory),
                       static_cast<std::uint8_t*>(memory) + size);
    g_free(memory);
    if (image.bands() != 3) {
        throw std::runtime_error("not a three-band picture");
    }
    return sampled;
}

// Walks the header segments, each a 0xff byte, a marker and a two-byte big-endian length. JFIF's
// 0xe0 is passed over; the walk ends without a finding at the scan, at a byte that is no marker,
// or at the end of the data.
bool jpegHasMetadata(std::string_view jpeg) {
    std::size_t at = 2;  // after the start-of-image marker
    while (at + 4 <= jpeg.size() && static_cast<std::uint8_t>(jpeg[at]) == 0xff) {
        const auto marker = static_cast<std::uint8_t>(jpeg[at + 1]);
        if (marker == 0xda) {
            return false;  // start of scan: no more headers
        }
        const std::size_t length = (static_cast<std::uint8_t>(jpeg[at + 2]) << 8) |
                                   static_cast<std::uint8_t>(jpeg[at + 3]);
        if (marker == 0xfe) {
            return true;  // comment
        }
        if (marker >= 0xe1 && marker <= 0xef) {
            return true;  // EXIF, XMP, ICC and the other application segments
        }
        // The length counts its own two bytes but not the marker: a JFIF segment at 2 with length
        // 16 puts the next one at 20.
        at += 2 + length;
    }
    return false;
}

// The bound is inclusive: with a tolerance of 40, a channel that is off by 40 passes and one off
// by 41 fails.
bool near(const std::array<int, 3>& pixel, const std::array<int, 3>& expected, int tolerance) {
    for (int channel = 0; channel < 3; ++channel) {
        if (std::abs(pixel[channel] - expected[channel]) > tolerance) {
            return false;
        }
    }
    return true;
}

}  // namespace orvell::testing
