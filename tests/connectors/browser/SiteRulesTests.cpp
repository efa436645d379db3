/*
 * Checks, table by table, how an address becomes a verdict on whether an app may use a site. The
 * first tables cover taking the host from an address, normalising it, matching it against a
 * pattern and spotting sensitive sites; the verdict tables then combine these with a person's
 * rules. The last tests cover the sentence shown for a refusal and the form of the built-in host
 * lists. The cases share nothing but constants, so each row can be read, added or removed alone.
 */
#include "connectors/browser/SiteRules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace orvell::browser {
namespace {

using Kind = SiteVerdict::Kind;

const std::string kWebPages(SiteRules::webPagesOnly);
const std::string kOwnSite(SiteRules::ownSite);

// Sets the chosen sites and leaves the blocked and sensitive lists at their defaults; tests that
// need those fill them in afterwards.
BrowserRules chosen(std::vector<std::string> hosts) {
    BrowserRules rules;
    rules.sites = {BrowserSitesMode::chosen, std::move(hosts)};
    return rules;
}

BrowserRules allSites() {
    BrowserRules rules;
    rules.sites.mode = BrowserSitesMode::all;
    return rules;
}

// The percent-encoded hosts are judged after decoding. %E2%84%AA is the KELVIN SIGN, which
// lower-cases to a plain k, so accepting it would turn the address into kelvin.com; decoded
// spaces, control characters, percent signs and backslashes are refused as well.
TEST(SiteRulesTest, HostsOfAddresses) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"https://WWW.Example.COM./path", "example.com"},
        {"HTTP://shop.example.com:8080/x?y#z", "shop.example.com"},
        {"https://user:pw@example.com/", "example.com"},
        {"https://www.www.example.com/", "www.example.com"},
        {"https://orvell%2Eapp/", "orvell.app"},
        {"http://[::1]:80/", "[::1]"},
        {"ftp://example.com/", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"about:blank", std::nullopt},
        {"chrome://settings", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"example.com/page", std::nullopt},
        {"https:///path", std::nullopt},
        {"https://./", std::nullopt},
        // Strict parsing: spaces, backslashes and raw non-ASCII do not parse.
        {"https://exa mple.com/", std::nullopt},
        {"https://example.com\\@evil.com/", std::nullopt},
        {"https://exämple.com/", std::nullopt},
        // Decoded hosts a browser would read differently.
        {"https://a%20b.com/", std::nullopt},
        {"https://a%09b.com/", std::nullopt},
        {"https://a%0Ab.com/", std::nullopt},
        {"https://a%25b.com/", std::nullopt},
        {"https://a%5Cb.com/", std::nullopt},
        {"https://%E2%84%AAelvin.com/", std::nullopt},
        {"https://a%7Fb.com/", std::nullopt},
    };
    for (const auto& [address, expected] : cases) {
        EXPECT_EQ(SiteRules::host(address), expected) << address;
    }
}

TEST(SiteRulesTest, NormalisingHosts) {
    const std::pair<std::string, std::string> cases[] = {
        {"Example.COM", "example.com"},
        {"www.example.com", "example.com"},
        {"www.www.example.com", "www.example.com"},
        {"example.com...", "example.com"},
        {"\texample.com ", "example.com"},
        {"\xC2\xA0"
         "example.com\xE3\x80\x80",
         "example.com"},                     // no-break and ideographic spaces
        {"\nexample.com", "\nexample.com"},  // line breaks stay
        {"\xE2\x84\xAA"
         "elvin.com",
         "kelvin.com"},  // KELVIN SIGN
        {"WWW.", "www"},
        {"", ""},
    };
    for (const auto& [host, expected] : cases) {
        EXPECT_EQ(SiteRules::normalized(host), expected) << host;
    }
}

TEST(SiteRulesTest, MatchingIsByWholeLabels) {
    // A pattern covers its own host and the subdomains below it, not its parent. badexample.com
    // ends in example.com, but a "d" stands before it where a dot is needed. Both sides are
    // normalised first. A blank pattern matches nothing, so an empty entry in a list cannot cover
    // every site.
    const std::tuple<std::string, std::string, bool> cases[] = {
        {"example.com", "example.com", true},
        {"a.b.example.com", "example.com", true},
        {"EXAMPLE.com.", "www.Example.com", true},
        {"badexample.com", "example.com", false},
        {"example.com", "a.example.com", false},
        {"example.com", "", false},
        {"example.com", "  ", false},
    };
    for (const auto& [host, pattern, matches] : cases) {
        EXPECT_EQ(SiteRules::hostMatches(host, pattern), matches) << host << " ~ " << pattern;
    }
}

// Host entries with a path match by plain prefix: "/vault" covers "/vaults/abc" but not "/home". A
// word such as "bank" counts inside a label, as in mybank.example.com, but not as the top-level
// label in example.bank.
TEST(SiteRulesTest, SensitiveCategories) {
    using C = SensitiveCategory;
    // For paths on other sites, "security" counts after "account" but neither alone nor before it,
    // while "billing" and "2fa" count by themselves, at any depth and in any case. %70 is "p", so
    // "%70assword" is read as "password".
    const std::pair<std::string, std::optional<C>> cases[] = {
        {"https://lastpass.com/", C::passwords},
        {"https://my.1password.com/vault", C::passwords},
        {"https://my.1password.com/vaults/abc", C::passwords},
        {"https://my.1password.com/home", std::nullopt},
        {"https://www.paypal.com/", C::money},
        {"https://mybank.example.com/", C::money},
        {"https://app.creditunion-west.org/", C::money},
        {"https://brokerage.example.com/", C::money},
        {"https://example.bank/", std::nullopt},
        {"//online.chase.com/", C::money},  // the scheme is not looked at
        {"https://github.com/settings/keys", C::accountSettings},
        {"https://github.com/orvell", std::nullopt},
        {"https://myaccount.google.com/", C::accountSettings},
        {"https://example.com/account/security", C::accountSettings},
        {"https://example.com/security", std::nullopt},
        {"https://example.com/security/account", std::nullopt},
        {"https://example.com/Billing", C::accountSettings},
        {"https://example.com/a/b/2FA/c", C::accountSettings},
        {"https://example.com/me/%70assword", C::accountSettings},  // decoded path
        {"not a url", std::nullopt},
        {"mailto:someone", std::nullopt},
    };
    for (const auto& [address, expected] : cases) {
        EXPECT_EQ(SiteRules::sensitiveCategory(address), expected) << address;
    }
}

// The order of precedence shows where two rules meet. A block by the person wins over a chosen
// site and over a sensitive one, and the sensitive category wins over a site that was not chosen.
TEST(SiteRulesTest, VerdictsForOneRuleSet) {
    BrowserRules blockedAndChosen = chosen({"example.com"});
    blockedAndChosen.blockedHosts = {"example.com"};
    BrowserRules blockedBank = allSites();
    blockedBank.blockedHosts = {"paypal.com"};
    BrowserRules allowedBankAll = allSites();
    allowedBankAll.sensitiveHosts = {"paypal.com"};
    // Naming a sensitive site lifts just that one barrier. With all sites open paypal.com becomes
    // allowed, but with chosen sites it still has to be among them and is otherwise not chosen.
    // The reverse holds too: choosing paypal.com without naming it as sensitive still gives the
    // money verdict.
    BrowserRules allowedBankChosen = chosen({"example.com"});
    allowedBankChosen.sensitiveHosts = {"paypal.com"};
    const SiteVerdict money = SiteVerdict::sensitive(SensitiveCategory::money);

    // The own-site rows show that the host is decoded and normalised before the comparison, and
    // that subdomains count while notorvell.app, which merely ends in the same letters, does not.
    const std::tuple<std::string, BrowserRules, SiteVerdict> cases[] = {
        {"https://example.com/", chosen({"example.com"}), SiteVerdict::allowed()},
        {"https://a.example.com/", chosen({"example.com"}), SiteVerdict::allowed()},
        {"https://notexample.com/", chosen({"example.com"}), SiteVerdict::notChosen()},
        {"https://example.com/", chosen({}), SiteVerdict::notChosen()},
        {"https://example.com/", allSites(), SiteVerdict::allowed()},
        {"https://example.com/", blockedAndChosen, SiteVerdict::blockedByPerson()},
        {"https://paypal.com/", blockedBank, SiteVerdict::blockedByPerson()},
        {"https://paypal.com/", allSites(), money},
        {"https://paypal.com/", chosen({"paypal.com"}), money},
        {"https://paypal.com/", chosen({}), money},
        {"https://paypal.com/", allowedBankAll, SiteVerdict::allowed()},
        {"https://paypal.com/", allowedBankChosen, SiteVerdict::notChosen()},
        {"ftp://example.com/", allSites(), SiteVerdict::never(kWebPages)},
        {"about:blank", allSites(), SiteVerdict::never(kWebPages)},
        {"https://orvell.app/rules", allSites(), SiteVerdict::never(kOwnSite)},
        {"https://orvell%2Eapp/", allSites(), SiteVerdict::never(kOwnSite)},
        {"https://Docs.Orvell.App./", allSites(), SiteVerdict::never(kOwnSite)},
        {"https://notorvell.app/", allSites(), SiteVerdict::allowed()},
    };
    for (const auto& [address, rules, expected] : cases) {
        EXPECT_EQ(SiteRules::verdict(address, rules), expected) << address;
    }
}

TEST(SiteRulesTest, EveryRuleSetMustAllow) {
    BrowserRules blocks = allSites();
    blocks.blockedHosts = {"example.com"};
    // The blocking set stands second, so code that stopped at the first set that allows would fail
    // here. The result is the refusing set's own verdict.
    const std::vector<BrowserRules> sets{allSites(), blocks};
    EXPECT_EQ(SiteRules::verdict("https://example.com/", sets), SiteVerdict::blockedByPerson());
    // No rule sets means no access. A plain check that every set allows would be true for an empty
    // list and let everything through.
    EXPECT_EQ(SiteRules::verdict("https://example.com/", std::vector<BrowserRules>{}),
              SiteVerdict::notChosen());
    EXPECT_TRUE(SiteRules::verdict("https://example.com/", std::vector{allSites(), allSites()})
                    .isAllowed());
}

TEST(SiteRulesTest, RefusalSentences) {
    const std::optional<std::string> host = "paypal.com";
    // A host that opens the sentence gets a capital letter, while inside the sentence it stays as
    // it is. With no host, "that page" takes its place. A never verdict gives its own reason and
    // leaves the host out.
    const std::tuple<SiteVerdict, std::optional<std::string>, std::string> cases[] = {
        {SiteVerdict::allowed(), host, ""},
        {SiteVerdict::notChosen(), host,
         "The user hasn't let this app use paypal.com. They choose its sites in Orvell."},
        {SiteVerdict::notChosen(), std::nullopt,
         "The user hasn't let this app use that page. They choose its sites in Orvell."},
        {SiteVerdict::blockedByPerson(), host, "The user blocked paypal.com for this app."},
        {SiteVerdict::sensitive(SensitiveCategory::money), host,
         "Paypal.com looks like a bank, payment or money site, which Orvell keeps every app away "
         "from unless the user allows that site by name."},
        {SiteVerdict::sensitive(SensitiveCategory::passwords), std::nullopt,
         "That page looks like a password manager, which Orvell keeps every app away from unless "
         "the user allows that site by name."},
        {SiteVerdict::sensitive(SensitiveCategory::accountSettings), std::string("github.com"),
         "Github.com looks like an account, security or payment settings page, which Orvell "
         "keeps every app away from unless the user allows that site by name."},
        {SiteVerdict::never(kOwnSite), host, kOwnSite},
    };
    for (const auto& [verdict, shown, sentence] : cases) {
        EXPECT_EQ(verdict.refusal(shown), sentence);
    }
}

TEST(SiteRulesTest, TheBuiltInListsHaveTheirForms) {
    // Each row holds a list, its exact length and the one path that may occur in it. Adding or
    // removing a built-in host means changing the count here as well.
    const std::tuple<std::span<const std::string_view>, std::size_t, std::string_view> lists[] = {
        {SiteRules::passwordHosts(), 19, "/vault"},
        {SiteRules::moneyHosts(), 69, ""},
        {SiteRules::accountSettingsHosts(), 15, "/settings"},
    };
    // Shared by the three lists, so an entry may not be repeated within one list or appear in two
    // categories.
    std::set<std::string_view> seen;
    for (const auto& [entries, count, path] : lists) {
        EXPECT_EQ(entries.size(), count);
        std::vector<std::string_view> withPath;
        for (std::string_view entry : entries) {
            EXPECT_TRUE(seen.insert(entry).second) << "twice: " << entry;
            // Without a slash find() returns npos and the whole entry is the host. For an entry
            // like a.com/vault the host is a.com, and "/vault" is what gets collected below.
            const std::string_view host = entry.substr(0, entry.find('/'));
            EXPECT_NE(host.find('.'), std::string_view::npos) << entry;
            EXPECT_FALSE(host.starts_with("www.")) << entry;
            // Entries must already be in normalised form, because an address's host is normalised
            // before it is compared; one with a capital or a final dot might not be found.
            EXPECT_EQ(SiteRules::normalized(host), host) << entry;
            EXPECT_TRUE(std::all_of(entry.begin(), entry.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                       c == '/';
            })) << entry;
            if (host.size() != entry.size()) {
                withPath.push_back(entry.substr(host.size()));
            }
        }
        if (path.empty()) {
            EXPECT_TRUE(withPath.empty());
        } else {
            // Exactly one entry of the list may carry a path, and it must be this one.
            EXPECT_EQ(withPath, std::vector<std::string_view>{path});
        }
    }
}

}  // namespace
}  // namespace orvell::browser
