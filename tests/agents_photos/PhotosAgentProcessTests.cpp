// OrvellPhotos as its own process, copied with OrvellPhotosStandIn into a program folder of its
// own beside a stand-in of the application, with HOME and the data folders in a temporary folder:
// the library made there is the one the agent serves (a search, a sheet of photos), watches (a
// photo imported by another program reaches every application, and again on a replay) and
// indexes, and SIGTERM ends the agent promptly whatever its indexer is doing.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "connectors/photos/standin/StandInPhotoLibrary.hpp"
#include "connectors/photos/standin/StandInPhotoLibraryBuilder.hpp"
#include "kit/protocol/frames/CallFrame.hpp"
#include "kit/protocol/frames/EventFrame.hpp"
#include "kit/protocol/json/JsonRecord.hpp"
#include "kit/protocol/xpc/ConnectorDescriptor.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "kit/schemas/PhotosViewingSchema.hpp"
#include "platform/crypto/Base64.hpp"
#include "tests/agents/AgentTesting.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/TemporaryFolder.hpp"
#include "tests/support/media/TestMedia.hpp"

namespace orvell::photos {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvell::testing::ChildProcess;

double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string callStep(const std::string& tool, JSONObject arguments) {
    CallFrame call;
    call.id = "c-" + tool;
    call.connector = ConnectorID::photos;
    call.tool = tool;
    call.arguments = std::move(arguments);
    call.agent = CallAgent{"app", "App"};
    call.deadlineMilliseconds = 60000;
    return "call=" + ConnectorPayload::encode(call);
}

// Whether `condition` holds within `guard`, asking now and then; for files another process writes.
template <class Condition>
bool pollUntil(Condition condition, std::chrono::seconds guard) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The next line that is neither empty nor a notice of a change.
std::optional<std::string> nextAnswer(ChildProcess& app) {
    while (std::optional<std::string> line = app.readLine(60s)) {
        if (*line != "changed") {
            return line;
        }
    }
    return std::nullopt;
}

class PhotosAgentProcessTest : public ::testing::Test {
protected:
    PhotosAgentProcessTest() {
        fs::create_directories(bin());
        fs::create_directories(root / "home");
        fs::create_directory_symlink(testing::programFolder().parent_path() / "lib", root / "lib");
        for (const char* program : {"OrvellPhotos", "OrvellPhotosStandIn"}) {
            fs::copy_file(testing::programFolder() / program, bin() / program);
        }
        fs::copy_file(testing::programFolder() / "OrvellAgentTestClient", bin() / "OrvellMac");
    }

    fs::path bin() const { return root / "bin"; }

    // Starts the agent. Drawing the numbers on a sheet loads the font configuration once for the
    // life of the process, which a sanitizer build's leak check would count against it at exit.
    std::unique_ptr<ChildProcess> startAgent() {
        const fs::path suppressions = root / "leaks.supp";
        std::ofstream(suppressions) << "leak:libfontconfig.so\n";
        ChildProcess::Options options;
        options.environment.push_back("LSAN_OPTIONS=suppressions=" + suppressions.string());
        return std::make_unique<ChildProcess>(bin() / "OrvellPhotos", std::vector<std::string>{},
                                              options);
    }
    // Where the agent keeps its state.
    fs::path stateFile() const { return root / "data" / "Orvell Photos" / "connector-state.json"; }
    fs::path indexFile() const { return root / "data" / "Orvell Photos" / "content-index.json"; }
    fs::path socket() const {
        return root / "run" / "orvell" / (ConnectorDescriptor::photos().machServiceName + ".sock");
    }

    // Adds `count` photos taken now to the library where the agent looks.
    void addPhotos(int count) {
        StandInPhotoLibraryBuilder builder(StandInPhotoLibrary::defaultFolder());
        for (int i = 0; i < count; ++i) {
            StandInAsset asset;
            asset.bytes = testing::makePicture({".jpg", 96, 64});
            asset.fileName = "IMG_000" + std::to_string(i) + ".JPG";
            asset.creationDate = nowSeconds();
            builder.addAsset(asset);
        }
    }

    // Whether the agent's first scan has started tracking the library.
    bool tracking() const {
        std::ifstream file(stateFile(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
        return text.find("\"changeToken\"") != std::string::npos;
    }

    testing::TemporaryFolder temp;
    fs::path root = fs::canonical(temp.path());
    testing::ScopedEnvironment homeVariable{"HOME", (root / "home").string()};
    testing::ScopedEnvironment data{"XDG_DATA_HOME", (root / "data").string()};
    testing::ScopedEnvironment config{"XDG_CONFIG_HOME", (root / "config").string()};
    testing::ScopedEnvironment state{"XDG_STATE_HOME", (root / "state").string()};
    testing::ScopedEnvironment runtime{"XDG_RUNTIME_DIR",
                                       testing::privateFolder(root / "run").string()};
};

TEST_F(PhotosAgentProcessTest, ServesSearchAndReportsAnImportedPhotoToEveryApplication) {
    addPhotos(2);
    const std::unique_ptr<ChildProcess> agent = startAgent();
    ASSERT_TRUE(testing::eventually([&] { return fs::is_socket(socket()); }));
    // The first scan, two seconds after the agent starts watching, only starts tracking.
    ASSERT_TRUE(pollUntil([&] { return tracking(); }, 60s));

    const std::string bundle = ConnectorDescriptor::photos().bundleIdentifier;
    ChildProcess second(bin() / "OrvellMac", {bundle, "status", "wait"});
    const std::optional<std::string> status = second.readLine();
    ASSERT_TRUE(status.has_value());
    ASSERT_EQ(status->rfind("reply", 0), 0u) << *status;

    const std::string policies =
        R"(policies={"connector":"photos","agents":[{"agentId":"app","name":"App",)"
        R"("access":"READ","rules":{"albums":{"mode":"ALL","albumIds":[]},"windowDays":null}}]})";
    ChildProcess first(bin() / "OrvellMac", {bundle, "permission=PHOTOS", policies,
                                             callStep("search_photos", {}), "wait", "replay"});
    ASSERT_EQ(nextAnswer(first), "reply GRANTED");
    ASSERT_EQ(nextAnswer(first), "reply");
    const std::optional<std::string> found = nextAnswer(first);
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->rfind("reply {", 0), 0u) << *found;
    const ResultFrame search = ConnectorPayload::decode<ResultFrame>(found->substr(6));
    ASSERT_NE(search.outcome.ifSuccess(), nullptr) << *found;
    const JSONArray& photos = *search.outcome.ifSuccess()->find("photos")->ifArray();
    ASSERT_EQ(photos.size(), 2u);

    // Under the rules in force, another connection of the app views both photos as one sheet.
    JSONArray photoIds;
    for (const JSONValue& photo : photos) {
        photoIds.push_back(photo.find("photoId")->stringValue().value_or(""));
    }
    {
        ChildProcess viewer(bin() / "OrvellMac",
                            {bundle, callStep("view_photos", {{"photoIds", photoIds}})});
        const std::optional<std::string> viewed = nextAnswer(viewer);
        ASSERT_TRUE(viewed.has_value());
        ASSERT_EQ(viewed->rfind("reply {", 0), 0u) << *viewed;
        const ResultFrame sheet = ConnectorPayload::decode<ResultFrame>(viewed->substr(6));
        ASSERT_NE(sheet.outcome.ifSuccess(), nullptr) << viewed->substr(0, 300);
        const auto result = JSONValue(*sheet.outcome.ifSuccess()).decoded<ViewPhotosResult>();
        EXPECT_EQ(result.photos.size(), 2u);
        ASSERT_EQ(result.images.size(), 1u);
        EXPECT_EQ(result.images[0].mimeType, "image/jpeg");
        const std::optional<Bytes> jpeg = base64Decode(result.images[0].data);
        ASSERT_TRUE(jpeg.has_value());
        const std::string bytes(jpeg->begin(), jpeg->end());
        ASSERT_EQ(bytes.substr(0, 3), "\xFF\xD8\xFF");
        const testing::SampledPicture picture = testing::samplePicture(bytes);
        EXPECT_EQ(picture.width, result.images[0].width);
        EXPECT_EQ(picture.height, result.images[0].height);
        EXPECT_EQ(nextAnswer(viewer), "done");
    }

    // Another program imports a picture; the agent's watcher wakes and reports it.
    const fs::path picture = root / "picture.jpg";
    std::ofstream(picture, std::ios::binary) << testing::makePicture({".jpg", 80, 60});
    {
        ChildProcess import(bin() / "OrvellPhotosStandIn", {"import", picture.string()});
        import.readRemainingLines();
        ASSERT_EQ(import.wait(), 0);
    }
    const std::optional<std::string> event = nextAnswer(first);
    ASSERT_TRUE(event.has_value());
    ASSERT_EQ(event->rfind("event ", 0), 0u) << *event;
    EXPECT_EQ(ConnectorPayload::decode<EventFrame>(event->substr(6)).name, "photo.added");
    EXPECT_EQ(nextAnswer(second), event);

    // The wait ends; the replay sends the kept event again, before its reply.
    EXPECT_EQ(nextAnswer(first), "reply");
    EXPECT_EQ(nextAnswer(first), event);
    EXPECT_EQ(nextAnswer(first), "reply");
    EXPECT_EQ(nextAnswer(first), "done");

    // The indexer has looked at the three photos by now or sleeps: either way SIGTERM ends it.
    ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
    EXPECT_EQ(agent->wait(), 0);
}

TEST_F(PhotosAgentProcessTest, SigtermEndsTheAgentPromptlyWhileTheIndexerWorks) {
    // More photos than one batch: once the index is first saved the indexer is on its second.
    {
        StandInPhotoLibraryBuilder builder(StandInPhotoLibrary::defaultFolder());
        builder.generate(80);
    }
    const std::unique_ptr<ChildProcess> agent = startAgent();
    ASSERT_TRUE(testing::eventually([&] { return fs::is_socket(socket()); }));
    // A machine on battery, hot or in use keeps the indexer asleep instead; SIGTERM must end
    // that as promptly.
    const bool analysing = pollUntil([&] { return fs::exists(indexFile()); }, 120s);
    ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
    // Far less than the indexer's minute of sleep.
    EXPECT_EQ(agent->wait(10s), 0) << (analysing ? "while analysing" : "while asleep");
}

TEST_F(PhotosAgentProcessTest, TakesNoOptionButHelp) {
    struct Row {
        std::vector<std::string> arguments;
        int status;
    };
    for (const Row& row : std::vector<Row>{{{"--help"}, 0}, {{"--library", "/tmp"}, 2}}) {
        ChildProcess program(bin() / "OrvellPhotos", row.arguments);
        program.readRemainingLines();
        EXPECT_EQ(program.wait(), row.status);
    }
}

}  // namespace
}  // namespace orvell::photos
