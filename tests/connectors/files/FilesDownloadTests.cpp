/*
 * Checks how the connector treats items that exist in the cloud but not yet on disk: the
 * downloaded flag it reports, and how long it waits for a fetch. FakeCloudItems decides what
 * counts as downloaded, and a ManualLoop supplies both the clock and the sleep, so twenty seconds
 * of waiting pass at once. A test resolves an item through the connector first, then hands it to
 * waitForDownload and measures the virtual time that went by. The fake's counters live as long as
 * the fixture and have to be reset between cases.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "connectors/files/FilesConnector.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "platform/runtime/ManualLoop.hpp"
#include "tests/connectors/files/FilesTesting.hpp"

namespace orvell::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Items only in the cloud until a given number of looks after the fetch was asked for.
class FakeCloudItems : public CloudItems {
public:
    std::optional<bool> isDownloaded(const fs::path& url) override {
        ++looks;
        if (!cloudOnly.contains(url)) {
            return true;
        }
        if (unreadable) {
            return std::nullopt;
        }
        // Looks count only once a fetch was asked for, so the look made while resolving isn't
        // included. With arrivesAfterLooks at 2, the first two counted looks give false and the
        // third gives true; a negative value never arrives.
        return arrivesAfterLooks >= 0 && started > 0 && ++looksSinceStart > arrivesAfterLooks;
    }
    void startDownloading(const fs::path&) override {
        // Counted before the throw, so a refused request still lets the item arrive later.
        ++started;
        if (refuseToStart) {
            throw std::runtime_error("no");
        }
    }

    std::set<fs::path> cloudOnly;
    int arrivesAfterLooks = -1;  // never
    bool refuseToStart = false;
    bool unreadable = false;
    int started = 0;
    int looks = 0;
    int looksSinceStart = 0;
};

class FilesDownloadTest : public ::testing::Test {
protected:
    FilesDownloadTest() {
        shared = place.folder("Shared");
        std::ofstream(shared / "cloud.txt") << "far";
        std::ofstream(shared / "here.txt") << "near";
        cloud->cloudOnly.insert(shared / "cloud.txt");
        FilesConnectorParts parts;
        parts.home = place.home();
        parts.now = [this] { return loop.wallNow(); };
        parts.sleep = [this](std::chrono::milliseconds wait) {
            ++sleeps;
            // Sleeping moves the same clock that parts.now reads; if it didn't, the wait would
            // never get nearer to its deadline.
            loop.advance(wait);
        };
        parts.cloudItems = cloud;
        connector = std::make_unique<FilesConnector>(std::move(parts));
        folderId = testing::shareForReading(*connector, shared);
        policy = connector->store().state().policies.effective("app").value();
    }

    // The item at `path` as the tools see it.
    FilesScope::Item itemAt(const std::string& path) {
        const FilesConnector::Root root = connector->visibleRoot(folderId, policy);
        const RootDirectory directory = RootDirectory::open(root.url).value();
        // The path has to exist and be visible to the policy, or resolve throws before there is an
        // item.
        return connector->resolve(path, root, directory, policy, true).item.value();
    }

    // How long (virtual) the wait took, and its failure if any.
    std::pair<std::chrono::milliseconds, std::optional<ConnectorError>> wait(
        const std::string& path) {
        const FilesScope::Item item = itemAt(path);
        // Taken after resolving, so the result covers the wait alone.
        const auto start = loop.wallNow();
        std::optional<ConnectorError> failure;
        try {
            connector->waitForDownload(shared / path, item);
        } catch (const ConnectorError& error) {
            failure = error;
        }
        return {std::chrono::duration_cast<std::chrono::milliseconds>(loop.wallNow() - start),
                failure};
    }

    testing::FilesTestHome place;
    fs::path shared;
    ManualLoop loop;
    int sleeps = 0;
    std::shared_ptr<FakeCloudItems> cloud = std::make_shared<FakeCloudItems>();
    std::unique_ptr<FilesConnector> connector;
    std::string folderId;
    FilesPolicy policy;
};

TEST_F(FilesDownloadTest, ItemsTakeTheirDownloadedFlagFromTheCloudItems) {
    // Both files are really on disk with text in them; the flag follows the fake, not the file's
    // presence.
    EXPECT_FALSE(itemAt("cloud.txt").downloaded);
    EXPECT_TRUE(itemAt("here.txt").downloaded);
    const ResultFrame listed = connector->handle(decodeJson<CallFrame>(
        R"({"id":"c1","connector":"files","tool":"list_mac_files","arguments":{"folderId":")" +
        folderId + R"("},"agent":{"agentId":"app","name":"App"},"deadlineMilliseconds":1000})"));
    ASSERT_NE(listed.outcome.ifSuccess(), nullptr);
    std::map<std::string, bool> downloaded;
    for (const JSONValue& entry : *listed.outcome.ifSuccess()->find("entries")->ifArray()) {
        downloaded[*entry.find("name")->ifString()] = *entry.find("downloaded")->boolValue();
    }
    EXPECT_EQ(downloaded, (std::map<std::string, bool>{{"cloud.txt", false}, {"here.txt", true}}));
}

TEST_F(FilesDownloadTest, WaitsInHalfSecondStepsForAtMostTwentySeconds) {
    struct Case {
        const char* name;
        std::string path;
        int arrivesAfterLooks;
        bool refuseToStart;
        bool unreadable;
        std::chrono::milliseconds waited;
        int started;
        bool fails;
    };
    // The connector sleeps before each look: arrival on the third look costs 3 × 500 ms = 1500 ms.
    // With 39, the 40th look falls exactly at 20000 ms and still succeeds, so a last look is made
    // at the deadline before giving up.
    const std::vector<Case> cases{
        {"already here: no fetch, no wait", "here.txt", -1, false, false, 0ms, 0, false},
        {"arrives on the third look", "cloud.txt", 2, false, false, 1500ms, 1, false},
        {"a refused fetch request is only waited for", "cloud.txt", 0, true, false, 500ms, 1,
         false},
        {"arrives on the last look before the deadline", "cloud.txt", 39, false, false, 20000ms, 1,
         false},
        {"never arrives", "cloud.txt", -1, false, false, 20000ms, 1, true},
        {"can't be examined: waited for like one not here", "cloud.txt", 0, false, true, 20000ms, 1,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cloud->arrivesAfterLooks = c.arrivesAfterLooks;
        cloud->refuseToStart = c.refuseToStart;
        cloud->unreadable = c.unreadable;
        // A count left from the previous case would make the look during resolving count as one
        // after the fetch.
        cloud->started = 0;
        cloud->looksSinceStart = 0;
        sleeps = 0;
        const auto [waited, failure] = wait(c.path);
        EXPECT_EQ(waited, c.waited);
        // Ties the total to the number of sleeps, so one long sleep of the right length would
        // fail.
        EXPECT_EQ(sleeps * 500ms, c.waited);
        EXPECT_EQ(cloud->started, c.started);
        if (c.fails) {
            ASSERT_TRUE(failure);
            EXPECT_EQ(*failure, ConnectorError::notDownloaded());
            EXPECT_EQ(failure->failure().message, "That is only in iCloud, not on the Mac.");
        } else {
            // The message is built only when the expectation fails, and then failure holds a
            // value.
            EXPECT_FALSE(failure) << failure->failure().message;
        }
    }
}

}  // namespace
}  // namespace orvell::files
