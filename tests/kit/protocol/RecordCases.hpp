#pragma once

// Table-driven reading and writing of one record type: each case is an input text and either the
// text the record must be written as, or nothing when the input must not read.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kit/protocol/JsonRecord.hpp"

namespace orvell::testing {

struct RecordCase {
    std::string input;
    std::optional<std::string> written;  // none: reading fails with JsonReadError
};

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

}  // namespace orvell::testing
