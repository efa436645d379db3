// The Photos agent's service in the test process, over the IPC layer, on a stand-in library in a
// temporary folder. The library watcher runs on virtual time on the test's thread, with file
// events the test fires; the indexer gets an analyzer that reads nothing and conditions that never
// let it work, so it sleeps until the agent stops.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "agents/common/AgentService.hpp"
#include "agents/photos/PhotosAgentConnector.hpp"
#include "connectors/photos/standin/StandInPhotoLibraryBuilder.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "platform/runtime/ManualLoop.hpp"
#include "platform/system/SystemVersion.hpp"
#include "tests/agents/AgentTesting.hpp"
#include "tests/support/FakeFileEventSource.hpp"
#include "tests/support/media/TestMedia.hpp"

namespace orvell::photos {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvell::testing::AgentClient;
using orvell::testing::awaitValue;

// Stands in for the real analyzer behind the same interface: whatever image it is handed, it
// answers with an empty PhotoContent. The seams take it as a unique_ptr, so each harness makes one
// of its own.
class BlankAnalyzer final : public PhotoContentAnalyzing {
public:
    PhotoContent analyze(const DecodedImage&) override { return {}; }
};

class NeverConditions final : public IndexingConditions {
public:
    // Refusing here keeps the content index empty, which the diagnostics row counts on: it expects
    // a detail that starts with "0 of 0 photos" although its library holds a photo.
    bool mayWork() override { return false; }
};

double nowSeconds() {
    // The system clock, not the steady one, because the value becomes a photo's creation date and
    // has to be a calendar time.
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The app "app" reads every album, whatever the photos' age.
std::string policiesData(ConnectorID connector = ConnectorID::photos) {
    PhotosRules rules;
    rules.albums.mode = PhotosAlbumsMode::all;
    rules.windowDays = std::nullopt;
    ConnectorPoliciesFrame<PhotosRules> frame;
    // The connector is a parameter so that a row can send a frame that is right in everything but
    // the connector it names.
    frame.connector = connector;
    // The id is the one callData puts into its calls, so this is the policy those calls are judged
    // by.
    frame.agents.push_back(AgentPolicy<PhotosRules>{"app", "App", AccessLevel::read, rules});
    return ConnectorPayload::encode(frame);
}

std::string callData(const std::string& tool, JSONObject arguments) {
    CallFrame call;
    // Every call carries the same id. That is enough here because PhotosAgentHarness::call waits
    // for each answer before it returns, so no two calls of a row overlap.
    call.id = "c1";
    call.connector = ConnectorID::photos;
    call.tool = tool;
    call.arguments = std::move(arguments);
    call.agent = CallAgent{"app", "App"};
    call.deadlineMilliseconds = 60000;
    return ConnectorPayload::encode(call);
}

// Keeps the log's order, so the second entry found is the second one delivered. The rows use it to
// pick events out of a log that also holds "changed" and "policies replied".
std::vector<std::string> entriesStartingWith(const AgentClient& client, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& entry : client.log->entries()) {
        // Searching backwards from position 0 can only match at the very start, so a prefix found
        // later in an entry doesn't count.
        if (entry.rfind(prefix, 0) == 0) {
            found.push_back(entry);
        }
    }
    return found;
}

// The library before the agent starts.
enum class LibraryBefore {
    none,        // no folder: access is not determined
    ready,       // one photo, taken now
    unreadable,  // a folder whose catalog is no database: access is denied
};

// One Photos agent with its clients; the test's thread runs the watcher's loop.
class PhotosAgentHarness {
public:
    // The thread starts in the initializer list, before the constructor's body. The loop is
    // declared above the thread, so it is fully made by the time run() is entered.
    explicit PhotosAgentHarness(LibraryBefore before) : loopThread_([this] { loop.run(); }) {
        if (before == LibraryBefore::ready) {
            addPhoto();
        } else if (before == LibraryBefore::unreadable) {
            // The folder has to be there first: an ofstream makes a file but no missing folders.
            // The text that follows is no database, so the catalog exists and yet can't be opened.
            fs::create_directories(library());
            std::ofstream(StandInPhotoLibrary(library()).catalogFile()) << "not a catalog";
        }
        // The watcher may watch the library's folder and catalog once access allows.
        files.setExists(library(), true);
        // Both paths are marked as present even for LibraryBefore::none, where nothing is on disk.
        // Whether the watcher registers then turns on access and not on what the fake says of the
        // files.
        files.setExists(StandInPhotoLibrary(library()).catalogFile(), true);

        AgentServiceOptions options;
        // connect() uses the same sockets folder and the same verifier. The two must agree, or the
        // clients look for the service in another place.
        options.ipc = IPCOptions{temp / "sockets", testing::agentTestVerifier()};
        service = std::make_unique<AgentService<PhotosRules>>(
            ConnectorDescriptor::photos(), loop,
            [this](const AgentParts& agent) -> std::shared_ptr<HostedConnector<PhotosRules>> {
                // The factory keeps the queue's address and, further down, a share of the
                // connector, so that runWatcher, watching and the rows can reach inside the
                // running service.
                agentQueue = &agent.queue;
                PhotosAgentPlaces places;
                places.library = library();
                places.contentIndex = temp / "Orvell Photos" / "content-index.json";
                places.state = temp / "Orvell Photos" / "connector-state.json";
                PhotosAgentSeams seams;
                // With this loop and the fake file events, the watcher moves only when the test
                // advances the clock or fires an event, so no row has to sleep through a debounce.
                seams.watcherLoop = &watcherLoop;
                seams.fileEvents = &files;
                seams.analyzer = std::make_unique<BlankAnalyzer>();
                seams.conditions = std::make_unique<NeverConditions>();
                hosted = PhotosAgentConnector::make(places, agent.queue, std::move(seams));
                return hosted;
            },
            options);
        service->start();
        // Runs what starting left on the virtual loop, so a row begins with the watcher settled.
        watcherLoop.runUntilIdle();
    }
    ~PhotosAgentHarness() {
        // The order matters: the clients' connections go first, then the service, both while the
        // loop's thread still runs. Only then is the loop told to stop, from a task on its own
        // thread, and joined. A std::thread destroyed while still joinable would end the whole
        // test program.
        clients_.clear();
        service.reset();
        loop.post([this] { loop.stop(); });
        loopThread_.join();
    }

    fs::path library() const { return temp / "Photos Library"; }

    std::string addPhoto() {
        // Writes straight to the library's folder, not through the agent. Called before the
        // service starts it makes the ready library; called later it plays the other program that
        // adds a photo.
        StandInPhotoLibraryBuilder builder(library());
        StandInAsset asset;
        asset.bytes = testing::makePicture({".jpg", 64, 48});
        asset.fileName = "IMG_0001.JPG";
        asset.creationDate = nowSeconds();
        return builder.addAsset(asset);
    }

    AgentClient& connect() {
        auto endpoint = std::make_shared<testing::RecordingClient>();
        auto client = std::make_unique<AgentClient>();
        client->endpoint = endpoint;
        // A plain pointer into the endpoint. It stays good because the client holds a share of the
        // endpoint too, even after this function's own share is moved into the exported object.
        client->log = &endpoint->log;
        const ConnectorDescriptor& agent = ConnectorDescriptor::photos();
        client->connection = IPCConnection::toService(
            agent.machServiceName, CodeSigningRequirement::peerRequirement(agent.bundleIdentifier),
            appQueue, IPCOptions{temp / "sockets", testing::agentTestVerifier()});
        client->connection->setRemoteObjectInterface(ConnectorXPCInterface::connector());
        client->connection->setExportedObject(
            std::make_shared<ConnectorClientXPCExport>(std::move(endpoint)));
        // The interface, the exported object and the handlers are all in place before resume(), so
        // a message can't arrive with nothing there to take it.
        client->handlers.install(*client->connection);
        client->connection->resume();
        clients_.push_back(std::move(client));
        // Waits for one round trip. A reply shows that the service has taken this connection;
        // without it, a notice meant for every client could go out before this one is counted
        // among them.
        OneShot<bool> ready;
        clients_.back()->remote()->localStatusWithReply(
            XPCReply<std::string>([ready](std::string) { ready.resolve(true); }));
        EXPECT_TRUE(awaitValue(ready));
        // The vector holds pointers, so this reference stays good when a later connect() makes the
        // vector grow. Rows rely on that when they keep both `one` and `two`.
        return *clients_.back();
    }

    static std::string ask(
        const AgentClient& client,
        const std::function<void(OVConnectorXPCProtocol&, XPCReply<std::string>)>& send) {
        // Turns a call with a reply into a blocking one: the reply resolves a copy of the OneShot,
        // which shares its state with the one awaited below.
        OneShot<std::string> answer;
        send(*client.remote(),
             XPCReply<std::string>([answer](std::string r) { answer.resolve(r); }));
        return awaitValue(answer);
    }
    // Sends the frame; its reply is noted in the client's own log.
    static void policies(const AgentClient& client, std::string data) {
        OneShot<bool> replied;
        testing::Recorder* log = client.log;
        client.remote()->setPolicies(std::move(data), XPCReply<>([replied, log] {
                                         // Noted before the wait is released, so the entry is in
                                         // the log by the time policies() returns.
                                         log->add("policies replied");
                                         replied.resolve(true);
                                     }));
        // A failed assertion leaves only this function; the row that called it goes on.
        ASSERT_TRUE(awaitValue(replied));
    }
    static std::string permission(const AgentClient& client, const std::string& kind) {
        // The kind travels as plain text, which lets a row send one that names no permission.
        return ask(client, [&](OVConnectorXPCProtocol& agent, XPCReply<std::string> reply) {
            agent.requestPermission(kind, std::move(reply));
        });
    }
    static ResultFrame call(const AgentClient& client, const std::string& tool,
                            JSONObject arguments = {}) {
        const std::string data = callData(tool, std::move(arguments));
        return ConnectorPayload::decode<ResultFrame>(
            ask(client, [&](OVConnectorXPCProtocol& agent, XPCReply<std::string> reply) {
                agent.call(data, std::move(reply));
            }));
    }
    // Replays; the reply is noted in the client's own log. Replies arrive on the I/O thread, so
    // the note passes through the queue that takes the agent's messages, behind those sent
    // before the reply.
    void replay(const AgentClient& client, std::optional<std::string> afterEventId) {
        OneShot<bool> replayed;
        testing::Recorder* log = client.log;
        client.remote()->replayEventsAfterEventId(std::move(afterEventId),
                                                  XPCReply<>([replayed, log, queue = &appQueue] {
                                                      queue->post([replayed, log] {
                                                          // The note comes before the resolve, so a row that
                                                          // reads the log after replay() finds "replayed"
                                                          // there.
                                                          log->add("replayed");
                                                          replayed.resolve(true);
                                                      });
                                                  }));
        ASSERT_TRUE(awaitValue(replayed));
    }

    // Moves the watcher's clock on, then waits for the scans it queued.
    void runWatcher(std::chrono::milliseconds duration) {
        watcherLoop.advance(duration);
        // The queue runs one task at a time in order, so this empty task gets its turn only when
        // the scans queued by the advance are done. Swapping the two lines would wait for nothing.
        agentQueue->sync([] {});
    }
    bool watching() {
        // A change of access may still be waiting on the watcher's loop. Running it first makes
        // the answer reflect the permission reply just received.
        watcherLoop.runUntilIdle();
        return hosted->watcher().isRegistered();
    }
    std::size_t logLines(const std::string& text) const {
        std::size_t count = 0;
        for (const std::string& line : logs.messages()) {
            // Adds 1 for a message equal to the whole text and 0 otherwise; a message that merely
            // contains it isn't counted.
            count += line == text;
        }
        return count;
    }

    // Members are destroyed in reverse order. The connector goes before the file events and the
    // watcher's loop its seams point to, and the temporary folder goes last, when nothing uses its
    // files.
    testing::TemporaryFolder temp;
    // Declared ahead of the service so that it already captures when the service logs that it is
    // serving.
    ScopedLogCapture logs;
    ManualLoop watcherLoop;
    testing::FakeFileEventSource files;
    AsioLoop loop;
    // All clients receive their messages on this one queue, so the note that replay() posts to it
    // falls in line behind events already queued.
    SerialQueue appQueue{"app"};
    // Null until the service calls the factory given to it in the constructor.
    SerialQueue* agentQueue = nullptr;
    std::shared_ptr<PhotosAgentConnector> hosted;
    std::unique_ptr<AgentService<PhotosRules>> service;

private:
    std::thread loopThread_;
    std::vector<std::unique_ptr<AgentClient>> clients_;
};

// Access granted, the app's rules, the first scan (which only starts tracking), then a photo added
// by another program and the watcher's wake: one photo.added event in the outbox.
void addAPhotoTheWatcherReports(PhotosAgentHarness& agent, const AgentClient& client) {
    ASSERT_EQ(PhotosAgentHarness::permission(client, "PHOTOS"), "GRANTED");
    PhotosAgentHarness::policies(client, policiesData());
    agent.runWatcher(PhotoLibraryWatcher::debounce);
    // The photo must come after the token exists. Added earlier, it would belong to the starting
    // point and never be reported.
    ASSERT_TRUE(agent.hosted->connector().store().state().changeToken.has_value());
    agent.addPhoto();
    // The fake source doesn't look at the disk, so the write made by addPhoto() wakes nobody until
    // this event is fired.
    agent.files.fire(StandInPhotoLibrary(agent.library()).catalogFile(),
                     FileEvent{{FileEventFlags::write}, ""});
    agent.runWatcher(PhotoLibraryWatcher::debounce);
    // The library now holds two photos, the one from before the start and the new one. A size of 1
    // shows that only the new one was reported.
    ASSERT_EQ(agent.hosted->connector().store().state().outbox.size(), 1u);
}

// One row of the table: the library to start from and the checks to run on a fresh harness. An
// assertion that fails inside `check` leaves only that lambda, so later rows still run.
struct Case {
    const char* name;
    LibraryBefore before;
    std::function<void(PhotosAgentHarness&)> check;
};

TEST(PhotosAgentServiceTest, ServesTheConnectorAsTheAgentTableSays) {
    const std::vector<Case> cases = {
        {"PHOTOS with access already given answers GRANTED and tells every client",
         LibraryBefore::ready,
         [](PhotosAgentHarness& agent) {
             EXPECT_EQ(agent.logLines("Orvell Photos is serving (relaxed signing check: false)"),
                       1u);
             AgentClient& one = agent.connect();
             AgentClient& two = agent.connect();
             EXPECT_TRUE(agent.watching());
             EXPECT_EQ(PhotosAgentHarness::permission(one, "PHOTOS"), "GRANTED");
             EXPECT_TRUE(agent.watching());
             EXPECT_TRUE(one.log->waitFor(1));
             EXPECT_TRUE(two.log->waitFor(1));
             // The second client asked for nothing, so its whole log is the one notice.
             EXPECT_EQ(two.log->entries(), std::vector<std::string>{"changed"});
         }},
        {"PHOTOS before any library makes one, GRANTED, and the watcher starts watching",
         LibraryBefore::none,
         [](PhotosAgentHarness& agent) {
             AgentClient& client = agent.connect();
             EXPECT_FALSE(agent.watching());
             EXPECT_EQ(PhotosAgentHarness::permission(client, "PHOTOS"), "GRANTED");
             EXPECT_TRUE(agent.watching());
             // Its first wake runs the first scan, which starts tracking the library.
             agent.runWatcher(PhotoLibraryWatcher::debounce);
             EXPECT_TRUE(agent.hosted->connector().store().state().changeToken.has_value());
             EXPECT_TRUE(client.log->waitFor(1));
         }},
        {"PHOTOS on a catalog that can't be opened answers DENIED", LibraryBefore::unreadable,
         [](PhotosAgentHarness& agent) {
             AgentClient& client = agent.connect();
             EXPECT_EQ(PhotosAgentHarness::permission(client, "PHOTOS"), "DENIED");
             EXPECT_FALSE(agent.watching());
             EXPECT_TRUE(client.log->waitFor(1));
         }},
        {"AUTOMATION and a text that names no kind answer UNKNOWN, still tell every client",
         LibraryBefore::none,
         [](PhotosAgentHarness& agent) {
             AgentClient& one = agent.connect();
             AgentClient& two = agent.connect();
             EXPECT_EQ(PhotosAgentHarness::permission(one, "AUTOMATION"), "UNKNOWN");
             // The kind is matched by its exact spelling: "PHOTOS" is one, the lower-case "photos"
             // is not.
             EXPECT_EQ(PhotosAgentHarness::permission(one, "photos"), "UNKNOWN");
             // Two requests, two notices: each is announced even though neither changed anything.
             EXPECT_TRUE(two.log->waitFor(2));
             EXPECT_EQ(two.log->entries(), (std::vector<std::string>{"changed", "changed"}));
             // Nothing was asked of the library, and the watcher was left alone.
             EXPECT_FALSE(fs::exists(agent.library()));
             EXPECT_FALSE(agent.watching());
         }},
        {"a frame that names the notes connector drops the rules and is still answered",
         LibraryBefore::ready,
         [](PhotosAgentHarness& agent) {
             AgentClient& client = agent.connect();
             PhotosAgentHarness::policies(client, policiesData());
             // Shows that the rules work before they are dropped, so the failure further down can
             // only come from the second frame.
             const ResultFrame before = PhotosAgentHarness::call(client, "search_photos");
             ASSERT_NE(before.outcome.ifSuccess(), nullptr);
             EXPECT_EQ(before.outcome.ifSuccess()->find("photos")->ifArray()->size(), 1u);

             PhotosAgentHarness::policies(client, policiesData(ConnectorID::notes));
             EXPECT_EQ(agent.logLines("A policies frame didn't decode; dropped the rules in force"),
                       1u);
             const ResultFrame after = PhotosAgentHarness::call(client, "search_photos");
             ASSERT_NE(after.outcome.ifFailure(), nullptr);
             EXPECT_TRUE(agent.hosted->connector().store().state().policies.empty());
         }},
        {"a replay with nothing kept logs 0 and replies", LibraryBefore::ready,
         [](PhotosAgentHarness& agent) {
             AgentClient& client = agent.connect();
             agent.replay(client, std::nullopt);
             // This row asks for no permission and sends no policies, so nothing else can have
             // been noted.
             EXPECT_EQ(client.log->entries(), std::vector<std::string>{"replayed"});
             EXPECT_EQ(agent.logLines("Replayed 0 events"), 1u);
         }},
        {"a new photo reaches every client in the same bytes; a replay sends it before its reply",
         LibraryBefore::ready,
         [](PhotosAgentHarness& agent) {
             AgentClient& one = agent.connect();
             AgentClient& two = agent.connect();
             addAPhotoTheWatcherReports(agent, one);
             // Events reach the clients on another thread, some time after the scan, hence the
             // polling.
             ASSERT_TRUE(testing::eventually([&] {
                 return entriesStartingWith(one, "event ").size() == 1 &&
                        entriesStartingWith(two, "event ").size() == 1;
             }));
             const std::string event = entriesStartingWith(one, "event ")[0];
             EXPECT_EQ(entriesStartingWith(two, "event ")[0], event);
             // "event " is six characters, so substr(6) leaves just the encoded frame.
             EXPECT_EQ(ConnectorPayload::decode<EventFrame>(event.substr(6)).name, "photo.added");

             agent.replay(one, std::nullopt);
             const std::vector<std::string> entries = one.log->entries();
             ASSERT_GE(entries.size(), 2u);
             // The last two entries, in order: with five entries, the event is at index 3 and
             // "replayed" at index 4.
             EXPECT_EQ(entries[entries.size() - 2], event);
             EXPECT_EQ(entries.back(), "replayed");
             EXPECT_EQ(agent.logLines("Replayed 1 events"), 1u);
             // Only the first client asked for the replay, but the event goes out to both, in the
             // same bytes as before.
             EXPECT_TRUE(testing::eventually(
                 [&] { return entriesStartingWith(two, "event ").size() == 2; }));
             EXPECT_EQ(entriesStartingWith(two, "event ")[1], event);

             // Acknowledged, it leaves the outbox.
             const std::string eventId =
                 ConnectorPayload::decode<EventFrame>(event.substr(6)).eventId;
             // This message has no reply to wait for. The replay after it goes over the same
             // connection and so is handled behind it, and its count of 0 shows that the event is
             // gone.
             one.remote()->acknowledgeEvent(eventId);
             agent.replay(one, std::nullopt);
             EXPECT_EQ(agent.logLines("Replayed 0 events"), 1u);
         }},
        {"diagnostics name the system and report the index and the watch", LibraryBefore::ready,
         [](PhotosAgentHarness& agent) {
             AgentClient& client = agent.connect();
             const auto checks = ConnectorPayload::decode<std::vector<DiagnosticCheck>>(
                 PhotosAgentHarness::ask(client, [](auto& remote, auto reply) {
                     remote.diagnosticsWithReply(std::move(reply));
                 }));
             std::map<std::string, DiagnosticCheck> byId;
             for (const DiagnosticCheck& check : checks) {
                 byId.emplace(check.id, check);
             }
             // Checked first because at() throws for an id that isn't there.
             ASSERT_EQ(byId.count("macos"), 1u);
             EXPECT_TRUE(byId.at("macos").passed);
             // The check keeps the id "macos" on whatever system the test runs; its detail has to
             // name the actual one.
             EXPECT_NE(byId.at("macos").detail.value_or("").find(SystemVersion::current().name),
                       std::string::npos);
             ASSERT_EQ(byId.count("content-index"), 1u);
             EXPECT_EQ(byId.at("content-index").detail.value_or("").rfind("0 of 0 photos", 0), 0u);
             EXPECT_EQ(byId.count("new-photos"), 1u);
         }},
        {"resume and local settings answer at once, the settings with exactly {}",
         LibraryBefore::ready,
         [](PhotosAgentHarness& agent) {
             AgentClient& client = agent.connect();
             // The settings sent are not echoed: {"a":1} goes in and an empty object comes back.
             EXPECT_EQ(PhotosAgentHarness::ask(client,
                                               [](auto& remote, auto reply) {
                                                   remote.localSettings("{\"a\":1}",
                                                                        std::move(reply));
                                               }),
                       "{}");
             OneShot<bool> resumed;
             client.remote()->resumeSendingWithAgentId(
                 "app", XPCReply<>([resumed] { resumed.resolve(true); }));
             EXPECT_TRUE(awaitValue(resumed));
         }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // A new harness for each row brings its own folder, service and captured log, so counts
        // such as "Replayed 0 events" start from zero. It is torn down before the next row begins.
        PhotosAgentHarness agent(row.before);
        row.check(agent);
    }
}

}  // namespace
}  // namespace orvell::photos
