/*
 * Pins down the error codes, the failure record that carries them as JSON, and the exception type
 * that produces such records. A code is checked as a wire text in both directions, then inside
 * ConnectorFailure, where an unknown text is tolerated, and last through the ConnectorError
 * factories, whose code and message must come out unchanged in failure(). The tests share no state
 * and can run in any order.
 */
#include "kit/protocol/connector/ConnectorError.hpp"

#include <gtest/gtest.h>

namespace orvell {
namespace {

TEST(ConnectorErrorCodeTest, WireTextsInOrder) {
    // The position counts as well as the text: entry i is compared with the i-th enum case, so a
    // code added or moved in the enum needs the same change here.
    const std::vector<std::string_view> expected = {
        "NEEDS_PERMISSION",   "PAUSED",           "HIDDEN_BY_RULES", "SEND_NOT_ALLOWED",
        "CHANGE_NOT_ALLOWED", "RATE_LIMITED",     "NOT_FOUND",       "NOT_DOWNLOADED",
        "SEND_UNCONFIRMED",   "INVALID_ARGUMENT", "INTERNAL"};
    const auto all = allCases<ConnectorErrorCode>();
    // Stops the test on a length mismatch, because the loop below indexes expected by the size of
    // all.
    ASSERT_EQ(all.size(), expected.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(rawValue(all[i]), expected[i]);
        EXPECT_EQ(encodeJson(all[i]), "\"" + std::string(expected[i]) + "\"");
        EXPECT_EQ(decodeJson<ConnectorErrorCode>("\"" + std::string(expected[i]) + "\""), all[i]);
        EXPECT_EQ(fromRawValue<ConnectorErrorCode>(expected[i]), all[i]);
    }
    EXPECT_EQ(fromRawValue<ConnectorErrorCode>("RATE_LIMITED"), ConnectorErrorCode::rateLimited);
    EXPECT_EQ(fromRawValue<ConnectorErrorCode>(""), std::nullopt);
    // Matching is case-sensitive: "PAUSED" is a code, "paused" is not.
    EXPECT_EQ(fromRawValue<ConnectorErrorCode>("paused"), std::nullopt);
}

// A code this build doesn't know must not cost the reader the message, so the code falls back to
// internalError and the rest of the record is kept.
TEST(ConnectorFailureTest, UnknownCodesReadAsInternalKeepingTheMessage) {
    struct Case {
        const char* text;
        ConnectorErrorCode code;
    };
    const Case cases[] = {
        {R"({"code":"RATE_LIMITED","message":"m"})", ConnectorErrorCode::rateLimited},
        {R"({"code":"QUOTA_EXCEEDED","message":"m"})", ConnectorErrorCode::internalError},
        {R"({"code":"paused","message":"m"})", ConnectorErrorCode::internalError},
    };
    for (const Case& c : cases) {
        const auto failure = decodeJson<ConnectorFailure>(c.text);
        EXPECT_EQ(failure.code, c.code) << c.text;
        EXPECT_EQ(failure.message, "m");
    }
    // The unknown text is not remembered: QUOTA_EXCEEDED read and written again comes out as
    // INTERNAL.
    EXPECT_EQ(encodeJson(decodeJson<ConnectorFailure>(cases[1].text)),
              R"({"code":"INTERNAL","message":"m"})");
    // The fallback covers unknown texts alone. A missing code, a code that is a number, and a
    // missing or null message still fail the read.
    for (const char* bad : {R"({"message":"m"})", R"({"code":"PAUSED"})",
                            R"({"code":3,"message":"m"})", R"({"code":"PAUSED","message":null})"}) {
        EXPECT_THROW(decodeJson<ConnectorFailure>(bad), JsonReadError) << bad;
    }
}

TEST(ConnectorErrorTest, CodesMessagesAndFailures) {
    struct Case {
        ConnectorError error;
        ConnectorErrorCode code;
        std::string message;
    };
    // Most factories take their message from the caller, even an empty one. The last three take no
    // argument and carry fixed sentences, so a change of wording there has to be repeated here.
    const Case cases[] = {
        {ConnectorError::needsPermission("n"), ConnectorErrorCode::needsPermission, "n"},
        {ConnectorError::hiddenByRules("h"), ConnectorErrorCode::hiddenByRules, "h"},
        {ConnectorError::sendNotAllowed("s"), ConnectorErrorCode::sendNotAllowed, "s"},
        {ConnectorError::changeNotAllowed("c"), ConnectorErrorCode::changeNotAllowed, "c"},
        {ConnectorError::rateLimited("r"), ConnectorErrorCode::rateLimited, "r"},
        {ConnectorError::notFound("f"), ConnectorErrorCode::notFound, "f"},
        {ConnectorError::invalidArgument("i"), ConnectorErrorCode::invalidArgument, "i"},
        {ConnectorError::internalError(""), ConnectorErrorCode::internalError, ""},
        {ConnectorError::paused(), ConnectorErrorCode::paused,
         "The person paused Orvell on their Mac."},
        {ConnectorError::notDownloaded(), ConnectorErrorCode::notDownloaded,
         "That is only in iCloud, not on the Mac."},
        {ConnectorError::sendUnconfirmed(), ConnectorErrorCode::sendUnconfirmed,
         "Messages accepted the message but it didn't show up within 8 seconds. It may or may "
         "not have been sent. Don't send it again without asking the person."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.errorDescription(), c.message);
        // what() must give the same text as errorDescription(), so code that catches
        // std::exception sees the full message.
        EXPECT_EQ(std::string(c.error.what()), c.message);
        EXPECT_EQ(c.error.failure(), (ConnectorFailure{c.code, c.message}));
    }
}

// Two errors are equal when both code and message match: "a" under hiddenByRules equals neither
// "b" under the same code nor "a" under notFound.
TEST(ConnectorErrorTest, Equality) {
    EXPECT_EQ(ConnectorError::hiddenByRules("a"), ConnectorError::hiddenByRules("a"));
    EXPECT_FALSE(ConnectorError::hiddenByRules("a") == ConnectorError::hiddenByRules("b"));
    EXPECT_FALSE(ConnectorError::hiddenByRules("a") == ConnectorError::notFound("a"));
    EXPECT_EQ(ConnectorError::paused(), ConnectorError::paused());
}

}  // namespace
}  // namespace orvell
