#pragma once

// The browser view of an app's held policy: several rule sets combine so that the strictest wins.

#include <cstdint>
#include <string_view>

#include "connectors/browser/SiteRules.hpp"
#include "kit/protocol/policy/BrowserRules.hpp"
#include "kit/protocol/policy/HeldPolicy.hpp"

namespace orvell::browser {

using BrowserPolicy = HeldPolicy<BrowserRules>;

// The site verdict of `address` over the policy's rule sets.
SiteVerdict verdict(const BrowserPolicy& policy, std::string_view address);
// A rule set, and every rule set's tabs are ALL.
bool seesAllTabs(const BrowserPolicy& policy);
// WRITE access, a rule set, and every rule set allows it.
bool allowsFormSubmit(const BrowserPolicy& policy);
bool allowsPurchases(const BrowserPolicy& policy);
// The smallest cap of the rule sets; 0 without one.
std::int64_t actionsPerDay(const BrowserPolicy& policy);

}  // namespace orvell::browser
