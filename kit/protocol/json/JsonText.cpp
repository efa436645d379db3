#include "kit/protocol/json/JsonText.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "kit/protocol/json/JsonErrors.hpp"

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
    bool number_integer(json::number_integer_t v) {
        return add(
            JSONValue(JSONNumber{static_cast<double>(v), v, JSONNumber::Origin::parsedInteger}));
    }
    bool number_unsigned(json::number_unsigned_t v) {
        if (v <= static_cast<json::number_unsigned_t>(INT64_MAX)) {
            auto exact = static_cast<std::int64_t>(v);
            return add(JSONValue(
                JSONNumber{static_cast<double>(exact), exact, JSONNumber::Origin::parsedInteger}));
        }
        return add(JSONValue(static_cast<double>(v)));
    }
    bool number_float(json::number_float_t v, const json::string_t&) { return add(JSONValue(v)); }
    bool string(json::string_t& v) { return add(JSONValue(std::move(v))); }
    bool binary(json::binary_t&) { return false; }  // never produced by the JSON format

    bool start_object(std::size_t) { return open(true); }
    bool key(json::string_t& k) {
        stack_.back().pendingKey = std::move(k);
        return true;
    }
    bool end_object() {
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
        errorPosition_ = position;
        // The library's own message quotes the offending token; keep only what kind it was.
        badUtf8_ = std::strstr(ex.what(), "UTF-8") != nullptr;
        return false;
    }

    JSONValue take() { return std::move(root_); }
    bool tooDeep() const { return tooDeep_; }
    bool badUtf8() const { return badUtf8_; }
    std::size_t errorPosition() const { return errorPosition_; }

private:
    struct Level {
        bool isObject = false;
        std::string pendingKey;
        JSONObject::Storage members;
        JSONArray::Storage elements;
    };

    bool open(bool isObject) {
        if (stack_.size() >= kJsonMaxDepth) {
            tooDeep_ = true;
            return false;
        }
        stack_.emplace_back();
        stack_.back().isObject = isObject;
        return true;
    }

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

    std::vector<Level> stack_;
    JSONValue root_;
    bool tooDeep_ = false;
    bool badUtf8_ = false;
    std::size_t errorPosition_ = 0;
};

// ---- writing ----

constexpr double kTwoTo53 = 9007199254740992.0;

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is ill-formed.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    const std::size_t left = s.size() - i;
    auto cont = [&](std::size_t k) {
        return (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    if (b0 < 0x80) {
        return 1;
    }
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        return left >= 2 && cont(1) ? 2 : 0;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 3 || !cont(1) || !cont(2)) {
            return 0;
        }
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
    return 0;
}

class TextWriter {
public:
    TextWriter(std::string& out, JsonStyle style) : out_(out), style_(style) {}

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
                e.prependIndex(i);
                throw;
            }
            ++i;
        }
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
        char buffer[40];
        std::to_chars_result r{};
        if (n.origin == JSONNumber::Origin::integer) {
            r = std::to_chars(buffer, buffer + sizeof buffer, n.exact);
        } else {
            const double x = n.value;
            if (!std::isfinite(x)) {
                throw JsonWriteError("", "a number is NaN or infinite");
            }
            const double rounded = std::round(x);  // halves away from zero
            if (rounded == x && std::fabs(x) < kTwoTo53) {
                r = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(x));
            } else if (rounded == x) {
                // An integral magnitude of 2^53 or more keeps a floating-point form.
                r = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
            } else {
                r = std::to_chars(buffer, buffer + sizeof buffer, x);
            }
        }
        out_.append(buffer, r.ptr);
    }

    // Whether none of eight bytes is a control character, non-ASCII, a quote, a backslash or
    // (when escaped) a slash.
    static bool isPlainWord(const char* bytes, bool escapeSlashes) {
        constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
        constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
        std::uint64_t w = 0;
        std::memcpy(&w, bytes, sizeof w);
        const auto hasZeroByte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
        std::uint64_t special = (w & kHighs) | ((w - kOnes * 0x20) & ~w & kHighs) |
                                hasZeroByte(w ^ (kOnes * '"')) | hasZeroByte(w ^ (kOnes * '\\'));
        if (escapeSlashes) {
            special |= hasZeroByte(w ^ (kOnes * '/'));
        }
        return special == 0;
    }

    static bool isPlain(unsigned char c, bool escapeSlashes) {
        return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && (c != '/' || !escapeSlashes);
    }

    void string(const std::string& s) {
        static constexpr char kHex[] = "0123456789abcdef";
        out_ += '"';
        const std::size_t n = s.size();
        std::size_t runStart = 0;
        std::size_t i = 0;
        auto flush = [&] { out_.append(s, runStart, i - runStart); };
        const bool escapeSlashes = style_.escapeSlashes;
        while (i < n) {
            // Most of a text is printable ASCII that is written as it is: pass over it eight
            // bytes at a time, then byte by byte up to the next byte that needs a look.
            while (i + 8 <= n && isPlainWord(s.data() + i, escapeSlashes)) {
                i += 8;
            }
            while (i < n && isPlain(static_cast<unsigned char>(s[i]), escapeSlashes)) {
                ++i;
            }
            if (i == n) {
                break;
            }
            const auto c = static_cast<unsigned char>(s[i]);
            if (c >= 0x80) {
                const std::size_t len = utf8SequenceLength(s, i);
                if (len == 0) {
                    throw JsonWriteError("", "a text is not valid UTF-8");
                }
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

JSONValue readJson(std::string_view text) {
    // The parser takes a NUL byte for the end of the input and would accept whatever follows
    // it; no JSON text holds one, so refuse it here.
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        throw JsonReadError("",
                            "the text isn't valid JSON (near byte " + std::to_string(nul) + ")");
    }
    ValueBuilder builder;
    const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                              nlohmann::json::input_format_t::json, true, false);
    if (ok) {
        return builder.take();
    }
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
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = utf8SequenceLength(text, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text, i, len);
            i += len;
        }
    }
    return out;
}

}  // namespace orvell
