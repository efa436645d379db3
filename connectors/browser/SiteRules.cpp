/*
 * Decides whether an app may use the page at an address. The address is split and decoded, its
 * host is brought to one normal form, and verdict tests that host against the service's own site,
 * the rules' host lists and the built-in sensitive categories, in an order that settles which
 * refusal wins. With several rule sets, each has to allow the page. A refusal is turned into a
 * sentence by SiteVerdict::refusal.
 */
#include "connectors/browser/SiteRules.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <set>

#include "kit/protocol/setup/ServiceAddress.hpp"
#include "kit/protocol/setup/URLParts.hpp"

namespace orvell::browser {

namespace {

// The parts of an address that the rules look at, decoded.
struct AddressParts {
    std::string scheme;
    std::optional<std::string> host;  // none without an authority
    // Keeps the case it was written in. The query and fragment are not kept, so no rule looks at
    // them.
    std::string path;
};

// Relative references parse too: "example.com/login" gives an empty scheme, no host and only a
// path. Callers must therefore check the host, and the scheme where it matters.
std::optional<AddressParts> parse(std::string_view address) {
    auto parsed = boost::urls::parse_uri_reference(address);
    if (!parsed) {
        return std::nullopt;
    }
    const boost::urls::url_view& url = *parsed;
    // After an authority the path is empty or starts with "/": the parser would otherwise read
    // "http://127.0.0.1.example.com" as the host 127.0.0.1 and the path ".example.com".
    if (url.has_authority() && !url.encoded_path().empty() && url.encoded_path().front() != '/') {
        return std::nullopt;
    }
    AddressParts parts;
    parts.scheme = std::string(url.scheme());
    if (url.has_authority()) {
        parts.host = percentDecoded(url.encoded_host());
    }
    // Decoding comes before matching, so "/account/%73ecurity" is judged as "/account/security".
    parts.path = percentDecoded(url.encoded_path());
    return parts;
}

std::string lowercased(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result independent of the user's language; Turkish rules would
    // turn "I" into a dotless letter and break comparisons.
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

// Covers the tab and Unicode space separators such as the no-break space, but not line breaks.
bool isTrimmed(UChar32 c) {
    return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR;
}

// A host a browser could read differently from this comparison.
bool isUnsafeHost(std::string_view host) {
    return std::any_of(host.begin(), host.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        // Leaves the bytes 0x21 to 0x7E without "%" and "\", so an international name must come in
        // its ASCII form. A "%" here means the host was encoded twice: "%2561" decodes once to
        // "%61".
        return c <= 0x20 || c >= 0x7F || c == '%' || c == '\\';
    });
}

// Both already normalised.
bool matchesNormalized(std::string_view host, std::string_view pattern) {
    // An empty pattern matches nothing, not even an empty host.
    if (pattern.empty()) {
        return false;
    }
    if (host == pattern) {
        return true;
    }
    // The character before the suffix must be a dot. For the pattern "chase.com" (9 characters),
    // "pay.chase.com" (13) has a dot at index 3 and matches, while "purchase.com" (12) has "r" at
    // index 2 and does not. Testing the size first keeps the index from wrapping.
    return host.size() > pattern.size() && host.ends_with(pattern) &&
           host[host.size() - pattern.size() - 1] == '.';
}

// A built-in entry ("host" or "host/path-start") against a normalised host and a lower-cased
// path.
bool entryMatches(std::string_view entry, std::string_view host, std::string_view path) {
    const std::size_t slash = entry.find('/');
    if (slash == std::string_view::npos) {
        return matchesNormalized(host, entry);
    }
    if (!matchesNormalized(host, entry.substr(0, slash))) {
        return false;
    }
    const std::string_view start = entry.substr(slash);  // "/vault"
    // The path is compared by characters, not whole segments: "github.com/settings" covers
    // "/settings/keys" and also "/settings2". An entry ending in a bare "/" covers every path,
    // even an empty one.
    return start.size() == 1 || path.starts_with(start);
}

bool anyEntryMatches(std::span<const std::string_view> entries, std::string_view host,
                     std::string_view path) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](std::string_view entry) { return entryMatches(entry, host, path); });
}

bool anyMatches(std::string_view host, const std::vector<std::string>& patterns) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
        return SiteRules::hostMatches(host, pattern);
    });
}

struct WordSets {
    // One of these as a whole path segment is enough by itself.
    std::set<std::string_view> strongAccount{"billing",
                                             "payment-methods",
                                             "paymentmethods",
                                             "payment-method",
                                             "wallet",
                                             "api-keys",
                                             "apikeys",
                                             "api-tokens",
                                             "tokens",
                                             "delete-account",
                                             "close-account",
                                             "change-password",
                                             "changepassword",
                                             "reset-password",
                                             "two-factor",
                                             "2fa",
                                             "mfa",
                                             "security-keys",
                                             "passkeys",
                                             "recovery-codes"};
    // These count only after an account word in an earlier segment: "/login" is an ordinary page,
    // "/account/login" is not.
    std::set<std::string_view> security{"security", "password", "passwords",   "payment",
                                        "payments", "payouts",  "credentials", "privacy",
                                        "email",    "login",    "signin"};
    std::set<std::string_view> account{"settings",    "account",   "accounts", "profile",
                                       "preferences", "user",      "users",    "me",
                                       "my-account",  "myaccount", "admin",    "manage"};
};

const WordSets& wordSets() {
    static const WordSets sets;
    return sets;
}

constexpr std::array<std::string_view, 3> kMoneyWords{"bank", "creditunion", "brokerage"};

// Empty pieces are dropped, so "/account//security/" gives "account" and "security". The pieces
// point into the given text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        if (end > start) {
            pieces.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return pieces;
}

bool hasMoneyLabel(std::string_view host) {
    const std::vector<std::string_view> labels = split(host, '.');
    // The last label is left out, so "example.bank" does not match through its ending, while
    // "mybank.example.com" matches on its first label. Writing i + 1 on the left also keeps an
    // empty list from wrapping below zero.
    for (std::size_t i = 0; i + 1 < labels.size(); ++i) {
        for (std::string_view word : kMoneyWords) {
            if (labels[i].find(word) != std::string_view::npos) {
                return true;
            }
        }
    }
    return false;
}

bool hasAccountSettingsPath(std::string_view path) {
    const WordSets& sets = wordSets();
    bool afterAccountWord = false;
    for (std::string_view segment : split(path, '/')) {
        if (sets.strongAccount.contains(segment)) {
            return true;
        }
        if (afterAccountWord && sets.security.contains(segment)) {
            return true;
        }
        // Updated after the test above, so an account word affects later segments only:
        // "/settings/security" matches, "/security/settings" does not. The flag stays set, so
        // "/users/ann/email" matches as well.
        afterAccountWord = afterAccountWord || sets.account.contains(segment);
    }
    return false;
}

const std::string& ownWebHost() {
    // Worked out once, on first use. The fixed name serves when the service address yields no web
    // host.
    static const std::string host = SiteRules::host(kServiceBaseURL).value_or("orvell.app");
    return host;
}

std::string upperCasedFirst(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    int32_t offset = 0;
    UChar32 c = 0;
    // Moves offset past the first character, however many bytes it takes, so the rest can be
    // copied unchanged. A negative c means malformed UTF-8, and the text is then returned as it
    // came.
    U8_NEXT(bytes, offset, static_cast<int32_t>(text.size()), c);
    if (c < 0) {
        return std::string(text);
    }
    std::array<std::uint8_t, U8_MAX_LENGTH> encoded{};
    int32_t length = 0;
    UBool failed = false;
    U8_APPEND(encoded.data(), length, U8_MAX_LENGTH, u_toupper(c), failed);
    if (failed) {
        return std::string(text);
    }
    return std::string(reinterpret_cast<const char*>(encoded.data()), length) +
           std::string(text.substr(offset));
}

}  // namespace

std::string_view rawValue(SensitiveCategory category) {
    switch (category) {
        case SensitiveCategory::money:
            return "money";
        case SensitiveCategory::passwords:
            return "passwords";
        case SensitiveCategory::accountSettings:
            return "accountSettings";
    }
    // Reached only with a value outside the enumeration.
    return "money";
}

std::string_view words(SensitiveCategory category) {
    switch (category) {
        case SensitiveCategory::money:
            return "a bank, payment or money site";
        case SensitiveCategory::passwords:
            return "a password manager";
        case SensitiveCategory::accountSettings:
            return "an account, security or payment settings page";
    }
    return "a bank, payment or money site";
}

SiteVerdict SiteVerdict::sensitive(SensitiveCategory category) {
    SiteVerdict verdict(Kind::sensitive);
    verdict.category_ = category;
    return verdict;
}

SiteVerdict SiteVerdict::never(std::string sentence) {
    SiteVerdict verdict(Kind::never);
    verdict.sentence_ = std::move(sentence);
    return verdict;
}

std::string SiteVerdict::refusal(const std::optional<std::string>& host) const {
    // Without a host the sentences speak of "that page". An allowed verdict gives an empty string,
    // and a never verdict gives its own sentence whatever the host.
    const std::string shown = host.value_or("that page");
    switch (kind_) {
        case Kind::allowed:
            return {};
        case Kind::notChosen:
            return "The user hasn't let this app use " + shown +
                   ". They choose its sites in Orvell.";
        case Kind::blockedByPerson:
            return "The user blocked " + shown + " for this app.";
        case Kind::sensitive:
            // For "paypal.com" in the money category the sentence starts "Paypal.com looks like a
            // bank, payment or money site".
            return upperCasedFirst(shown) + " looks like " +
                   std::string(words(category_.value_or(SensitiveCategory::money))) +
                   ", which Orvell keeps every app away from unless the user allows that site "
                   "by name.";
        case Kind::never:
            return sentence_;
    }
    return {};
}

namespace SiteRules {

std::string normalized(std::string_view host) {
    const std::string lower = lowercased(host);
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(lower.data(), static_cast<int32_t>(lower.size())));
    int32_t start = 0;
    int32_t end = unicode.length();
    // Indices count UTF-16 units but move by whole characters, so a surrogate pair is never cut.
    while (start < end && isTrimmed(unicode.char32At(start))) {
        start = unicode.moveIndex32(start, 1);
    }
    while (end > start) {
        const int32_t previous = unicode.moveIndex32(end, -1);
        if (!isTrimmed(unicode.char32At(previous))) {
            break;
        }
        end = previous;
    }
    std::string out;
    unicode.tempSubStringBetween(start, end).toUTF8String(out);
    while (!out.empty() && out.back() == '.') {
        out.pop_back();
    }
    if (out.starts_with("www.")) {
        out.erase(0, 4);
    }
    return out;
}

std::optional<std::string> host(std::string_view address) {
    const std::optional<AddressParts> parts = parse(address);
    if (!parts) {
        return std::nullopt;
    }
    const std::string scheme = lowercased(parts->scheme);
    if (scheme != "http" && scheme != "https") {
        return std::nullopt;
    }
    // Tested before normalized(), which would trim a space at either end and so hide it.
    if (!parts->host || parts->host->empty() || isUnsafeHost(*parts->host)) {
        return std::nullopt;
    }
    std::string result = normalized(*parts->host);
    if (result.empty()) {
        return std::nullopt;  // nothing but dots
    }
    return result;
}

bool hasHost(std::string_view address) {
    const std::optional<AddressParts> parts = parse(address);
    return parts && parts->host && !parts->host->empty();
}

// Works in one direction: the pattern "example.com" covers "shop.example.com", but the pattern
// "shop.example.com" does not cover "example.com".
bool hostMatches(std::string_view host, std::string_view pattern) {
    return matchesNormalized(normalized(host), normalized(pattern));
}

std::optional<SensitiveCategory> sensitiveCategory(std::string_view address) {
    const std::optional<AddressParts> parts = parse(address);
    if (!parts || !parts->host || parts->host->empty()) {
        return std::nullopt;
    }
    const std::string h = normalized(*parts->host);
    // Matching a list entry normalises the host once more, as hostMatches does.
    const std::string matched = normalized(h);
    const std::string p = lowercased(parts->path);
    if (anyEntryMatches(passwordHosts(), matched, p)) {
        return SensitiveCategory::passwords;
    }
    if (anyEntryMatches(moneyHosts(), matched, p) || hasMoneyLabel(h)) {
        return SensitiveCategory::money;
    }
    if (anyEntryMatches(accountSettingsHosts(), matched, p) || hasAccountSettingsPath(p)) {
        return SensitiveCategory::accountSettings;
    }
    return std::nullopt;
}

SiteVerdict verdict(std::string_view address, const BrowserRules& rules) {
    const std::optional<std::string> h = host(address);
    if (!h) {
        return SiteVerdict::never(std::string(webPagesOnly));
    }
    // Comes before anything in the rules, so no list or mode can open the service's own site.
    if (hostMatches(*h, ownWebHost())) {
        return SiteVerdict::never(std::string(ownSite));
    }
    // Tested before the chosen sites, so a block wins over both the "all" mode and a listed host.
    if (anyMatches(*h, rules.blockedHosts)) {
        return SiteVerdict::blockedByPerson();
    }
    // Held back rather than returned, because a sensitive page must be refused even on a chosen
    // site.
    SiteVerdict siteResult =
        rules.sites.mode == BrowserSitesMode::all || anyMatches(*h, rules.sites.hosts)
            ? SiteVerdict::allowed()
            : SiteVerdict::notChosen();
    const std::optional<SensitiveCategory> category = sensitiveCategory(address);
    // A sensitiveHosts entry lifts only the sensitive refusal. With "paypal.com" listed there, the
    // page is allowed in "all" mode but stays not chosen if the sites list lacks it.
    if (!category || anyMatches(*h, rules.sensitiveHosts)) {
        return siteResult;
    }
    return SiteVerdict::sensitive(*category);
}

SiteVerdict verdict(std::string_view address, std::span<const BrowserRules> ruleSets) {
    // With no rule sets the loop below would refuse nothing and the page would be allowed, so this
    // case is refused first.
    if (ruleSets.empty()) {
        return SiteVerdict::notChosen();
    }
    for (const BrowserRules& rules : ruleSets) {
        SiteVerdict result = verdict(address, rules);
        // The first refusal in list order is returned, so the order of the sets decides which
        // reason is given, not whether the page is allowed.
        if (!result.isAllowed()) {
            return result;
        }
    }
    return SiteVerdict::allowed();
}

}  // namespace SiteRules

}  // namespace orvell::browser
