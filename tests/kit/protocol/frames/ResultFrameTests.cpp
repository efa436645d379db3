/*
 * Checks reading, writing and comparing a result frame, the JSON object that carries an id and
 * either a success value or a failure. The table test sends texts through the shared fixture,
 * while the other two look at the decoded C++ object and at the error raised by a bad text.
 * Together they fix that "ok" decides which key is read and which one is written back. They also
 * require read errors to point to a key without repeating the frame's content.
 */
#include "kit/protocol/frames/ResultFrame.hpp"

#include <gtest/gtest.h>

#include "tests/support/JsonFixtures.hpp"

namespace orvell {
namespace {

TEST(ResultFrameTest, OkAloneChoosesValueOrError) {
    // Each row pairs an input with the text expected back, or with std::nullopt where reading must
    // fail. Written keys come out sorted, so a failed frame starts with "error" although its input
    // starts with "id".
    expectRecordCases<ResultFrame>({
        {R"({"id":"c1","ok":true,"value":{"b":1,"a":"x/y"}})",
         R"({"id":"c1","ok":true,"value":{"a":"x/y","b":1}})"},
        // The other key is ignored, whatever it holds.
        {R"({"id":"c1","ok":true,"value":{},"error":{"code":"PAUSED"}})",
         R"({"id":"c1","ok":true,"value":{}})"},
        {R"({"id":"c1","ok":false,"error":{"code":"NOT_FOUND","message":"No such chat."},)"
         R"("value":7})",
         R"({"error":{"code":"NOT_FOUND","message":"No such chat."},"id":"c1","ok":false})"},
        // An error code this version doesn't know reads as INTERNAL with its message.
        {R"({"id":"c1","ok":false,"error":{"code":"QUOTA","message":"m"}})",
         R"({"error":{"code":"INTERNAL","message":"m"},"id":"c1","ok":false})"},
        // The chosen key is required, even when the other one is there.
        {R"({"id":"c1","ok":true,"error":{"code":"PAUSED","message":"m"}})", std::nullopt},
        {R"({"id":"c1","ok":false,"value":{}})", std::nullopt},
        {R"({"id":"c1","ok":true,"value":null})", std::nullopt},
        {R"({"id":"c1","ok":true,"value":[]})", std::nullopt},
        {R"({"id":"c1","ok":false,"error":{"message":"m"}})", std::nullopt},
        {R"({"id":"c1","ok":false,"error":null})", std::nullopt},
        // "ok" and "id" are required, with their kinds.
        {R"({"id":"c1","value":{}})", std::nullopt},
        {R"({"id":"c1","ok":1,"value":{}})", std::nullopt},
        {R"({"id":"c1","ok":"true","value":{}})", std::nullopt},
        {R"({"id":"c1","ok":null,"value":{}})", std::nullopt},
        {R"({"ok":true,"value":{}})", std::nullopt},
        {R"({"id":7,"ok":true,"value":{}})", std::nullopt},
        {R"([])", std::nullopt},
    });
}

TEST(ResultFrameTest, OutcomesAndEquality) {
    const auto success = decodeJson<ResultFrame>(R"({"id":"c","ok":true,"value":{}})");
    // ASSERT ends the test here on a failure, which keeps the next line from dereferencing the
    // null pointer that ifSuccess() gives for a failed outcome.
    ASSERT_TRUE(success.outcome.isSuccess());
    EXPECT_TRUE(success.outcome.ifSuccess()->empty());
    EXPECT_EQ(success.outcome.ifFailure(), nullptr);

    const ConnectorFailure failure{ConnectorErrorCode::rateLimited, "Slow down."};
    const ResultFrame failed{"c", CallOutcome::failure(failure)};
    EXPECT_FALSE(failed.outcome.isSuccess());
    EXPECT_EQ(failed.outcome.ifSuccess(), nullptr);
    EXPECT_EQ(*failed.outcome.ifFailure(), failure);

    EXPECT_NE(success, failed);
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    EXPECT_NE(success, (ResultFrame{"d", CallOutcome::success({})}));
    EXPECT_EQ(success, (ResultFrame{"c", CallOutcome::success({})}));
    // Equality reaches into the value: the same key with 1 and with 2 makes two different
    // outcomes.
    EXPECT_NE(CallOutcome::success({{"a", 1}}), CallOutcome::success({{"a", 2}}));
    EXPECT_NE(failed.outcome,
              CallOutcome::failure({ConnectorErrorCode::rateLimited, "Slow down now."}));
}

TEST(ResultFrameTest, ReadErrorsNameThePathNotTheContent) {
    try {
        (void)decodeJson<ResultFrame>(
            R"({"id":"secret-id","ok":false,"error":{"code":"PAUSED","message":42}})");
        // Reached only when nothing was thrown, since the number 42 must not be taken as a message
        // text.
        ADD_FAILURE();
    } catch (const JsonReadError& e) {
        EXPECT_EQ(e.path(), "error.message");
        // The word "secret" stands only in the id, which is a valid text, so finding it in the
        // error would mean that frame content leaks into messages.
        EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
    }
}

}  // namespace
}  // namespace orvell
