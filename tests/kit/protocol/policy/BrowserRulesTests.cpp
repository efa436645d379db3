/*
 * Checks how browser rules are written as JSON and read back. A read starts from the defaults and
 * lays the given keys over them, so each lambda in the read cases states just the difference from
 * default rules. A wrong kind or an unknown mode fails the whole read and reports the path of the
 * bad key.
 */
#include "kit/protocol/policy/BrowserRules.hpp"

#include <gtest/gtest.h>

#include "kit/protocol/policy/ConnectorRuleSet.hpp"
#include "tests/kit/protocol/policy/RuleSetTesting.hpp"
#include "tests/support/JsonFixtures.hpp"

namespace orvell {
namespace {

using Rules = BrowserRules;

static_assert(ConnectorRuleSet<BrowserRules>);

TEST(BrowserRulesTest, DefaultsAreWrittenWithEveryKey) {
    // Keys come out in alphabetical order, so a new field has to be slotted into this text by
    // name.
    EXPECT_EQ(encodeJson(BrowserRules::defaults),
              R"({"actionsPerDay":100,"allowFormSubmit":false,"allowPurchases":false,)"
              R"("blockedHosts":[],"sensitiveHosts":[],"sites":{"hosts":[],"mode":"CHOSEN"},)"
              R"("tabs":"OPENED"})");
}

TEST(BrowserRulesTest, ReadingKeepsDefaultsAndTakesValuesUnchanged) {
    expectRulesRead<Rules>({
        {"{}", {}},
        {R"({"sites":null,"blockedHosts":null,"sensitiveHosts":null,"tabs":null,)"
         R"("allowFormSubmit":null,"allowPurchases":null,"actionsPerDay":null})",
         {}},
        {R"({"tabs":"OPENED"})", {}},
        {R"({"tabs":"ALL"})", [](Rules& r) { r.tabs = BrowserTabsMode::all; }},
        {R"({"actionsPerDay":100000})", [](Rules& r) { r.actionsPerDay = 100000; }},
        {R"({"actionsPerDay":-5})", [](Rules& r) { r.actionsPerDay = -5; }},
        {R"({"sites":{"mode":"ALL","hosts":["example.com"]},"blockedHosts":["a.test","a.test"],)"
         R"("sensitiveHosts":["bank.test"],"allowFormSubmit":true,"allowPurchases":true})",
         [](Rules& r) {
             r.sites = {BrowserSitesMode::all, {"example.com"}};
             // Repeats in a list are kept; reading does not deduplicate.
             r.blockedHosts = {"a.test", "a.test"};
             r.sensitiveHosts = {"bank.test"};
             r.allowFormSubmit = true;
             r.allowPurchases = true;
         }},
    });
}

TEST(BrowserRulesTest, WrongKindsAndUnknownModesFailTheRuleSet) {
    // Mode texts match by exact case and per enum: CHOSEN is a sites mode but not a tabs mode, and
    // OPENED is the reverse. Once sites is given as an object it needs both keys, unlike the outer
    // rules, where a missing key keeps its default.
    expectRulesFail<Rules>({
        {R"({"tabs":"opened"})", "tabs"},
        {R"({"tabs":"all"})", "tabs"},
        {R"({"tabs":"CHOSEN"})", "tabs"},
        {R"({"tabs":1})", "tabs"},
        {R"({"sites":{"mode":"ALL"}})", "sites.hosts"},
        {R"({"sites":{"hosts":[]}})", "sites.mode"},
        {R"({"sites":{"mode":"OPENED","hosts":[]}})", "sites.mode"},
        {R"({"blockedHosts":["a.test",false]})", "blockedHosts[1]"},
        {R"({"allowPurchases":"false"})", "allowPurchases"},
        {R"({"actionsPerDay":"100"})", "actionsPerDay"},
    });
}

TEST(BrowserRulesTest, WrittenRulesReadBack) {
    Rules rules;
    rules.sites = {BrowserSitesMode::chosen, {"example.com", "docs.example.com"}};
    rules.tabs = BrowserTabsMode::all;
    // Zero differs from the default 100, so dropping it on writing would show up here.
    rules.actionsPerDay = 0;
    expectReadsBack(rules);
}

}  // namespace
}  // namespace orvell
