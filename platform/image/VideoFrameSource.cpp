/*
 * Opens a video through FFmpeg with callbacks that read one descriptor, then decodes single frames
 * from it. The constructor checks the file, opens the container, picks one video stream and opens
 * its decoder; frameNear then seeks, decodes forward, scales the chosen frame to RGB and turns it
 * upright. All of this works on one State, which holds the read position, the library contexts and
 * the current deadline. Since frameNear moves the position and the decoder and replaces the
 * deadline, calls to it on one object must not overlap.
 */
#include "platform/image/VideoFrameSource.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <vector>

#include "platform/image/ImageThumbnails.hpp"
#include "platform/image/ImagingError.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/display.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

namespace orvell {

namespace {

constexpr int kReadBufferBytes = 64 * 1024;

[[noreturn]] void fail(ImagingFailure failure) {
    throw ImagingError(failure);
}

// The log level is global, so this silences FFmpeg for the whole process, not just for this class.
void quietLibraries() {
    static std::once_flag once;
    // Their messages may describe a file's content.
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// The FFmpeg free functions take the address of a pointer and null it; here that is the deleter's
// own parameter, so the unique_ptr is unaffected.
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct ScalerDeleter {
    void operator()(SwsContext* scaler) const { sws_freeContext(scaler); }
};

// Quarter turns clockwise that show the picture upright, from a display matrix.
int quarterTurns(const std::int32_t* matrix) {
    // The library gives degrees counterclockwise from -180 to 180, and NaN for a matrix it can't
    // invert, which is treated as no turn.
    const double counterclockwise = av_display_rotation_get(matrix);
    if (std::isnan(counterclockwise)) {
        return 0;
    }
    // -90 becomes 1 turn clockwise; 90 becomes -1, which the next line lifts to 3. Angles between
    // quarter turns go to the nearest one.
    const long turns = std::lround(-counterclockwise / 90.0) % 4;
    return static_cast<int>(turns < 0 ? turns + 4 : turns);
}

// Copies three-byte pixels to their place after `turns` clockwise quarter turns. `rgb` must hold
// exactly width × height pixels without row padding, as the output takes its size from it.
std::vector<std::uint8_t> turned(const std::vector<std::uint8_t>& rgb, std::int64_t width,
                                 std::int64_t height, int turns) {
    if (turns == 0) {
        return rgb;
    }
    std::vector<std::uint8_t> out(rgb.size());
    // A half turn keeps the row length; one or three quarter turns make the old height the new
    // width.
    const std::int64_t outWidth = turns == 2 ? width : height;
    for (std::int64_t y = 0; y < height; ++y) {
        for (std::int64_t x = 0; x < width; ++x) {
            std::int64_t toX = 0;
            std::int64_t toY = 0;
            switch (turns) {
                case 1:
                    // In a 3 × 2 picture the top left pixel (0, 0) goes to (1, 0), the top right
                    // corner of the 2 × 3 result. With three turns it goes to (0, 2), the bottom
                    // left.
                    toX = height - 1 - y;
                    toY = x;
                    break;
                case 2:
                    toX = width - 1 - x;
                    toY = height - 1 - y;
                    break;
                default:
                    toX = y;
                    toY = width - 1 - x;
                    break;
            }
            const std::uint8_t* from = &rgb[static_cast<std::size_t>((y * width + x) * 3)];
            std::uint8_t* to = &out[static_cast<std::size_t>((toY * outWidth + toX) * 3)];
            to[0] = from[0];
            to[1] = from[1];
            to[2] = from[2];
        }
    }
    return out;
}

}  // namespace

// Everything the library callbacks need, reached through their opaque pointer. It lives on the
// heap behind state_, so its address stays the same for as long as the contexts hold it.
struct VideoFrameSource::State {
    int descriptor = -1;
    // The reader's own position, used for pread, so the descriptor's offset is neither used nor
    // moved.
    std::int64_t offset = 0;
    std::int64_t fileSize = 0;
    VideoFrameOptions options;
    // The deadline of the operation under way: the constructor's first, then the one given to each
    // frameNear call.
    Deadline deadline;
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    int stream = -1;
    int turns = 0;
    // True when the stream itself carried a display matrix; frameNear then ignores any matrix
    // attached to a frame.
    bool turnsFromStream = false;

    // Also runs when the constructor throws halfway, so every pointer may still be null. The
    // format context goes before the reader it uses, and it doesn't free that reader because it
    // was marked as custom.
    ~State() {
        avcodec_free_context(&codec);
        avformat_close_input(&format);
        if (io != nullptr) {
            // The library may have replaced the buffer it was given, so the one freed is the one
            // the context holds now.
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }

    bool expired() const { return std::chrono::steady_clock::now() >= deadline; }

    // For library calls that fail without a usable reason: a deadline that has passed by now is
    // taken as the cause.
    [[noreturn]] void failNow() const {
        fail(expired() ? ImagingFailure::timedOut : ImagingFailure::unreadable);
    }

    // Read callback: returns the number of bytes read or a negative FFmpeg error. It may return
    // fewer bytes than asked for, and the end of the file must be reported as AVERROR_EOF, not as
    // 0.
    static int read(void* opaque, std::uint8_t* buffer, int size) {
        State& state = *static_cast<State*>(opaque);
        if (state.expired()) {
            return AVERROR_EXIT;
        }
        ssize_t count = 0;
        do {
            count = ::pread(state.descriptor, buffer, static_cast<std::size_t>(size), state.offset);
        } while (count < 0 && errno == EINTR);
        if (count < 0) {
            return AVERROR(EIO);
        }
        if (count == 0) {
            return AVERROR_EOF;
        }
        state.offset += count;
        return static_cast<int>(count);
    }

    // Seek callback: only moves `offset`, with no system call. A position past the end is
    // accepted, and the next read there reports the end of the file.
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        State& state = *static_cast<State*>(opaque);
        std::int64_t target = 0;
        // AVSEEK_FORCE is a flag that may be combined with the mode, so it is masked off first.
        // AVSEEK_SIZE asks for the file size and leaves the position alone.
        switch (whence & ~AVSEEK_FORCE) {
            case AVSEEK_SIZE:
                return state.fileSize;
            case SEEK_SET:
                target = offset;
                break;
            case SEEK_CUR:
                target = state.offset + offset;
                break;
            case SEEK_END:
                target = state.fileSize + offset;
                break;
            default:
                return AVERROR(EINVAL);
        }
        if (target < 0) {
            return AVERROR(EINVAL);
        }
        state.offset = target;
        return target;
    }

    // Polled by the library during its own work; 1 makes it give up, so the deadline also counts
    // between reads.
    static int interrupted(void* opaque) { return static_cast<State*>(opaque)->expired() ? 1 : 0; }

    // Nothing but the descriptor is ever opened.
    static int refuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
        return AVERROR(EPERM);
    }
};

// Leaves the object ready for frameNear or throws. Whatever was stored in `state` before a throw
// is released by State's destructor; anything not yet stored must be freed by hand.
VideoFrameSource::VideoFrameSource(int descriptor, VideoFrameOptions options, Deadline deadline)
    : state_(std::make_unique<State>()) {
    quietLibraries();
    State& state = *state_;
    state.descriptor = descriptor;
    state.options = std::move(options);
    state.deadline = deadline;
    struct stat status {};
    // Only regular files pass, since the reader needs a known size and positioned reads, which
    // pipes and sockets don't offer.
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 1 ||
        state.options.maximumPixels < 1) {
        fail(ImagingFailure::unreadable);
    }
    state.fileSize = status.st_size;
    if (state.expired()) {
        fail(ImagingFailure::timedOut);
    }

    // Must come from av_malloc, because the library may free or reallocate it. It belongs to the
    // reader once avio_alloc_context succeeds.
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kReadBufferBytes));
    if (buffer == nullptr) {
        fail(ImagingFailure::unreadable);
    }
    state.io = avio_alloc_context(buffer, kReadBufferBytes, 0, &state, &State::read, nullptr,
                                  &State::seek);
    if (state.io == nullptr) {
        av_free(buffer);
        fail(ImagingFailure::unreadable);
    }
    AVFormatContext* format = avformat_alloc_context();
    if (format == nullptr) {
        fail(ImagingFailure::unreadable);
    }
    format->pb = state.io;
    // Tells the library that the reader is not its own, so closing the format context leaves it
    // for State to free.
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    format->interrupt_callback.callback = &State::interrupted;
    format->interrupt_callback.opaque = &state;
    format->io_open = &State::refuseOpen;
    // The contexts free these strings themselves, so they are handed copies.
    format->format_whitelist = av_strdup(state.options.formats.c_str());
    format->codec_whitelist = av_strdup(state.options.codecs.c_str());
    format->protocol_whitelist = av_strdup("none");
    // On failure the context is freed (and set to null); the reader stays ours.
    if (avformat_open_input(&format, "", nullptr, nullptr) < 0) {
        state.failNow();
    }
    state.format = format;
    if (avformat_find_stream_info(format, nullptr) < 0) {
        state.failNow();
    }

    const AVCodec* decoder = nullptr;
    state.stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    // The list is compared with the decoder's own name, which can differ from the codec's when
    // several decoders exist for one codec.
    if (state.stream < 0 || decoder == nullptr ||
        av_match_list(decoder->name, state.options.codecs.c_str(), ',') <= 0) {
        state.failNow();
    }
    AVStream* stream = format->streams[state.stream];
    const AVCodecParameters* parameters = stream->codecpar;
    // Widened before multiplying: 65536 × 65536 would overflow a 32-bit int and could slip under
    // the limit.
    if (parameters->width < 1 || parameters->height < 1 ||
        static_cast<std::int64_t>(parameters->width) * parameters->height >
            state.options.maximumSourcePixels) {
        fail(ImagingFailure::unreadable);
    }
    // Lets the demuxer drop packets of audio and other streams early; frameNear still checks the
    // stream of each packet it gets.
    for (unsigned index = 0; index < format->nb_streams; ++index) {
        if (static_cast<int>(index) != state.stream) {
            format->streams[index]->discard = AVDISCARD_ALL;
        }
    }

    state.codec = avcodec_alloc_context3(decoder);
    if (state.codec == nullptr || avcodec_parameters_to_context(state.codec, parameters) < 0) {
        fail(ImagingFailure::unreadable);
    }
    // One thread, so no frames are held back by frame threading.
    state.codec->thread_count = 1;
    state.codec->codec_whitelist = av_strdup(state.options.codecs.c_str());
    if (avcodec_open2(state.codec, decoder, nullptr) < 0) {
        state.failNow();
    }

    std::size_t matrixSize = 0;
    const std::uint8_t* matrix =
        av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &matrixSize);
    // A display matrix is nine 32-bit integers, 36 bytes; shorter data is ignored rather than read
    // past its end.
    if (matrix != nullptr && matrixSize >= 9 * sizeof(std::int32_t)) {
        state.turns = quarterTurns(reinterpret_cast<const std::int32_t*>(matrix));
        state.turnsFromStream = true;
    }
}

VideoFrameSource::~VideoFrameSource() = default;

// Prefers the container's duration, counted in microseconds (2,500,000 is 2.5 s), then the
// stream's, counted in its own time base (225,000 at 1/90000 is also 2.5 s).
double VideoFrameSource::durationSeconds() const {
    const AVFormatContext* format = state_->format;
    if (format->duration != AV_NOPTS_VALUE && format->duration > 0) {
        return static_cast<double>(format->duration) / AV_TIME_BASE;
    }
    const AVStream* stream = format->streams[state_->stream];
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
        return static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    }
    return 0;
}

DecodedImage VideoFrameSource::frameNear(double seconds, Deadline deadline) {
    State& state = *state_;
    // Set before anything else, because the read and interrupt callbacks would otherwise still
    // measure against the previous call's deadline.
    state.deadline = deadline;
    if (state.expired()) {
        fail(ImagingFailure::timedOut);
    }
    AVStream* stream = state.format->streams[state.stream];
    if (!std::isfinite(seconds) || seconds < 0) {
        seconds = 0;
    }
    double tolerance = state.options.toleranceSeconds;
    if (!std::isfinite(tolerance) || tolerance < 0) {
        tolerance = 0;
    }
    tolerance = std::min(tolerance, 1e9);
    // Stream time of a moment of the video.
    const auto streamTime = [&](double at) {
        // Goes through microseconds: 1.5 s is 1,500,000, or 135,000 in a 1/90000 time base. The
        // cap of 2e9 seconds keeps the product within 64 bits. The stream's start time is added
        // because its timestamps need not begin at 0.
        std::int64_t time = av_rescale_q(std::llround(std::min(at, 2e9) * AV_TIME_BASE),
                                         AV_TIME_BASE_Q, stream->time_base);
        if (stream->start_time != AV_NOPTS_VALUE) {
            time += stream->start_time;
        }
        return time;
    };
    // Decoding starts at the last key frame at or before the time, and any frame from the time
    // less the tolerance on will do: a key frame that close is taken as it is.
    const std::int64_t target = streamTime(std::max(0.0, seconds - tolerance));
    av_seek_frame(state.format, state.stream, streamTime(seconds), AVSEEK_FLAG_BACKWARD);
    // Drops frames left from before the seek, and lets a decoder that an earlier call drained to
    // its end accept packets again.
    avcodec_flush_buffers(state.codec);

    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    std::unique_ptr<AVFrame, FrameDeleter> kept(av_frame_alloc());
    if (!packet || !frame || !kept) {
        fail(ImagingFailure::unreadable);
    }
    bool haveFrame = false;
    bool draining = false;
    bool done = false;
    while (!done) {
        if (state.expired()) {
            fail(ImagingFailure::timedOut);
        }
        if (!draining) {
            if (av_read_frame(state.format, packet.get()) < 0) {
                // A read stopped by the deadline fails like the end of the file; without this
                // check the last frame so far would pass for the answer.
                if (state.expired()) {
                    fail(ImagingFailure::timedOut);
                }
                draining = true;
                // A null packet marks the end of input, so the decoder hands out the frames it
                // still holds.
                avcodec_send_packet(state.codec, nullptr);
            } else {
                if (packet->stream_index == state.stream) {
                    // A damaged packet is skipped; the frames around it may still decode.
                    avcodec_send_packet(state.codec, packet.get());
                }
                av_packet_unref(packet.get());
            }
        }
        // Takes every frame that is ready before the next packet is read, so the decoder has room
        // for that packet.
        for (;;) {
            const int received = avcodec_receive_frame(state.codec, frame.get());
            if (received == AVERROR(EAGAIN)) {
                break;
            }
            if (received < 0) {
                // While draining, this is the end of the frames or a final error. Earlier it is
                // only a decoding error, and reading goes on with the next packet.
                done = draining;
                break;
            }
            // Checked again for every frame, since the size can change within a stream and differ
            // from the header's.
            if (frame->width < 1 || frame->height < 1 ||
                static_cast<std::int64_t>(frame->width) * frame->height >
                    state.options.maximumSourcePixels) {
                fail(ImagingFailure::unreadable);
            }
            // Moving a reference overwrites its destination without releasing it, so the older
            // frame must be let go first. `kept` thus holds the newest frame, which is the answer
            // if the video ends before the target.
            av_frame_unref(kept.get());
            av_frame_move_ref(kept.get(), frame.get());
            haveFrame = true;
            const std::int64_t time = kept->best_effort_timestamp;
            // A frame without a timestamp can't be placed, so it never ends the search, though it
            // may remain as the last frame.
            if (time != AV_NOPTS_VALUE && time >= target) {
                done = true;
                break;
            }
        }
    }
    if (!haveFrame) {
        fail(ImagingFailure::unreadable);
    }

    int turns = state.turns;
    if (!state.turnsFromStream) {
        if (const AVFrameSideData* side =
                av_frame_get_side_data(kept.get(), AV_FRAME_DATA_DISPLAYMATRIX);
            side != nullptr && side->size >= 9 * sizeof(std::int32_t)) {
            turns = quarterTurns(reinterpret_cast<const std::int32_t*>(side->data));
        }
    }

    // The stored size, stretched by the pixel aspect ratio, fitted to the longest side allowed.
    double displayWidth = kept->width;
    AVRational aspect = kept->sample_aspect_ratio;
    if (aspect.num <= 0 || aspect.den <= 0) {
        aspect = stream->sample_aspect_ratio;
    }
    // 720 × 576 stored with 16:15 pixels is shown as 768 × 576; with a limit of 384 it becomes 384
    // × 288. The stretch applies to the stored width, so it comes before the turn.
    if (aspect.num > 0 && aspect.den > 0) {
        displayWidth = std::clamp(displayWidth * av_q2d(aspect), 1.0, 65535.0);
    }
    const ImageThumbnails::Size size = ImageThumbnails::fitted(
        std::llround(displayWidth), kept->height, state.options.maximumPixels);

    std::unique_ptr<SwsContext, ScalerDeleter> scaler(sws_getContext(
        kept->width, kept->height, static_cast<AVPixelFormat>(kept->format),
        static_cast<int>(size.width), static_cast<int>(size.height), AV_PIX_FMT_RGB24,
        SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr));
    if (!scaler) {
        fail(ImagingFailure::unreadable);
    }
    // Limited-range video must be expanded and full-range video must not; otherwise blacks and
    // whites would be off. The output is full range, with brightness, contrast and saturation left
    // neutral (1 << 16 is 1.0 in fixed point).
    const int fullRange = kept->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
    sws_setColorspaceDetails(scaler.get(), sws_getCoefficients(kept->colorspace), fullRange,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    const std::size_t rowBytes = static_cast<std::size_t>(size.width) * 3;
    // Room past the end: the scaler may write a little beyond the last row.
    std::vector<std::uint8_t> rgb(rowBytes * static_cast<std::size_t>(size.height) + 64);
    std::uint8_t* planes[4] = {rgb.data(), nullptr, nullptr, nullptr};
    int strides[4] = {static_cast<int>(rowBytes), 0, 0, 0};
    if (sws_scale(scaler.get(), kept->data, kept->linesize, 0, kept->height, planes, strides) !=
        size.height) {
        fail(ImagingFailure::unreadable);
    }
    // Removes the spare 64 bytes, leaving exactly the pixels that the turn and the picture expect.
    rgb.resize(rowBytes * static_cast<std::size_t>(size.height));
    // An odd number of quarter turns swaps width and height; the longest side stays within its
    // limit either way.
    const bool across = turns % 2 == 1;
    return DecodedImage::fromRGB(across ? size.height : size.width,
                                 across ? size.width : size.height,
                                 turned(rgb, size.width, size.height, turns));
}

}  // namespace orvell
