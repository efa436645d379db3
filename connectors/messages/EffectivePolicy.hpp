#pragma once

// The rule questions of the Messages connector. `allowsSeeing` and `windowStartMilliseconds`
// answer them for one rule set; an EffectivePolicy answers them for one app over all its rule
// sets, taking the most restrictive answer: every set must allow seeing, sending and links, any
// set may ask for hidden codes, approval or burst pauses, the smallest limit and the latest window
// start win, and without a rule set nothing is allowed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/messages/Milliseconds.hpp"
#include "kit/protocol/policy/AgentPolicy.hpp"
#include "kit/protocol/policy/MessagesRules.hpp"

namespace orvell::messages {

// What the rules need to know of one chat.
struct ChatFacts {
    std::string chatId;  // the opaque "chat_…" identifier apps see
    bool isGroup = false;
    bool textedByMe = false;  // the person has sent at least one message in it

    bool operator==(const ChatFacts&) const = default;
};

// Whether one rule set lets the app see the chat: a hidden chat never, a listed chat always,
// otherwise as the mode says.
bool allowsSeeing(const MessagesRules& rules, const ChatFacts& chat);

// The earliest time (milliseconds since 1970, included) from which one rule set lets the app see
// messages; none when the rule set has no window. A window of zero or fewer days is closed: its
// start lies after every time there is. A window too long to count starts at the earliest time.
std::optional<std::int64_t> windowStartMilliseconds(const MessagesRules& rules, WallTime now);

// Days of a window in milliseconds.
inline constexpr std::int64_t kMillisecondsPerDay = 86'400'000;

class EffectivePolicy {
public:
    EffectivePolicy(std::string agentId, std::string name, AccessLevel access,
                    std::vector<MessagesRules> ruleSets);

    const std::string& agentId() const { return agentId_; }
    const std::string& name() const { return name_; }
    AccessLevel access() const { return access_; }
    const std::vector<MessagesRules>& ruleSets() const { return ruleSets_; }

    bool canRead() const;
    bool canSee(const ChatFacts& chat) const;
    bool canSend(const ChatFacts& chat) const;
    // The latest start among the rule sets that have a window; none when none has one.
    std::optional<std::int64_t> windowStartMilliseconds(WallTime now) const;
    bool hidesCodes() const;
    bool pausesOnBurst() const;
    bool approvesEachSend() const;
    bool allowsLinks() const;
    // The chat is in some rule set's hidden list.
    bool hides(std::string_view chatId) const;
    // Smallest limit among the rule sets that set one; none: no limit; 0 without a rule set.
    std::optional<std::int64_t> sendsPerHour() const;
    std::optional<std::int64_t> sendsPerDay() const;
    // As the send limits, and 0 unless the app may write.
    std::optional<std::int64_t> newPeoplePerDay() const;

    bool operator==(const EffectivePolicy&) const = default;

private:
    std::string agentId_;
    std::string name_;
    AccessLevel access_;
    std::vector<MessagesRules> ruleSets_;
};

}  // namespace orvell::messages
