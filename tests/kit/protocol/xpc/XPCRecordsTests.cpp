/*
 * Checks how the records exchanged between the app and its connector helpers are read from JSON
 * and written back. Most tests hand a table to a shared helper: each row pairs an input with the
 * exact text expected after decoding and encoding, or with nullopt where decoding must fail.
 * Expected texts have their keys in alphabetical order and leave out absent optional values,
 * whatever order or nulls the input had. The remaining checks cover what the records compute
 * themselves, such as a message's id or whether a folder is shared, and the wire texts of the
 * enumerations.
 */
#include <gtest/gtest.h>

#include "kit/protocol/xpc/AppleAccountRequest.hpp"
#include "kit/protocol/xpc/ConnectorLocalStatus.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "kit/protocol/xpc/DiagnosticCheck.hpp"
#include "kit/protocol/xpc/SendApprovalRequest.hpp"
#include "kit/protocol/xpc/SentMessageRecord.hpp"
#include "kit/protocol/xpc/SharedFolderReply.hpp"
#include "kit/protocol/xpc/SharedFolderRequest.hpp"
#include "tests/support/JsonFixtures.hpp"

namespace orvell {
namespace {

// With this style a slash is written as "\/", so the expected texts below contain that form while
// the inputs have a plain slash. The tables that are run without it hold no slash.
constexpr JsonStyle kPayload{.escapeSlashes = true};

TEST(XPCRecordsTest, DiagnosticChecks) {
    // Only "detail" may be missing or null, and then it is not written back. A missing "passed" is
    // refused instead of being read as false, so a check without a result cannot look like a
    // failed one.
    expectRecordCases<std::vector<DiagnosticCheck>>(
        {
            {R"([{"id":"notes-automation","title":"Automation of Notes","passed":true}])",
             R"([{"id":"notes-automation","passed":true,"title":"Automation of Notes"}])"},
            {R"([{"id":"fda","title":"T","passed":false,"detail":null}])",
             R"([{"id":"fda","passed":false,"title":"T"}])"},
            {R"([{"id":"fda","title":"T","passed":false,"detail":"Open Settings / Privacy."}])",
             R"([{"detail":"Open Settings \/ Privacy.","id":"fda","passed":false,"title":"T"}])"},
            {"[]", "[]"},
            {R"([{"id":"fda","title":"T"}])", std::nullopt},
            {R"([{"id":"fda","title":"T","passed":"yes"}])", std::nullopt},
            {R"([{"title":"T","passed":true}])", std::nullopt},
            {R"({"id":"fda","title":"T","passed":true})", std::nullopt},
        },
        kPayload);
}

TEST(XPCRecordsTest, LocalStatusAndPausedAgents) {
    // An empty list is a valid status, but a missing or null list is not. The value
    // 9007199254740993 is 2^53 + 1, which a double cannot hold: passing through one would give
    // 9007199254740992, so the number has to stay an integer all the way.
    expectRecordCases<ConnectorLocalStatus>(
        {
            {R"({"sendingPaused":[]})", R"({"sendingPaused":[]})"},
            {R"({"sendingPaused":[{"name":"App","agentId":"a1","pausedAtMilliseconds":9007199254740993}]})",
             R"({"sendingPaused":[{"agentId":"a1","name":"App","pausedAtMilliseconds":9007199254740993}]})"},
            {"{}", std::nullopt},
            {R"({"sendingPaused":null})", std::nullopt},
            {R"({"sendingPaused":[{"agentId":"a1","name":"App"}]})", std::nullopt},
            {R"({"sendingPaused":[{"agentId":"a1","name":"App","pausedAtMilliseconds":"1"}]})",
             std::nullopt},
        },
        kPayload);
}

TEST(XPCRecordsTest, SentMessageRecords) {
    // Kept in a variable because it serves twice, as the first row's input and as the source of
    // the record whose id is checked further down.
    const std::string full =
        R"({"agentId":"a1","agentName":"App","chatId":"chat:1","chatName":"Ann","messageId":"m9",)"
        R"("outcome":"SENT","sentAtMilliseconds":42,"text":"see a/b"})";
    // A null messageId is accepted and its key dropped on writing, which is the form an
    // unconfirmed send takes here. The outcome is required, and a time with a fraction such as 4.2
    // is refused, not rounded.
    expectRecordCases<SentMessageRecord>(
        {
            {full,
             R"({"agentId":"a1","agentName":"App","chatId":"chat:1","chatName":"Ann",)"
             R"("messageId":"m9","outcome":"SENT","sentAtMilliseconds":42,"text":"see a\/b"})"},
            {R"({"agentId":"a1","agentName":"App","chatId":"c","chatName":"Ann","messageId":null,)"
             R"("outcome":"SEND_UNCONFIRMED","sentAtMilliseconds":42,"text":"t"})",
             R"({"agentId":"a1","agentName":"App","chatId":"c","chatName":"Ann",)"
             R"("outcome":"SEND_UNCONFIRMED","sentAtMilliseconds":42,"text":"t"})"},
            {R"({"agentId":"a1","agentName":"App","chatId":"c","chatName":"Ann","text":"t",)"
             R"("sentAtMilliseconds":42})",
             std::nullopt},
            {R"({"agentId":"a1","agentName":"App","chatId":"c","chatName":"Ann","text":"t",)"
             R"("outcome":"SENT","sentAtMilliseconds":4.2})",
             std::nullopt},
        },
        kPayload);

    SentMessageRecord record = decodeJson<SentMessageRecord>(full);
    // The id joins the time, the agent and the message with hyphens: 42, "a1" and "m9" give
    // "42-a1-m9".
    EXPECT_EQ(record.id(), "42-a1-m9");
    // Without a message id the last part becomes the word "unconfirmed", so the id can still be
    // formed. It also means that the id of a record changes once its message id is known.
    record.messageId.reset();
    EXPECT_EQ(record.id(), "42-a1-unconfirmed");
    // Only the outcome differs between the two records, so this fails if equality leaves that
    // field out. The field holds plain text and takes a value that none of the fixtures use.
    SentMessageRecord delivered = record;
    delivered.outcome = "DELIVERED";
    EXPECT_NE(record, delivered);
}

TEST(XPCRecordsTest, SendApprovalRequestsHaveNoDefaults) {
    // After the complete request, each of the four keys is left out in turn, and every such
    // request is refused. A null timeout counts as missing too, so the sender must always state
    // how long to wait.
    expectRecordCases<SendApprovalRequest>({
        {R"({"text":"Hi","chatName":"Ann","agentName":"App","timeoutMilliseconds":20000})",
         R"({"agentName":"App","chatName":"Ann","text":"Hi","timeoutMilliseconds":20000})"},
        {R"({"text":"Hi","chatName":"Ann","agentName":"App"})", std::nullopt},
        {R"({"text":"Hi","chatName":"Ann","timeoutMilliseconds":1})", std::nullopt},
        {R"({"text":"Hi","agentName":"App","timeoutMilliseconds":1})", std::nullopt},
        {R"({"chatName":"Ann","agentName":"App","timeoutMilliseconds":1})", std::nullopt},
        {R"({"text":"Hi","chatName":"Ann","agentName":"App","timeoutMilliseconds":null})",
         std::nullopt},
    });
}

TEST(XPCRecordsTest, SharedFolderRequests) {
    // Only "action" is needed for every request; the other keys depend on the action and may be
    // absent or null. The difference between false and absent matters: "wanted":false is written
    // back, while a null "wanted" disappears. Action texts are matched in their exact case.
    expectRecordCases<SharedFolderRequest>(
        {
            {R"({"action":"LIST"})", R"({"action":"LIST"})"},
            {R"({"action":"LIST","folderId":null,"wanted":null,"path":null})",
             R"({"action":"LIST"})"},
            {R"({"action":"SET_WANTED","folderId":"f1","wanted":false})",
             R"({"action":"SET_WANTED","folderId":"f1","wanted":false})"},
            {R"({"action":"ASK_ALL"})", R"({"action":"ASK_ALL"})"},
            {R"({"action":"ADD","path":"/Users/ann/Work"})",
             R"({"action":"ADD","path":"\/Users\/ann\/Work"})"},
            {R"({"action":"REMOVE","folderId":"f1"})", R"({"action":"REMOVE","folderId":"f1"})"},
            {R"({"folderId":"f1"})", std::nullopt},
            {R"({"action":"list"})", std::nullopt},
            {R"({"action":"RENAME"})", std::nullopt},
            {R"({"action":"SET_WANTED","wanted":"yes"})", std::nullopt},
        },
        kPayload);
    // Listed in declaration order, because the loop compares by position. A new action has to be
    // added here at the same place.
    const std::vector<std::string_view> texts = {"LIST", "SET_WANTED", "ASK_ALL", "ADD", "REMOVE"};
    const auto actions = allCases<SharedFolderAction>();
    // Stops on a mismatch, since the loop reads the actions by the index of the texts.
    ASSERT_EQ(actions.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(rawValue(actions[i]), texts[i]);
        EXPECT_EQ(fromRawValue<SharedFolderAction>(texts[i]), actions[i]);
    }
    // A request made in code starts with no folder, so a folderId appears in the JSON only after
    // it has been set.
    EXPECT_EQ(SharedFolderRequest{}.folderId, std::nullopt);
}

TEST(XPCRecordsTest, SharedFolderReplies) {
    // The keys are already in alphabetical order and there is no slash in it, so the same text can
    // stand in both the input and the expected output.
    const std::string folder =
        R"({"folderId":"f1","location":"iCloud Drive","missing":false,"name":"Docs",)"
        R"("origin":"ICLOUD_DRIVE","status":"GRANTED","wanted":true})";
    // "folders" is required even when there is an error to report, so a reply with only "error" is
    // refused. Each folder must also be complete: the last row fails because "missing" is absent,
    // not because it is false.
    expectRecordCases<SharedFolderReply>(
        {
            {R"({"folders":[]})", R"({"folders":[]})"},
            {R"({"folders":[)" + folder + R"(],"error":"That folder is gone."})",
             R"({"error":"That folder is gone.","folders":[)" + folder + "]}"},
            {R"({"error":"x"})", std::nullopt},
            // One folder with an origin outside the four fails the whole reply.
            {R"({"folders":[)" + folder +
                 R"(,{"folderId":"f2","location":"l","missing":false,"name":"n",)"
                 R"("origin":"DOWNLOADS","status":"GRANTED","wanted":true}]})",
             std::nullopt},
            {R"({"folders":[{"folderId":"f2","location":"l","missing":false,"name":"n",)"
             R"("origin":"CHOSEN","status":"MAYBE","wanted":true}]})",
             std::nullopt},
            {R"({"folders":[{"folderId":"f2","location":"l","name":"n",)"
             R"("origin":"CHOSEN","status":"GRANTED","wanted":true}]})",
             std::nullopt},
        },
        kPayload);

    const std::vector<std::string_view> origins = {"ICLOUD_DRIVE", "DOCUMENTS", "DESKTOP",
                                                   "CHOSEN"};
    // Compared by position with the texts above, so both the spelling and the declaration order
    // are fixed.
    const auto all = allCases<SharedFolderOrigin>();
    ASSERT_EQ(all.size(), origins.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(rawValue(all[i]), origins[i]);
    }
    EXPECT_EQ(fromRawValue<SharedFolderOrigin>("chosen"), std::nullopt);
}

TEST(XPCRecordsTest, FolderIsSharedOnlyWhenWantedGrantedAndPresent) {
    struct Case {
        bool wanted;
        PermissionStatus status;
        bool missing;
        bool shared;
    };
    // The first row is the only shared one. Every later row changes a single field of it, so each
    // failure points to one condition: the folder is gone, not wanted, or has a status other than
    // granted.
    const Case cases[] = {
        {true, PermissionStatus::granted, false, true},
        {true, PermissionStatus::granted, true, false},
        {false, PermissionStatus::granted, false, false},
        {true, PermissionStatus::denied, false, false},
        {true, PermissionStatus::notDetermined, false, false},
        {true, PermissionStatus::unknown, false, false},
    };
    for (const Case& c : cases) {
        const SharedFolderInfo info{"f",      "n",      "l",      SharedFolderOrigin::chosen,
                                    c.wanted, c.status, c.missing};
        // The message prints wanted, status and missing in that order, because the rows have no
        // names of their own.
        EXPECT_EQ(info.isShared(), c.shared) << c.wanted << rawValue(c.status) << c.missing;
    }
}

TEST(XPCRecordsTest, AppleAccount) {
    // The key must be present as a Boolean; neither an empty object nor the text "yes" is read as
    // a choice.
    expectRecordCases<AppleAccountRequest>({
        {R"({"appleAccount":true})", R"({"appleAccount":true})"},
        {R"({"appleAccount":false})", R"({"appleAccount":false})"},
        {"{}", std::nullopt},
        {R"({"appleAccount":"yes"})", std::nullopt},
    });
    // Unlike the request, the reply may be empty. A null account is the same as none and is
    // written as an empty object, so a reader tests for an absent key.
    expectRecordCases<AppleAccountReply>({
        {"{}", "{}"},
        {R"({"appleAccount":null})", "{}"},
        {R"({"appleAccount":"ann@example.com"})", R"({"appleAccount":"ann@example.com"})"},
        {R"({"appleAccount":7})", std::nullopt},
    });
    // A request made in code defaults to true, although decoding an empty object fails. The
    // default belongs to the constructor and does not fill gaps in received JSON.
    EXPECT_EQ(ConnectorPayload::encode(AppleAccountRequest{}), R"({"appleAccount":true})");
}

}  // namespace
}  // namespace orvell
