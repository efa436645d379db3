#include "platform/ipc/IPCFrameReader.hpp"

#include <algorithm>
#include <cstring>

namespace orvell {

namespace {

constexpr std::size_t kChunk = 64 * 1024;
// A buffer grown past this for one large frame is given back once it is empty again.
constexpr std::size_t kKeptCapacity = 16 * 1024 * 1024;

}  // namespace

IPCFrameReader::IPCFrameReader(std::size_t maximumLength) : maximumLength_(maximumLength) {}

std::optional<std::size_t> IPCFrameReader::pendingLength() const {
    if (end_ - begin_ < IPCFrame::headerLength) {
        return std::nullopt;
    }
    std::size_t length = 0;
    for (std::size_t i = 0; i < IPCFrame::headerLength; ++i) {
        length = (length << 8) | static_cast<unsigned char>(buffer_[begin_ + i]);
    }
    if (length == 0) {
        throw IPCFrameError("A frame has an empty body");
    }
    if (length > maximumLength_) {
        throw IPCFrameError("A frame is over the length limit");
    }
    return length;
}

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

std::span<char> IPCFrameReader::prepare() {
    std::size_t room = kChunk;
    if (auto length = pendingLength()) {
        const std::size_t whole = IPCFrame::headerLength + *length;
        room = std::max(room, whole - std::min(whole, end_ - begin_));
    }
    reserve(room);
    return {buffer_.get() + end_, capacity_ - end_};
}

void IPCFrameReader::commit(std::size_t count) {
    end_ += std::min(count, capacity_ - end_);
    pendingLength();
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

std::optional<IPCFrame> IPCFrameReader::next() {
    const std::optional<std::size_t> length = pendingLength();
    if (!length || end_ - begin_ < IPCFrame::headerLength + *length) {
        return std::nullopt;
    }
    IPCFrame frame = IPCFrame::decodeBody(
        std::string_view(buffer_.get() + begin_ + IPCFrame::headerLength, *length));
    begin_ += IPCFrame::headerLength + *length;
    if (begin_ == end_) {
        begin_ = end_ = 0;
        if (capacity_ > kKeptCapacity) {
            buffer_.reset();
            capacity_ = 0;
        }
    }
    return frame;
}

}  // namespace orvell
