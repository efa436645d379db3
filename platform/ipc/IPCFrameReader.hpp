#pragma once

// Cuts a connection's byte stream into frames.
//
//   std::span<char> room = reader.prepare();       // read the socket into it
//   reader.commit(bytesRead);
//   while (auto frame = reader.next()) { ... }
//
// A length prefix of zero or over the cap throws IPCFrameError as soon as its four bytes are in,
// before any of the body is buffered; so does a malformed body when it is reached, and a frame
// of more arguments than the cap as soon as its count is in.
//
// Frames up to `directLength` are gathered in the reader's buffer and decoded from there. In a
// larger frame each data or text argument of at least `directLength` bytes is read straight into
// a string of its own, which the frame then holds: prepare() offers the room that string has
// left, so its bytes are never copied from the socket's buffer. That string grows as its bytes
// come (doubling, and to the announced length once a quarter of it is in), never far ahead of
// them: a peer that announces a large argument and sends little of it costs at most four times
// what it sent (and 64 KiB). After an error the reader is spent: the connection closes.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/ipc/IPCFrame.hpp"

namespace orvell {

// A frame over a reader's direct length, taken apart as its bytes come.
struct IPCLargeFrameProgress {
    IPCFrame frame;
    std::size_t bodyLength = 0;
    std::size_t bodyLeft = 0;
    std::size_t argumentsLeft = 0;
    bool headDone = false;
    bool complete = false;
    // The argument being read straight into its own string: `targetLength` bytes announced,
    // `targetFilled` of them in; the string is only as long as the room given out so far.
    std::optional<IPCValue::Kind> targetKind;
    std::string target;
    std::size_t targetLength = 0;
    std::size_t targetFilled = 0;
};

class IPCFrameReader {
public:
    static constexpr std::size_t defaultDirectLength = 64 * 1024;

    explicit IPCFrameReader(std::size_t maximumLength = IPCFrame::maximumLength,
                            std::size_t directLength = defaultDirectLength);

    // Room for the next bytes of the stream: more of a large argument being read, else at least
    // the rest of the (small) frame being read when its length is known, else a chunk.
    std::span<char> prepare();
    // Takes `count` bytes written at the start of the last prepare(); throws IPCFrameError.
    void commit(std::size_t count);
    // Copies `bytes` in (prepare, copy, commit).
    void append(std::string_view bytes);

    // The next whole frame, or none until more bytes come; throws IPCFrameError.
    std::optional<IPCFrame> next();

    // Bytes received but not yet taken as frames.
    std::size_t buffered() const;

    // The longest body taken from now on; a frame already begun keeps the cap it was checked
    // against.
    void setMaximumLength(std::size_t maximumLength) { maximumLength_ = maximumLength; }
    std::size_t maximumLength() const { return maximumLength_; }
    // The size of the reader's own buffer (large arguments not counted).
    std::size_t capacity() const { return capacity_; }

private:
    // The body length of the frame at begin_, checked, when its prefix is in.
    std::optional<std::size_t> pendingLength() const;
    void reserve(std::size_t room);
    // Takes a large frame apart as far as the buffered bytes go.
    void advance();
    // Makes room in the large argument's string for more of its bytes.
    void growTarget();
    void finishTarget();
    void releaseIfEmpty();

    std::size_t maximumLength_;
    const std::size_t directLength_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::optional<IPCLargeFrameProgress> large_;
};

}  // namespace orvell
