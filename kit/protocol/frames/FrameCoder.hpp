#pragma once

// Turns device frames into the text messages of the device WebSocket and back.
//
// A frame's text is one flat JSON object: the payload's own keys plus "type", naming the frame.
// Texts are compact, with sorted keys (nested ones too) and "/" left unescaped, so one frame
// always gives one text. The coder keeps no state; any thread may call it.
//
// Reading outside input never fails any other way than with JsonReadError (not JSON, not UTF-8,
// too deep, a missing key or a wrong kind, named by its key path only) or with
// FrameCodingError::unknownType.

#include <exception>
#include <string>
#include <string_view>

#include "kit/protocol/frames/MacFrame.hpp"
#include "kit/protocol/frames/WorkerFrame.hpp"

namespace orvell {

// The key under which every frame names its kind.
inline constexpr std::string_view FrameTypeKey = "type";

// The coder's own failures.
class FrameCodingError : public std::exception {
public:
    enum class Kind : std::uint8_t { unknownType, notText };

    // A frame whose "type" this version doesn't know (in this direction).
    static FrameCodingError unknownType(std::string typeText);
    // A written frame that isn't UTF-8 text.
    static FrameCodingError notText();

    Kind kind() const { return kind_; }
    // The "type" text as read; empty for notText.
    const std::string& typeText() const { return typeText_; }
    const std::string& errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const FrameCodingError& other) const {
        return kind_ == other.kind_ && typeText_ == other.typeText_;
    }

private:
    FrameCodingError(Kind kind, std::string typeText, std::string description)
        : kind_(kind), typeText_(std::move(typeText)), description_(std::move(description)) {}

    Kind kind_;
    std::string typeText_;
    std::string description_;
};

class FrameCoder {
public:
    FrameCoder() = delete;

    // The frame's text. Throws JsonWriteError (a NaN or infinite number inside) or
    // FrameCodingError::notText (a text inside isn't UTF-8).
    static std::string text(const MacFrame& frame);
    static std::string text(const WorkerFrame& frame);

    // The frame a text holds. Throws JsonReadError or FrameCodingError::unknownType.
    static WorkerFrame workerFrame(std::string_view text);
    static MacFrame macFrame(std::string_view text);
};

}  // namespace orvell
