#pragma once

// The Reminders connector's rules for one AI app: which reminder lists it may see and change,
// deletion, and caps on changes per hour and per day.
//
// Read leniently: an absent or null key keeps its default; a present value must have the right
// kind and is taken unchanged. Every key is written.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell {

enum class RemindersListsMode {
    chosen,  // only the lists named in listIds
    all,     // every list
};

template <>
struct JsonEnum<RemindersListsMode> {
    static constexpr std::array<EnumCase<RemindersListsMode>, 2> cases{{
        {RemindersListsMode::chosen, "CHOSEN"},
        {RemindersListsMode::all, "ALL"},
    }};
};

// Which reminder lists the app may see; both keys are required when the object is present.
struct RemindersLists {
    RemindersListsMode mode = RemindersListsMode::chosen;
    std::vector<std::string> listIds;

    bool operator==(const RemindersLists&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("mode", &RemindersLists::mode),
            field("listIds", &RemindersLists::listIds),
        };
    }
};

struct RemindersRules {
    RemindersLists lists;
    // Never visible, whatever the mode.
    std::vector<std::string> hiddenListIds;
    // Lists in which the app may change reminders (only those it may also see).
    std::vector<std::string> changeListIds;
    bool allowDelete = false;
    // Change caps, kept as read, unclamped: zero or a negative cap must be treated as allowing no
    // changes.
    std::int64_t changesPerHour = 30;
    std::int64_t changesPerDay = 200;

    static const RemindersRules defaults;
    static constexpr bool isConnectorRuleSet = true;

    bool operator==(const RemindersRules&) const = default;

    bool allowsSeeing(std::string_view listId) const;
    bool allowsChanging(std::string_view listId) const;

    static constexpr auto jsonFields() {
        constexpr FieldRule keep = FieldRule::defaultWhenMissing;
        return std::tuple{
            field("lists", &RemindersRules::lists, keep),
            field("hiddenListIds", &RemindersRules::hiddenListIds, keep),
            field("changeListIds", &RemindersRules::changeListIds, keep),
            field("allowDelete", &RemindersRules::allowDelete, keep),
            field("changesPerHour", &RemindersRules::changesPerHour, keep),
            field("changesPerDay", &RemindersRules::changesPerDay, keep),
        };
    }
};

inline const RemindersRules RemindersRules::defaults{};

}  // namespace orvell
