#pragma once

// Table rows for the Photos record tests: a JSON text checked against the record it stands for,
// or a JSON text that must not read. Each row is typed by its record but the rows of one table
// share one type, so a whole schema's fixtures fit in one list.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "kit/protocol/JsonRecord.hpp"

namespace orvell::photos_rows {

struct RecordRow {
    std::string name;
    std::function<void()> check;
};

// The text reads as `expected`, `expected` writes back as exactly the text (sorted keys), and
// the record survives a trip through a JSONValue.
template <class T>
RecordRow roundTrip(std::string name, std::string text, T expected) {
    return {name, [name, text, expected] {
                SCOPED_TRACE(name);
                try {
                    EXPECT_TRUE(decodeJson<T>(text) == expected) << text;
                    EXPECT_EQ(encodeJson(expected), text);
                    EXPECT_TRUE(JSONValue::encoding(expected).template decoded<T>() == expected);
                } catch (const JsonError& e) {
                    ADD_FAILURE() << "unexpected JSON error: " << e.what();
                }
            }};
}

// The text reads as `expected` (a form the writer never makes: nulls, unknown keys, 5.0).
template <class T>
RecordRow readsAs(std::string name, std::string text, T expected) {
    return {name, [name, text, expected] {
                SCOPED_TRACE(name);
                try {
                    EXPECT_TRUE(decodeJson<T>(text) == expected) << text;
                } catch (const JsonError& e) {
                    ADD_FAILURE() << "unexpected JSON error: " << e.what();
                }
            }};
}

// The text does not read as a T.
template <class T>
RecordRow failsToRead(std::string name, std::string text) {
    return {name, [name, text] {
                SCOPED_TRACE(name);
                EXPECT_THROW((void)decodeJson<T>(text), JsonReadError) << text;
            }};
}

// Writing the record fails (a NaN or an infinity somewhere inside), both as text and as a value.
template <class T>
RecordRow failsToWrite(std::string name, T record) {
    return {name, [name, record] {
                SCOPED_TRACE(name);
                EXPECT_THROW((void)encodeJson(record), JsonWriteError);
                EXPECT_THROW((void)JSONValue::encoding(record), JsonWriteError);
            }};
}

inline void runRows(const std::vector<RecordRow>& rows) {
    for (const RecordRow& row : rows) {
        row.check();
    }
}

}  // namespace orvell::photos_rows
