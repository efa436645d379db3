#pragma once

// The Browser connector's rules for one AI app: which sites and tabs it may use, sites the person
// blocked or allowed by name, form submission, purchases and a daily cap on actions.
//
// Read leniently: an absent or null key keeps its default; a present value must have the right
// kind and is taken unchanged. Every key is written. Matching hosts against these lists (and the
// sensitive-site categories) is the Browser connector's business.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell {

enum class BrowserSitesMode {
    chosen,  // only the sites named in hosts
    all,     // every site the other rules leave open
};

template <>
struct JsonEnum<BrowserSitesMode> {
    static constexpr std::array<EnumCase<BrowserSitesMode>, 2> cases{{
        {BrowserSitesMode::chosen, "CHOSEN"},
        {BrowserSitesMode::all, "ALL"},
    }};
};

// Which sites the app may use; both keys are required when the object is present.
struct BrowserSites {
    BrowserSitesMode mode = BrowserSitesMode::chosen;
    std::vector<std::string> hosts;

    bool operator==(const BrowserSites&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            field("mode", &BrowserSites::mode),
            field("hosts", &BrowserSites::hosts),
        };
    }
};

enum class BrowserTabsMode {
    opened,  // only tabs the app opened itself
    all,     // every tab
};

template <>
struct JsonEnum<BrowserTabsMode> {
    static constexpr std::array<EnumCase<BrowserTabsMode>, 2> cases{{
        {BrowserTabsMode::opened, "OPENED"},
        {BrowserTabsMode::all, "ALL"},
    }};
};

struct BrowserRules {
    BrowserSites sites;
    // Sites the person blocked for this app.
    std::vector<std::string> blockedHosts;
    // Sites of a sensitive kind the person allowed for this app by name.
    std::vector<std::string> sensitiveHosts;
    BrowserTabsMode tabs = BrowserTabsMode::opened;
    bool allowFormSubmit = false;
    bool allowPurchases = false;
    // Kept as read, unclamped: zero or a negative cap must be treated as allowing no actions.
    std::int64_t actionsPerDay = 100;

    static const BrowserRules defaults;
    static constexpr bool isConnectorRuleSet = true;

    bool operator==(const BrowserRules&) const = default;

    static constexpr auto jsonFields() {
        constexpr FieldRule keep = FieldRule::defaultWhenMissing;
        return std::tuple{
            field("sites", &BrowserRules::sites, keep),
            field("blockedHosts", &BrowserRules::blockedHosts, keep),
            field("sensitiveHosts", &BrowserRules::sensitiveHosts, keep),
            field("tabs", &BrowserRules::tabs, keep),
            field("allowFormSubmit", &BrowserRules::allowFormSubmit, keep),
            field("allowPurchases", &BrowserRules::allowPurchases, keep),
            field("actionsPerDay", &BrowserRules::actionsPerDay, keep),
        };
    }
};

inline const BrowserRules BrowserRules::defaults{};

}  // namespace orvell
