#pragma once

// The Messages connector's rules for one AI app: which chats it may see and how far back, where
// it may send, how often, and when the person must approve or resume.
//
// Read leniently: an absent or null key keeps its default, except the four limits whose null means
// "no limit". Nothing is clamped or sorted on reading, and every key is written.
//
// MessagesRules is deliberately not a ConnectorRuleSet: the Messages connector keeps its policies
// in a book of its own, so no HeldPolicyBook of these rules can be formed.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell {

// Which chats the app may see besides those named in `chatIds`.
enum class MessagesChatsMode {
    chosen,     // only the chats named in chatIds
    allDirect,  // every one-to-one chat; group chats too when includeGroups is true
    texted,     // every chat in which the person has sent a message
};

template <>
struct JsonEnum<MessagesChatsMode> {
    static constexpr std::array<EnumCase<MessagesChatsMode>, 3> cases{{
        {MessagesChatsMode::chosen, "CHOSEN"},
        {MessagesChatsMode::allDirect, "ALL_DIRECT"},
        {MessagesChatsMode::texted, "TEXTED"},
    }};
};

// A chat named in chatIds is visible whatever the mode; both keys are required when present.
struct MessagesChats {
    MessagesChatsMode mode = MessagesChatsMode::chosen;
    std::vector<std::string> chatIds;

    bool operator==(const MessagesChats&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("mode", &MessagesChats::mode),
            field("chatIds", &MessagesChats::chatIds),
        };
    }
};

struct MessagesRules {
    MessagesChats chats;
    // Never visible, whatever else the rules say.
    std::vector<std::string> hiddenChatIds;
    bool includeGroups = false;
    // Whether one-time codes in message texts are withheld.
    bool hideCodes = true;
    // Days back the app may see; none: no limit. The value is kept as read: a zero or negative
    // window must be treated as closed (nothing visible) by the connector, never as no limit.
    std::optional<std::int64_t> windowDays = 30;
    std::vector<std::string> sendChatIds;
    bool allowLinks = false;
    // Send caps; none: no limit. As read, unclamped: zero or a negative cap allows no sends.
    std::optional<std::int64_t> sendsPerHour = 10;
    std::optional<std::int64_t> sendsPerDay = 40;
    bool approveEachSend = false;
    // People without an existing chat the app may text per day; 0 (or less): none; none: no
    // limit.
    std::optional<std::int64_t> newPeoplePerDay = 0;
    bool pausesOnBurst = true;

    // The rules for every key a policy leaves out.
    static const MessagesRules defaults;
    // Sends within one minute that make a burst (when pausesOnBurst is true).
    static constexpr std::int64_t burstSendLimit = 5;

    bool operator==(const MessagesRules&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("chats", &MessagesRules::chats, FieldRule::defaultWhenMissing),
            field("hiddenChatIds", &MessagesRules::hiddenChatIds, FieldRule::defaultWhenMissing),
            field("includeGroups", &MessagesRules::includeGroups, FieldRule::defaultWhenMissing),
            field("hideCodes", &MessagesRules::hideCodes, FieldRule::defaultWhenMissing),
            field("windowDays", &MessagesRules::windowDays, FieldRule::defaultWhenAbsent),
            field("sendChatIds", &MessagesRules::sendChatIds, FieldRule::defaultWhenMissing),
            field("allowLinks", &MessagesRules::allowLinks, FieldRule::defaultWhenMissing),
            field("sendsPerHour", &MessagesRules::sendsPerHour, FieldRule::defaultWhenAbsent),
            field("sendsPerDay", &MessagesRules::sendsPerDay, FieldRule::defaultWhenAbsent),
            field("approveEachSend", &MessagesRules::approveEachSend,
                  FieldRule::defaultWhenMissing),
            field("newPeoplePerDay", &MessagesRules::newPeoplePerDay, FieldRule::defaultWhenAbsent),
            field("pausesOnBurst", &MessagesRules::pausesOnBurst, FieldRule::defaultWhenMissing),
        };
    }
};

inline const MessagesRules MessagesRules::defaults{};

}  // namespace orvell
