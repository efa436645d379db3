/*
 * Converts frames to bytes and back, and builds and checks the handshake frames. On the wire a
 * frame is a four-byte body length, then the body: kind, id, selector with its length, argument
 * count, and the arguments, each led by a tag byte. bodyLength, encodePieces and decodeBody each
 * spell out this layout, so a change to one must be made in all three. Decoding trusts no length
 * or count from the peer and throws IPCFrameError at the first thing that doesn't fit.
 */
#include "platform/ipc/IPCFrame.hpp"

#include <algorithm>
#include <cstring>

namespace orvell {

namespace {

// Writes the highest byte first, whatever the machine's own order: 258 in 4 bytes gives 0, 0, 1,
// 2. Higher bits that don't fit are dropped, so callers check sizes beforehand.
void putInteger(std::string& out, std::uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xff));
    }
}

// Reads a body from front to back, shrinking rest_ as it goes. Every read checks what is left
// before touching it. It owns no bytes, so the body must outlive it.
class BodyReader {
public:
    explicit BodyReader(std::string_view body) : rest_(body) {}

    std::uint64_t integer(std::size_t bytes) {
        need(bytes);
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
            // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over
            // the higher bits.
            value = (value << 8) | static_cast<unsigned char>(rest_[i]);
        }
        rest_.remove_prefix(bytes);
        return value;
    }

    // The result points into the body; decodeBody copies it into strings before the body can go
    // away.
    std::string_view bytes(std::size_t count) {
        need(count);
        std::string_view out = rest_.substr(0, count);
        rest_.remove_prefix(count);
        return out;
    }

    std::size_t remaining() const { return rest_.size(); }

private:
    void need(std::size_t count) const {
        if (rest_.size() < count) {
            throw IPCFrameError("A frame ends inside its body");
        }
    }

    std::string_view rest_;
};

}  // namespace

// Keeps the id it is given, unlike the handshake frames below, which belong to no call and use id
// 0.
IPCFrame IPCFrame::error(std::uint64_t id, std::string description) {
    IPCFrame frame{IPCFrameKind::error, id, {}, {}};
    frame.arguments.push_back(IPCValue::text(std::move(description)));
    return frame;
}

IPCFrame IPCFrame::accepted(std::string challenge) {
    return IPCFrame{IPCFrameKind::accepted, 0, {}, {IPCValue::data(std::move(challenge))}};
}

// The order matters: the echo of the listener's challenge comes first, the client's own challenge
// second, and challenges returns them in that order.
IPCFrame IPCFrame::hello(std::string echo, std::string challenge) {
    return IPCFrame{IPCFrameKind::hello,
                    0,
                    {},
                    {IPCValue::data(std::move(echo)), IPCValue::data(std::move(challenge))}};
}

IPCFrame IPCFrame::welcome(std::string echo) {
    return IPCFrame{IPCFrameKind::welcome, 0, {}, {IPCValue::data(std::move(echo))}};
}

// Checks form only: kind, count, data arguments of exactly challengeLength bytes. One misfit gives
// none, never a partial list. Whether an echo equals the challenge that was sent is left to the
// caller.
std::optional<std::vector<std::string>> IPCFrame::challenges(const IPCFrame& frame,
                                                             IPCFrameKind kind) {
    const std::size_t count = kind == IPCFrameKind::hello ? 2 : 1;
    if (frame.kind != kind || frame.arguments.size() != count) {
        return std::nullopt;
    }
    std::vector<std::string> values;
    for (const IPCValue& argument : frame.arguments) {
        if (argument.kind() != IPCValue::Kind::data || argument.bytes().size() != challengeLength) {
            return std::nullopt;
        }
        values.push_back(argument.bytes());
    }
    return values;
}

std::size_t IPCFrame::bodyLength() const {
    // Kind, id, selector length, selector, argument count. The four-byte length prefix is not
    // counted. "connectorDidChange" with no arguments gives 1 + 8 + 4 + 18 + 4 = 35.
    std::size_t length = 1 + 8 + 4 + selector.size() + 4;
    for (const IPCValue& argument : arguments) {
        switch (argument.kind()) {
            case IPCValue::Kind::data:
            case IPCValue::Kind::text:
                length += 1 + 4 + argument.bytes().size();
                break;
            case IPCValue::Kind::absentText:
                length += 1;
                break;
            case IPCValue::Kind::boolean:
                length += 2;
                break;
        }
    }
    return length;
}

// Takes the frame by value so that large arguments can be moved out rather than copied. The pieces
// written in order are the whole frame, length prefix included.
std::vector<std::string> IPCFrame::encodePieces(IPCFrame frame) {
    // Below this an argument is cheaper to copy than to write as a piece of its own.
    constexpr std::size_t kOwnPiece = 16 * 1024;
    // Measured before any argument is moved out below, since the prefix must state the full
    // length.
    const std::size_t length = frame.bodyLength();
    if (length > maximumLength) {
        throw IPCFrameError("A frame is over the length limit");
    }
    if (frame.arguments.size() > maximumArguments) {
        throw IPCFrameError("A frame has too many arguments");
    }
    std::vector<std::string> pieces;
    std::string out;
    // Reserves for the small parts only, as large arguments never enter this buffer.
    out.reserve(std::min<std::size_t>(headerLength + length, kOwnPiece + 64));
    putInteger(out, length, 4);
    out.push_back(static_cast<char>(frame.kind));
    putInteger(out, frame.id, 8);
    putInteger(out, frame.selector.size(), 4);
    out += frame.selector;
    putInteger(out, frame.arguments.size(), 4);
    for (IPCValue& argument : frame.arguments) {
        out.push_back(static_cast<char>(argument.kind()));
        switch (argument.kind()) {
            case IPCValue::Kind::data:
            case IPCValue::Kind::text:
                putInteger(out, argument.bytes().size(), 4);
                // Cuts the output here to keep the byte order: what has gathered so far, ending in
                // this argument's tag and length, then the argument itself. A 20000-byte data
                // argument followed by a Boolean gives three pieces, the last of 2 bytes; without
                // the Boolean there are two, as an empty rest is not added.
                if (argument.bytes().size() >= kOwnPiece) {
                    pieces.push_back(std::move(out));
                    pieces.push_back(argument.takeBytes());
                    out = std::string();
                } else {
                    out += argument.bytes();
                }
                break;
            case IPCValue::Kind::absentText:
                break;
            case IPCValue::Kind::boolean:
                out.push_back(argument.flag() ? 1 : 0);
                break;
        }
    }
    if (!out.empty()) {
        pieces.push_back(std::move(out));
    }
    return pieces;
}

// Works on a copy, so this frame keeps its arguments.
std::string IPCFrame::encode() const {
    std::string out;
    for (const std::string& piece : encodePieces(*this)) {
        out += piece;
    }
    return out;
}

// Expects the body without its length prefix. The whole body must be used up exactly, or the frame
// is refused.
IPCFrame IPCFrame::decodeBody(std::string_view body) {
    BodyReader reader(body);
    IPCFrame frame;
    const auto kind = reader.integer(1);
    // Checked while still a plain number, so that frame.kind only ever holds a known kind.
    if (!isKind(kind)) {
        throw IPCFrameError("A frame has an unknown kind");
    }
    frame.kind = static_cast<IPCFrameKind>(kind);
    frame.id = reader.integer(8);
    frame.selector = std::string(reader.bytes(reader.integer(4)));
    const std::uint64_t count = reader.integer(4);
    // Checked before anything is reserved for them.
    if (count > maximumArguments) {
        throw IPCFrameError("A frame has too many arguments");
    }
    // Every argument takes at least one byte, so a count beyond the rest is a lie.
    if (count > reader.remaining()) {
        throw IPCFrameError("A frame has more arguments than bytes");
    }
    // The count is bounded by now: 5 arguments with 3 bytes left have already been refused.
    frame.arguments.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        // Cast unchecked; a tag that names no kind falls to the default branch and throws.
        const auto tag = static_cast<IPCValue::Kind>(reader.integer(1));
        switch (tag) {
            case IPCValue::Kind::data:
                frame.arguments.push_back(
                    IPCValue::data(std::string(reader.bytes(reader.integer(4)))));
                break;
            case IPCValue::Kind::text:
                frame.arguments.push_back(
                    IPCValue::text(std::string(reader.bytes(reader.integer(4)))));
                break;
            case IPCValue::Kind::absentText:
                frame.arguments.push_back(IPCValue::absentText());
                break;
            case IPCValue::Kind::boolean: {
                const auto flag = reader.integer(1);
                // The encoder writes just 0 or 1, so each Boolean has a single form on the wire.
                if (flag > 1) {
                    throw IPCFrameError("A frame has a Boolean that is neither 0 nor 1");
                }
                frame.arguments.push_back(IPCValue::boolean(flag == 1));
                break;
            }
            default:
                throw IPCFrameError("A frame has an argument of an unknown kind");
        }
    }
    if (reader.remaining() != 0) {
        throw IPCFrameError("A frame has bytes after its last argument");
    }
    return frame;
}

}  // namespace orvell
