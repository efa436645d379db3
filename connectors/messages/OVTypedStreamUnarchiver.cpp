/*
 * Hands non-empty archives to the given unarchiver and turns any exception into an empty result,
 * so callers handle one form of failure.
 */
#include "connectors/messages/OVTypedStreamUnarchiver.hpp"

namespace orvell::messages {

namespace {

class NoUnarchiver final : public TypedStreamUnarchiving {
public:
    std::optional<std::string> rootString(ByteView) const override { return std::nullopt; }
};

}  // namespace

const TypedStreamUnarchiving& OVTypedStreamUnarchiver::systemUnarchiver() {
    // Static, so the reference handed out stays valid after the call.
    static const NoUnarchiver unarchiver;
    return unarchiver;
}

std::optional<std::string> OVTypedStreamUnarchiver::stringFromTypedStream(
    ByteView archive, const TypedStreamUnarchiving& unarchiver) {
    if (archive.empty()) {
        return std::nullopt;
    }
    try {
        return unarchiver.rootString(archive);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace orvell::messages
