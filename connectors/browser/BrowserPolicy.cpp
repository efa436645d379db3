/*
 * Reduces a held policy to the single answers the tools ask for: a site verdict, yes-or-no
 * permissions and a daily cap. The functions keep no state; each works only from the policy passed
 * in.
 */
#include "connectors/browser/BrowserPolicy.hpp"

#include <algorithm>

namespace orvell::browser {

SiteVerdict verdict(const BrowserPolicy& policy, std::string_view address) {
    return SiteRules::verdict(address, policy.ruleSets);
}

bool seesAllTabs(const BrowserPolicy& policy) {
    return policy.all([](const BrowserRules& r) { return r.tabs == BrowserTabsMode::all; });
}

bool allowsFormSubmit(const BrowserPolicy& policy) {
    // Any access level but write answers no, whatever the rule sets say.
    return policy.access == AccessLevel::write &&
           policy.all([](const BrowserRules& r) { return r.allowFormSubmit; });
}

bool allowsPurchases(const BrowserPolicy& policy) {
    return policy.access == AccessLevel::write &&
           policy.all([](const BrowserRules& r) { return r.allowPurchases; });
}

std::int64_t actionsPerDay(const BrowserPolicy& policy) {
    if (policy.ruleSets.empty()) {
        return 0;
    }
    // Caps of 50, 20 and 30 give 20.
    std::int64_t cap = policy.ruleSets.front().actionsPerDay;
    for (const BrowserRules& rules : policy.ruleSets) {
        cap = std::min(cap, rules.actionsPerDay);
    }
    return cap;
}

}  // namespace orvell::browser
