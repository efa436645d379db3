/*
 * Turns a log of added and removed reactions into the ones still standing on each message. Rows
 * are replayed in row order into two tables: the current reaction per message and sender, and the
 * order in which senders first reacted. The result joins the two, so removals change what stands
 * but not the order.
 */
#include "connectors/messages/TapbackFolder.hpp"

#include <algorithm>
#include <array>

namespace orvell::messages {

std::optional<std::string> TapbackFolder::kindName(std::int64_t offset,
                                                   const std::optional<std::string>& emoji) {
    static constexpr std::array<const char*, 6> kinds{"LOVE",  "LIKE",      "DISLIKE",
                                                      "LAUGH", "EMPHASIZE", "QUESTION"};
    if (offset >= 0 && offset < static_cast<std::int64_t>(kinds.size())) {
        return std::string(kinds[static_cast<std::size_t>(offset)]);
    }
    // Offset 7 lies within the add and remove ranges but has no name, so fold skips such rows, as
    // it does an offset 6 without an emoji.
    if (offset == 6 && emoji && !emoji->empty()) {
        return *emoji;
    }
    return std::nullopt;
}

std::string TapbackFolder::targetGUID(const std::string& associatedGUID) {
    if (associatedGUID.starts_with("bp:")) {
        return associatedGUID.substr(3);
    }
    // "p:0/ABC" gives "ABC"; a "p:" without a slash is returned whole.
    if (associatedGUID.starts_with("p:")) {
        const std::size_t slash = associatedGUID.find('/');
        if (slash != std::string::npos) {
            return associatedGUID.substr(slash + 1);
        }
    }
    return associatedGUID;
}

std::map<std::string, std::vector<FoldedTapback>> TapbackFolder::fold(
    std::vector<TapbackRow> rows) {
    // The replay below depends on this order, since a removal only affects additions that came
    // before it.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const TapbackRow& a, const TapbackRow& b) { return a.rowID < b.rowID; });
    std::map<std::string, std::map<std::string, std::string>> standing;
    std::map<std::string, std::vector<std::string>> firstSeen;
    for (const TapbackRow& row : rows) {
        const std::int64_t type = row.associatedMessageType;
        const bool isAdd = type >= firstAdd && type <= lastAdd;
        const bool isRemove = type >= firstRemove && type <= lastRemove;
        if (!isAdd && !isRemove) {
            continue;
        }
        const auto kind = kindName(type - (isAdd ? firstAdd : firstRemove), row.emoji);
        if (!kind) {
            continue;
        }
        const std::string target = targetGUID(row.associatedMessageGUID);
        if (isAdd) {
            // A sender has one reaction per message, so a new one replaces the last.
            standing[target][row.sender] = *kind;
            auto& senders = firstSeen[target];
            // Someone who removes a reaction and reacts again keeps their first place.
            if (std::find(senders.begin(), senders.end(), row.sender) == senders.end()) {
                senders.push_back(row.sender);
            }
        } else if (auto onTarget = standing.find(target); onTarget != standing.end()) {
            auto entry = onTarget->second.find(row.sender);
            // Only the standing kind can be removed: after LOVE, then LIKE, a removal of LOVE
            // leaves LIKE in place.
            if (entry != onTarget->second.end() && entry->second == *kind) {
                onTarget->second.erase(entry);
            }
        }
    }
    std::map<std::string, std::vector<FoldedTapback>> folded;
    for (const auto& [target, senders] : firstSeen) {
        // Each target in firstSeen was also entered in standing by the same addition, so this
        // lookup adds nothing.
        const auto& kinds = standing[target];
        std::vector<FoldedTapback> reactions;
        for (const std::string& sender : senders) {
            if (auto entry = kinds.find(sender); entry != kinds.end()) {
                reactions.push_back({sender, entry->second});
            }
        }
        if (!reactions.empty()) {
            folded.emplace(target, std::move(reactions));
        }
    }
    return folded;
}

}  // namespace orvell::messages
