// Reading takes plain stretches of long texts in bulk and falls back to the full parser for
// anything it doesn't take for certain. These tests hold the reader to the parser itself: on
// every document both read the same value, or both refuse it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kit/protocol/json/JsonErrors.hpp"
#include "kit/protocol/json/JsonText.hpp"

namespace orvell {
namespace {

// What the parser reads, as a JSONValue built by the same rules as readJson's own.
JSONValue fromParser(const nlohmann::json& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::null:
            return JSONValue(nullptr);
        case nlohmann::json::value_t::boolean:
            return JSONValue(j.get<bool>());
        case nlohmann::json::value_t::number_integer: {
            const auto v = j.get<std::int64_t>();
            return JSONValue(
                JSONNumber{static_cast<double>(v), v, JSONNumber::Origin::parsedInteger});
        }
        case nlohmann::json::value_t::number_unsigned: {
            const auto v = j.get<std::uint64_t>();
            if (v <= static_cast<std::uint64_t>(INT64_MAX)) {
                const auto exact = static_cast<std::int64_t>(v);
                return JSONValue(JSONNumber{static_cast<double>(exact), exact,
                                            JSONNumber::Origin::parsedInteger});
            }
            return JSONValue(static_cast<double>(v));
        }
        case nlohmann::json::value_t::number_float:
            return JSONValue(j.get<double>());
        case nlohmann::json::value_t::string:
            return JSONValue(j.get<std::string>());
        case nlohmann::json::value_t::array: {
            JSONArray::Storage elements;
            for (const auto& element : j) {
                elements.push_back(fromParser(element));
            }
            return JSONValue(JSONArray(std::move(elements)));
        }
        case nlohmann::json::value_t::object: {
            JSONObject::Storage members;
            for (const auto& [key, member] : j.items()) {
                members.emplace_back(key, fromParser(member));
            }
            return JSONValue(JSONObject::fromMembers(std::move(members)));
        }
        default:
            return JSONValue(nullptr);
    }
}

std::optional<JSONValue> parserReads(const std::string& text) {
    try {
        return fromParser(nlohmann::json::parse(text));
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

void expectSameAsParser(const std::string& text) {
    SCOPED_TRACE(testing::Message() << "text: " << testing::PrintToString(text));
    const std::optional<JSONValue> expected = parserReads(text);
    if (!expected) {
        EXPECT_THROW(readJson(text), JsonReadError);
        return;
    }
    JSONValue read;
    ASSERT_NO_THROW(read = readJson(text));
    EXPECT_EQ(read, *expected);
    // Written out, numbers show how they were read (integer or not) as well as their value.
    EXPECT_EQ(writeJson(read), writeJson(*expected));
}

TEST(JsonReadingTest, ReadsEveryDocumentAsTheParserDoes) {
    const std::vector<std::string> documents = {
        // values and white space
        "null", "true", "false", " \t\r\n[ 1 , 2 ]\n", "{}", "[]", "[[],{}]", "\"\"",
        "{\"b\":1,\"a\":[true,null]}", "{\"a\":1,\"a\":2}", "\xEF\xBB\xBF[1]",
        // numbers
        "0", "-0", "-0.0", "12", "-12", "1.5", "1e3", "1E+3", "2.5e-3", "9223372036854775807",
        "-9223372036854775808", "9223372036854775808", "18446744073709551615",
        "18446744073709551616", "-9223372036854775809", "1e400", "-1e400", "1e-400",
        "0.1234567890123456789", "01", "-", "1.", ".5", "1e", "+1", "0x10", "-01",
        // texts and escapes
        "\"plain text\"", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\u0041\\u00e9\\u20AC\"",
        "\"\\u0000\"", "\"\\ud83d\\ude00\"", "\"\\ud83d\"", "\"\\ude00\"", "\"\\ud83dx\"",
        "\"\\ud83d\\u0041\"", "\"\\u12\"", "\"\\x\"", "\"caf\xC3\xA9\"", "\"\xF0\x9F\x98\x80\"",
        "\"\x7f\"", "\"a\x01\"", "\"\xff\"", "\"\xC3\"", "\"\xE0\x80\xAF\"", "\"\xF4\x90\x80\x80\"",
        "\"open",
        // malformed
        "", " ", "[1,]", "{\"a\":}", "{\"a\" 1}", "{'a':1}", "tru", "nul", "truex", "1 2", "[1 2]",
        "{\"a\":1,}", "NaN", "[", "]", "{\"a\":1}}"};
    for (const auto& text : documents) {
        expectSameAsParser(text);
    }
}

TEST(JsonReadingTest, FindsEachSpecialByteAtEveryPlaceInALongText) {
    // Plain stretches are taken in blocks of up to 64 bytes; a special byte at any offset within
    // or across those blocks must be seen.
    const std::vector<std::string> specials = {
        "\\\"", "\\\\", "\\n",  "\\u00e9", "\xC3\xA9", "\xF0\x9F\x98\x80",
        "\x7f",
        "\x1f",  // a bare control character: refused
        "\xff",  // not UTF-8: refused
        "\"",    // ends the text early: refused
        " ",    "~",    "!",    "#",       "[",        "]",
        "\x20", "\x21", "\x5b", "\x5d"};
    for (const auto& special : specials) {
        for (std::size_t at = 0; at <= 140; ++at) {
            std::string body(150, 'a');
            body.insert(at, special);
            expectSameAsParser("\"" + body + "\"");
            expectSameAsParser("{\"" + body + "\":[\"" + body + "\"]}");
        }
    }
}

TEST(JsonReadingTest, ReadsALargeTextWhole) {
    const std::string big(4 * 1024 * 1024 + 3, 'x');
    const JSONValue read = readJson("{\"text\":\"" + big + "\\n\"}");
    ASSERT_NE(read.find("text"), nullptr);
    EXPECT_EQ(read.find("text")->stringValue(), big + "\n");
}

}  // namespace
}  // namespace orvell
