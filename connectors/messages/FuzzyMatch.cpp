/*
 * Scores how well a query names a text by turning both into words of folded characters and
 * comparing them word by word. wordsOf builds the words, through splitAscii for pure ASCII and
 * through folded otherwise, and both paths must agree so that an ASCII query can match an accented
 * text. The query is split first, since it numbers its several-code-point characters in a table
 * that the text and context words are then looked up in. score adds up the best wordScore of each
 * query word and gives no result as soon as one word fails.
 */
#include "connectors/messages/FuzzyMatch.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "connectors/messages/detail/UnicodeText.hpp"

namespace orvell::messages {

namespace {

// A word is its characters as numbers: a character of one code point is that code point; one of
// several code points is a number above the code point range that the query gives it. Characters
// of texts are only ever compared with characters of the query, so a text character the query
// does not hold can share one number that no query character has.
using Characters = std::u32string;
// One past the last code point, 0x10FFFF, so a cluster's number can't equal a plain character.
constexpr char32_t kFirstClusterId = 0x110000;
constexpr char32_t kUnknownCluster = 0xFFFFFFFF;
constexpr char32_t kLastRadicalBeforeCJK = 0x2E7F;

struct Word {
    Characters characters;
    bool holdsCJK = false;  // a character above U+2E7F (from the CJK radicals on)
};

// Several-code-point characters of a query and their numbers.
using ClusterIds = std::map<std::u16string, char32_t>;

// The pointers belong to ICU and are not deleted here. A getter that fails leaves null, which
// folded checks before each use.
struct Normalizers {
    const icu::Normalizer2* nfc = nullptr;
    const icu::Normalizer2* nfd = nullptr;
    const icu::Normalizer2* nfkd = nullptr;
};

const Normalizers& normalizers() {
    static const Normalizers instances = [] {
        Normalizers n;
        UErrorCode status = U_ZERO_ERROR;
        n.nfc = icu::Normalizer2::getNFCInstance(status);
        n.nfd = icu::Normalizer2::getNFDInstance(status);
        n.nfkd = icu::Normalizer2::getNFKDInstance(status);
        return n;
    }();
    return instances;
}

bool isWordCharacter(UChar32 c) {
    return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool isApostrophe(UChar32 c) {
    return c == 0x2019 || c == 0x2018 || c == 0x27;
}

// Case, diacritic and width folding without a locale, on canonically composed text.
icu::UnicodeString folded(std::string_view utf8) {
    const Normalizers& n = normalizers();
    const icu::UnicodeString input = detail::unicodeOf(utf8);
    // Full- and half-width forms become their normal forms.
    icu::UnicodeString text;
    for (int32_t i = 0; i < input.length(); i = input.moveIndex32(i, 1)) {
        const UChar32 c = input.char32At(i);
        const auto type = u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE);
        icu::UnicodeString mapped;
        if ((type == U_DT_WIDE || type == U_DT_NARROW) && n.nfkd != nullptr &&
            n.nfkd->getDecomposition(c, mapped)) {
            text.append(mapped);
        } else {
            text.append(c);
        }
    }
    text.foldCase(U_FOLD_CASE_DEFAULT);
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString decomposed = n.nfd != nullptr ? n.nfd->normalize(text, status) : text;
    if (U_FAILURE(status)) {
        decomposed = text;
    }
    icu::UnicodeString plain;
    for (int32_t i = 0; i < decomposed.length(); i = decomposed.moveIndex32(i, 1)) {
        const UChar32 c = decomposed.char32At(i);
        // Both tests are needed: a mark without the Diacritic property, such as many vowel signs,
        // is part of the spelling and stays.
        const bool diacritic =
            (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0 && u_hasBinaryProperty(c, UCHAR_DIACRITIC);
        // Apostrophes go before the split, so "don’t" becomes the one word "dont", as splitAscii
        // makes of "don't".
        if (!diacritic && !isApostrophe(c)) {
            plain.append(c);
        }
    }
    status = U_ZERO_ERROR;
    icu::UnicodeString composed = n.nfc != nullptr ? n.nfc->normalize(plain, status) : plain;
    if (U_FAILURE(status)) {
        return plain;
    }
    return composed;
}

// The short path for ASCII, where folding comes down to lowering A to Z. "Anna's no. 5" gives
// "annas", "no" and "5".
void splitAscii(std::string_view text, std::vector<Word>& words) {
    Word word;
    const auto finish = [&] {
        if (!word.characters.empty()) {
            words.push_back(std::move(word));
            word = Word{};
        }
    };
    for (const char byte : text) {
        char c = byte;
        if (c == '\'') {
            continue;
        }
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            word.characters.push_back(static_cast<char32_t>(c));
        } else {
            finish();
        }
    }
    finish();
}

// The words of a string. `known` numbers the query's several-code-point characters; a query adds
// its own to `adding` (the same table), a text passes none and only looks them up.
std::vector<Word> wordsOf(std::string_view utf8, const ClusterIds& known, ClusterIds* adding) {
    std::vector<Word> words;
    if (detail::isAscii(utf8)) {
        splitAscii(utf8, words);
        return words;
    }
    const icu::UnicodeString text = folded(utf8);
    Word word;
    const auto finish = [&] {
        if (!word.characters.empty()) {
            words.push_back(std::move(word));
            // Starts afresh because a moved-from Word keeps its holdsCJK flag, which would
            // otherwise pass to the next word.
            word = Word{};
        }
    };
    // Takes one character, from start up to but not including limit. Its first code point alone
    // decides whether it belongs to a word or ends one.
    const auto visit = [&](UChar32 first, int32_t start, int32_t limit) {
        if (!isWordCharacter(first)) {
            finish();
            return;
        }
        char32_t id = static_cast<char32_t>(first);
        // True when one code point doesn't fill the character, so it needs a number from the
        // table.
        if (text.moveIndex32(start, 1) < limit) {
            std::u16string cluster(reinterpret_cast<const char16_t*>(text.getBuffer()) + start,
                                   static_cast<std::size_t>(limit - start));
            if (const auto it = known.find(cluster); it != known.end()) {
                id = it->second;
            } else if (adding != nullptr) {
                // The size before the insertion gives the next free number: the first cluster gets
                // 0x110000, the second 0x110001.
                id = kFirstClusterId + static_cast<char32_t>(adding->size());
                adding->emplace(std::move(cluster), id);
            } else {
                id = kUnknownCluster;
            }
        }
        word.characters.push_back(id);
        word.holdsCJK = word.holdsCJK || first > static_cast<UChar32>(kLastRadicalBeforeCJK);
    };
    // Below U+0300 every code point is a character of its own (CR LF, the one pair, splits words
    // either way); beyond, the grapheme rules decide.
    bool simple = true;
    for (int32_t i = 0; i < text.length() && simple; i = text.moveIndex32(i, 1)) {
        simple = text.char32At(i) < 0x300;
    }
    if (simple) {
        for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
            visit(text.char32At(i), i, text.moveIndex32(i, 1));
        }
    } else {
        detail::forEachCharacter(text, visit);
    }
    finish();
    return words;
}

// The optimal-string-alignment distance of a and b, or limit + 1 once it must exceed the limit.
int editDistance(const Characters& a, const Characters& b, int limit) {
    const int n = static_cast<int>(a.size());
    const int m = static_cast<int>(b.size());
    // Each missing character costs at least one edit, so the length difference alone can rule the
    // pair out.
    if (std::abs(n - m) > limit) {
        return limit + 1;
    }
    if (n == 0 || m == 0) {
        return std::max(n, m);
    }
    // Three rows of m + 1 cells share one buffer, kept per thread so that scoring many words
    // doesn't allocate each time.
    thread_local std::vector<int> rows;
    rows.assign(static_cast<std::size_t>(3 * (m + 1)), 0);
    int* twoBack = rows.data();
    int* previous = twoBack + (m + 1);
    int* current = previous + (m + 1);
    for (int j = 0; j <= m; ++j) {
        previous[j] = j;
    }
    for (int i = 1; i <= n; ++i) {
        current[0] = i;
        int smallest = current[0];
        for (int j = 1; j <= m; ++j) {
            const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
            int cell = std::min({current[j - 1] + 1, previous[j] + 1, previous[j - 1] + cost});
            // Two swapped neighbours count as one edit: "jonh" and "john" are 1 apart, not 2. The
            // test on i also ensures that twoBack holds a finished row.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                cell = std::min(cell, twoBack[j - 2] + 1);
            }
            current[j] = cell;
            smallest = std::min(smallest, cell);
        }
        // Stopping here is sound even with swaps, which reach back two rows: if this whole row is
        // above the limit, the row before it holds nothing below the limit, so a swap from there
        // also ends above it.
        if (smallest > limit) {
            return limit + 1;
        }
        // Rotates the rows without copying. After the last turn the finished row is in previous,
        // which is why the result is read there.
        int* spare = twoBack;
        twoBack = previous;
        previous = current;
        current = spare;
    }
    return previous[m];
}

bool startsWith(const Characters& text, const Characters& prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin());
}

// Tries the strongest kind of match first, so the first that holds sets the score. Edit distance
// comes last because it costs the most.
int wordScore(const Word& q, const Word& t) {
    const std::size_t length = q.characters.size();
    if (q.characters == t.characters) {
        return 4;
    }
    if (startsWith(t.characters, q.characters)) {
        return length >= 2 ? 3 : 0;
    }
    if ((length >= 3 || q.holdsCJK) && t.characters.find(q.characters) != Characters::npos) {
        return 2;
    }
    if (length < 4) {
        return 0;
    }
    // Four to seven characters allow one edit, eight or more allow two. Shorter words are turned
    // away above, where one edit would make too many words alike.
    const int limit = length > 7 ? 2 : 1;
    if (editDistance(q.characters, t.characters, limit) <= limit) {
        return 1;
    }
    // Compares with the start of a longer word, so a typo in a half-typed name still counts:
    // "chrsi" against "christopher" is measured against "chris", one swap away, and scores 1.
    if (t.characters.size() > length &&
        editDistance(q.characters, t.characters.substr(0, length), limit) <= limit) {
        return 1;
    }
    return 0;
}

// Gives 0 for an empty list, and stops at 4 because no score is higher.
int bestScore(const Word& q, const std::vector<Word>& candidates) {
    int best = 0;
    for (const Word& t : candidates) {
        best = std::max(best, wordScore(q, t));
        if (best == 4) {
            break;
        }
    }
    return best;
}

// A space is not a word character, so it can't occur inside a word and marks word borders reliably
// in the phrase search.
Characters joined(const std::vector<Word>& words) {
    Characters out;
    for (const Word& word : words) {
        if (!out.empty()) {
            out.push_back(U' ');
        }
        out += word.characters;
    }
    return out;
}

}  // namespace

struct FuzzyMatch::Query::Data {
    ClusterIds clusters;
    std::vector<Word> words;
    Characters phrase;  // the words joined with single spaces
};

FuzzyMatch::Query::Query(std::string_view query) : data_(std::make_unique<Data>()) {
    // The same table is passed for lookup and for adding, so a cluster that occurs twice in the
    // query gets one number.
    data_->words = wordsOf(query, data_->clusters, &data_->clusters);
    data_->phrase = joined(data_->words);
}

// Defined here, where Data is complete, as the unique_ptr needs to delete it.
FuzzyMatch::Query::~Query() = default;
// A moved-from Query has no Data, so it may only be assigned to or destroyed; hasWords and data
// would dereference null.
FuzzyMatch::Query::Query(Query&&) noexcept = default;
FuzzyMatch::Query& FuzzyMatch::Query::operator=(Query&&) noexcept = default;

bool FuzzyMatch::Query::hasWords() const {
    return !data_->words.empty();
}

std::optional<int> FuzzyMatch::score(std::string_view query, std::string_view text,
                                     const std::vector<std::string>& context) {
    return score(Query(query), text, context);
}

std::optional<int> FuzzyMatch::score(const Query& query, std::string_view text,
                                     const std::vector<std::string>& context) {
    const Query::Data& q = query.data();
    if (q.words.empty()) {
        return std::nullopt;
    }
    const std::vector<Word> textWords = wordsOf(text, q.clusters, nullptr);
    std::vector<Word> contextWords;
    for (const std::string& piece : context) {
        std::vector<Word> words = wordsOf(piece, q.clusters, nullptr);
        std::move(words.begin(), words.end(), std::back_inserter(contextWords));
    }
    int total = 0;
    bool matchedText = false;
    for (const Word& word : q.words) {
        const int d = bestScore(word, textWords);
        // An equal word in the text can't be bettered, so the context isn't searched for it.
        const int c = d == 4 ? 0 : bestScore(word, contextWords);
        if (d == 0 && c == 0) {
            return std::nullopt;
        }
        total += std::max(d, c);
        // Context may help but not carry a match alone. Query "anna lunch" with text "Lunch at
        // noon" and context "Anna" scores 4 + 4 = 8, while query "anna" alone gives none.
        matchedText = matchedText || d > 0;
    }
    if (!matchedText) {
        return std::nullopt;
    }
    // For a single word the phrase would add nothing to its own score, so the bonus needs two.
    // "anna lee" against "Anna Lee" gives 4 + 4 + 10 = 18.
    if (q.words.size() >= 2 && joined(textWords).find(q.phrase) != Characters::npos) {
        total += 10;
    }
    return total;
}

bool FuzzyMatch::matches(std::string_view text, std::optional<std::string_view> query) {
    if (!query) {
        return true;
    }
    const Query prepared(*query);
    // The check for words comes first because score gives none for a query without words, which
    // here must count as a match.
    return !prepared.hasWords() || score(prepared, text).has_value();
}

}  // namespace orvell::messages
