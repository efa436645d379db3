/*
 * Decides in stages, from cheap to costly, whether a received message should be hidden as a code,
 * security or money notice. A business sender settles it alone, then any strong phrase, then a
 * code bound to a site. A bare number or an amount of money needs a supporting word from a weaker
 * list as well. The regular expressions run under a work limit, and running out of it counts as
 * sensitive, so doubt leads to hiding.
 */
#include "connectors/messages/SensitiveMessageDetector.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "connectors/messages/detail/BoundedRegex.hpp"
#include "connectors/messages/detail/UnicodeText.hpp"

namespace orvell::messages {

namespace {

using detail::BoundedRegex;

// Any one of these settles the matter. They are searched in lowercased text, so entries must be
// lower case. The size must equal the number of entries: a larger one leaves empty strings at the
// end, and an empty string is found in every text.
constexpr std::array<std::string_view, 61> kPhrases{
    "verification code",
    "security code",
    "confirmation code",
    "login code",
    "log-in code",
    "sign-in code",
    "signin code",
    "access code",
    "authentication code",
    "auth code",
    "one-time",
    "one time pass",
    "onetime",
    "passcode",
    "otp",
    "2fa",
    "two-factor",
    "two factor",
    "do not share",
    "don't share",
    "dont share",
    "never share",
    "not share this",
    "never ask for this code",
    "verify your",
    "reset your password",
    "password reset",
    "new sign-in",
    "new sign in",
    "new login",
    "sign-in attempt",
    "login attempt",
    "unusual activity",
    "suspicious activity",
    "fraud alert",
    "security alert",
    "card ending",
    "account ending",
    "acct ending",
    "available balance",
    "account balance",
    "low balance",
    "transaction of",
    "purchase of",
    "was charged",
    "debit card",
    "credit card",
    "withdrawal",
    "deposit of",
    "direct deposit",
    "wire transfer",
    "payment of",
    "zelle",
    "venmo code",
    "apple account code",
    "apple id code",
    "your code",
    "code is",
    "code:",
    "pin is",
    "pin:",
};

// Too common to count alone, so isSensitive consults them only once a code-like number was found.
// They match inside longer words too, as "key" does in "monkey".
constexpr std::array<std::string_view, 11> kCodeWords{
    "code",   "pin",     "verify",   "verification", "confirm", "login",
    "log in", "sign in", "password", "token",        "key",
};

// Consulted only after moneyPattern has matched.
constexpr std::array<std::string_view, 9> kMoneyWords{
    "bank", "card", "account", "acct", "balance", "charge", "payment", "transfer", "transaction",
};

template <std::size_t N>
bool containsAny(std::string_view text, const std::array<std::string_view, N>& needles) {
    return std::any_of(needles.begin(), needles.end(), [&](std::string_view needle) {
        return text.find(needle) != std::string_view::npos;
    });
}

// Matches "123456", "123 456" and "G-123456". The checks on both sides refuse a piece of a longer
// run, so an 11-digit number gives no match. Case counts here: the letter prefix must be capitals.
// The pattern is compiled on the first call and then shared.
const BoundedRegex& codeNumberPattern() {
    static const BoundedRegex pattern(
        u"(?<![\\p{L}\\p{N}])(?:[A-Z]{1,3}-)?\\d{2,4}[ -]?\\d{2,4}(?![\\p{L}\\p{N}])", 0);
    return pattern;
}

const BoundedRegex& boundCodePattern() {
    static const BoundedRegex pattern(u"@[\\w.-]+\\.\\w+\\s+#\\w{4,10}", 0);
    return pattern;
}

// Takes a currency sign before a digit, or a digit before a currency code that ends there: "5 EUR"
// matches, "5 euros" does not.
const BoundedRegex& moneyPattern() {
    static const BoundedRegex pattern(u"[$€£¥₹]\\s?\\d|\\d\\s?(?:usd|eur|gbp)\\b",
                                      UREGEX_CASE_INSENSITIVE);
    return pattern;
}

// Wider than 0 to 9: digits of other scripts and characters such as fractions count too.
bool isNumeric(UChar32 c) {
    return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isLetter(UChar32 c) {
    return u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
}

enum class Verdict { no, yes, exhausted };

// Whether some match of the code-number pattern holds 4 to 8 numeric characters.
Verdict holdsCodeNumber(const icu::UnicodeString& text) {
    // Returning true from the callback ends the search, so the outcome "stopped" means a fitting
    // number was found. The index moves by whole code points, so a digit stored as two UTF-16
    // units counts once.
    const auto outcome = codeNumberPattern().forEachMatch(text, [&](int32_t start, int32_t limit) {
        int count = 0;
        for (int32_t i = start; i < limit; i = text.moveIndex32(i, 1)) {
            count += isNumeric(text.char32At(i)) ? 1 : 0;
        }
        return count >= 4 && count <= 8;
    });
    switch (outcome) {
        case BoundedRegex::Outcome::stopped:
            return Verdict::yes;
        case BoundedRegex::Outcome::exhausted:
            return Verdict::exhausted;
        case BoundedRegex::Outcome::finished:
            return Verdict::no;
    }
    return Verdict::exhausted;
}

}  // namespace

bool SensitiveMessageDetector::isBusinessSender(std::string_view handle) {
    // Email addresses contain letters, so they must be ruled out before the letter test below.
    if (handle.find('@') != std::string_view::npos) {
        return false;
    }
    int characters = 0;
    int numeric = 0;
    bool anyLetter = false;
    if (detail::isAscii(handle)) {
        for (const char c : handle) {
            ++characters;
            numeric += (c >= '0' && c <= '9') ? 1 : 0;
            anyLetter = anyLetter || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        }
    } else {
        // Outside ASCII each character is judged by its first code point alone.
        detail::forEachCharacter(detail::unicodeOf(handle), [&](UChar32 first, int32_t, int32_t) {
            ++characters;
            numeric += isNumeric(first) ? 1 : 0;
            anyLetter = anyLetter || isLetter(first);
        });
    }
    // "72345" is a short code. "5551234" is too long, and a number with a leading "+" is not all
    // digits. An empty handle has 0 of 0 numeric, fails the lower bound and ends as false.
    if (numeric == characters && numeric >= 3 && numeric <= 6) {
        return true;
    }
    return anyLetter;
}

bool SensitiveMessageDetector::isSensitive(std::optional<std::string_view> text,
                                           std::optional<std::string_view> senderHandle) {
    if (senderHandle && isBusinessSender(*senderHandle)) {
        return true;
    }
    if (!text || text->empty()) {
        return false;
    }
    const std::string lower = detail::lowercased(*text);
    if (containsAny(lower, kPhrases)) {
        return true;
    }
    // Made from the original text, not the lowercased one, because codeNumberPattern needs the
    // capitals.
    const icu::UnicodeString unicode = detail::unicodeOf(*text);
    if (boundCodePattern().findsOrExhausts(unicode)) {
        return true;
    }
    switch (holdsCodeNumber(unicode)) {
        case Verdict::exhausted:
            return true;
        case Verdict::yes:
            // A number without a code word, as in "see you at 1830", is not enough; the money test
            // below still gets its turn.
            if (containsAny(lower, kCodeWords)) {
                return true;
            }
            break;
        case Verdict::no:
            break;
    }
    // The callback accepts the first amount found. "Lunch was $20" then fails for lack of a money
    // word, while "Payment: $20" passes.
    switch (moneyPattern().forEachMatch(unicode, [](int32_t, int32_t) { return true; })) {
        case BoundedRegex::Outcome::exhausted:
            return true;
        case BoundedRegex::Outcome::stopped:
            return containsAny(lower, kMoneyWords);
        case BoundedRegex::Outcome::finished:
            return false;
    }
    return true;
}

}  // namespace orvell::messages
