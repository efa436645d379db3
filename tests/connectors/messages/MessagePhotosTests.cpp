#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "connectors/messages/AppleDate.hpp"
#include "connectors/messages/AttachmentImage.hpp"
#include "connectors/messages/ChatIdentifierCodec.hpp"
#include "connectors/messages/MessagesConnector.hpp"
#include "connectors/messages/StaticContactNames.hpp"
#include "kit/protocol/json/JsonRecord.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "platform/crypto/Base64.hpp"
#include "tests/support/MessagesFixture.hpp"
#include "tests/support/TemporaryFolder.hpp"
#include "tests/support/media/TestMedia.hpp"

namespace orvell::messages {
namespace {

using testing::FixtureAttachment;
using testing::FixtureMessage;
using testing::PictureRecipe;

constexpr const char* kApp = "app-1";
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kNow = 1'800'000'000'000;  // the connector's wall time, ms since 1970

class FixedClock final : public MessagesClock {
public:
    WallTime now() const override { return wallTime(kNow); }
    SteadyTime steadyNow() const override { return SteadyTime{}; }
    void sleepFor(Duration) override {}
};

class Denied final : public AutomationAccess, public ContactsAccess {
public:
    PermissionStatus automation(bool) override { return PermissionStatus::denied; }
    PermissionStatus contacts() override { return PermissionStatus::denied; }
    PermissionStatus requestContacts() override { return PermissionStatus::denied; }
};

class NoSending final : public MessageSending {
public:
    void send(const std::string&, const std::string&) override {}
    void send(const std::string&, const std::string&, ChatService) override {}
};

MessagesRules openRules() {
    MessagesRules rules;
    rules.chats.mode = MessagesChatsMode::allDirect;
    rules.includeGroups = true;
    rules.hideCodes = false;
    rules.windowDays = std::nullopt;
    return rules;
}

class MessagePhotosTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto denied = std::make_shared<Denied>();
        connector = std::make_unique<MessagesConnector>(
            std::make_shared<MessagesDatabase>(fixture.databaseFile(), fixture.home()), store,
            std::make_shared<StaticContactNames>(std::map<std::string, std::string>{}),
            std::make_shared<NoSending>(), std::make_shared<NoSendApproval>(), 0.25, 8.0,
            std::make_shared<FixedClock>(), PermissionProbe(denied, denied));
        setRules(openRules());
        const std::int64_t alice = fixture.handle("+15550000001");
        const std::int64_t bob = fixture.handle("+15550000002");
        directChat = fixture.chat({.guid = "iMessage;-;alice", .participants = {alice}});
        groupChat = fixture.chat({.guid = "iMessage;+;group",
                                  .style = 43,
                                  .displayName = "Trip",
                                  .participants = {alice, bob}});
    }

    void setRules(MessagesRules rules, AccessLevel access = AccessLevel::read) {
        ConnectorPoliciesFrame<MessagesRules> frame;
        frame.agents.push_back(AgentPolicy<MessagesRules>{kApp, "App", access, std::move(rules)});
        connector->setPolicies(frame);
    }

    struct Attachment {
        std::string guid;
        std::optional<std::string> content;  // none: not on this Mac
        std::string mimeType = "image/jpeg";
        std::string fileName = "IMG.jpeg";
        std::int64_t chat = 0;              // the direct chat when 0
        std::int64_t age = 0;               // milliseconds before now
        std::optional<std::string> text{};  // the message's text
        bool unsent = false;
        std::optional<std::string> storedPath{};  // in place of the usual one
    };

    // An attachment on a message of its own; answers the message's guid.
    std::string add(const Attachment& attachment) {
        const std::string messageGUID = "M-" + attachment.guid;
        const std::int64_t date = AppleDate::databaseValueFromMilliseconds(kNow - attachment.age);
        const std::int64_t message = fixture.message(
            {.guid = messageGUID,
             .text = attachment.text.value_or("\xEF\xBF\xBC"),
             .handle = 1,
             .date = date,
             .dateRetracted = attachment.unsent ? std::optional<std::int64_t>(date) : std::nullopt,
             .hasAttachments = true,
             .chats = {attachment.chat == 0 ? directChat : attachment.chat}});
        fixture.attachment(
            {.message = message,
             .guid = attachment.guid,
             .filename = attachment.storedPath.value_or(
                 "~/Library/Messages/Attachments/" + attachment.guid + "/" + attachment.fileName),
             .mimeType = attachment.mimeType,
             .transferName = attachment.fileName,
             .content = attachment.content});
        return messageGUID;
    }

    std::string addPicture(const std::string& guid, const PictureRecipe& recipe) {
        return add({guid, testing::makePicture(recipe), "image/jpeg", "IMG" + recipe.suffix});
    }

    ResultFrame call(const std::vector<std::string>& ids) {
        JSONArray array;
        for (const auto& id : ids) {
            array.push_back(JSONValue(id));
        }
        JSONObject arguments;
        arguments.set("attachmentIds", JSONValue(array));
        CallFrame frame;
        frame.id = "call-1";
        frame.tool = "view_message_photos";
        frame.arguments = arguments;
        frame.agent = CallAgent{kApp, "App"};
        return connector->handle(frame);
    }

    ViewMessagePhotosResult view(const std::vector<std::string>& ids) {
        const ResultFrame result = call(ids);
        if (const ConnectorFailure* failure = result.outcome.ifFailure()) {
            ADD_FAILURE() << failure->message;
            return {};
        }
        return JSONValue(*result.outcome.ifSuccess()).decoded<ViewMessagePhotosResult>();
    }

    ConnectorFailure failure(const std::vector<std::string>& ids) {
        const ResultFrame result = call(ids);
        if (const ConnectorFailure* failed = result.outcome.ifFailure()) {
            return *failed;
        }
        ADD_FAILURE() << "succeeded";
        return {};
    }

    static testing::SampledPicture decoded(const MessagePhoto& photo) {
        const std::optional<Bytes> jpeg = base64Decode(photo.image.data);
        EXPECT_TRUE(jpeg.has_value());
        return testing::samplePicture(jpeg ? toText(*jpeg) : std::string());
    }

    std::string chatId(const std::string& guid) const {
        return ChatIdentifierCodec(store->state().chatIdKey).chatId(guid);
    }

    testing::TemporaryFolder temp;
    testing::MessagesFixture fixture{temp / "home"};
    std::shared_ptr<ConnectorStateStore> store =
        std::make_shared<ConnectorStateStore>(temp / "state" / "connector-state.json");
    std::unique_ptr<MessagesConnector> connector;
    std::int64_t directChat = 0;
    std::int64_t groupChat = 0;
};

TEST_F(MessagePhotosTest, CountsIdsOnceAndAtMostFour) {
    for (const char* guid : {"A1", "A2", "A3", "A4", "A5"}) {
        addPicture(guid, {".png", 8, 6});
    }
    const ViewMessagePhotosResult once = view({"A1", "A1", "A1"});
    ASSERT_EQ(once.photos.size(), 1u);
    EXPECT_TRUE(once.skipped.empty());

    const ViewMessagePhotosResult four = view({"A4", "A2", "A4", "A3", "A1", "A2"});
    ASSERT_EQ(four.photos.size(), 4u);
    EXPECT_EQ(four.photos[0].attachmentId, "A4");  // the order asked, repeats removed
    EXPECT_EQ(four.photos[1].attachmentId, "A2");
    EXPECT_EQ(four.photos[3].attachmentId, "A1");

    struct Case {
        std::vector<std::string> ids;
        ConnectorErrorCode code;
        std::string message;
    };
    const Case cases[] = {
        {{}, ConnectorErrorCode::invalidArgument, "Name at least one attachmentId."},
        {{"A1", "A2", "A3", "A4", "A5"},
         ConnectorErrorCode::invalidArgument,
         "Ask for at most 4 photos at once."},
    };
    for (const Case& test : cases) {
        const ConnectorFailure failed = failure(test.ids);
        EXPECT_EQ(failed.code, test.code);
        EXPECT_EQ(failed.message, test.message);
    }
    setRules(openRules(), AccessLevel::off);
    const ConnectorFailure refused = failure({"A1"});
    EXPECT_EQ(refused.code, ConnectorErrorCode::hiddenByRules);
    EXPECT_EQ(refused.message, "This app may not read Messages.");
}

TEST_F(MessagePhotosTest, SkipsWhatTheAppMayNotSeeOrWhatIsNoPicture) {
    const std::string good = testing::makePicture({".jpg", 40, 30});
    std::filesystem::create_directories(fixture.home() / "Elsewhere");
    std::ofstream(fixture.home() / "Elsewhere" / "outside.jpeg", std::ios::binary) << good;
    add({"GOOD", good});
    add({"GROUP", good, "image/jpeg", "IMG.jpeg", groupChat});
    add({"OLD", good, "image/jpeg", "IMG.jpeg", 0, 2 * kDay});
    add({"UNSENT", good, "image/jpeg", "IMG.jpeg", 0, 0, std::nullopt, true});
    add({"CODE", good, "image/jpeg", "IMG.jpeg", 0, 0, "Your verification code is 123456"});
    add({"MEMO", "caf bytes", "audio/x-caf", "Audio Message.caf"});
    add({"PDF", "%PDF-1.4\n%%EOF\n", "application/pdf", "tickets.pdf"});
    add({"CLOUD", std::nullopt, "image/heic", "IMG.heic"});
    add({"OUTSIDE", std::nullopt, "image/jpeg", "outside.jpeg", 0, 0, std::nullopt, false,
         "~/Elsewhere/outside.jpeg"});
    add({"SVG",
         R"(<svg xmlns="http://www.w3.org/2000/svg" width="9" height="9"><rect width="9" )"
         R"(height="9"/></svg>)",
         "image/jpeg", "IMG.jpeg"});
    add({"CORRUPT", good.substr(0, 30) + std::string(300, '\x33'), "image/jpeg", "IMG.jpeg"});
    add({"NOT-A-VIDEO", good, "video/mp4", "clip.mp4"});

    MessagesRules rules = openRules();
    rules.includeGroups = false;
    rules.windowDays = 1;
    rules.hideCodes = true;
    setRules(rules);

    const std::string notFound = "Not found among the messages this app may see.";
    const std::string unreadable = "The file couldn't be opened as a photo or video.";
    const std::pair<std::string, std::string> cases[] = {
        {"NOWHERE", notFound},
        {"GROUP", notFound},
        {"OLD", notFound},
        {"UNSENT", notFound},
        {"CODE", notFound},
        {"MEMO", "It isn't a photo or video."},
        {"PDF", "It isn't a photo or video."},
        {"CLOUD", "It's only in iCloud, not on this Mac yet."},
        {"OUTSIDE", "It's only in iCloud, not on this Mac yet."},
        {"SVG", unreadable},
        {"CORRUPT", unreadable},
        {"NOT-A-VIDEO", unreadable},
    };
    for (const auto& [id, reason] : cases) {
        // Each beside a good one, which still comes back.
        const ViewMessagePhotosResult result = view({id, "GOOD"});
        ASSERT_EQ(result.skipped.size(), 1u) << id;
        EXPECT_EQ(result.skipped[0].attachmentId, id);
        EXPECT_EQ(result.skipped[0].reason, reason) << id;
        ASSERT_EQ(result.photos.size(), 1u) << id;
        EXPECT_EQ(result.photos[0].attachmentId, "GOOD");
    }
}

TEST_F(MessagePhotosTest, PicturesComeBackAsBoundedJPEGs) {
    const std::string message = addPicture("BIG", {".jpg", 4000, 3000});
    addPicture("TINY", {".png", 40, 30});
    addPicture("CLEAR", {".png", 100, 50, PictureRecipe::Fill::transparent});
    addPicture("TURNED", {".jpg", 80, 40, PictureRecipe::Fill::marked, 6});
    addPicture("WEBP", {".webp", 30, 20});

    const ViewMessagePhotosResult result = view({"BIG", "TINY", "CLEAR", "TURNED"});
    ASSERT_EQ(result.photos.size(), 4u);
    ASSERT_TRUE(result.skipped.empty());
    const MessagePhoto& big = result.photos[0];
    EXPECT_EQ(big.messageId, message);
    EXPECT_EQ(big.chatId, chatId("iMessage;-;alice"));
    EXPECT_EQ(big.name, "IMG.jpg");
    EXPECT_EQ(big.kind, AttachmentKind::image);
    EXPECT_EQ(big.image.mimeType, "image/jpeg");
    struct Expected {
        std::int64_t width, height;
    };
    const Expected sizes[] = {{1568, 1176}, {40, 30}, {100, 50}, {40, 80}};
    for (std::size_t index = 0; index < 4; ++index) {
        const MessagePhoto& photo = result.photos[index];
        EXPECT_EQ(photo.image.width, sizes[index].width) << photo.attachmentId;
        EXPECT_EQ(photo.image.height, sizes[index].height) << photo.attachmentId;
        const testing::SampledPicture sampled = decoded(photo);
        EXPECT_EQ(sampled.width, sizes[index].width) << photo.attachmentId;
        EXPECT_LE(base64Decode(photo.image.data)->size(), AttachmentImage::maximumBytes);
    }
    // Transparency on white; the stored top-left corner shown top right after a quarter turn.
    EXPECT_TRUE(testing::near(decoded(result.photos[2]).at(90, 45), {255, 255, 255}, 8));
    EXPECT_TRUE(testing::near(decoded(result.photos[3]).at(37, 2), {255, 0, 0}));
    EXPECT_EQ(view({"WEBP"}).photos.at(0).image.width, 30);
}

TEST_F(MessagePhotosTest, ByteLimitsShrinkTheImageOrSkipIt) {
    addPicture("NOISE", {".png", 1568, 1176, PictureRecipe::Fill::noise});
    addPicture("SMALL", {".jpg", 64, 48});
    AttachmentImage::Limits limits;
    limits.maximumBytes = 500'000;  // random pixels need about 600 kB at 1568 pixels
    connector->setAttachmentImageLimits(limits);
    const ViewMessagePhotosResult shrunk = view({"NOISE"});
    ASSERT_EQ(shrunk.photos.size(), 1u);
    EXPECT_EQ(shrunk.photos[0].image.width, 1176);
    EXPECT_EQ(shrunk.photos[0].image.height, 882);

    limits.maximumBytes = 200;  // smaller than any JPEG
    connector->setAttachmentImageLimits(limits);
    const ViewMessagePhotosResult skipped = view({"SMALL"});
    ASSERT_EQ(skipped.skipped.size(), 1u);
    EXPECT_EQ(skipped.skipped[0].reason, "The photo couldn't be made into a JPEG.");
}

TEST_F(MessagePhotosTest, AVideoGivesItsFrameUpright) {
    testing::TemporaryFolder made;
    testing::writeVideo(made / "clip.mp4", {64, 32, 25, 25, 90});
    const std::string video = *testing::readFile(made / "clip.mp4");
    add({"VIDEO", video, "video/quicktime", "clip.mov"});
    add({"VIDEO-AS-PHOTO", video, "image/jpeg", "IMG.jpeg"});

    const ViewMessagePhotosResult result = view({"VIDEO", "VIDEO-AS-PHOTO"});
    ASSERT_EQ(result.photos.size(), 1u);
    const MessagePhoto& photo = result.photos[0];
    EXPECT_EQ(photo.kind, AttachmentKind::video);
    EXPECT_EQ(photo.name, "clip.mov");
    EXPECT_EQ(photo.image.width, 32);  // portrait
    EXPECT_EQ(photo.image.height, 64);
    const testing::SampledPicture sampled = decoded(photo);
    EXPECT_TRUE(testing::near(sampled.at(29, 3), {255, 255, 255}, 30));
    // The frame near half a second: frame 12, grey at video level 16 + 8 × 12.
    EXPECT_NEAR(sampled.at(10, 40)[0], 8 * 12 * 255 / 219, 12);
    ASSERT_EQ(result.skipped.size(), 1u);
    EXPECT_EQ(result.skipped[0].reason, "The file couldn't be opened as a photo or video.");
}

}  // namespace
}  // namespace orvell::messages
