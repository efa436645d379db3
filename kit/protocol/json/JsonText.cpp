/*
 * Turns JSON text into a JSONValue and back, and checks or mends UTF-8. Reading tries FastReader
 * first; when that gives up, readJson starts again from the first byte with nlohmann's parser,
 * whose events ValueBuilder turns into the value or into the reason for a JsonReadError. Writing
 * walks the value recursively with TextWriter, appending to one string, and a JsonWriteError
 * gathers its path while it unwinds. Both directions share plainRunLength for skipping ordinary
 * text, utf8SequenceLength for judging the rest, and the limit kJsonMaxDepth.
 */
#include "kit/protocol/json/JsonText.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "kit/protocol/json/JsonErrors.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvell {

namespace {

// ---- reading ----

// Builds JSONValues straight from the tokens of nlohmann's (iterative) parser, so no
// intermediate document is made and nesting is counted as it opens.
class ValueBuilder {
public:
    using json = nlohmann::json;

    bool null() { return add(JSONValue(nullptr)); }
    bool boolean(bool v) { return add(JSONValue(v)); }
    // The parser sends negative integers here and the others to number_unsigned. The exact 64-bit
    // value travels beside the double, which can't hold every integer beyond 2^53.
    bool number_integer(json::number_integer_t v) {
        return add(
            JSONValue(JSONNumber{static_cast<double>(v), v, JSONNumber::Origin::parsedInteger}));
    }
    bool number_unsigned(json::number_unsigned_t v) {
        // 9223372036854775807 still fits the signed exact field; 9223372036854775808 doesn't, and
        // is kept as a double below.
        if (v <= static_cast<json::number_unsigned_t>(INT64_MAX)) {
            auto exact = static_cast<std::int64_t>(v);
            return add(JSONValue(
                JSONNumber{static_cast<double>(exact), exact, JSONNumber::Origin::parsedInteger}));
        }
        return add(JSONValue(static_cast<double>(v)));
    }
    bool number_float(json::number_float_t v, const json::string_t&) { return add(JSONValue(v)); }
    // Moving out of the parser's buffer is allowed by its SAX interface and spares a copy.
    bool string(json::string_t& v) { return add(JSONValue(std::move(v))); }
    bool binary(json::binary_t&) { return false; }  // never produced by the JSON format

    bool start_object(std::size_t) { return open(true); }
    bool key(json::string_t& k) {
        // The key waits in its level until add() receives the member's value. Any object or array
        // in between gets a level of its own, so it can't overwrite this key.
        stack_.back().pendingKey = std::move(k);
        return true;
    }
    bool end_object() {
        // The level must leave the stack before add() runs: add() stores into whatever is on top,
        // which now has to be the parent, or nothing at all when this was the outermost object.
        Level level = std::move(stack_.back());
        stack_.pop_back();
        return add(JSONValue(JSONObject::fromMembers(std::move(level.members))));
    }
    bool start_array(std::size_t) { return open(false); }
    bool end_array() {
        Level level = std::move(stack_.back());
        stack_.pop_back();
        return add(JSONValue(JSONArray(std::move(level.elements))));
    }

    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) {
        // Returning false ends the parse, so position and kind describe the first error and are
        // not overwritten later.
        errorPosition_ = position;
        // The library's own message quotes the offending token; keep only what kind it was.
        badUtf8_ = std::strstr(ex.what(), "UTF-8") != nullptr;
        return false;
    }

    // Gives the finished value away, so call it once, and only after the parse has succeeded.
    JSONValue take() { return std::move(root_); }
    bool tooDeep() const { return tooDeep_; }
    bool badUtf8() const { return badUtf8_; }
    std::size_t errorPosition() const { return errorPosition_; }

private:
    // One object or array that has been opened but not closed. Either members and pendingKey or
    // elements is in use, as isObject says.
    struct Level {
        bool isObject = false;
        std::string pendingKey;
        JSONObject::Storage members;
        JSONArray::Storage elements;
    };

    bool open(bool isObject) {
        // Tested before the new level is pushed, so exactly kJsonMaxDepth nested levels are
        // accepted. Stopping here doesn't go through parse_error, which is why the cause needs its
        // own flag.
        if (stack_.size() >= kJsonMaxDepth) {
            tooDeep_ = true;
            return false;
        }
        stack_.emplace_back();
        stack_.back().isObject = isObject;
        return true;
    }

    // Puts a finished value where it belongs: as the root when nothing is open, as a member under
    // the waiting key, or as the next array element.
    bool add(JSONValue v) {
        if (stack_.empty()) {
            root_ = std::move(v);
        } else if (Level& top = stack_.back(); top.isObject) {
            top.members.emplace_back(std::move(top.pendingKey), std::move(v));
        } else {
            top.elements.push_back(std::move(v));
        }
        return true;
    }

    // The open containers, outermost first; its size is the current nesting depth.
    std::vector<Level> stack_;
    JSONValue root_;
    bool tooDeep_ = false;
    bool badUtf8_ = false;
    // Set by parse_error alone, so it says nothing when the parse stopped for depth.
    std::size_t errorPosition_ = 0;
};

// ---- writing ----

constexpr double kTwoTo53 = 9007199254740992.0;

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is ill-formed.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // At least 1, because callers pass an i inside the text.
    const std::size_t left = s.size() - i;
    auto cont = [&](std::size_t k) {
        return (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    if (b0 < 0x80) {
        return 1;
    }
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        return left >= 2 && cont(1) ? 2 : 0;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        // The length is tested first, so cont() never looks past the end of the text.
        if (left < 3 || !cont(1) || !cont(2)) {
            return 0;
        }
        // For some lead bytes the second byte has a narrower range than 0x80 to 0xBF. E2 82 AC
        // passes as U+20AC, while ED A0 80 would be U+D800, half of a surrogate pair.
        const auto b1 = static_cast<unsigned char>(s[i + 1]);
        if (b0 == 0xE0 && b1 < 0xA0) {
            return 0;  // overlong
        }
        if (b0 == 0xED && b1 >= 0xA0) {
            return 0;  // surrogate
        }
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 4 || !cont(1) || !cont(2) || !cont(3)) {
            return 0;
        }
        const auto b1 = static_cast<unsigned char>(s[i + 1]);
        if (b0 == 0xF0 && b1 < 0x90) {
            return 0;  // overlong
        }
        if (b0 == 0xF4 && b1 >= 0x90) {
            return 0;  // above U+10FFFF
        }
        return 4;
    }
    // What is left is a continuation byte with no lead, 0xC0, 0xC1, or 0xF5 and above.
    return 0;
}

// ---- plain stretches of text ----

// Whether a byte of a text is taken and written as it is: printable ASCII other than a quote, a
// backslash and (when slashes are escaped) a slash.
bool isPlainByte(unsigned char c, bool escapeSlashes) {
    // This is the definition that the bulk scans in plainRunLength have to agree with byte for
    // byte. 0x7F counts as plain, and both scans let it through as well.
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && (c != '/' || !escapeSlashes);
}

// How many of the first `n` bytes at `p` are plain, taken sixteen bytes at a time where the
// processor allows (eight elsewhere): most of a long text needs no closer look.
std::size_t plainRunLength(const char* p, std::size_t n, bool escapeSlashes) {
    // Throughout, the first i bytes are known to be plain, so i can be returned at any point.
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    // With slashes plain, the third look is for a quote again.
    const __m128i slash = _mm_set1_epi8(escapeSlashes ? '/' : '"');
    const __m128i space = _mm_set1_epi8(0x20);
    // A bit per byte that needs a look: a signed comparison below a space takes the control
    // characters and every byte from 0x80 up.
    const auto special = [&](std::size_t at) {
        // The load needs no alignment, but it reads 16 bytes, so the loops call this only with
        // that many left.
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
        const __m128i marked =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                         _mm_or_si128(_mm_cmpeq_epi8(v, slash), _mm_cmplt_epi8(v, space)));
        // Widened to 64 bits so that the shifts by 32 and 48 in the loop below keep their bits.
        return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(marked)));
    };
    while (n - i >= 64) {
        // Bit k of marks stands for byte i + k. A quote 37 bytes ahead sets bit 5 of the third
        // mask, which is shifted to bit 37, and counting the trailing zeros gives 37 again.
        const std::uint64_t marks = special(i) | (special(i + 16) << 16) | (special(i + 32) << 32) |
                                    (special(i + 48) << 48);
        if (marks != 0) {
            return i + static_cast<std::size_t>(std::countr_zero(marks));
        }
        i += 64;
    }
    while (n - i >= 16) {
        if (const std::uint64_t marks = special(i); marks != 0) {
            return i + static_cast<std::size_t>(std::countr_zero(marks));
        }
        i += 16;
    }
#else
    // Multiplying kOnes by a character repeats it in all eight bytes; XOR with that turns matching
    // bytes into zero, which hasZeroByte can detect.
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    // Nonzero exactly when v holds a zero byte. A borrow can also mark a 0x01 byte above a zero
    // one, so the result tells whether there is a match but not reliably where.
    const auto hasZeroByte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    while (n - i >= 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, p + i, sizeof w);
        // The first term catches bytes from 0x80 up, the second those below 0x20, the others the
        // quote and the backslash.
        std::uint64_t marks = (w & kHighs) | ((w - kOnes * 0x20) & ~w & kHighs) |
                              hasZeroByte(w ^ (kOnes * '"')) | hasZeroByte(w ^ (kOnes * '\\'));
        if (escapeSlashes) {
            marks |= hasZeroByte(w ^ (kOnes * '/'));
        }
        if (marks != 0) {
            // The marks can't name the exact byte, and their order depends on the processor's byte
            // order, so the loop at the end finds it.
            break;
        }
        i += 8;
    }
#endif
    // Takes the tail too short for a block and, in the eight-byte variant, walks through the word
    // that stopped the scan.
    while (i < n && isPlainByte(static_cast<unsigned char>(p[i]), escapeSlashes)) {
        ++i;
    }
    return i;
}

// A reader for well-formed text that takes long strings in bulk (plain stretches at once) and
// builds values directly. It reads exactly the grammar the parser above accepts, and gives up
// (answers nothing) at the first thing it doesn't take for certain, from a syntax error to a
// number that doesn't fit; the parser then reads the text again and names the error, so both
// paths agree on every value and on every error.
class FastReader {
public:
    // Only pointers are kept, so the text must outlive the reader.
    explicit FastReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    std::optional<JSONValue> read() {
        JSONValue result;
        skipSpace();
        // A leading byte order mark ends up in number(), which refuses it; the parser then reads
        // the text and skips the mark.
        if (!value(result, 0)) {
            return std::nullopt;
        }
        skipSpace();
        // Anything after the value other than whitespace is refused, as in "1 2".
        if (p_ != end_) {
            return std::nullopt;
        }
        return result;
    }

private:
    void skipSpace() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
            ++p_;
        }
    }

    bool literal(std::string_view word) {
        // The length goes first so that memcmp stays inside the text. What follows the word is
        // left to the caller: "truex" stops at the x and fails there.
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::memcmp(p_, word.data(), word.size()) != 0) {
            return false;
        }
        p_ += word.size();
        return true;
    }

    // Expects whitespace to be skipped already. depth is the number of containers open around this
    // value. On false, out may already have been changed, and the callers drop it.
    bool value(JSONValue& out, std::size_t depth) {
        if (p_ == end_) {
            return false;
        }
        switch (*p_) {
            case '{':
                return object(out, depth);
            case '[':
                return array(out, depth);
            case '"': {
                std::string text;
                if (!string(text)) {
                    return false;
                }
                out = JSONValue(std::move(text));
                return true;
            }
            case 't':
                out = JSONValue(true);
                return literal("true");
            case 'f':
                out = JSONValue(false);
                return literal("false");
            case 'n':
                out = JSONValue(nullptr);
                return literal("null");
            default:
                // Any other character lands here too; number() refuses whatever doesn't start with
                // a digit or a minus.
                return number(out);
        }
    }

    bool object(JSONValue& out, std::size_t depth) {
        // Counts like ValueBuilder::open: the outermost container arrives with depth 0. It also
        // bounds the recursion, and the parser then reports the depth.
        if (depth >= kJsonMaxDepth) {
            return false;
        }
        ++p_;
        JSONObject::Storage members;
        skipSpace();
        // An empty object is recognised only here, before the loop. After a comma the loop insists
        // on a key, so {"a":1,} is refused.
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            out = JSONValue(JSONObject::fromMembers(std::move(members)));
            return true;
        }
        for (;;) {
            skipSpace();
            if (p_ == end_ || *p_ != '"') {
                return false;
            }
            std::string key;
            if (!string(key)) {
                return false;
            }
            skipSpace();
            if (p_ == end_ || *p_ != ':') {
                return false;
            }
            ++p_;
            skipSpace();
            JSONValue member;
            if (!value(member, depth + 1)) {
                return false;
            }
            members.emplace_back(std::move(key), std::move(member));
            skipSpace();
            if (p_ == end_) {
                return false;
            }
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ != '}') {
                return false;
            }
            ++p_;
            // Members are handed over in the order of the text with repeated keys still in, just
            // as ValueBuilder does, so that both paths build the same object.
            out = JSONValue(JSONObject::fromMembers(std::move(members)));
            return true;
        }
    }

    bool array(JSONValue& out, std::size_t depth) {
        if (depth >= kJsonMaxDepth) {
            return false;
        }
        ++p_;
        JSONArray::Storage elements;
        skipSpace();
        // The only place where a closing bracket may stand instead of an element: in [1,] it would
        // reach value() and fail as a number.
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            out = JSONValue(JSONArray(std::move(elements)));
            return true;
        }
        for (;;) {
            skipSpace();
            JSONValue element;
            if (!value(element, depth + 1)) {
                return false;
            }
            elements.push_back(std::move(element));
            skipSpace();
            if (p_ == end_) {
                return false;
            }
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ != ']') {
                return false;
            }
            ++p_;
            out = JSONValue(JSONArray(std::move(elements)));
            return true;
        }
    }

    // The run of plain bytes (printable ASCII other than a quote or backslash) from p_.
    const char* plainRunEnd(const char* from) const {
        return from + plainRunLength(from, static_cast<std::size_t>(end_ - from), false);
    }

    static int hexDigit(char c) {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    }

    // Reads four hex digits in either case and moves p_ only when all are good. For 00e9 the value
    // runs 0, 0, 14, 233.
    bool hex4(std::uint32_t& out) {
        if (end_ - p_ < 4) {
            return false;
        }
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const int d = hexDigit(p_[i]);
            if (d < 0) {
                return false;
            }
            out = out * 16 + static_cast<std::uint32_t>(d);
        }
        p_ += 4;
        return true;
    }

    // Expects a code point up to U+10FFFF that isn't a surrogate, which escape() sees to. U+20AC
    // takes the three-byte branch and gives E2 82 AC.
    static void appendUtf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Starts just after the backslash and appends the decoded character.
    bool escape(std::string& out) {
        if (p_ == end_) {
            return false;
        }
        const char c = *p_++;
        switch (c) {
            case '"':
            case '\\':
            case '/':
                out += c;
                return true;
            case 'b':
                out += '\b';
                return true;
            case 'f':
                out += '\f';
                return true;
            case 'n':
                out += '\n';
                return true;
            case 'r':
                out += '\r';
                return true;
            case 't':
                out += '\t';
                return true;
            case 'u': {
                std::uint32_t unit = 0;
                // A low surrogate means something only after a high one, so it can't come first.
                if (!hex4(unit) || (unit >= 0xDC00 && unit <= 0xDFFF)) {
                    return false;
                }
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    std::uint32_t low = 0;
                    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
                        return false;
                    }
                    p_ += 2;
                    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) {
                        return false;
                    }
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                }
                appendUtf8(out, unit);
                return true;
            }
            default:
                return false;
        }
    }

    // A string from the opening quote at p_ to past its closing quote.
    bool string(std::string& out) {
        ++p_;
        const char* run = plainRunEnd(p_);
        if (run != end_ && *run == '"') {
            out.assign(p_, run);  // the common case: nothing to unescape or check
            p_ = run + 1;
            return true;
        }
        // At the top of each turn, the bytes from p_ to run are plain and not yet copied. The turn
        // copies them, deals with the one byte or sequence that ended the run, and looks for the
        // next run.
        for (;;) {
            out.append(p_, run);
            p_ = run;
            if (p_ == end_) {
                return false;
            }
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c == '\\') {
                ++p_;
                if (!escape(out)) {
                    return false;
                }
            } else if (c >= 0x80) {
                const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
                const std::size_t length = utf8SequenceLength(rest, 0);
                if (length == 0) {
                    return false;
                }
                out.append(p_, length);
                p_ += length;
            } else {
                return false;  // a control character
            }
            run = plainRunEnd(p_);
        }
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    // Walks the JSON grammar by hand before converting, because std::from_chars is laxer: it would
    // take "01", "1." or "inf".
    bool number(JSONValue& out) {
        const char* start = p_;
        const char* q = p_;
        if (q != end_ && *q == '-') {
            ++q;
        }
        if (q == end_ || !isDigit(*q)) {
            return false;
        }
        if (*q == '0') {
            // Nothing more is taken after a leading zero, so "01" leaves the 1 unread and the
            // caller refuses it.
            ++q;
        } else {
            while (q != end_ && isDigit(*q)) {
                ++q;
            }
        }
        // Goes by spelling, not by value: 1.0 and 1e2 become plain doubles, with no parsedInteger
        // origin.
        bool integral = true;
        if (q != end_ && *q == '.') {
            integral = false;
            ++q;
            if (q == end_ || !isDigit(*q)) {
                return false;
            }
            while (q != end_ && isDigit(*q)) {
                ++q;
            }
        }
        if (q != end_ && (*q == 'e' || *q == 'E')) {
            integral = false;
            ++q;
            if (q != end_ && (*q == '+' || *q == '-')) {
                ++q;
            }
            if (q == end_ || !isDigit(*q)) {
                return false;
            }
            while (q != end_ && isDigit(*q)) {
                ++q;
            }
        }
        p_ = q;
        if (integral) {
            // The sign picks the type, matching the parser's split between number_integer and
            // number_unsigned.
            if (*start == '-') {
                std::int64_t v = 0;
                if (const auto r = std::from_chars(start, q, v);
                    r.ec == std::errc() && r.ptr == q) {
                    out = JSONValue(
                        JSONNumber{static_cast<double>(v), v, JSONNumber::Origin::parsedInteger});
                    return true;
                }
            } else {
                std::uint64_t v = 0;
                if (const auto r = std::from_chars(start, q, v);
                    r.ec == std::errc() && r.ptr == q) {
                    if (v <= static_cast<std::uint64_t>(INT64_MAX)) {
                        const auto exact = static_cast<std::int64_t>(v);
                        out = JSONValue(JSONNumber{static_cast<double>(exact), exact,
                                                   JSONNumber::Origin::parsedInteger});
                    } else {
                        // From 2^63 to 2^64 - 1 the value fits the unsigned type but not the exact
                        // field, so it becomes a double as in number_unsigned.
                        out = JSONValue(static_cast<double>(v));
                    }
                    return true;
                }
            }
        }
        // Reached by fractions, exponents and integers too large for 64 bits, such as
        // 18446744073709551616, which becomes the double 2^64.
        double v = 0;
        const auto r = std::from_chars(start, q, v);
        if (r.ec != std::errc() || r.ptr != q || !std::isfinite(v)) {
            return false;  // the parser decides what an out-of-range number is
        }
        out = JSONValue(v);
        return true;
    }

    // The next unread byte; it never passes end_.
    const char* p_;
    const char* end_;
};

// Appends the text of a value to a string owned by the caller. When it throws, that string is left
// holding whatever was written so far.
class TextWriter {
public:
    static constexpr std::size_t kLargeText = 64 * 1024;
    static constexpr std::size_t kTailRoom = 4096;
    static constexpr std::size_t kScanPiece = 32 * 1024;

    TextWriter(std::string& out, JsonStyle style) : out_(out), style_(style) {}

    // depth is the number of containers already open around v; array() and object() receive it
    // with themselves counted in.
    void value(const JSONValue& v, std::size_t depth) {
        switch (v.kind()) {
            case JSONValue::Kind::null:
                out_ += "null";
                return;
            case JSONValue::Kind::boolean:
                out_ += *v.boolValue() ? "true" : "false";
                return;
            case JSONValue::Kind::number:
                number(*v.ifNumber());
                return;
            case JSONValue::Kind::string:
                string(*v.ifString());
                return;
            case JSONValue::Kind::array:
                array(*v.ifArray(), depth + 1);
                return;
            case JSONValue::Kind::object:
                object(*v.ifObject(), depth + 1);
                return;
        }
    }

private:
    void checkDepth(std::size_t depth) {
        // Here the depth already includes the container being opened, hence > where the readers
        // use >=; all accept exactly kJsonMaxDepth levels.
        if (depth > kJsonMaxDepth) {
            throw JsonWriteError("", "nesting deeper than 512 levels");
        }
    }

    void newline(std::size_t depth) {
        out_ += '\n';
        out_.append(depth * 2, ' ');
    }

    void array(const JSONArray& a, std::size_t depth) {
        checkDepth(depth);
        out_ += '[';
        std::size_t i = 0;
        for (const JSONValue& element : a) {
            if (i > 0) {
                out_ += ',';
            }
            if (style_.pretty) {
                newline(depth);
            }
            try {
                value(element, depth);
            } catch (JsonWriteError& e) {
                // The error starts with an empty path and each enclosing container puts its step
                // in front. For {"a":[1,NaN]} the array adds index 1, then the object adds "a".
                // Catching by reference lets the bare throw pass on the changed error.
                e.prependIndex(i);
                throw;
            }
            ++i;
        }
        // Without elements no line break is written, so an empty array stays [] even in pretty
        // style.
        if (style_.pretty && i > 0) {
            newline(depth - 1);
        }
        out_ += ']';
    }

    void object(const JSONObject& o, std::size_t depth) {
        checkDepth(depth);
        out_ += '{';
        bool first = true;
        for (const auto& [key, member] : o) {
            if (!first) {
                out_ += ',';
            }
            first = false;
            if (style_.pretty) {
                newline(depth);
            }
            // Outside the try, so a key that isn't UTF-8 is reported with the path of the object,
            // not of the member.
            string(key);
            out_ += style_.pretty ? ": " : ":";
            try {
                value(member, depth);
            } catch (JsonWriteError& e) {
                e.prependKey(key);
                throw;
            }
        }
        if (style_.pretty && !first) {
            newline(depth - 1);
        }
        out_ += '}';
    }

    void number(const JSONNumber& n) {
        // Ample: the shortest form of a double takes at most 24 characters, a 64-bit integer 20.
        char buffer[40];
        std::to_chars_result r{};
        // Only this origin is written from the exact field. A parsedInteger goes through its
        // double, so 9007199254740993 read from text is written as 9.007199254740992e+15.
        if (n.origin == JSONNumber::Origin::integer) {
            r = std::to_chars(buffer, buffer + sizeof buffer, n.exact);
        } else {
            const double x = n.value;
            if (!std::isfinite(x)) {
                throw JsonWriteError("", "a number is NaN or infinite");
            }
            const double rounded = std::round(x);  // halves away from zero
            if (rounded == x && std::fabs(x) < kTwoTo53) {
                // Whole values below 2^53 are written without point or exponent: 3.0 gives 3, and
                // negative zero gives 0.
                r = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(x));
            } else if (rounded == x) {
                // An integral magnitude of 2^53 or more keeps a floating-point form.
                r = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
            } else {
                // Without a given precision, to_chars writes the shortest text that reads back as
                // the same double: 0.1 stays 0.1.
                r = std::to_chars(buffer, buffer + sizeof buffer, x);
            }
        }
        out_.append(buffer, r.ptr);
    }

    void string(const std::string& s) {
        static constexpr char kHex[] = "0123456789abcdef";
        const std::size_t n = s.size();
        if (n >= kLargeText && out_.capacity() - out_.size() < n + kTailRoom) {
            // Room for the text and what usually follows it, so that a large text is copied
            // once rather than again when the output next grows.
            out_.reserve(out_.size() + n + kTailRoom);
        }
        out_ += '"';
        std::size_t runStart = 0;
        std::size_t i = 0;
        // Copies what has been passed over but not yet written, from runStart up to i. After each
        // flush runStart has to move on, or the same bytes would be written twice.
        auto flush = [&] { out_.append(s, runStart, i - runStart); };
        const bool escapeSlashes = style_.escapeSlashes;
        while (i < n) {
            // Most of a text is printable ASCII that is written as it is: pass over it in bulk
            // up to the next byte that needs a look, a piece at a time so that each piece is
            // still in the cache when it is copied out.
            const std::size_t stop = std::min(n, i + kScanPiece);
            i += plainRunLength(s.data() + i, stop - i, escapeSlashes);
            if (i == n) {
                break;
            }
            // The piece ended without a byte that needs a look, so it is copied out and the scan
            // goes on.
            if (i == stop) {
                flush();
                runStart = i;
                continue;
            }
            const auto c = static_cast<unsigned char>(s[i]);
            if (c >= 0x80) {
                const std::size_t len = utf8SequenceLength(s, i);
                if (len == 0) {
                    throw JsonWriteError("", "a text is not valid UTF-8");
                }
                // Well-formed sequences stay in the pending run and are written unescaped.
                i += len;
                continue;
            }
            const char* escape = nullptr;
            switch (c) {
                case '"':
                    escape = "\\\"";
                    break;
                case '\\':
                    escape = "\\\\";
                    break;
                case '\b':
                    escape = "\\b";
                    break;
                case '\f':
                    escape = "\\f";
                    break;
                case '\n':
                    escape = "\\n";
                    break;
                case '\r':
                    escape = "\\r";
                    break;
                case '\t':
                    escape = "\\t";
                    break;
                case '/':
                    if (style_.escapeSlashes) {
                        escape = "\\/";
                    }
                    break;
                default:
                    break;
            }
            if (escape == nullptr && c >= 0x20) {
                ++i;
                continue;
            }
            flush();
            if (escape) {
                out_ += escape;
            } else {
                const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out_.append(u, sizeof u);
            }
            ++i;
            runStart = i;
        }
        flush();
        out_ += '"';
    }

    std::string& out_;
    JsonStyle style_;
};

}  // namespace

// Errors are raised only on the slow path; a failure of the fast reader just means a second
// reading.
JSONValue readJson(std::string_view text) {
    // The fast reader takes no NUL byte anywhere: what it reads needs no look for one.
    if (std::optional<JSONValue> value = FastReader(text).read()) {
        return std::move(*value);
    }
    // The parser takes a NUL byte for the end of the input and would accept whatever follows
    // it; no JSON text holds one, so refuse it here.
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        throw JsonReadError("",
                            "the text isn't valid JSON (near byte " + std::to_string(nul) + ")");
    }
    ValueBuilder builder;
    // The last two arguments make the parser refuse text after the value and refuse comments.
    const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                              nlohmann::json::input_format_t::json, true, false);
    if (ok) {
        return builder.take();
    }
    // Asked first, because a stop for depth leaves no error position and would otherwise be
    // reported as bad JSON near byte 0.
    if (builder.tooDeep()) {
        throw JsonReadError("", "nesting deeper than 512 levels");
    }
    if (builder.badUtf8()) {
        throw JsonReadError("", "the text isn't valid UTF-8 (near byte " +
                                    std::to_string(builder.errorPosition()) + ")");
    }
    throw JsonReadError("", "the text isn't valid JSON (near byte " +
                                std::to_string(builder.errorPosition()) + ")");
}

std::string writeJson(const JSONValue& value, JsonStyle style) {
    std::string out;
    TextWriter(out, style).value(value, 0);
    return out;
}

bool isValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = utf8SequenceLength(text, i);
        if (len == 0) {
            return false;
        }
        i += len;
    }
    return true;
}

std::string repairUtf8(std::string_view text) {
    std::string out;
    // A starting size only: a replaced byte takes three, so the result can outgrow it.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = utf8SequenceLength(text, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            // Moves on by a single byte, so a valid character right after a broken sequence
            // survives. E2 82 41 gives two U+FFFD and then A.
            ++i;
        } else {
            out.append(text, i, len);
            i += len;
        }
    }
    return out;
}

}  // namespace orvell
