#pragma once

// Reactions (tapbacks) as the Messages database keeps them: one row per reaction added or
// removed, naming the message it answers. TapbackFolder replays the rows in ROWID order and keeps,
// per message and sender, the one reaction still standing.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvell::messages {

// One reaction row.
struct TapbackRow {
    std::int64_t rowID = 0;
    // The reacted-to message's guid, possibly with a "p:<part>/" or "bp:" prefix.
    std::string associatedMessageGUID{};
    std::int64_t associatedMessageType = 0;
    std::optional<std::string> emoji{};
    // "me", the sender's handle id, or "unknown".
    std::string sender{};

    bool operator==(const TapbackRow&) const = default;
};

// A reaction standing on a message: who and which ("LOVE", ..., or an emoji).
struct FoldedTapback {
    std::string sender{};
    std::string kind{};

    bool operator==(const FoldedTapback&) const = default;
    auto operator<=>(const FoldedTapback&) const = default;
};

struct TapbackFolder {
    // Every associated-message type in 2000...3999 is a reaction row.
    static constexpr std::int64_t firstTapbackType = 2000;
    static constexpr std::int64_t lastTapbackType = 3999;
    // Additions 2000...2007, removals 3000...3007; offset = type - first of the range.
    static constexpr std::int64_t firstAdd = 2000;
    static constexpr std::int64_t lastAdd = 2007;
    static constexpr std::int64_t firstRemove = 3000;
    static constexpr std::int64_t lastRemove = 3007;

    static bool isTapbackType(std::int64_t type) {
        return type >= firstTapbackType && type <= lastTapbackType;
    }

    // Target guid -> the reactions standing on it, in the order the senders first reacted.
    // Messages without a standing reaction have no entry.
    static std::map<std::string, std::vector<FoldedTapback>> fold(std::vector<TapbackRow> rows);
    // "LOVE", "LIKE", "DISLIKE", "LAUGH", "EMPHASIZE", "QUESTION" for 0...5; the emoji (when not
    // empty) for 6; none otherwise.
    static std::optional<std::string> kindName(std::int64_t offset,
                                               const std::optional<std::string>& emoji);
    // The guid without a "bp:" prefix, or after the first "/" of a "p:" prefix.
    static std::string targetGUID(const std::string& associatedGUID);
};

}  // namespace orvell::messages
