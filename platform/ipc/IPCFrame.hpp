#pragma once

// One frame on a connection's stream: a 4-byte length (big-endian, counting the body alone), then
// the body: the kind, an id, the selector text and the tagged arguments.
//
//   body     = kind:u8 id:u64 selectorLength:u32 selector argumentCount:u32 argument*
//   argument = 1 length:u32 bytes   (data)
//            | 2 length:u32 bytes   (text)
//            | 3                    (absent text)
//            | 4 flag:u8            (Boolean, 0 or 1)
//
// A call with a reply is answered by exactly one reply or error frame with its id; an error
// frame carries its description as its one text argument.
//
// Every connection opens with a handshake of challenges, each 32 random bytes as one data
// argument, made only after the side that makes it has checked the process at the other end:
//   listener -> client   accepted(listener's challenge)
//   client   -> listener hello(listener's challenge, client's challenge)
//   listener -> client   welcome(client's challenge)
// Bytes written before a challenge existed can't echo it, so a process that writes first and
// then becomes the genuine program never gets its frames taken. Nothing else goes either way
// until the handshake is done; until then a frame over `maximumHandshakeLength` is refused.
// Bodies over 64 MiB and frames of more than 16 arguments are refused: a reader that meets one
// stops, and the connection closes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ipc/IPCValue.hpp"

namespace orvell {

enum class IPCFrameKind : std::uint8_t {
    call = 1,
    oneWay = 2,
    reply = 3,
    error = 4,
    accepted = 5,
    hello = 6,
    welcome = 7,
};

// A frame that can't be read: a length of zero or over the cap, or a malformed body.
class IPCFrameError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct IPCFrame {
    static constexpr std::size_t headerLength = 4;
    // The longest body a connection takes.
    static constexpr std::size_t maximumLength = std::size_t{64} * 1024 * 1024;
    // The most arguments a frame may carry.
    static constexpr std::size_t maximumArguments = 16;
    // The bytes of a challenge of the handshake.
    static constexpr std::size_t challengeLength = 32;
    // The longest body taken before the handshake is done (a hello is 91 bytes).
    static constexpr std::size_t maximumHandshakeLength = 256;

    IPCFrameKind kind = IPCFrameKind::oneWay;
    std::uint64_t id = 0;
    std::string selector;
    std::vector<IPCValue> arguments;

    static IPCFrame error(std::uint64_t id, std::string description);
    // The frames of the handshake.
    static IPCFrame accepted(std::string challenge);
    static IPCFrame hello(std::string echo, std::string challenge);
    static IPCFrame welcome(std::string echo);
    // The data arguments of a handshake frame of `kind`, each a challenge's length (one for
    // accepted and welcome, two for hello); none when the frame is anything else.
    static std::optional<std::vector<std::string>> challenges(const IPCFrame& frame,
                                                              IPCFrameKind kind);

    // Whether `value` names a frame kind.
    static bool isKind(std::uint64_t value) { return value >= 1 && value <= 7; }

    // The body's length in bytes.
    std::size_t bodyLength() const;
    // The length prefix and the body; throws IPCFrameError over either cap.
    std::string encode() const;
    // The same bytes as pieces to write one after the other: large data and texts are moved in
    // whole instead of copied, the rest is gathered between them.
    static std::vector<std::string> encodePieces(IPCFrame frame);
    // The frame a body holds; throws IPCFrameError.
    static IPCFrame decodeBody(std::string_view body);

    bool operator==(const IPCFrame&) const = default;
};

}  // namespace orvell
