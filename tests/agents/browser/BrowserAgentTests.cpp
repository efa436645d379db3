// The Browser agent in the test process: its service on a loop thread, applications and relays
// connecting over the IPC layer with this program standing in for every peer.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agents/browser/BrowserBridgeEndpoint.hpp"
#include "agents/browser/BrowserXPCService.hpp"
#include "connectors/browser/ChromeNativeHostInstaller.hpp"
#include "kit/protocol/json/JsonRecord.hpp"
#include "kit/protocol/policy/BrowserRules.hpp"
#include "kit/protocol/xpc/BrowserBridgeXPCInterface.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "platform/ipc/BrowserBridgeClient.hpp"
#include "platform/ipc/BrowserBridgeXPCProxy.hpp"
#include "platform/runtime/ManualLoop.hpp"
#include "tests/agents/AgentTesting.hpp"

namespace orvell::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The application, the agent and both relays are this very program.
std::shared_ptr<const PeerVerifier> browserTestVerifier() {
    // Reads the real file name of the running test, so renaming the test program needs no change
    // here. All three identities map to that one name, which lets this process pass as the
    // application, the agent and the relay.
    const std::string self = fs::read_symlink("/proc/self/exe").filename().string();
    std::map<std::string, std::string, std::less<>> programs{
        {std::string(OrvellIdentity::appBundleIdentifier), self},
        {std::string(OrvellIdentity::browserBundleIdentifier), self},
        {std::string(OrvellIdentity::safariExtensionBundleIdentifier), self}};
    return std::make_shared<ProgramPeerVerifier>(std::move(programs), programFolder(), ::geteuid());
}

// Allows every site and tab to a single agent. Any other agent stays without rules, which the
// tests use to get HIDDEN_BY_RULES.
std::string policiesAllowing(const std::string& agentId) {
    BrowserRules rules;
    rules.sites.mode = BrowserSitesMode::all;
    rules.tabs = BrowserTabsMode::all;
    ConnectorPoliciesFrame<BrowserRules> frame{ConnectorID::browser, {}};
    frame.agents.push_back(
        AgentPolicy<BrowserRules>{agentId, "App " + agentId, AccessLevel::write, rules});
    return ConnectorPayload::encode(frame);
}

std::string callFrame(const std::string& id, const std::string& tool, const std::string& agentId,
                      const std::string& arguments = "{}") {
    // Joined as plain text, so the identifiers must need no escaping and `arguments` must be a
    // complete JSON object. callFrame("1", "list_tabs", "app") carries the empty object {}.
    return R"({"id":")" + id + R"(","connector":"browser","tool":")" + tool + R"(","arguments":)" +
           arguments + R"(,"agent":{"agentId":")" + agentId +
           R"(","name":"App"},"deadlineMilliseconds":30000})";
}

ResultFrame resultOf(const std::string& bytes) {
    return ConnectorPayload::decode<ResultFrame>(bytes);
}

// Gives a success a word of its own, so a single comparison covers both outcomes, and a mismatch
// prints the code that came instead.
std::string failureCode(const ResultFrame& result) {
    const ConnectorFailure* failure = result.outcome.ifFailure();
    return failure ? std::string(rawValue(failure->code)) : "success";
}

// Three threads meet here: the agent runs on loopThread_, the clients' connections use appQueue,
// and the test thread starts requests and waits for a OneShot to be filled. The blocking helpers
// belong on the test thread alone, because waiting on either of the others could hold up the reply
// being waited for.
class BrowserAgentTest : public ::testing::Test {
protected:
    // Members are built in the order of their declaration, and loop stands above loopThread_, so
    // the thread finds a finished loop to run.
    BrowserAgentTest() : loopThread_([this] { loop.run(); }) {
        // Exists before the service starts, because the service writes manifests for the browsers
        // whose folders it finds.
        fs::create_directories(configFolder() / "chromium");
        BrowserAgentOptions options;
        options.hostPath = (temp / "OrvellBrowser").string();
        options.configFolder = configFolder();
        options.stateFile = temp / "state" / "connector-state.json";
        options.ipc = ipc();
        service = std::make_unique<BrowserXPCService>(loop, std::move(options));
        service->start();
    }
    ~BrowserAgentTest() override {
        // Clients and relays go first, then the service, all while the loop still runs and can
        // carry out work their teardown leaves behind. Only then is the loop stopped, from its own
        // thread, and joined. The join can't be left out: destroying a joinable std::thread
        // terminates the program.
        clients_.clear();
        bridgeConnections_.clear();
        bridge.reset();
        service.reset();
        loop.post([this] { loop.stop(); });
        loopThread_.join();
    }

    // The service, the clients and the relays all take their options from here, so they share one
    // socket folder and one verifier. A different folder on either side would keep them from
    // meeting.
    IPCOptions ipc() const { return IPCOptions{temp / "sockets", browserTestVerifier()}; }
    fs::path configFolder() const { return temp / "config"; }
    fs::path chromiumManifest() const {
        return browser::ChromeNativeHostInstaller::manifestFile(configFolder(), "chromium");
    }

    AgentClient& connect() {
        auto endpoint = std::make_shared<RecordingClient>();
        auto client = std::make_unique<AgentClient>();
        client->endpoint = endpoint;
        // A plain pointer into the endpoint. It stays valid because the client holds the endpoint
        // too, even after the local pointer is moved into the export below.
        client->log = &endpoint->log;
        client->connection = IPCConnection::toService(
            ConnectorDescriptor::browser().machServiceName,
            CodeSigningRequirement::peerRequirement(OrvellIdentity::browserBundleIdentifier),
            appQueue, ipc());
        client->connection->setRemoteObjectInterface(ConnectorXPCInterface::connector());
        client->connection->setExportedObject(
            std::make_shared<ConnectorClientXPCExport>(std::move(endpoint)));
        client->handlers.install(*client->connection);
        // The interface, the exported object and the handlers are set before resume(), since
        // messages can arrive from then on and would otherwise find nothing to receive them.
        client->connection->resume();
        clients_.push_back(std::move(client));
        // A first round trip, so the agent holds the connection before the test goes on.
        status(*clients_.back());
        // The list holds pointers, so this reference stays good when a later connect() makes the
        // list grow.
        return *clients_.back();
    }

    // A relay's raw bridge, for payloads BrowserBridgeClient would never send.
    std::shared_ptr<OVBrowserBridgeXPCProtocol> rawBridge() {
        auto connection = IPCConnection::toService(
            std::string(OrvellIdentity::browserBridgeServiceName),
            CodeSigningRequirement::peerRequirement(OrvellIdentity::browserBundleIdentifier),
            appQueue, ipc());
        connection->setRemoteObjectInterface(BrowserBridgeXPCInterface::bridge());
        connection->resume();
        // Kept by the fixture so that the destructor can drop the connection before the service
        // goes.
        bridgeConnections_.push_back(connection);
        return BrowserBridgeXPCProxy::make(connection, nullptr);
    }

    // Starts one method and answers the shared slot its reply fills.
    OneShot<std::string> startCall(AgentClient& client, const std::string& frame) {
        OneShot<std::string> answer;
        // The callback holds a copy of `answer`, and copies share one slot. The function can
        // therefore return before the reply comes, and the caller chooses when to wait.
        client.remote()->call(frame, XPCReply<std::string>([answer](std::string bytes) {
                                  answer.resolve(std::move(bytes));
                              }));
        return answer;
    }
    std::string call(AgentClient& client, const std::string& frame) {
        // Blocks until the reply is there. A call that needs the extension must go through
        // startCall() instead, or this thread could never play the extension that answers it.
        return awaitValue(startCall(client, frame));
    }
    // Waits for the reply, so a call made next is judged by the new rules and not by the old ones.
    void setPolicies(AgentClient& client, const std::string& policies) {
        OneShot<bool> done;
        client.remote()->setPolicies(policies, XPCReply<>([done] { done.resolve(true); }));
        awaitValue(done);
    }
    std::string permission(AgentClient& client, const std::string& kind) {
        OneShot<std::string> answer;
        client.remote()->requestPermission(
            kind, XPCReply<std::string>([answer](std::string s) { answer.resolve(std::move(s)); }));
        return awaitValue(answer);
    }
    std::string status(AgentClient& client) {
        OneShot<std::string> answer;
        client.remote()->localStatusWithReply(
            XPCReply<std::string>([answer](std::string s) { answer.resolve(std::move(s)); }));
        return awaitValue(answer);
    }
    OneShot<std::string> startManifest(AgentClient& client) {
        OneShot<std::string> answer;
        client.remote()->manifestWithReply(
            XPCReply<std::string>([answer](std::string s) { answer.resolve(std::move(s)); }));
        return answer;
    }
    // Plays the extension's relay. A wait of 0 comes back at once with what is queued, while a
    // longer one gives a command time to arrive. A poll that is accepted also makes `browser`
    // count as connected.
    std::optional<BridgePollReply> poll(BrowserKind browser, std::int64_t waitMilliseconds) {
        OneShot<std::optional<BridgePollReply>> answer;
        bridge->poll(BridgePollRequest{browser, "1.0", waitMilliseconds},
                     [answer](std::optional<BridgePollReply> reply) { answer.resolve(reply); });
        return awaitValue(answer);
    }
    bool deliver(const ExtensionResult& result) {
        OneShot<bool> answer;
        bridge->deliver(result, [answer](bool taken) { answer.resolve(taken); });
        return awaitValue(answer);
    }
    // Runs `work` on the agent's loop, the broker's thread, and answers what it answers.
    template <class Work>
    auto onLoop(Work work) {
        // The broker belongs to the loop's thread, so tests read it through here instead of
        // directly. `work` must return a value, and calling this from the loop itself would wait
        // for a task that can't start.
        OneShot<decltype(work())> answer;
        loop.post([answer, work] { answer.resolve(work()); });
        return awaitValue(answer);
    }

    TemporaryFolder temp;
    ScopedLogCapture logs;
    AsioLoop loop;
    SerialQueue appQueue{"app"};
    std::unique_ptr<BrowserXPCService> service;
    // The initializer calls ipc(), which reads temp, so temp has to be declared above it. The
    // client is built before the constructor body starts the service; no request goes through it
    // until a test calls poll() or deliver().
    std::unique_ptr<BrowserBridgeClient> bridge = std::make_unique<BrowserBridgeClient>(ipc());

private:
    std::thread loopThread_;
    std::vector<std::unique_ptr<AgentClient>> clients_;
    std::vector<std::shared_ptr<IPCConnection>> bridgeConnections_;
};

TEST_F(BrowserAgentTest, StartWritesTheManifestsOfInstalledBrowsersAndLogsTheCount) {
    EXPECT_TRUE(fs::exists(chromiumManifest()));
    // The count is 1 because the fixture created a single browser folder, "chromium".
    EXPECT_TRUE(logs.contains("Chrome native messaging manifests: 1"));
    EXPECT_TRUE(logs.contains("Orvell Browser is serving (relaxed signing check: false)"));
}

TEST_F(BrowserAgentTest, CallsThatDoNotReadAreAnsweredWithoutTheConnector) {
    AgentClient& client = connect();
    // One payload is no JSON, one lacks the tool, and one has id and tool but lacks the rest. The
    // last two do carry the id "7", yet the answer says "unknown": nothing is taken from a frame
    // that doesn't decode as a whole.
    for (const std::string& payload : {std::string("not json"), std::string(R"({"id":"7"})"),
                                       std::string(R"({"id":"7","tool":"list_tabs"})")}) {
        SCOPED_TRACE(payload);
        const ResultFrame result = resultOf(call(client, payload));
        EXPECT_EQ(result.id, "unknown");
        ASSERT_NE(result.outcome.ifFailure(), nullptr);
        EXPECT_EQ(result.outcome.ifFailure()->code, ConnectorErrorCode::invalidArgument);
        EXPECT_EQ(result.outcome.ifFailure()->message, "The call didn't decode.");
    }
    EXPECT_FALSE(logs.contains("list_tabs refused: INVALID_ARGUMENT"));
}

TEST_F(BrowserAgentTest, APoliciesFrameThatDoesNotReadDropsTheRulesInForce) {
    AgentClient& client = connect();
    const std::string otherConnector = R"({"connector":"files","agents":[]})";
    const std::string badRules =
        R"({"connector":"browser","agents":[{"agentId":"app","name":"A","access":"WRITE",)"
        R"("rules":{"sites":7}}]})";
    // The frames fail at different depths: not JSON at all, a valid frame for another connector,
    // and the right connector with rules of the wrong type.
    for (const std::string& frame : {std::string("not json"), otherConnector, badRules}) {
        SCOPED_TRACE(frame);
        // Without clearing, the lines logged in the previous round would satisfy the checks of
        // this one.
        logs.sink().clear();
        // Each round needs fresh rules, because the round before ended with them dropped.
        setPolicies(client, policiesAllowing("app"));
        // With no browser connected the app's list is empty, but it passes its rules.
        EXPECT_EQ(failureCode(resultOf(call(client, callFrame("1", "list_tabs", "app")))),
                  "success");
        setPolicies(client, frame);
        EXPECT_TRUE(logs.contains("A policies frame didn't decode; dropped the rules in force"));
        // The same call that passed a moment ago is now refused. A frame that can't be read leaves
        // the app with no access instead of with its old rules.
        EXPECT_EQ(failureCode(resultOf(call(client, callFrame("2", "list_tabs", "app")))),
                  "HIDDEN_BY_RULES");
        EXPECT_TRUE(logs.contains("list_tabs refused: HIDDEN_BY_RULES"));
    }
}

TEST_F(BrowserAgentTest, PermissionRequestsAndTheMethodsWithoutConnectorWork) {
    AgentClient& client = connect();
    // The service wrote this file when it started. Removing it makes a later rewrite visible, and
    // its continued absence shows that the other kinds write nothing.
    fs::remove(chromiumManifest());
    // Kinds other than the browser extension: "UNKNOWN", no manifest, no change notice.
    for (const std::string kind : {"AUTOMATION", "PHOTOS", "FULL_DISK", ""}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(permission(client, kind), "UNKNOWN");
    }
    EXPECT_FALSE(fs::exists(chromiumManifest()));

    OneShot<std::string> settings;
    client.remote()->localSettings(
        "not json", XPCReply<std::string>([settings](std::string s) { settings.resolve(s); }));
    // The settings sent were not even JSON, and the answer is still an empty object.
    EXPECT_EQ(awaitValue(settings), "{}");
    OneShot<bool> replayed, resumed;
    client.remote()->replayEventsAfterEventId(std::nullopt,
                                              XPCReply<>([replayed] { replayed.resolve(true); }));
    // This method has no reply to wait for. The answered requests after it show that the
    // connection still works.
    client.remote()->acknowledgeEvent("e1");
    client.remote()->resumeSendingWithAgentId("app",
                                              XPCReply<>([resumed] { resumed.resolve(true); }));
    EXPECT_TRUE(awaitValue(replayed));
    EXPECT_TRUE(awaitValue(resumed));

    // With no extension polling: NOT_DETERMINED, the manifests again, then the change notice.
    EXPECT_EQ(permission(client, "BROWSER_EXTENSION"), "NOT_DETERMINED");
    EXPECT_TRUE(fs::exists(chromiumManifest()));
    // The notice travels apart from the reply, so it may arrive later and has to be waited for.
    // The exact comparison below also shows that none of the earlier requests sent one.
    ASSERT_TRUE(client.log->waitFor(1));
    EXPECT_EQ(client.log->entries(), std::vector<std::string>{"changed"});

    // A browser that polls makes it GRANTED.
    ASSERT_TRUE(poll(BrowserKind::chrome, 0));
    EXPECT_EQ(permission(client, "BROWSER_EXTENSION"), "GRANTED");
}

TEST_F(BrowserAgentTest, BridgePayloadsThatDoNotReadAreAnsweredWithoutTheBroker) {
    AgentClient& client = connect();
    auto raw = rawBridge();
    ASSERT_NE(raw, nullptr);
    // No JSON, a browser name that isn't accepted, and a missing wait. Each gets the same empty
    // list as a poll with nothing queued, so the relay needs no separate error case.
    for (const std::string request :
         {"not json", R"({"browser":"EDGE","waitMilliseconds":0})", R"({"browser":"CHROME"})"}) {
        SCOPED_TRACE(request);
        OneShot<std::string> answer;
        raw->poll(request, XPCReply<std::string>([answer](std::string s) { answer.resolve(s); }));
        EXPECT_EQ(awaitValue(answer), R"({"commands":[]})");
    }
    OneShot<bool> delivered;
    // The result has no commandId, so it can't be matched to a command. The reply still comes, and
    // a relay isn't left waiting.
    raw->deliver(R"({"ok":true})", XPCReply<>([delivered] { delivered.resolve(true); }));
    EXPECT_TRUE(awaitValue(delivered));
    // Polls that don't read must not make a browser count as connected. The broker is asked on its
    // own thread.
    EXPECT_TRUE(onLoop([this] { return service->broker()->connectedBrowsers().empty(); }));

    // A poll that reads makes the browser connected, and every application hears of it.
    OneShot<std::string> answer;
    raw->poll(R"({"browser":"CHROME","waitMilliseconds":0})",
              XPCReply<std::string>([answer](std::string s) { answer.resolve(s); }));
    // The text equals the answer to an unreadable poll; what tells the two apart is the change
    // notice checked next.
    EXPECT_EQ(awaitValue(answer), R"({"commands":[]})");
    ASSERT_TRUE(client.log->waitFor(1));
    EXPECT_EQ(client.log->entries(), std::vector<std::string>{"changed"});
}

TEST_F(BrowserAgentTest, ACallWaitingForTheExtensionHoldsUpNeitherACallNorTheManifest) {
    AgentClient& client = connect();
    setPolicies(client, policiesAllowing("app"));
    // Chrome has to be connected before the call, since with no browser connected list_tabs is
    // answered at once with an empty list and nothing would wait.
    ASSERT_TRUE(poll(BrowserKind::chrome, 0));
    ASSERT_TRUE(client.log->waitFor(1));

    OneShot<std::string> waiting =
        startCall(client, callFrame("wait", "list_tabs", "app", R"({"browser":"CHROME"})"));
    // Another app's call and the manifest are answered while the first call waits.
    EXPECT_EQ(failureCode(resultOf(call(client, callFrame("other", "list_tabs", "stranger")))),
              "HIDDEN_BY_RULES");
    const auto manifest =
        ConnectorPayload::decode<ConnectorManifest>(awaitValue(startManifest(client)));
    EXPECT_EQ(manifest.state, ConnectorState::ready);
    // A wait of 0 ms only looks: the first call must still be open after both other answers have
    // arrived.
    EXPECT_FALSE(waiting.waitFor(0ms));

    // The extension fetches the command and answers it.
    const std::optional<BridgePollReply> fetched = poll(BrowserKind::chrome, 5000);
    ASSERT_TRUE(fetched);
    ASSERT_EQ(fetched->commands.size(), 1u);
    EXPECT_EQ(fetched->commands[0].action, "list_tabs");
    // The commandId from the poll is sent back unchanged, as it ties this result to the call that
    // is still waiting.
    ASSERT_TRUE(
        deliver(ExtensionResult{fetched->commands[0].commandId, true,
                                JSONValue(JSONObject{{"tabs", JSONArray{}}}), std::nullopt}));
    const ResultFrame result = resultOf(awaitValue(waiting));
    EXPECT_EQ(result.id, "wait");
    EXPECT_EQ(failureCode(result), "success");
    EXPECT_TRUE(logs.contains("list_tabs answered"));
}

// The sweep, on virtual time with the agent's parts on a ManualLoop.
TEST(BrowserAgentSweepTest, ABrowserThatStopsPollingIsNoticedByTheSweepWhateverTheWallClock) {
    TemporaryFolder temp;
    ManualLoop loop;
    BrowserAgentOptions options;
    // The service is built but never started in this test, so no program is needed at this path.
    options.hostPath = "/nonexistent/OrvellBrowser";
    options.configFolder = temp / "config";
    options.stateFile = temp / "connector-state.json";
    options.ipc = IPCOptions{temp / "sockets", browserTestVerifier()};
    BrowserXPCService service(loop, std::move(options));
    int changes = 0;
    service.broker()->setOnChange([&] { ++changes; });
    // Started by hand with 10 seconds between sweeps, since start() isn't called. It runs only
    // when the test moves the ManualLoop, so the outcome doesn't depend on the speed of the
    // machine.
    TaskHandle sweep = spawn(loop, BrowserXPCService::sweepLoop(service.connector(), 10s));

    BrowserBridgeEndpoint bridgeEndpoint(service.broker());
    std::string answer;
    // Calls the endpoint directly, with no connection in between. The answer is checked after
    // runUntilIdle(), which lets the work queued on the loop finish.
    bridgeEndpoint.poll(R"({"browser":"CHROME","waitMilliseconds":0})",
                        XPCReply<std::string>([&](std::string s) { answer = std::move(s); }));
    loop.runUntilIdle();
    EXPECT_EQ(answer, R"({"commands":[]})");
    EXPECT_EQ(changes, 1);

    // The person sets the clock back an hour: the window still follows the loop's own clock.
    loop.setWallNow(loop.wallNow() - 1h);
    // Covers the sweeps due at 10, 20 and 30 seconds, which must all still count the browser as
    // connected. Had the window followed the wall clock, the hour set back would have upset its
    // arithmetic.
    loop.advance(39s);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(service.broker()->connectedBrowsers(), std::vector<BrowserKind>{BrowserKind::chrome});
    // Brings the loop to 39 + 11 = 50 seconds, past the sweeps due at 40 and 50. One of them must
    // drop the browser, and the count of 2 shows that this is reported once and not again at each
    // sweep.
    loop.advance(11s);
    EXPECT_EQ(changes, 2);
    EXPECT_TRUE(service.broker()->connectedBrowsers().empty());
    // The sweep repeats until it is cancelled. Running the loop once more lets it end while the
    // service and the loop it uses still exist.
    sweep.cancel();
    loop.runUntilIdle();
}

}  // namespace
}  // namespace orvell::testing
