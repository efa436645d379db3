/*
 * Checks the JSON value type together with the functions that parse text into it and write it
 * back. Many tests go through both directions, so they fix the written form as well as the value
 * held: sorted keys, one spelling per number and minimal escaping. Others build values directly in
 * code, because some of them, such as NaN or overly deep nesting, cannot come from a text that the
 * reader accepts. Failures are expected as JsonReadError or JsonWriteError, depending on the
 * direction.
 */
#include "kit/protocol/json/JSONValue.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kit/protocol/json/JsonErrors.hpp"
#include "kit/protocol/json/JsonText.hpp"

namespace orvell {
namespace {

// The style affects only the writing half, so a difference between input and result shows what the
// writer normalises.
std::string roundTrip(std::string_view text, JsonStyle style = {}) {
    return writeJson(readJson(text), style);
}

TEST(JSONValueTest, ReadsEachCase) {
    EXPECT_EQ(readJson("null").kind(), JSONValue::Kind::null);
    EXPECT_EQ(readJson("true").kind(), JSONValue::Kind::boolean);
    EXPECT_EQ(readJson("1").kind(), JSONValue::Kind::number);
    EXPECT_EQ(readJson("\"1\"").kind(), JSONValue::Kind::string);
    EXPECT_EQ(readJson("[]").kind(), JSONValue::Kind::array);
    EXPECT_EQ(readJson("{}").kind(), JSONValue::Kind::object);
    // true is a Boolean, never the number 1; the text "1" stays a text.
    EXPECT_EQ(readJson("true"), JSONValue(true));
    EXPECT_FALSE(readJson("true") == JSONValue(1.0));
    EXPECT_EQ(readJson("\"1\"").stringValue(), "1");
}

// Whole numbers read from text are written as plain digits up to a magnitude of 9007199254740991,
// which is 2^53 - 1, and from 2^53 on in exponent form. So 9007199254740992 becomes
// 9.007199254740992e+15, although it is still exact as a double. 18446744073709551615 has no exact
// double and comes back as the nearest one, 2^64.
TEST(JSONValueTest, NumberWritingRule) {
    struct Case {
        const char* input;
        const char* written;
    };
    const Case cases[] = {
        {"1", "1"},
        {"1.0", "1"},
        {"1e0", "1"},
        {"-0.0", "0"},
        {"3.0", "3"},
        {"0.5", "0.5"},
        {"2.5", "2.5"},
        {"-2.5", "-2.5"},
        {"9007199254740991", "9007199254740991"},
        {"-9007199254740991", "-9007199254740991"},
        {"9007199254740992", "9.007199254740992e+15"},
        {"-9007199254740992", "-9.007199254740992e+15"},
        {"1e300", "1e+300"},
        {"18446744073709551615", "1.8446744073709552e+19"},
        {"1e-7", "1e-07"},
    };
    for (const Case& c : cases) {
        // The input is added to the message because a failing row in a loop could not be told
        // apart by its line.
        EXPECT_EQ(roundTrip(c.input), c.written) << c.input;
    }
}

TEST(JSONValueTest, IntegralSpellingsReadAsTheSameNumber) {
    EXPECT_EQ(readJson("1"), readJson("1.0"));
    EXPECT_EQ(readJson("1"), readJson("1e0"));
    EXPECT_EQ(readJson("0"), readJson("-0.0"));
}

TEST(JSONValueTest, IntegersMadeInCodeAreWrittenExactly) {
    // 9007199254740993 is 2^53 + 1, which no double can hold; going through a double would give
    // ...992. An integer made in code therefore takes a different path from one parsed out of
    // text, which would be written with an exponent at this size.
    EXPECT_EQ(writeJson(JSONValue(std::int64_t{9007199254740993})), "9007199254740993");
    EXPECT_EQ(writeJson(JSONValue(std::numeric_limits<std::int64_t>::min())),
              "-9223372036854775808");
    EXPECT_EQ(writeJson(JSONValue(42)), "42");
}

TEST(JSONValueTest, NonFiniteNumbersCannotBeWritten) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const JSONValue value(nan);
    // Equality follows the floating-point rule that NaN differs from itself, so a value holding
    // NaN can't be found by comparing it with a copy.
    EXPECT_FALSE(value == value);
    EXPECT_THROW(writeJson(value), JsonWriteError);
    EXPECT_THROW(writeJson(JSONValue(std::numeric_limits<double>::infinity())), JsonWriteError);
    try {
        // The NaN sits under key "a", at index 1 of the array, under key "b", and the error path
        // joins these steps as a[1].b.
        writeJson(JSONValue(JSONObject{{"a", JSONArray{1, JSONObject{{"b", nan}}}}}));
        FAIL() << "writing a NaN must fail";
    } catch (const JsonWriteError& e) {
        EXPECT_EQ(e.path(), "a[1].b");
    }
}

TEST(JSONValueTest, ObjectsKeepEveryKeyAndWriteThemSorted) {
    const std::string text = R"({"b":1,"a":{"z":[1,"x"],"y":null},"c":"t"})";
    const JSONValue value = readJson(text);
    // Sorting applies at every depth: "y" moves before "z" inside "a", while array elements keep
    // their order.
    EXPECT_EQ(writeJson(value), R"({"a":{"y":null,"z":[1,"x"]},"b":1,"c":"t"})");
    EXPECT_EQ(readJson(writeJson(value)), value);
    // The later of two equal keys wins.
    EXPECT_EQ(roundTrip(R"({"k":1,"k":2})"), R"({"k":2})");
}

TEST(JSONValueTest, Equality) {
    // Neither key order nor the spelling of a number counts for equality, so 1 equals 1.0 here.
    EXPECT_EQ(readJson(R"({"a":1,"b":[true,null]})"), readJson(R"({"b":[true,null],"a":1.0})"));
    EXPECT_FALSE(readJson(R"({"a":1})") == readJson(R"({"a":1,"b":2})"));
    EXPECT_FALSE(readJson("[1,2]") == readJson("[2,1]"));
    EXPECT_FALSE(readJson("null") == readJson("false"));
    // Both zeros are equal, which fits the writing rule that turns -0.0 into 0.
    EXPECT_EQ(JSONValue(0.0), JSONValue(-0.0));
}

// Asking for the wrong case gives an empty optional and doesn't throw, and no conversion takes
// place: the number 1 is not offered as a text.
TEST(JSONValueTest, CaseAccessorsAnswerNoneForOtherCases) {
    EXPECT_FALSE(JSONValue(1.0).stringValue().has_value());
    EXPECT_FALSE(JSONValue(JSONArray{}).objectValue().has_value());
    EXPECT_EQ(JSONValue("x").stringValue(), "x");
    EXPECT_TRUE(JSONValue(JSONObject{}).objectValue().has_value());
}

TEST(JSONValueTest, CopiesAreIndependent) {
    JSONObject a{{"k", 1}};
    JSONObject b = a;
    // One write replaces an existing key and the next adds a new one, so storage shared with the
    // first object would show up in its value or its size.
    b.set("k", 2);
    b.set("j", 3);
    EXPECT_EQ(*a.find("k"), JSONValue(1));
    EXPECT_EQ(a.size(), 1u);
    EXPECT_EQ(b.size(), 2u);
    JSONArray x{1};
    JSONArray y = x;
    y.push_back(2);
    EXPECT_EQ(x.size(), 1u);
    EXPECT_EQ(y.size(), 2u);
}

TEST(JSONValueTest, SlashesAreEscapedOnlyWhenAsked) {
    EXPECT_EQ(roundTrip(R"("a/b")"), R"("a/b")");
    EXPECT_EQ(roundTrip(R"("a/b")", {.escapeSlashes = true}), R"("a\/b")");
    // An escaped slash is decoded on reading and written bare by default, so the original spelling
    // isn't kept.
    EXPECT_EQ(roundTrip(R"("a\/b")"), R"("a/b")");
}

TEST(JSONValueTest, TextsAreEscapedAsJsonNeeds) {
    // The text holds a backslash followed by the letter n and then a real line break, which must
    // stay distinct when written. Byte 0x7f and the two UTF-8 bytes at the end need no escape in
    // JSON and pass through unchanged.
    const JSONValue value(std::string("q\"b\\n\n\t\x01\x7f") + "\xC3\xA9");
    const std::string written = writeJson(value);
    EXPECT_EQ(written, "\"q\\\"b\\\\n\\n\\t\\u0001\x7f\xC3\xA9\"");
    EXPECT_EQ(readJson(written), value);
}

// Long texts are passed over in blocks of up to 64 bytes: a byte that needs escaping is found
// wherever it sits in or across them.
TEST(JSONValueTest, EveryEscapeIsFoundAtEveryPlaceInALongText) {
    // The last two entries map to themselves: they check that bytes next to the escaped ranges are
    // not escaped by mistake.
    const std::vector<std::pair<std::string, std::string>> specials = {
        {"\"", "\\\""},   {"\\", "\\\\"},          {"/", "\\/"}, {"\n", "\\n"}, {"\x1f", "\\u001f"},
        {"\x7f", "\x7f"}, {"\xC3\xA9", "\xC3\xA9"}};
    for (const auto& [raw, escaped] : specials) {
        // With 139 filler letters, position 0 is the very start and 139 the very end. The whole
        // text is longer than two 64-byte blocks, so the special byte also lands on both sides of
        // block borders.
        for (std::size_t at = 0; at < 140; ++at) {
            SCOPED_TRACE(testing::Message() << escaped << " at " << at);
            std::string text(139, 'a');
            text.insert(at, raw);
            std::string expected = "\"" + std::string(139, 'a') + "\"";
            // The offset is one higher than in the raw text because the expected text already
            // begins with its opening quote.
            expected.insert(at + 1, escaped);
            EXPECT_EQ(writeJson(JSONValue(text), {.escapeSlashes = true}), expected);
        }
    }
}

TEST(JSONValueTest, InvalidUtf8IsRefusedBothWays) {
    EXPECT_THROW(readJson("\"\xff\""), JsonReadError);
    EXPECT_THROW(readJson("\"\xc0\xaf\""), JsonReadError);      // overlong "/"
    EXPECT_THROW(readJson("\"\xed\xa0\x80\""), JsonReadError);  // a lone surrogate
    EXPECT_THROW(writeJson(JSONValue(std::string("\xff"))), JsonWriteError);
    EXPECT_THROW(writeJson(JSONValue(std::string("\xed\xa0\x80"))), JsonWriteError);
    // The literal is split because "b" is a hex digit and would otherwise be read as part of the
    // \xff escape. The one bad byte becomes U+FFFD, encoded as EF BF BD, and its neighbours stay.
    EXPECT_EQ(repairUtf8("a\xff"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_TRUE(isValidUtf8("\xF0\x9F\x98\x80"));
    // These bytes would encode U+110000, one past the last Unicode code point, U+10FFFF.
    EXPECT_FALSE(isValidUtf8("\xF4\x90\x80\x80"));
}

TEST(JSONValueTest, MalformedTextIsAReadErrorThatQuotesNothing) {
    const char* inputs[] = {"",         " ",
                            "{",        "[1,]",
                            "{\"a\":}", "tru",
                            "1 2",      "{\"secret\" 1}",
                            "1e400",    "\"unterminated",
                            "NaN",      "{'a':1}"};
    for (const char* input : inputs) {
        try {
            readJson(input);
            FAIL() << "read: " << input;
        } catch (const JsonReadError& e) {
            EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
            // A syntax error has no key to point to, so its path stays empty, even when the fault
            // lies inside an object.
            EXPECT_EQ(e.path(), "");
        }
    }
}

TEST(JSONValueTest, NestingIsLimitedTo512Levels) {
    // Gives depth empty arrays inside one another, for example [[]] for 2.
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_NO_THROW(readJson(nested(512)));
    EXPECT_EQ(roundTrip(nested(512)), nested(512));
    EXPECT_THROW(readJson(nested(513)), JsonReadError);
    // Deep input is refused, never a stack overflow.
    EXPECT_THROW(readJson(nested(200000)), JsonReadError);
    // These objects are opened and never closed; whether the depth or the missing end is noticed
    // first, the result must be a JsonReadError.
    std::string objects;
    for (int i = 0; i < 100000; ++i) {
        objects += "{\"a\":";
    }
    EXPECT_THROW(readJson(objects), JsonReadError);

    // A value built in code deeper than the limit cannot be written.
    JSONValue deep = JSONArray{};
    // The starting array is one level and each pass wraps it in another, which gives 601 levels,
    // above the limit of 512.
    for (int i = 0; i < 600; ++i) {
        deep = JSONArray{deep};
    }
    EXPECT_THROW(writeJson(deep), JsonWriteError);
}

TEST(JSONValueTest, PrettyWriting) {
    // Each level is indented by two spaces, but empty objects and arrays stay on one line. Keys
    // are sorted here too.
    EXPECT_EQ(writeJson(readJson(R"({"b":[1,2],"a":{},"c":[]})"), {.pretty = true}),
              "{\n  \"a\": {},\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": []\n}");
}

}  // namespace
}  // namespace orvell
