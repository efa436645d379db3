#pragma once

// VideoFrameSource: still frames of an untrusted video file. It reads only the descriptor it is
// given, through its own reader (no file name, no other file or protocol is ever opened), lets
// only the container formats and codecs the caller allows run, refuses frames over
// `maximumSourcePixels`, and turns each frame upright by the video's display matrix. Every
// operation ends by its deadline (ImagingError timedOut); anything else that goes wrong is
// ImagingError unreadable.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/image/DecodedImage.hpp"

namespace orvell {

struct VideoFrameOptions {
    std::string formats;  // container formats, comma-separated: "mov,mp4,m4a,3gp,3g2,mj2"
    std::string codecs;   // decoders, comma-separated: "h264,hevc,mpeg4"
    std::int64_t maximumPixels = 0;  // longest side of the frames handed out (never enlarged)
    std::int64_t maximumSourcePixels = 100'000'000;
    // How far before the time asked for a frame may be, in seconds. 0 asks for the first frame at
    // or after the time; more lets a key frame (or any frame decoded on the way) that close stand
    // for it, so that fewer frames are decoded.
    double toleranceSeconds = 0;
};

class VideoFrameSource {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    // `descriptor` stays the caller's: it is read with positioned reads and never closed.
    VideoFrameSource(int descriptor, VideoFrameOptions options, Deadline deadline);
    ~VideoFrameSource();
    VideoFrameSource(const VideoFrameSource&) = delete;
    VideoFrameSource& operator=(const VideoFrameSource&) = delete;

    // The video's length in seconds, 0 when the file does not say.
    double durationSeconds() const;
    // The first frame at or after `seconds` less the options' tolerance, decoding from the last
    // key frame at or before `seconds` (the last frame when the video is shorter); upright, in
    // sRGB, its longest side at most the options' `maximumPixels`.
    DecodedImage frameNear(double seconds, Deadline deadline);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace orvell
