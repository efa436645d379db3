/*
 * Decides what an app may see and send. The free functions judge a chat or a window against one
 * rule set, and the class folds the answers over its rule sets, with access checked first for
 * reading and sending. An empty list of rule sets needs care, because `all_of` is true on it, so
 * the questions that grant something test for it.
 */
#include "connectors/messages/EffectivePolicy.hpp"

#include <algorithm>
#include <limits>

namespace orvell::messages {

namespace {

bool listed(const std::vector<std::string>& list, std::string_view id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

// The smallest of the limits that are set; none when no rule set sets one; 0 without rule sets.
std::optional<std::int64_t> smallestLimit(const std::vector<MessagesRules>& ruleSets,
                                          std::optional<std::int64_t> MessagesRules::*limit) {
    // Without this, no rule sets would give none, which means no limit.
    if (ruleSets.empty()) {
        return 0;
    }
    std::optional<std::int64_t> smallest;
    for (const MessagesRules& rules : ruleSets) {
        if (const auto& value = rules.*limit) {
            // Limits none, 20 and 5 give none, then 20, then 5; an unset limit neither lowers nor
            // lifts the others.
            smallest = smallest ? std::min(*smallest, *value) : *value;
        }
    }
    return smallest;
}

}  // namespace

// The order decides: a chat both hidden and listed stays hidden, and a listed chat passes whatever
// the mode, even a group with `includeGroups` off.
bool allowsSeeing(const MessagesRules& rules, const ChatFacts& chat) {
    if (listed(rules.hiddenChatIds, chat.chatId)) {
        return false;
    }
    if (listed(rules.chats.chatIds, chat.chatId)) {
        return true;
    }
    switch (rules.chats.mode) {
        case MessagesChatsMode::chosen:
            return false;
        case MessagesChatsMode::texted:
            return chat.textedByMe;
        case MessagesChatsMode::allDirect:
            return !chat.isGroup || rules.includeGroups;
    }
    // Reached only when `mode` holds a value outside the cases; the chat is then not shown.
    return false;
}

std::optional<std::int64_t> windowStartMilliseconds(const MessagesRules& rules, WallTime now) {
    if (!rules.windowDays) {
        return std::nullopt;
    }
    // The largest integer as start puts every real message before the window; 0 days would
    // otherwise start it at `now` and let new ones in.
    if (*rules.windowDays <= 0) {
        return std::numeric_limits<std::int64_t>::max();
    }
    // With 7 days and now at 1,000,000,000,000 the start is 999,395,200,000. Saturating steps
    // avoid signed overflow, which is undefined, for a huge day count.
    return saturatingSubtract(millisecondsSince1970(now),
                              saturatingMultiply(*rules.windowDays, kMillisecondsPerDay));
}

EffectivePolicy::EffectivePolicy(std::string agentId, std::string name, AccessLevel access,
                                 std::vector<MessagesRules> ruleSets)
    : agentId_(std::move(agentId)),
      name_(std::move(name)),
      access_(access),
      ruleSets_(std::move(ruleSets)) {}

bool EffectivePolicy::canRead() const {
    return access_ != AccessLevel::off && !ruleSets_.empty();
}

bool EffectivePolicy::canSee(const ChatFacts& chat) const {
    return canRead() && std::all_of(ruleSets_.begin(), ruleSets_.end(),
                                    [&](const auto& rules) { return allowsSeeing(rules, chat); });
}

bool EffectivePolicy::canSend(const ChatFacts& chat) const {
    return access_ == AccessLevel::write && canSee(chat) &&
           std::all_of(ruleSets_.begin(), ruleSets_.end(), [&](const MessagesRules& rules) {
               // In `texted` mode whatever can be seen can be sent to, as `canSee` has already
               // passed; other modes need the chat in `sendChatIds`.
               return rules.chats.mode == MessagesChatsMode::texted ||
                      listed(rules.sendChatIds, chat.chatId);
           });
}

// Also none without rule sets, where it says nothing about access; that is for `canRead`.
std::optional<std::int64_t> EffectivePolicy::windowStartMilliseconds(WallTime now) const {
    std::optional<std::int64_t> latest;
    for (const MessagesRules& rules : ruleSets_) {
        if (const auto start = messages::windowStartMilliseconds(rules, now)) {
            // Windows of 30 and 7 days give the 7-day start, as it is later.
            latest = latest ? std::max(*latest, *start) : *start;
        }
    }
    return latest;
}

bool EffectivePolicy::hidesCodes() const {
    return std::any_of(ruleSets_.begin(), ruleSets_.end(),
                       [](const MessagesRules& rules) { return rules.hideCodes; });
}

bool EffectivePolicy::pausesOnBurst() const {
    return std::any_of(ruleSets_.begin(), ruleSets_.end(),
                       [](const MessagesRules& rules) { return rules.pausesOnBurst; });
}

bool EffectivePolicy::approvesEachSend() const {
    return std::any_of(ruleSets_.begin(), ruleSets_.end(),
                       [](const MessagesRules& rules) { return rules.approveEachSend; });
}

bool EffectivePolicy::allowsLinks() const {
    return !ruleSets_.empty() &&
           std::all_of(ruleSets_.begin(), ruleSets_.end(),
                       [](const MessagesRules& rules) { return rules.allowLinks; });
}

bool EffectivePolicy::hides(std::string_view chatId) const {
    return std::any_of(ruleSets_.begin(), ruleSets_.end(), [&](const MessagesRules& rules) {
        return listed(rules.hiddenChatIds, chatId);
    });
}

std::optional<std::int64_t> EffectivePolicy::sendsPerHour() const {
    return smallestLimit(ruleSets_, &MessagesRules::sendsPerHour);
}

std::optional<std::int64_t> EffectivePolicy::sendsPerDay() const {
    return smallestLimit(ruleSets_, &MessagesRules::sendsPerDay);
}

std::optional<std::int64_t> EffectivePolicy::newPeoplePerDay() const {
    // 0 forbids, while none would mean no limit.
    if (access_ != AccessLevel::write) {
        return 0;
    }
    return smallestLimit(ruleSets_, &MessagesRules::newPeoplePerDay);
}

}  // namespace orvell::messages
