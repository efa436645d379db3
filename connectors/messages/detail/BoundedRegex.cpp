/*
 * Holds one compiled ICU pattern and runs searches with it. Each search makes its own matcher, so
 * the const methods leave nothing behind for the next call. The yes-or-no search is the iterating
 * one with a callback that stops at the first match.
 */
#include "connectors/messages/detail/BoundedRegex.hpp"

#include <stdexcept>

namespace orvell::messages::detail {

BoundedRegex::BoundedRegex(std::u16string_view pattern, uint32_t flags) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    pattern_.reset(icu::RegexPattern::compile(
        icu::UnicodeString(pattern.data(), static_cast<int32_t>(pattern.size())), flags, where,
        status));
    if (U_FAILURE(status) || !pattern_) {
        throw std::logic_error("a text pattern does not compile");
    }
}

BoundedRegex::Outcome BoundedRegex::forEachMatch(
    const icu::UnicodeString& text,
    const std::function<bool(int32_t start, int32_t limit)>& onMatch) const {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(text, status));
    if (U_FAILURE(status) || !matcher) {
        return Outcome::exhausted;
    }
    // A failure to set the limit leaves status failed, which skips the loop and ends as exhausted.
    matcher->setTimeLimit(kStepLimit, status);
    while (U_SUCCESS(status) && matcher->find(status)) {
        const int32_t start = matcher->start(status);
        const int32_t limit = matcher->end(status);
        if (U_FAILURE(status)) {
            break;
        }
        if (onMatch(start, limit)) {
            return Outcome::stopped;
        }
    }
    // find() answers false both at the end of the text and on a failure; only status tells them
    // apart.
    return U_FAILURE(status) ? Outcome::exhausted : Outcome::finished;
}

bool BoundedRegex::findsOrExhausts(const icu::UnicodeString& text) const {
    return forEachMatch(text, [](int32_t, int32_t) { return true; }) != Outcome::finished;
}

}  // namespace orvell::messages::detail
