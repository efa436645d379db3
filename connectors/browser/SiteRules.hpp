#pragma once

// Whether an app may use a page, from the page's address and the app's Browser rule sets. Pages
// that are not web pages and Orvell's own site are never allowed; hosts the person blocked are
// refused; in the CHOSEN mode only the chosen hosts pass; pages that look like a password
// manager, a bank or payment site, or an account or security settings page are refused unless
// the person allowed that host by name. Pure functions; safe from any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/protocol/policy/BrowserRules.hpp"

namespace orvell::browser {

enum class SensitiveCategory { money, passwords, accountSettings };

// "money", "passwords", "accountSettings".
std::string_view rawValue(SensitiveCategory category);
// The phrase a refusal uses: "a bank, payment or money site", ...
std::string_view words(SensitiveCategory category);

class SiteVerdict {
public:
    enum class Kind { allowed, notChosen, blockedByPerson, sensitive, never };

    static SiteVerdict allowed() { return SiteVerdict(Kind::allowed); }
    static SiteVerdict notChosen() { return SiteVerdict(Kind::notChosen); }
    static SiteVerdict blockedByPerson() { return SiteVerdict(Kind::blockedByPerson); }
    static SiteVerdict sensitive(SensitiveCategory category);
    // A page no app may use; the sentence is the refusal.
    static SiteVerdict never(std::string sentence);

    Kind kind() const { return kind_; }
    bool isAllowed() const { return kind_ == Kind::allowed; }
    const std::optional<SensitiveCategory>& category() const { return category_; }

    // The sentence for the app; the host shown is `host`, or "that page". Empty for allowed.
    std::string refusal(const std::optional<std::string>& host) const;

    bool operator==(const SiteVerdict&) const = default;

private:
    explicit SiteVerdict(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::optional<SensitiveCategory> category_;
    std::string sentence_;
};

namespace SiteRules {

inline constexpr std::string_view webPagesOnly =
    "Orvell only uses web pages (http and https), never browser or file pages.";
inline constexpr std::string_view ownSite =
    "Orvell never lets an app use Orvell's own site, where the user sets its rules.";

// The normalised host of an http or https address; none for any other address, one that does
// not parse (strict RFC 3986), or a host that once decoded holds a control character, a space,
// "%", "\" or a byte above 0x7E.
std::optional<std::string> host(std::string_view address);
// The address parses (strict RFC 3986) and has a host that is not empty; any scheme.
bool hasHost(std::string_view address);
// Lower case (Unicode), trimmed of space separators and tabs, without trailing dots and without
// one leading "www.".
std::string normalized(std::string_view host);
// The host is the pattern's host or lies under it, by whole labels; an empty pattern matches
// nothing. Both are normalised first.
bool hostMatches(std::string_view host, std::string_view pattern);
std::optional<SensitiveCategory> sensitiveCategory(std::string_view address);

SiteVerdict verdict(std::string_view address, const BrowserRules& rules);
// The first verdict that is not allowed, in order; notChosen without rule sets.
SiteVerdict verdict(std::string_view address, std::span<const BrowserRules> ruleSets);

// The built-in host lists (one table in SiteLists.cpp).
std::span<const std::string_view> passwordHosts();
std::span<const std::string_view> moneyHosts();
std::span<const std::string_view> accountSettingsHosts();

}  // namespace SiteRules

}  // namespace orvell::browser
