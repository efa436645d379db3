#pragma once

// BoundedRegex: an ICU regular expression compiled once per process and matched with a bounded
// amount of work. Message texts come from anyone, and some patterns backtrack quadratically on
// long crafted texts; each search stops after `kStepLimit` steps of the matcher (ICU's time limit,
// counted in matcher steps of about 10,000 operations each, so the same on every machine).
// Callers treat a search that stops early as a hit.

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace orvell::messages::detail {

class BoundedRegex {
public:
    // About 200,000 matcher operations per search: a few milliseconds. Ordinary messages need a
    // small fraction of it; a text of many kilobytes built to backtrack runs out.
    static constexpr int32_t kStepLimit = 20;

    enum class Outcome { finished, stopped, exhausted };

    // `pattern` in ICU syntax; std::logic_error when it does not compile.
    BoundedRegex(std::u16string_view pattern, uint32_t flags);

    // Calls `onMatch` with each match's range [start, limit) of `text`, in order, until it answers
    // true (stopped) or the text ends (finished); exhausted when the step limit or another matcher
    // failure ended the search first.
    Outcome forEachMatch(const icu::UnicodeString& text,
                         const std::function<bool(int32_t start, int32_t limit)>& onMatch) const;

    // Whether the pattern matches anywhere; an exhausted search counts as a match.
    bool findsOrExhausts(const icu::UnicodeString& text) const;

private:
    std::unique_ptr<icu::RegexPattern> pattern_;
};

}  // namespace orvell::messages::detail
