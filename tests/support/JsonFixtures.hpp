#pragma once

// Tables of JSON fixtures for records with a JSON form.
//
//   runJsonCases({
//       roundTrip<SendMessageArguments>("full", R"({"chatId":"c","text":"t"})", {"c", "t"}),
//       readFails<SendMessageArguments>("no text", R"({"chatId":"c"})", "text"),
//   });
//
// A round trip reads the text into the record and compares it with the expected record, then
// writes the expected record and compares the JSON with the text's (both written canonically, so
// the fixture's key order and spacing do not matter, but a key written as null where it should be
// left out does). A failure case expects JsonReadError at a key path ("chats[0].kind").

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/protocol/JsonRecord.hpp"
#include "kit/protocol/JsonText.hpp"

namespace orvell {

// One row of a table: a name for the failure output and the check it runs.
struct JsonCase {
    std::string name;
    std::function<void()> check;
};

// The canonical text of a JSON text (sorted keys, no spacing); the text itself when it is not JSON.
inline std::string canonicalJson(std::string_view json) {
    try {
        return writeJson(readJson(json));
    } catch (const JsonError&) {
        return std::string(json);
    }
}

// `json` reads as `expected`.
template <class T>
void expectReads(const std::string& json, const T& expected) {
    try {
        const T read = decodeJson<T>(json);
        EXPECT_TRUE(read == expected)
            << "read as " << encodeJson(read) << "\nexpected " << encodeJson(expected);
    } catch (const JsonReadError& e) {
        ADD_FAILURE() << "reading failed: " << e.what();
    }
}

// `json` reads as `expected`, and `expected` writes as `json`.
template <class T>
JsonCase roundTrip(std::string name, std::string json, T expected) {
    return {std::move(name), [json = std::move(json), expected = std::move(expected)] {
                expectReads(json, expected);
                EXPECT_EQ(encodeJson(expected), canonicalJson(json));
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
    return {std::move(name), [json = std::move(json), path = std::move(path)] {
                try {
                    const T read = decodeJson<T>(json);
                    ADD_FAILURE() << "read as " << encodeJson(read);
                } catch (const JsonReadError& e) {
                    EXPECT_EQ(e.path(), path) << e.what();
                }
            }};
}

inline void runJsonCases(std::initializer_list<JsonCase> cases) {
    for (const JsonCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.check();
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

// The wire texts of an enumeration, in its table's order.
template <WireEnum E>
std::vector<std::string_view> wireTexts() {
    std::vector<std::string_view> out;
    for (E e : allCases<E>()) {
        out.push_back(rawValue(e));
    }
    return out;
}

}  // namespace orvell
