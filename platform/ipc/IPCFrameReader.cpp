/*
 * Bytes go from prepare()'s room through commit() into either the buffer, where begin_ to end_
 * marks what is unread, or the string of one large argument. A frame over directLength_ lives in
 * large_ and is taken apart by advance(); a smaller one stays in the buffer until next() decodes
 * it whole. While large_ is set, begin_ points into a body and not at a length prefix, so callers
 * of pendingLength() test large_ first. One large frame is in progress at a time, and bytes behind
 * it wait in the buffer until next() has handed it out.
 */
#include "platform/ipc/IPCFrameReader.hpp"

#include <algorithm>
#include <cstring>

namespace orvell {

namespace {

constexpr std::size_t kChunk = 64 * 1024;
// A buffer grown past this (a large selector, many mid-sized arguments) is given back once it
// is empty again.
constexpr std::size_t kKeptCapacity = 1024 * 1024;

// Big-endian, for a `count` of at most 8: 00 01 00 02 gives 65,538. Without the cast to unsigned
// char, a byte of 0x80 or more could be sign-extended over the higher bits.
std::uint64_t integerAt(const char* bytes, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    }
    return value;
}

}  // namespace

// With the floor of 16, a frame taken apart in pieces has a body of at least 17 bytes, just what a
// frame without selector or arguments needs (1 + 8 + 4 + 4).
IPCFrameReader::IPCFrameReader(std::size_t maximumLength, std::size_t directLength)
    : maximumLength_(maximumLength), directLength_(std::max<std::size_t>(directLength, 16)) {}

// What advance() has already taken out of the buffer still counts until next() returns the frame:
// a body of 200,000 with 150,000 left and 10 bytes buffered gives 10 + 4 + 50,000 = 50,014.
std::size_t IPCFrameReader::buffered() const {
    const std::size_t held = end_ - begin_;
    if (!large_) {
        return held;
    }
    return held + IPCFrame::headerLength + (large_->bodyLength - large_->bodyLeft);
}

std::optional<std::size_t> IPCFrameReader::pendingLength() const {
    if (end_ - begin_ < IPCFrame::headerLength) {
        return std::nullopt;
    }
    const std::size_t length = integerAt(buffer_.get() + begin_, IPCFrame::headerLength);
    if (length == 0) {
        throw IPCFrameError("A frame has an empty body");
    }
    if (length > maximumLength_) {
        throw IPCFrameError("A frame is over the length limit");
    }
    return length;
}

// Tries the free tail first, then sliding the unread bytes to the front, then a bigger buffer.
// With capacity 100, begin_ 60 and end_ 90, a room of 50 doesn't fit the tail of 10 but fits after
// sliding (100 - 30 = 70). The last two move the bytes, so earlier pointers into the buffer no
// longer hold.
void IPCFrameReader::reserve(std::size_t room) {
    const std::size_t held = end_ - begin_;
    if (capacity_ - end_ >= room) {
        return;
    }
    if (capacity_ - held >= room) {
        std::memmove(buffer_.get(), buffer_.get() + begin_, held);
    } else {
        const std::size_t capacity = std::max(held + room, capacity_ * 2);
        auto grown = std::make_unique_for_overwrite<char[]>(capacity);
        if (held > 0) {
            std::memcpy(grown.get(), buffer_.get() + begin_, held);
        }
        buffer_ = std::move(grown);
        capacity_ = capacity;
    }
    begin_ = 0;
    end_ = held;
}

void IPCFrameReader::growTarget() {
    IPCLargeFrameProgress& large = *large_;
    if (large.targetFilled < large.target.size()) {
        return;
    }
    // Double what is in, or take the whole announced length once that is no more than twice the
    // doubled size (so a large argument is grown a few times, never just short of its end), in a
    // string of exactly that capacity: the final string holds no more than its announced length.
    std::size_t size = std::max(large.targetFilled * 2, kChunk);
    // With 1,000,000 bytes announced and none in, the sizes are 65,536, 131,072, 262,144 and then
    // 1,000,000, since 524,288 is past half of it.
    if (size >= large.targetLength / 2) {
        size = large.targetLength;
    }
    std::string grown;
    grown.reserve(size);
    grown.assign(large.target, 0, large.targetFilled);
    grown.resize(size);
    large.target = std::move(grown);
}

std::span<char> IPCFrameReader::prepare() {
    if (large_ && large_->targetKind) {
        growTarget();
        return {large_->target.data() + large_->targetFilled,
                large_->target.size() - large_->targetFilled};
    }
    std::size_t room = kChunk;
    if (!large_) {
        if (auto length = pendingLength(); length && *length <= directLength_) {
            const std::size_t whole = IPCFrame::headerLength + *length;
            // The inner min keeps the subtraction from wrapping when more than this frame is
            // buffered. For a body of 50,000 with 10,004 bytes in, 40,000 are missing and the
            // chunk is the larger.
            room = std::max(room, whole - std::min(whole, end_ - begin_));
        }
    }
    reserve(room);
    return {buffer_.get() + end_, capacity_ - end_};
}

void IPCFrameReader::commit(std::size_t count) {
    if (large_ && large_->targetKind) {
        count = std::min(count, large_->target.size() - large_->targetFilled);
        large_->targetFilled += count;
        large_->bodyLeft -= count;
        // The room ended inside this argument, so no byte of the next one can be in `count`.
        // advance() has to run even though the buffer is empty: after the last argument it is what
        // marks the frame complete.
        if (large_->targetFilled == large_->targetLength) {
            finishTarget();
            advance();
        }
        return;
    }
    end_ += std::min(count, capacity_ - end_);
    if (!large_) {
        pendingLength();
    }
    advance();
}

void IPCFrameReader::append(std::string_view bytes) {
    while (!bytes.empty()) {
        std::span<char> room = prepare();
        const std::size_t count = std::min(room.size(), bytes.size());
        std::memcpy(room.data(), bytes.data(), count);
        commit(count);
        bytes.remove_prefix(count);
    }
}

// Needs targetKind set and the string full. Clearing targetKind sends prepare() and commit() back
// to the buffer.
void IPCFrameReader::finishTarget() {
    IPCLargeFrameProgress& large = *large_;
    large.frame.arguments.push_back(*large.targetKind == IPCValue::Kind::data
                                        ? IPCValue::data(std::move(large.target))
                                        : IPCValue::text(std::move(large.target)));
    large.target = std::string();
    large.targetKind.reset();
    large.targetLength = 0;
    large.targetFilled = 0;
    --large.argumentsLeft;
}

// Can stop at any point and be called again: an item is taken only once all its bytes are in, so a
// return leaves begin_ at the start of that item and the next call reads it afresh.
void IPCFrameReader::advance() {
    if (!large_) {
        const std::optional<std::size_t> length = pendingLength();
        if (!length || *length <= directLength_) {
            return;
        }
        begin_ += IPCFrame::headerLength;
        large_.emplace();
        large_->bodyLength = large_->bodyLeft = *length;
    }
    IPCLargeFrameProgress& large = *large_;
    if (large.targetKind || large.complete) {
        return;
    }
    // Whether `count` more bytes of the body are buffered; a frame too short for them is broken.
    auto have = [&](std::size_t count) {
        if (count > large.bodyLeft) {
            throw IPCFrameError("A frame ends inside its body");
        }
        return end_ - begin_ >= count;
    };
    // Call only after have() has agreed to as many bytes. The pointer is into the buffer, so copy
    // from it before releaseIfEmpty() or reserve() runs.
    auto take = [&](std::size_t count) {
        const char* at = buffer_.get() + begin_;
        begin_ += count;
        large.bodyLeft -= count;
        return at;
    };
    if (!large.headDone) {
        constexpr std::size_t kFixed = 1 + 8 + 4;
        if (!have(kFixed)) {
            return;
        }
        const std::size_t selectorLength = integerAt(buffer_.get() + begin_ + 9, 4);
        // The head is taken in one go, up to and including the argument count: a selector of 5
        // bytes needs 13 + 5 + 4 = 22.
        if (!have(kFixed + selectorLength + 4)) {
            return;
        }
        const auto kind = integerAt(take(1), 1);
        if (!IPCFrame::isKind(kind)) {
            throw IPCFrameError("A frame has an unknown kind");
        }
        large.frame.kind = static_cast<IPCFrameKind>(kind);
        large.frame.id = integerAt(take(8), 8);
        take(4);
        large.frame.selector.assign(take(selectorLength), selectorLength);
        const std::uint64_t count = integerAt(take(4), 4);
        if (count > IPCFrame::maximumArguments) {
            throw IPCFrameError("A frame has too many arguments");
        }
        // Even the shortest argument, an absent text, takes a byte for its tag.
        if (count > large.bodyLeft) {
            throw IPCFrameError("A frame has more arguments than bytes");
        }
        large.argumentsLeft = count;
        large.frame.arguments.reserve(count);
        large.headDone = true;
    }
    while (large.argumentsLeft > 0) {
        if (!have(1)) {
            return;
        }
        // Only looked at, not taken: the returns below must find the tag still in place next time.
        const auto tag = static_cast<IPCValue::Kind>(buffer_[begin_]);
        switch (tag) {
            case IPCValue::Kind::data:
            case IPCValue::Kind::text: {
                if (!have(5)) {
                    return;
                }
                const std::size_t length = integerAt(buffer_.get() + begin_ + 1, 4);
                // have(5) has shown that bodyLeft is at least 5, so this can't wrap. With 105
                // left, a length of 100 passes and 101 is refused.
                if (length > large.bodyLeft - 5) {
                    throw IPCFrameError("A frame ends inside its body");
                }
                if (length >= directLength_) {
                    take(5);
                    // Its own string from the start; what is buffered already is moved in,
                    // the rest is read into it as it comes.
                    large.targetKind = tag;
                    large.targetLength = length;
                    // The buffer may already hold later bytes, which stay there. If 30,000 of
                    // 100,000 bytes are in, all are moved, the buffer is left empty, and the next
                    // prepare() grows the string to the full 100,000.
                    const std::size_t buffered = std::min(end_ - begin_, length);
                    large.target.assign(take(buffered), buffered);
                    large.targetFilled = buffered;
                    releaseIfEmpty();
                    if (large.targetFilled < length) {
                        return;
                    }
                    finishTarget();
                    // finishTarget() has already counted this argument, so the decrement below the
                    // switch must be skipped.
                    continue;
                }
                if (!have(5 + length)) {
                    return;
                }
                take(5);
                std::string bytes(take(length), length);
                large.frame.arguments.push_back(tag == IPCValue::Kind::data
                                                    ? IPCValue::data(std::move(bytes))
                                                    : IPCValue::text(std::move(bytes)));
                break;
            }
            case IPCValue::Kind::absentText:
                take(1);
                large.frame.arguments.push_back(IPCValue::absentText());
                break;
            case IPCValue::Kind::boolean: {
                if (!have(2)) {
                    return;
                }
                take(1);
                const auto flag = static_cast<unsigned char>(*take(1));
                if (flag > 1) {
                    throw IPCFrameError("A frame has a Boolean that is neither 0 nor 1");
                }
                large.frame.arguments.push_back(IPCValue::boolean(flag == 1));
                break;
            }
            default:
                throw IPCFrameError("A frame has an argument of an unknown kind");
        }
        --large.argumentsLeft;
    }
    // Judged by bodyLeft and not by the buffer, which may already hold the start of the next
    // frame.
    if (large.bodyLeft != 0) {
        throw IPCFrameError("A frame has bytes after its last argument");
    }
    large.complete = true;
}

// Resetting the offsets makes the whole capacity free again without moving a byte. A buffer that
// is dropped leaves capacity_ at 0, so the next reserve() allocates anew.
void IPCFrameReader::releaseIfEmpty() {
    if (begin_ != end_) {
        return;
    }
    begin_ = end_ = 0;
    if (capacity_ > kKeptCapacity) {
        buffer_.reset();
        capacity_ = 0;
    }
}

std::optional<IPCFrame> IPCFrameReader::next() {
    if (!large_) {
        const std::optional<std::size_t> length = pendingLength();
        if (!length) {
            return std::nullopt;
        }
        if (*length > directLength_) {
            // This frame's bytes may have come in behind an earlier frame, when commit() couldn't
            // start on it; no further commit() need follow, so it is begun here.
            advance();
        } else {
            if (end_ - begin_ < IPCFrame::headerLength + *length) {
                return std::nullopt;
            }
            IPCFrame frame = IPCFrame::decodeBody(
                std::string_view(buffer_.get() + begin_ + IPCFrame::headerLength, *length));
            // Only after decoding, which reads straight from the buffer that releaseIfEmpty() may
            // free.
            begin_ += IPCFrame::headerLength + *length;
            releaseIfEmpty();
            return frame;
        }
    }
    if (!large_ || !large_->complete) {
        return std::nullopt;
    }
    IPCFrame frame = std::move(large_->frame);
    large_.reset();
    releaseIfEmpty();
    return frame;
}

}  // namespace orvell
