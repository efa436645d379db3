#pragma once

// Cuts a connection's byte stream into frames.
//
//   std::span<char> room = reader.prepare();       // read the socket into it
//   reader.commit(bytesRead);
//   while (auto frame = reader.next()) { ... }
//
// A length prefix of zero or over the cap throws IPCFrameError as soon as its four bytes are in,
// before any of the body is buffered; so does a malformed body when next() reaches it. After an
// error the reader is spent: the connection closes.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/ipc/IPCFrame.hpp"

namespace orvell {

class IPCFrameReader {
public:
    explicit IPCFrameReader(std::size_t maximumLength = IPCFrame::maximumLength);

    // Room for the next bytes of the stream: at least the rest of the frame being read when its
    // length is known, else a chunk.
    std::span<char> prepare();
    // Takes `count` bytes written at the start of the last prepare(); throws IPCFrameError.
    void commit(std::size_t count);
    // Copies `bytes` in (prepare, copy, commit).
    void append(std::string_view bytes);

    // The next whole frame, or none until more bytes come; throws IPCFrameError.
    std::optional<IPCFrame> next();

    // Bytes received but not yet taken as frames.
    std::size_t buffered() const { return end_ - begin_; }

private:
    // The body length of the frame at begin_, checked, when its prefix is in.
    std::optional<std::size_t> pendingLength() const;
    void reserve(std::size_t room);

    const std::size_t maximumLength_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace orvell
