/*
 * Reads RTF in one pass and turns its characters, hex escapes and control words into UTF-8. A
 * stack of groups carries the settings that end with a closing brace, while the position, the code
 * page and the pending text belong to the whole parse. Ordinary bytes are gathered and converted
 * together; symbols and Unicode units go straight to the output, after what is pending is flushed
 * to keep the order. Input that stops early gives the text read so far, but nesting that is too
 * deep gives none.
 */
#include "connectors/files/extract/RTFReader.hpp"

#include <unicode/ucnv.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "kit/protocol/json/JsonText.hpp"

namespace orvell::files {

namespace {

// Longer than the words matched below, so a word cut at this length cannot be taken for one of
// them.
constexpr std::size_t kLongestWord = 32;
// Ten digits reach at most 9,999,999,999, which a 64-bit long holds without overflow.
constexpr std::size_t kLongestParameter = 10;

// Destinations whose text is never part of the document's text.
constexpr std::array<std::string_view, 22> kSkippedDestinations{
    "fonttbl",
    "colortbl",
    "stylesheet",
    "info",
    "pict",
    "listtable",
    "revtbl",
    "rsidtbl",
    "filetbl",
    "generator",
    "themedata",
    "latentstyles",
    "datastore",
    "xmlnstbl",
    "objdata",
    "fldinst",
    "nonshppict",
    "colorschememapping",
    "listoverridetable",
    "private",
    "userprops",
    "mmathPr",
};

struct Symbol {
    std::string_view word;
    std::string_view text;
};

// Control words that stand for fixed text. A table cell ends in a tab and a row in a line feed, so
// a table comes out as tab-separated lines.
constexpr std::array<Symbol, 22> kSymbols{{
    {"par", "\n"},           {"line", "\n"},          {"sect", "\n"},        {"page", "\n"},
    {"row", "\n"},           {"tab", "\t"},           {"cell", "\t"},        {"emdash", "\u2014"},
    {"endash", "\u2013"},    {"bullet", "\u2022"},    {"lquote", "\u2018"},  {"rquote", "\u2019"},
    {"ldblquote", "\u201C"}, {"rdblquote", "\u201D"}, {"emspace", "\u2003"}, {"enspace", "\u2002"},
    {"qmspace", "\u2005"},   {"zwj", "\u200D"},       {"zwnj", "\u200C"},    {"zwbo", "\u200B"},
    {"zwnbo", "\uFEFF"},     {"chatn", ""},
}};

bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

int hexValue(char c) {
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

// Zero, surrogates and values past the Unicode range become U+FFFD, so what is appended is always
// well-formed UTF-8.
void appendCodePoint(std::string& out, UChar32 c) {
    if (c <= 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        c = 0xFFFD;
    }
    char buffer[4];
    int32_t length = 0;
    UBool error = false;
    U8_APPEND(buffer, length, 4, c, error);
    if (!error) {
        out.append(buffer, static_cast<std::size_t>(length));
    }
}

using Converter = std::unique_ptr<UConverter, void (*)(UConverter*)>;

// Tries the names ICU may know a code page by and takes the first that opens, so an unknown number
// falls back to windows-1252. The result is null if that fails too, which flushBytes allows for.
Converter openCodePage(long codePage) {
    const std::string number = std::to_string(codePage);
    std::vector<std::string> names;
    if (codePage == 10000) {
        names.push_back("macintosh");
    }
    names.push_back("windows-" + number);
    names.push_back("cp" + number);
    names.push_back("ibm-" + number);
    for (const std::string& name : names) {
        UErrorCode status = U_ZERO_ERROR;
        UConverter* converter = ucnv_open(name.c_str(), &status);
        if (U_SUCCESS(status) && converter != nullptr) {
            return Converter(converter, ucnv_close);
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    return Converter(ucnv_open("windows-1252", &status), ucnv_close);
}

class Parser {
public:
    // Windows-1252 applies until the document names another code page.
    explicit Parser(std::string_view input) : in_(input), converter_(openCodePage(1252)) {}

    std::optional<std::string> run() {
        // The first entry is the document's own group, whose opening brace RTFReader::text has
        // already removed. In "{\rtf1 a}" the closing brace is therefore met with one group on the
        // stack and ends the parse.
        std::vector<Group> groups;
        groups.push_back(Group{});
        while (at_ < in_.size()) {
            const char c = in_[at_];
            if (c == '{') {
                ++at_;
                flushBytes();
                skipFallback_ = 0;
                if (groups.size() >= RTFReader::maximumDepth) {
                    return std::nullopt;
                }
                // A new group starts with a copy of the settings around it, so a group inside a
                // skipped one is skipped too; popping the copy restores the outer settings.
                groups.push_back(groups.back());
                continue;
            }
            if (c == '}') {
                ++at_;
                flushBytes();
                skipFallback_ = 0;
                if (groups.size() == 1) {
                    break;  // the document's own group has ended; the rest is not RTF
                }
                groups.pop_back();
                continue;
            }
            Group& group = groups.back();
            if (c == '\\') {
                controlWord(group);
                continue;
            }
            ++at_;
            // Bare line ends only wrap the source. They are passed over before the fallback count,
            // so they do not use it up.
            if (c == '\r' || c == '\n') {
                continue;
            }
            if (skipFallback_ > 0) {
                --skipFallback_;
                continue;
            }
            if (!group.skip) {
                pushByte(static_cast<unsigned char>(c));
            }
        }
        // At most one of the two holds anything: pushByte flushes the surrogate before it adds a
        // byte, and unicode flushes the bytes before it stores a surrogate.
        flushBytes();
        flushSurrogate();
        return isValidUtf8(out_) ? out_ : repairUtf8(out_);
    }

private:
    struct Group {
        bool skip = false;
        long unicodeSkip = 1;
    };

    // Reads a word, an optional signed number and one delimiting space, and leaves at_ just behind
    // them before apply acts; \bin counts its raw data from there.
    void controlWord(Group& group) {
        ++at_;  // the backslash
        if (at_ >= in_.size()) {
            return;
        }
        const char c = in_[at_];
        if (!isLetter(c)) {
            ++at_;
            controlSymbol(group, c);
            return;
        }
        const std::size_t start = at_;
        while (at_ < in_.size() && isLetter(in_[at_]) && at_ - start < kLongestWord) {
            ++at_;
        }
        const std::string_view word = in_.substr(start, at_ - start);
        while (at_ < in_.size() && isLetter(in_[at_])) {
            ++at_;  // an absurdly long word: the rest of it is dropped
        }
        std::optional<long> parameter;
        bool negative = false;
        // A hyphen is a sign only when a digit follows; otherwise it stays in the input as text.
        if (at_ + 1 < in_.size() && in_[at_] == '-' && isDigit(in_[at_ + 1])) {
            negative = true;
            ++at_;
        }
        if (at_ < in_.size() && isDigit(in_[at_])) {
            long value = 0;
            std::size_t digits = 0;
            while (at_ < in_.size() && isDigit(in_[at_])) {
                // Further digits are consumed but not counted, so they cannot overflow the value
                // or leak into the text.
                if (digits < kLongestParameter) {
                    value = value * 10 + (in_[at_] - '0');
                }
                ++digits;
                ++at_;
            }
            parameter = negative ? -value : value;
        }
        // Only one space belongs to the control word; a second one is text.
        if (at_ < in_.size() && in_[at_] == ' ') {
            ++at_;
        }
        apply(group, word, parameter);
    }

    void controlSymbol(Group& group, char c) {
        if (c == '*') {
            // Marks a destination that a reader may ignore. All of them are ignored here, whatever
            // word follows, until the group closes.
            group.skip = true;
            return;
        }
        if (c == '\'') {
            const int high = at_ < in_.size() ? hexValue(in_[at_]) : -1;
            const int low = at_ + 1 < in_.size() ? hexValue(in_[at_ + 1]) : -1;
            // Without two hex digits nothing more is consumed, so the characters after the quote
            // are read as ordinary input.
            if (high < 0 || low < 0) {
                return;
            }
            at_ += 2;
            // A whole hex escape counts as one fallback character, and its digits are already
            // consumed. Otherwise \'e9 gives 14 * 16 + 9 = 233, which is "é" in windows-1252.
            if (skipFallback_ > 0) {
                --skipFallback_;
                return;
            }
            if (!group.skip) {
                pushByte(static_cast<unsigned char>(high * 16 + low));
            }
            return;
        }
        if (skipFallback_ > 0) {
            --skipFallback_;
            return;
        }
        if (group.skip) {
            return;
        }
        switch (c) {
            case '\\':
            case '{':
            case '}':
                pushByte(static_cast<unsigned char>(c));
                break;
            case '~':
                emit("\u00A0");
                break;
            case '_':
                emit("\u2011");
                break;
            case '\r':
            case '\n':
                // A backslash before a line end means a paragraph break. For CR LF the CR gives
                // the line feed and the bare LF is then ignored, so only one comes out.
                emit("\n");
                break;
            case '\t':
                emit("\t");
                break;
            default:
                break;  // \- (optional hyphen), \| and the rest: nothing to show
        }
    }

    void apply(Group& group, std::string_view word, std::optional<long> parameter) {
        // Comes before the skip checks, because raw data may hold braces and backslashes that
        // would upset the group stack if they were parsed, even in a skipped group.
        if (word == "bin") {
            // Raw data of the given length, never past the end.
            const std::size_t length =
                parameter && *parameter > 0 ? static_cast<std::size_t>(*parameter) : 0;
            at_ += std::min(length, in_.size() - at_);
            return;
        }
        // A control word also counts as one fallback character, and is dropped without taking
        // effect.
        if (skipFallback_ > 0) {
            --skipFallback_;
            return;
        }
        if (word == "uc") {
            group.unicodeSkip = std::clamp<long>(parameter.value_or(1), 0, 16);
            return;
        }
        if (word == "ansicpg" && parameter && *parameter > 0) {
            // The bytes gathered so far were written in the old code page, so they are converted
            // before it is replaced.
            flushBytes();
            converter_ = openCodePage(*parameter);
            return;
        }
        if (word == "mac" || word == "pc" || word == "pca" || word == "ansi") {
            flushBytes();
            converter_ = openCodePage(word == "mac"   ? 10000
                                      : word == "pc"  ? 437
                                      : word == "pca" ? 850
                                                      : 1252);
            return;
        }
        if (std::find(kSkippedDestinations.begin(), kSkippedDestinations.end(), word) !=
            kSkippedDestinations.end()) {
            group.skip = true;
            return;
        }
        // The words above act even in a skipped group; from here on they would add text, so they
        // stop.
        if (group.skip) {
            return;
        }
        if (word == "u" && parameter) {
            long value = *parameter;
            // RTF writes the number as a signed 16-bit value: -10179 + 65536 = 55357, the high
            // surrogate 0xD83D.
            if (value < 0) {
                value += 65536;
            }
            unicode(static_cast<UChar32>(value & 0xFFFF));
            skipFallback_ = group.unicodeSkip;
            return;
        }
        for (const Symbol& symbol : kSymbols) {
            if (symbol.word == word) {
                emit(symbol.text);
                return;
            }
        }
    }

    // Joins UTF-16 units into code points. A high surrogate waits for the next unit: 0xD83D and
    // then 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Half a pair becomes U+FFFD, and a
    // zero unit adds nothing.
    void unicode(UChar32 unit) {
        flushBytes();
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            flushSurrogate();
            highSurrogate_ = unit;
            return;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            if (highSurrogate_ != 0) {
                appendCodePoint(out_,
                                0x10000 + ((highSurrogate_ - 0xD800) << 10) + (unit - 0xDC00));
                highSurrogate_ = 0;
            } else {
                appendCodePoint(out_, 0xFFFD);
            }
            return;
        }
        flushSurrogate();
        if (unit != 0) {
            appendCodePoint(out_, unit);
        }
    }

    void emit(std::string_view text) {
        flushBytes();
        flushSurrogate();
        out_ += text;
    }

    void pushByte(unsigned char byte) {
        flushSurrogate();
        bytes_.push_back(static_cast<char>(byte));
    }

    void flushSurrogate() {
        if (highSurrogate_ != 0) {
            appendCodePoint(out_, 0xFFFD);
            highSurrogate_ = 0;
        }
    }

    // The bytes gathered so far, through the document's code page.
    void flushBytes() {
        if (bytes_.empty()) {
            return;
        }
        // With no converter, each byte value is taken as the code point of the same number.
        if (!converter_) {
            for (char b : bytes_) {
                appendCodePoint(out_, static_cast<unsigned char>(b));
            }
            bytes_.clear();
            return;
        }
        UErrorCode status = U_ZERO_ERROR;
        // Each run is converted from a fresh state, so a sequence left incomplete by the last one
        // cannot change it. The run is converted as a whole because a character may take two
        // bytes: \'82\'a0 in code page 932 is one kana.
        ucnv_reset(converter_.get());
        std::vector<UChar> units(bytes_.size() * 2 + 4);
        const int32_t length =
            ucnv_toUChars(converter_.get(), units.data(), static_cast<int32_t>(units.size()),
                          bytes_.data(), static_cast<int32_t>(bytes_.size()), &status);
        if (U_SUCCESS(status)) {
            for (int32_t i = 0; i < length;) {
                UChar32 c = 0;
                U16_NEXT(units.data(), i, length, c);
                appendCodePoint(out_, c);
            }
        }
        bytes_.clear();
    }

    std::string_view in_;
    std::size_t at_ = 0;
    Converter converter_;
    std::string bytes_;
    std::string out_;
    long skipFallback_ = 0;
    // The high surrogate waiting for its other half, or 0 when there is none.
    UChar32 highSurrogate_ = 0;
};

}  // namespace

bool RTFReader::looksLikeRTF(std::string_view bytes) {
    // substr shortens itself to the input, so fewer than five bytes, or none, simply compare
    // unequal.
    return bytes.substr(0, 5) == "{\\rtf";
}

std::optional<std::string> RTFReader::text(std::string_view bytes) {
    if (!looksLikeRTF(bytes)) {
        return std::nullopt;
    }
    // Drops the opening brace, since the parser's first group already stands for it.
    return Parser(bytes.substr(1)).run();
}

}  // namespace orvell::files
