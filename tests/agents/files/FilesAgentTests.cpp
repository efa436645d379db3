// The Files agent in the test process, over the IPC layer: its settings queue, its permission
// answers and the rules it drops, with two application clients.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>

#include "agents/common/AgentService.hpp"
#include "agents/files/FilesAgentConnector.hpp"
#include "connectors/files/FolderAccess.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "platform/runtime/ManualLoop.hpp"
#include "tests/agents/AgentTesting.hpp"
#include "tests/connectors/files/FilesTesting.hpp"

namespace orvell {
namespace {

namespace fs = std::filesystem;
using testing::AgentClient;
using testing::awaitValue;

// Items of the shared folder whose contents are still on their way: a look at one holds the
// caller until the test lets it go.
class HeldCloudItems final : public files::CloudItems {
public:
    // Only the name "far.txt" blocks; other items answer true at once, so a read of "near.txt"
    // passes straight through. The held look also ends in true, so the read then goes on to the
    // contents. After release() the wait's condition already holds, and later looks at "far.txt"
    // no longer block.
    std::optional<bool> isDownloaded(const fs::path& url) override {
        if (url.filename() != "far.txt") {
            return true;
        }
        std::unique_lock lock(mutex_);
        // Set under the lock before the wait gives it up, so a test woken in waitUntilHolding()
        // knows that the caller is inside this look. It is never set back.
        holding_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        return true;
    }
    // isDownloaded() never answers false here, so there is no download to stand in for.
    void startDownloading(const fs::path&) override {}

    // Answers false when no look at "far.txt" came within the guard time, so a test fails instead
    // of hanging.
    bool waitUntilHolding() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, testing::kGuard, [&] { return holding_; });
    }
    // Lasting, and harmless to repeat: a test may call it and the fixture's destructor calls it
    // again.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    bool released_ = false;
};

// `members` is JSON text put in as it stands, without escaping. request("LIST") gives
// {"action":"LIST"}, and "path":"/" as the members of an ADD gives {"action":"ADD","path":"/"}.
std::string request(const std::string& action, const std::string& members = "") {
    return R"({"action":")" + action + "\"" + (members.empty() ? "" : "," + members) + "}";
}

// Runs the agent on a real loop in a thread of its own while the test thread plays the
// applications and blocks on their replies. Tests can also reach past the IPC layer through
// `connector`, to prepare or inspect the folder list without causing a request.
class FilesAgentTest : public ::testing::Test {
public:
    // The thread uses `loop` as soon as it starts, which works because `loop` is declared before
    // `loopThread_` and so is already built.
    FilesAgentTest() : loopThread_([this] { loop.run(); }) {
        shared = place.folder("Shared");
        std::ofstream(shared / "far.txt") << "far away";
    }
    ~FilesAgentTest() override {
        cloud->release();
        clients_.clear();
        service.reset();
        // Stopping is posted, so it happens on the loop's own thread after what was queued before
        // it. The join must follow: destroying a std::thread that is still joinable ends the
        // process.
        loop.post([this] { loop.stop(); });
        loopThread_.join();
    }

    // May be called again in one test, as the table test does for each row, once the previous
    // service has been reset. It replaces both `service` and `connector`.
    void startAgent() {
        AgentServiceOptions options;
        // connect() builds its options from the same socket folder and verifier; change the two
        // together, or the clients no longer look where the service listens.
        options.ipc = IPCOptions{place.temp() / "sockets", testing::agentTestVerifier()};
        service = std::make_unique<AgentService<FilesRules>>(
            ConnectorDescriptor::files(), loop,
            [this](const AgentParts& agentParts) {
                files::FilesConnectorParts parts;
                parts.home = place.home();
                // Reads the flag at each probe, not when the agent is built, so a row can turn
                // refusals on after startAgent().
                parts.probe = [this](const fs::path& folder) {
                    return refuseEveryFolder ? PermissionStatus::denied
                                             : files::FolderAccess::probe(folder);
                };
                // The same object the fixture holds, so release() reaches the look that is
                // blocking the connector.
                parts.cloudItems = cloud;
                connector = FilesAgentConnector::make(std::move(parts), agentParts.loop);
                return connector;
            },
            options);
        service->start();
    }

    // The reference stays valid when more clients connect: the vector holds pointers, so growing
    // it moves those and not the clients.
    AgentClient& connect() {
        auto endpoint = std::make_shared<testing::RecordingClient>();
        auto client = std::make_unique<AgentClient>();
        client->endpoint = endpoint;
        // Points into the endpoint, which `client->endpoint` keeps alive even after the local
        // pointer is moved into the exported object below.
        client->log = &endpoint->log;
        const ConnectorDescriptor& files = ConnectorDescriptor::files();
        client->connection = IPCConnection::toService(
            files.machServiceName, CodeSigningRequirement::peerRequirement(files.bundleIdentifier),
            appQueue, IPCOptions{place.temp() / "sockets", testing::agentTestVerifier()});
        client->connection->setRemoteObjectInterface(ConnectorXPCInterface::connector());
        client->connection->setExportedObject(
            std::make_shared<ConnectorClientXPCExport>(std::move(endpoint)));
        // Interfaces, exported object and handlers are all in place before resume(), so nothing
        // that arrives on the connection finds it half set up.
        client->handlers.install(*client->connection);
        client->connection->resume();
        clients_.push_back(std::move(client));
        // A first round trip, so the agent holds the connection before the test goes on.
        status(*clients_.back());
        return *clients_.back();
    }

    // The reply resolves its own copy of the OneShot, which shares its result with `answer`;
    // awaitValue() blocks the test thread until then.
    static std::string status(const AgentClient& client) {
        OneShot<std::string> answer;
        client.remote()->localStatusWithReply(
            XPCReply<std::string>([answer](std::string r) { answer.resolve(r); }));
        return awaitValue(answer);
    }
    // Returns without waiting, so the caller chooses when to block; settings() is the form that
    // waits and decodes.
    static OneShot<std::string> settingsLater(const AgentClient& client, std::string data) {
        OneShot<std::string> answer;
        client.remote()->localSettings(
            std::move(data), XPCReply<std::string>([answer](std::string r) { answer.resolve(r); }));
        return answer;
    }
    // Usable for refused requests too: even settings that aren't JSON are answered with a
    // SharedFolderReply, whose `error` is set.
    static SharedFolderReply settings(const AgentClient& client, std::string data) {
        return ConnectorPayload::decode<SharedFolderReply>(
            awaitValue(settingsLater(client, std::move(data))));
    }
    static std::string permission(const AgentClient& client, std::string kind) {
        OneShot<std::string> answer;
        client.remote()->requestPermission(
            std::move(kind), XPCReply<std::string>([answer](std::string r) { answer.resolve(r); }));
        return awaitValue(answer);
    }
    // `arguments` is JSON text put in unescaped. The returned OneShot lets a test check that a
    // call is still pending before it waits for the answer.
    static OneShot<std::string> callLater(const AgentClient& client, const std::string& tool,
                                          const std::string& arguments) {
        OneShot<std::string> answer;
        client.remote()->call(
            R"({"id":"c1","connector":"files","tool":")" + tool + R"(","arguments":)" + arguments +
                R"(,"agent":{"agentId":"app","name":"App"},"deadlineMilliseconds":30000})",
            XPCReply<std::string>([answer](std::string r) { answer.resolve(r); }));
        return answer;
    }
    // The reply carries no value, so `true` only marks that it came. Waiting for it puts the calls
    // that follow after the new rules. A frame that doesn't decode is expected to be answered as
    // well.
    static void policies(const AgentClient& client, std::string data) {
        OneShot<bool> replied;
        client.remote()->setPolicies(std::move(data),
                                     XPCReply<>([replied] { replied.resolve(true); }));
        EXPECT_TRUE(awaitValue(replied));
    }

    // The folder id of the shared folder, added when it isn't in the list.
    std::string sharedFolderId(const AgentClient& client) {
        // The loop binds to a member of the temporary reply, which keeps the whole reply alive
        // until the loop ends.
        for (const SharedFolderInfo& folder :
             settings(client, request("ADD", R"("path":")" + shared.string() + "\"")).folders) {
            if (folder.name == "Shared") {
                return folder.folderId;
            }
        }
        ADD_FAILURE() << "the shared folder is not in the list";
        return {};
    }

    // How many change notices each client holds once a LIST (which tells both) has reached them,
    // when `expected` came before it.
    std::pair<std::size_t, std::size_t> changesBeforeAList(const AgentClient& one,
                                                           const AgentClient& two,
                                                           std::size_t expected) {
        // The LIST's own notice serves as an end mark: whatever came before it has arrived once it
        // has. With `expected` 0, one entry gives 0; a stray earlier notice makes two entries,
        // gives 1 and fails the comparison.
        settings(one, request("LIST"));
        EXPECT_TRUE(one.log->waitFor(expected + 1));
        EXPECT_TRUE(two.log->waitFor(expected + 1));
        return {one.log->entries().size() - 1, two.log->entries().size() - 1};
    }

    files::testing::FilesTestHome place;
    fs::path shared;
    std::shared_ptr<HeldCloudItems> cloud = std::make_shared<HeldCloudItems>();
    bool refuseEveryFolder = false;
    ScopedLogCapture logs;
    // Must stay declared before `loopThread_`, which runs it from construction on.
    AsioLoop loop;
    SerialQueue appQueue{"app"};
    std::shared_ptr<FilesAgentConnector> connector;
    std::unique_ptr<AgentService<FilesRules>> service;

private:
    std::thread loopThread_;
    std::vector<std::unique_ptr<AgentClient>> clients_;
};

TEST_F(FilesAgentTest, SettingsAndPermissionRequestsAnswerAndTellEveryClientWhenTheyChange) {
    // One request and its expected effect. `prepare` runs on the connector before any client is
    // connected, so the changes it makes are not counted in `changes`.
    struct Row {
        const char* name;
        std::function<void(FilesAgentTest&)> prepare;
        // Sends the request through the first client; answers what the test compares.
        std::function<std::string(FilesAgentTest&, const AgentClient&)> send;
        std::string expected;
        std::size_t changes;  // connectorDidChange each client gets for it
    };
    // A new agent's list is not empty: the row that prepares nothing is GRANTED, the one after
    // this is NOT_DETERMINED. Rows that need a known list therefore clear it first.
    auto removeAll = [](FilesAgentTest& test) {
        for (const SharedFolderInfo& folder : test.connector->connector().folderInfos()) {
            test.connector->connector().localSettings(
                {SharedFolderAction::remove, folder.folderId, std::nullopt, std::nullopt});
        }
    };
    auto addShared = [removeAll](FilesAgentTest& test) {
        removeAll(test);
        test.connector->connector().localSettings(
            {SharedFolderAction::add, std::nullopt, std::nullopt, test.shared.native()});
    };
    // Flattens a reply into one comparable string: "+" after a shared folder, "-" after one that
    // isn't, then the error. One shared folder and no error reads "Shared+ (no error)".
    auto listed = [](const SharedFolderReply& reply) {
        std::string names;
        for (const SharedFolderInfo& folder : reply.folders) {
            names += folder.name + (folder.isShared() ? "+ " : "- ");
        }
        return names + reply.error.value_or("(no error)");
    };
    const std::vector<Row> rows = {
        {"settings that don't decode answer the current folders", addShared,
         [&](FilesAgentTest& t, const AgentClient& c) {
             return listed(t.settings(c, R"({"action":"RENAME"})"));
         },
         "Shared+ The request didn't decode.", 0},
        {"settings that aren't JSON", addShared,
         [&](FilesAgentTest& t, const AgentClient& c) { return listed(t.settings(c, "folders")); },
         "Shared+ The request didn't decode.", 0},
        {"a LIST answers the folders", addShared,
         [&](FilesAgentTest& t, const AgentClient& c) {
             return listed(t.settings(c, request("LIST")));
         },
         "Shared+ (no error)", 1},
        {"an ADD that is refused still answers the list", addShared,
         [&](FilesAgentTest& t, const AgentClient& c) {
             SharedFolderReply reply = t.settings(c, request("ADD", R"("path":"/")"));
             // The wording of the refusal is left open: any error becomes "refused", while a
             // missing one stays missing and fails the row as "(no error)".
             reply.error = reply.error ? std::optional<std::string>("refused") : std::nullopt;
             return listed(reply);
         },
         "Shared+ refused", 1},
        {"files and folders with no folders", removeAll,
         [](FilesAgentTest& t, const AgentClient& c) {
             return t.permission(c, "FILES_AND_FOLDERS");
         },
         "NOT_DETERMINED", 1},
        {"files and folders with one wanted, granted, present folder", addShared,
         [](FilesAgentTest& t, const AgentClient& c) {
             return t.permission(c, "FILES_AND_FOLDERS");
         },
         "GRANTED", 1},
        {"files and folders asks again for the suggested folders", [](FilesAgentTest&) {},
         [](FilesAgentTest& t, const AgentClient& c) {
             // Nothing was prepared, so this asks about the folders the new agent starts with.
             return t.permission(c, "FILES_AND_FOLDERS");
         },
         "GRANTED", 1},
        {"files and folders when every folder is refused",
         [](FilesAgentTest& t) { t.refuseEveryFolder = true; },
         [](FilesAgentTest& t, const AgentClient& c) {
             // Each probe now answers denied, yet the expected answer is NOT_DETERMINED.
             return t.permission(c, "FILES_AND_FOLDERS");
         },
         "NOT_DETERMINED", 1},
        {"contacts", addShared,
         [](FilesAgentTest& t, const AgentClient& c) { return t.permission(c, "CONTACTS"); },
         "UNKNOWN", 0},
        {"no kind", addShared,
         [](FilesAgentTest& t, const AgentClient& c) { return t.permission(c, "CAMERA"); },
         "UNKNOWN", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh state and agent for each row.
        fs::remove_all(place.stateFile().parent_path());
        refuseEveryFolder = false;
        // Needed before startAgent(): its assignment would build the new service before destroying
        // the old one, with both using the same socket.
        service.reset();
        startAgent();
        row.prepare(*this);
        // Taken after `prepare`, so the comparison below sees only what the request itself
        // changed.
        const std::vector<SharedFolderInfo> before = connector->connector().folderInfos();
        AgentClient& one = connect();
        // Sends no request of its own; it shows that a notice also reaches a client that didn't
        // ask.
        AgentClient& two = connect();
        EXPECT_EQ(row.send(*this, one), row.expected);
        if (row.changes == 0) {
            EXPECT_EQ(connector->connector().folderInfos(), before);
        }
        EXPECT_EQ(changesBeforeAList(one, two, row.changes),
                  std::make_pair(row.changes, row.changes));
    }
}

TEST_F(FilesAgentTest, ACallWaitingForItsFileDoesNotHoldUpTheSettings) {
    startAgent();
    AgentClient& client = connect();
    const std::string folderId = sharedFolderId(client);
    policies(client, R"({"connector":"files","agents":[{"agentId":"app","name":"App",)"
                     R"("access":"READ","rules":{"folderIds":[")" +
                         folderId + R"("]}}]})");
    OneShot<std::string> read = callLater(client, "read_mac_file",
                                          R"({"folderId":")" + folderId + R"(","path":"far.txt"})");
    // Until this returns, the read might not have reached the file yet, and the settings below
    // would prove nothing about a blocked call.
    ASSERT_TRUE(cloud->waitUntilHolding());

    const SharedFolderReply listed = settings(client, request("LIST"));
    EXPECT_FALSE(listed.error.has_value());
    EXPECT_EQ(permission(client, "FILES_AND_FOLDERS"), "GRANTED");
    // Shows that both answers above came while the read was still held, not after it had finished.
    EXPECT_FALSE(read.isResolved());

    cloud->release();
    const ResultFrame result = ConnectorPayload::decode<ResultFrame>(awaitValue(read));
    ASSERT_NE(result.outcome.ifSuccess(), nullptr);
    EXPECT_EQ(result.outcome.ifSuccess()->find("text")->stringValue(), "far away");
}

TEST_F(FilesAgentTest, APoliciesFrameThatDoesNotReadLeavesNoAppWithRules) {
    startAgent();
    AgentClient& client = connect();
    const std::string folderId = sharedFolderId(client);
    std::ofstream(shared / "near.txt") << "near";
    const std::string valid = R"({"connector":"files","agents":[{"agentId":"app","name":"App",)"
                              R"("access":"READ","rules":{"folderIds":[")" +
                              folderId + R"("]}}]})";
    const std::string readNear = R"({"folderId":")" + folderId + R"(","path":"near.txt"})";
    const std::vector<std::pair<const char*, std::string>> frames = {
        {"not JSON", "rules"},
        {"another connector", R"({"connector":"notes","agents":[]})"},
        {"rules that don't read", R"({"connector":"files","agents":[{"agentId":"app",)"
                                  R"("name":"App","access":"READ","rules":{"folderIds":7}}]})"},
    };
    for (const auto& [name, frame] : frames) {
        SCOPED_TRACE(name);
        // Puts working rules back in each round; the successful read proves they are in force, so
        // the refusal afterwards is the bad frame's doing.
        policies(client, valid);
        ASSERT_NE(ConnectorPayload::decode<ResultFrame>(
                      awaitValue(callLater(client, "read_mac_file", readNear)))
                      .outcome.ifSuccess(),
                  nullptr);
        policies(client, frame);
        const ResultFrame refused = ConnectorPayload::decode<ResultFrame>(
            awaitValue(callLater(client, "read_mac_file", readNear)));
        ASSERT_NE(refused.outcome.ifFailure(), nullptr);
        EXPECT_EQ(refused.outcome.ifFailure()->code, ConnectorErrorCode::hiddenByRules);
    }
    // Each match adds 1, so the three bad frames must give exactly 3 lines and the valid frames
    // between them none.
    std::size_t dropped = 0;
    for (const std::string& line : logs.messages()) {
        dropped += line == "A policies frame didn't decode; dropped the rules in force";
    }
    EXPECT_EQ(dropped, frames.size());
}

// The connector as the agent hosts it, on virtual time, with one extraction worker and an
// extraction program that never answers.
TEST(FilesAgentConnectorTest, AReadThatCannotStartBeforeItsDeadlineIsAnsweredAndNothingWaits) {
    files::testing::FilesTestHome place;
    const fs::path shared = place.folder("Shared");
    std::ofstream(shared / "first.odt") << "first";
    std::ofstream(shared / "second.odt") << "second";
    const fs::path hangs = place.temp() / "hangs";
    // `exec` replaces the shell with the sleep, so ending the process leaves no child behind.
    std::ofstream(hangs) << "#!/bin/sh\nexec sleep 600\n";
    ::chmod(hangs.c_str(), 0755);
    ManualLoop loop;
    files::FilesConnectorParts parts;
    parts.home = place.home();
    // Ten minutes of the extractor's own limit is far longer than the test, so the answers below
    // come from the queue's deadline and from stop().
    parts.extractor = std::make_shared<files::ContentExtractor>(hangs, std::chrono::minutes(10));
    const auto hosted = FilesAgentConnector::make(std::move(parts), loop, 1);
    const std::string folderId = files::testing::shareForReading(hosted->connector(), shared);

    std::mutex mutex;
    std::map<std::string, ResultFrame> answers;
    // Hands out a copy, so the caller reads it without the lock; no value means the call is still
    // unanswered.
    const auto answered = [&](const std::string& id) -> std::optional<ResultFrame> {
        std::lock_guard lock(mutex);
        const auto found = answers.find(id);
        return found == answers.end() ? std::nullopt : std::optional(found->second);
    };
    const auto call = [&](const std::string& id, const std::string& tool,
                          const std::string& arguments, std::int64_t deadline) {
        hosted->handle(
            decodeJson<CallFrame>(R"({"id":")" + id + R"(","connector":"files","tool":")" + tool +
                                  R"(","arguments":)" + arguments +
                                  R"(,"agent":{"agentId":"app","name":"App"},)"
                                  R"("deadlineMilliseconds":)" +
                                  std::to_string(deadline) + "}"),
            ResultCompletion([&, id](ResultFrame result) {
                std::lock_guard lock(mutex);
                // emplace() keeps the first answer under an id and ignores a later one.
                answers.emplace(id, std::move(result));
            }));
    };
    const auto read = [&](const std::string& name) {
        return R"({"folderId":")" + folderId + R"(","path":")" + name + R"("})";
    };
    // A call that is unanswered and one that succeeded both give "(no failure)", so a comparison
    // fails with readable text.
    const auto failure = [&](const std::string& id) {
        const std::optional<ResultFrame> result = answered(id);
        return result && result->outcome.ifFailure() ? result->outcome.ifFailure()->message
                                                     : std::string("(no failure)");
    };

    // The first read holds the only worker; the second waits for it.
    call("first", "read_mac_file", read("first.odt"), 30000);
    call("second", "read_mac_file", read("second.odt"), 5000);
    call("list", "list_mac_folders", "{}", 5000);
    // Checked before the virtual clock has moved: listing folders needs no extraction worker, so
    // the busy one doesn't delay it.
    ASSERT_TRUE(answered("list"));
    EXPECT_NE(answered("list")->outcome.ifSuccess(), nullptr);

    // It gives up in time for its answer to reach the app before the deadline.
    loop.advance(std::chrono::milliseconds(5000) - FilesAgentConnector::answerAllowance -
                 std::chrono::milliseconds(1));
    EXPECT_FALSE(answered("second"));
    loop.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(failure("second"), "Orvell couldn't read that file.");
    // Already running, and with a deadline of 30000 ms, so the second call's expiry leaves it
    // alone.
    EXPECT_FALSE(answered("first"));

    // Stopping the agent ends the running extraction and answers its call.
    hosted->stop();
    EXPECT_EQ(failure("first"), "Orvell couldn't read that file.");
}

}  // namespace
}  // namespace orvell
