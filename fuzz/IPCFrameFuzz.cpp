// Feeds arbitrary bytes to the frame reader of a connection, in chunks of a size the first byte
// chooses, and (as a connection does) with the handshake's small cap until the first frame when
// that byte's top bit is set: the reader either refuses the stream or cuts it into frames, every
// frame it gives keeps to the argument cap and the cap it was read under, and encodes back to
// bytes that decode to the same frame; a frame of the handshake yields its challenges only when
// they are of the challenge's length.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/ipc/IPCFrame.hpp"
#include "platform/ipc/IPCFrameReader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t chunk = static_cast<std::size_t>(data[0] % 64) + 1;
    const bool handshake = (data[0] & 0x80) != 0;
    std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    // A small cap keeps each run quick; the checks are the same at any cap. A small direct
    // length takes frames over 32 bytes apart as they come, as large ones are.
    orvell::IPCFrameReader reader(handshake ? orvell::IPCFrame::maximumHandshakeLength : 64 * 1024,
                                  32);
    try {
        while (!stream.empty()) {
            const std::string_view piece = stream.substr(0, chunk);
            stream.remove_prefix(piece.size());
            reader.append(piece);
            while (auto frame = reader.next()) {
                if (frame->arguments.size() > orvell::IPCFrame::maximumArguments ||
                    frame->bodyLength() > reader.maximumLength()) {
                    std::abort();
                }
                for (auto kind : {orvell::IPCFrameKind::accepted, orvell::IPCFrameKind::hello,
                                  orvell::IPCFrameKind::welcome}) {
                    if (auto challenges = orvell::IPCFrame::challenges(*frame, kind)) {
                        for (const std::string& challenge : *challenges) {
                            if (challenge.size() != orvell::IPCFrame::challengeLength) {
                                std::abort();
                            }
                        }
                    }
                }
                reader.setMaximumLength(64 * 1024);
                const std::string encoded = frame->encode();
                if (encoded.size() != frame->bodyLength() + orvell::IPCFrame::headerLength ||
                    !(orvell::IPCFrame::decodeBody(std::string_view(encoded).substr(4)) ==
                      *frame)) {
                    std::abort();
                }
            }
        }
    } catch (const orvell::IPCFrameError&) {
    }
    return 0;
}
