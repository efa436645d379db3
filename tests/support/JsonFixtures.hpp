#pragma once

// Checks and tables of JSON fixtures for records with a JSON form.
//
//   runJsonCases({
//       roundTrip<SendMessageArguments>("full", R"({"chatId":"c","text":"t"})", {"c", "t"}),
//       readFails<SendMessageArguments>("no text", R"({"chatId":"c"})", "text"),
//   });
//
// A round trip reads the text into the record and compares it with the expected record, then
// writes the expected record and compares the JSON with the text's (both written canonically, so
// the fixture's key order and spacing do not matter, but a key written as null where it should be
// left out does). An exact round trip instead wants the text to be exactly what is written
// (compact, sorted keys) and the record to survive a trip through a JSONValue too. A failure case
// expects JsonReadError, at a key path ("chats[0].kind") when one is given.
//
// Each row of a table has a check that can also be called on its own (`expectReads`,
// `expectExactRoundTrip`, `expectReadFails`, ...), for tests that build their fixtures step by
// step. `expectRecordCases` takes a table of input texts and the texts they must be written as;
// `wireTexts`, `expectWireTexts` and `expectWireCases` check the wire texts of an enumeration.

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/protocol/json/JsonRecord.hpp"
#include "kit/protocol/json/JsonText.hpp"

namespace orvell {

// ---- texts ----

// The canonical text of a JSON text (sorted keys, no spacing); the text itself when it is not JSON.
inline std::string canonicalJson(std::string_view json) {
    try {
        return writeJson(readJson(json));
    } catch (const JsonError&) {
        return std::string(json);
    }
}

// `json` (an object) with its top-level `key` set to `valueJson`, or removed when that is none.
inline std::string withKey(std::string_view json, std::string_view key,
                           std::optional<std::string_view> valueJson) {
    JSONObject object = readJson(json).objectValue().value();
    if (valueJson) {
        object.set(std::string(key), readJson(*valueJson));
    } else {
        object.erase(key);
    }
    return writeJson(JSONValue(object));
}

inline std::string withoutKey(std::string_view json, std::string_view key) {
    return withKey(json, key, std::nullopt);
}

// ---- single checks ----

// `json` reads as `expected`.
template <class T>
void expectReads(std::string_view json, const T& expected) {
    try {
        const T read = decodeJson<T>(json);
        EXPECT_TRUE(read == expected)
            << "read as " << encodeJson(read) << "\nexpected " << encodeJson(expected);
    } catch (const JsonReadError& e) {
        ADD_FAILURE() << "reading failed: " << e.what();
    }
}

// `json` reads as `expected`, and `expected` writes as `json` once both are canonical.
template <class T>
void expectRoundTrip(std::string_view json, const T& expected) {
    expectReads(json, expected);
    try {
        EXPECT_EQ(encodeJson(expected), canonicalJson(json));
    } catch (const JsonWriteError& e) {
        ADD_FAILURE() << "writing failed: " << e.what();
    }
}

// `json` reads as `expected`, `expected` writes as exactly `json` (compact with sorted keys, the
// form every record is written in), and `expected` survives a trip through a JSONValue.
template <class T>
void expectExactRoundTrip(std::string_view json, const T& expected) {
    SCOPED_TRACE(json);
    expectReads(json, expected);
    try {
        EXPECT_EQ(encodeJson(expected), json);
        EXPECT_TRUE(JSONValue::encoding(expected).template decoded<T>() == expected)
            << "differs after a trip through a JSONValue";
    } catch (const JsonError& e) {
        ADD_FAILURE() << "unexpected JSON error: " << e.what();
    }
}

// Reading `json` as T fails at `path` ("" for the root).
template <class T>
void expectReadFails(std::string_view json, std::string_view path) {
    try {
        const T read = decodeJson<T>(json);
        ADD_FAILURE() << "read as " << encodeJson(read);
    } catch (const JsonReadError& e) {
        EXPECT_EQ(e.path(), path) << e.what();
    }
}

// Reading `json` as T fails, wherever it stops.
template <class T>
void expectReadFails(std::string_view json) {
    EXPECT_THROW((void)decodeJson<T>(json), JsonReadError) << json;
}

// Writing the record fails (a NaN or an infinity somewhere inside), both as text and as a value.
template <class T>
void expectWriteFails(const T& record) {
    EXPECT_THROW((void)encodeJson(record), JsonWriteError);
    EXPECT_THROW((void)JSONValue::encoding(record), JsonWriteError);
}

// A record written and read back is the same record.
template <class T>
void expectReadsBack(const T& record, JsonStyle style = {}) {
    const std::string written = encodeJson(record, style);
    const T back = decodeJson<T>(written);
    EXPECT_TRUE(back == record) << written << "\n read back: " << encodeJson(back, style);
}

// ---- tables of named cases ----

// One row of a table: a name for the failure output and the check it runs.
struct JsonCase {
    std::string name;
    std::function<void()> check;
};

inline void runJsonCases(std::initializer_list<JsonCase> cases) {
    for (const JsonCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.check();
    }
}

// See `expectRoundTrip`.
template <class T>
JsonCase roundTrip(std::string name, std::string json, T expected) {
    return {std::move(name), [json = std::move(json), expected = std::move(expected)] {
                expectRoundTrip(json, expected);
            }};
}

// See `expectExactRoundTrip`.
template <class T>
JsonCase exactRoundTrip(std::string name, std::string json, T expected) {
    return {std::move(name), [json = std::move(json), expected = std::move(expected)] {
                expectExactRoundTrip(json, expected);
            }};
}

// `json` reads as `expected`; for texts that do not write back the same (null for an absent key,
// 5.0 for 5, keys the record ignores).
template <class T>
JsonCase readsAs(std::string name, std::string json, T expected) {
    return {std::move(name), [json = std::move(json), expected = std::move(expected)] {
                expectReads(json, expected);
            }};
}

// Reading `json` as T fails at `path` ("" for the root).
template <class T>
JsonCase readFails(std::string name, std::string json, std::string path) {
    return {std::move(name),
            [json = std::move(json), path = std::move(path)] { expectReadFails<T>(json, path); }};
}

// Reading `json` as T fails, wherever it stops.
template <class T>
JsonCase readFails(std::string name, std::string json) {
    return {std::move(name), [json = std::move(json)] { expectReadFails<T>(json); }};
}

// See `expectWriteFails`.
template <class T>
JsonCase writeFails(std::string name, T record) {
    return {std::move(name), [record = std::move(record)] { expectWriteFails(record); }};
}

// ---- tables of input and written texts ----

struct RecordCase {
    std::string input;
    std::optional<std::string> written;  // none: reading fails with JsonReadError
};

// Each input reads, is written in `style` as exactly its written text, and that text reads back
// as the same record; or, without a written text, the input does not read.
template <class T>
void expectRecordCases(const std::vector<RecordCase>& cases, JsonStyle style = {}) {
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.input);
        if (!c.written) {
            EXPECT_THROW(decodeJson<T>(c.input), JsonReadError);
            continue;
        }
        std::optional<T> record;
        ASSERT_NO_THROW(record = decodeJson<T>(c.input));
        EXPECT_EQ(encodeJson(*record, style), *c.written);
        // What was written reads back as the same record.
        EXPECT_TRUE(decodeJson<T>(*c.written) == *record);
    }
}

// ---- enumerations ----

// The wire texts of an enumeration, in its table's order.
template <WireEnum E>
std::vector<std::string_view> wireTexts() {
    std::vector<std::string_view> out;
    for (E e : allCases<E>()) {
        out.push_back(rawValue(e));
    }
    return out;
}

// The enumeration's cases, in order, have exactly these texts, each reads back as its case, and
// none reads in lower case.
template <WireEnum E>
void expectWireTexts(const std::vector<std::string_view>& texts) {
    const auto all = allCases<E>();
    ASSERT_EQ(all.size(), texts.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(rawValue(all[i]), texts[i]);
        EXPECT_EQ(fromRawValue<E>(texts[i]), all[i]);
        std::string lower(texts[i]);
        for (char& ch : lower) {
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
        EXPECT_EQ(fromRawValue<E>(lower), std::nullopt) << lower;
    }
}

// One case of an enumeration as a table gives it: the case, its wire text, and a yes-or-no
// property of it (a tool that writes).
template <class E>
struct WireCase {
    E value;
    std::string_view text;
    bool property;
};

// The enumeration's cases, in order, are exactly `cases`: each has its wire text, reads back from
// it, and `property` says of it what the table does.
template <WireEnum E, class Property>
void expectWireCases(const std::vector<WireCase<E>>& cases, Property property) {
    const auto all = allCases<E>();
    ASSERT_EQ(all.size(), cases.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        const WireCase<E>& c = cases[i];
        SCOPED_TRACE(c.text);
        EXPECT_EQ(all[i], c.value) << i;
        EXPECT_EQ(rawValue(c.value), c.text);
        EXPECT_EQ(fromRawValue<E>(c.text), c.value);
        EXPECT_EQ(property(c.value), c.property);
    }
}

}  // namespace orvell
