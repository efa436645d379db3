#pragma once

// FuzzyMatch: how well a query names a text (a chat's name, a person's name, a message), the way
// a person would type it: in any case, without accents, in full- or half-width forms, by the first
// letters of a word, with a typo, or with words that only the text's context holds.
//
// Both sides are split into words (canonically composed, folded for case, diacritics and width,
// apostrophes dropped, split at everything but letters, marks and numbers). Each query word scores
// against its best text word (or context word): 4 equal, 3 a prefix of two or more characters, 2
// contained (three or more characters, or any CJK character), 1 within one edit (two beyond seven
// characters) of the word or of its start; 0 fails the whole query. At least one query word must
// match the text itself, and a query of several words found as a phrase earns 10 more. Lengths
// count user-perceived characters. Pure and locale-independent; safe from any thread.
//
// A search that scores many texts against one query prepares it once (Query).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvell::messages {

struct FuzzyMatch {
    // A query split into words once, for scoring many texts.
    class Query {
    public:
        explicit Query(std::string_view query);
        ~Query();
        Query(Query&&) noexcept;
        Query& operator=(Query&&) noexcept;

        // False when the query has no words (empty, or punctuation only).
        bool hasWords() const;

        struct Data;
        const Data& data() const { return *data_; }

    private:
        std::unique_ptr<Data> data_;
    };

    // The score, or none when the query does not match (or has no words).
    static std::optional<int> score(std::string_view query, std::string_view text,
                                    const std::vector<std::string>& context = {});
    static std::optional<int> score(const Query& query, std::string_view text,
                                    const std::vector<std::string>& context = {});

    // True without a query, for a query without words, and when the query scores against the text.
    static bool matches(std::string_view text, std::optional<std::string_view> query);
};

}  // namespace orvell::messages
