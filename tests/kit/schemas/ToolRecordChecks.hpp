#pragma once

// Checks shared by the tool-schema tests: a record read from its JSON text, compared with the
// record built by hand and written back to the same text; and tables of texts that must not read.

#include <gtest/gtest.h>

#include <functional>
#include <string_view>
#include <vector>

#include "kit/protocol/JsonRecord.hpp"

namespace orvell::record_checks {

// `text` is compact with sorted keys, the form every record is written in.
template <class T>
void expectReadsAndWrites(std::string_view text, const T& expected) {
    SCOPED_TRACE(text);
    T read{};
    ASSERT_NO_THROW(read = decodeJson<T>(text));
    EXPECT_TRUE(read == expected) << "read differs from the expected record";
    EXPECT_EQ(encodeJson(expected), text);
    EXPECT_TRUE(JSONValue::encoding(expected).template decoded<T>() == expected);
}

struct RefusedInput {
    std::function<void(std::string_view)> read;
    std::string_view text;
    std::string_view why;
};

template <class T>
std::function<void(std::string_view)> reader() {
    return [](std::string_view text) { (void)decodeJson<T>(text); };
}

inline void expectRefused(const std::vector<RefusedInput>& cases) {
    for (const auto& c : cases) {
        EXPECT_THROW(c.read(c.text), JsonReadError) << c.why << ": " << c.text;
    }
}

}  // namespace orvell::record_checks
