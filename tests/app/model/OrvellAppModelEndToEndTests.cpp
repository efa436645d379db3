// The application model with the real network pieces against the development service on
// loopback, and the test agent as its own process under the Messages agent's program name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/model/OrvellAppModel.hpp"
#include "devservice/DevService.hpp"
#include "kit/protocol/frames/FrameCoder.hpp"
#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "platform/files/KeychainStore.hpp"
#include "platform/files/UserDefaults.hpp"
#include "platform/runtime/AsioLoop.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/FakeApplications.hpp"
#include "tests/support/FakeLoginItems.hpp"
#include "tests/support/FakePowerAssertions.hpp"
#include "tests/support/FakeSleepNotifications.hpp"
#include "tests/support/FakeWebView.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::app {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

// Upper limit for the waits written in this file. A wait ends as soon as its condition holds, so a
// passing run doesn't spend the 30 seconds.
constexpr auto kGuard = 30s;

using testing::NoApplications;
using testing::QuietWorkspace;

// Drops the decision callback it is given, so a send approval raised here gets no answer from the
// panel.
class NoPanel final : public SendApprovalPanel {
public:
    void show(std::shared_ptr<SendApprovalViewModel>, std::function<void(bool)>) override {}
    void close() override {}
};

class NoActivation final : public ApplicationActivation {
public:
    void activate() override {}
    void setPolicy(Policy) override {}
};

// The Messages agent over IPC; the other agents are not installed on this machine, and their
// requests fail at once instead of waiting for them to start.
class MessagesOnlyReach final : public AgentReach {
public:
    // `withAgent` false makes even Messages unreachable, which suits tests that look at the
    // service connection alone.
    MessagesOnlyReach(MainLoop& loop, std::shared_ptr<const PeerVerifier> verifier, bool withAgent)
        : ipc_(loop, IPCOptions{std::nullopt, std::move(verifier)}), withAgent_(withAgent) {}

    // Both conditions must hold for a real IPC channel. A connector other than Messages gets
    // `Absent` whatever `withAgent` says.
    std::shared_ptr<AgentChannel> open(const ConnectorDescriptor& descriptor,
                                       std::shared_ptr<OVConnectorClientXPCProtocol> endpoint,
                                       AgentChannelHandlers handlers) override {
        if (withAgent_ && descriptor.id == ConnectorID::messages) {
            return ipc_.open(descriptor, std::move(endpoint), std::move(handlers));
        }
        return std::make_shared<Absent>();
    }

private:
    struct Absent final : AgentChannel {
        // The error handler is dropped without being called, so the null proxy is the one sign the
        // caller gets that there is no agent.
        std::shared_ptr<OVConnectorXPCProtocol> proxy(IPCErrorHandler) override { return nullptr; }
        bool isNotListening(const IPCError&) const override { return false; }
    };
    IPCAgentReach ipc_;
    bool withAgent_;
};

// Leaves the call's id at its default. A test that compares the whole result text, or waits for a
// line naming the call, sets its own id so that the text is known beforehand.
CallFrame callFor(std::string tool, JSONObject arguments, std::int64_t deadline = 20'000) {
    CallFrame call;
    call.connector = ConnectorID::messages;
    call.tool = std::move(tool);
    call.arguments = std::move(arguments);
    call.agent = CallAgent{"a1", "Pal"};
    call.deadlineMilliseconds = deadline;
    return call;
}

// Member order matters: `platform` and `model` are built from the members above them, and members
// are destroyed in reverse, so the pieces they use outlive them. The loop runs on `runner` while
// the test body runs on its own thread, so once the constructor has started the thread the model
// is touched through `onLoop` or `waitUntil`.
struct LiveModel {
    testing::TemporaryFolder temp;
    // Placed ahead of the service, the loop and the rest, so anything that reads the variable
    // while they are built finds the test's own folder instead of the session's.
    testing::ScopedEnvironment runtime{"XDG_RUNTIME_DIR", (temp / "run").string()};
    // Port 0 lets the system pick a free port, so runs side by side don't collide. The real port
    // is known only once the service listens, which is why `baseURL()` is read after `start()`.
    DevService service{DevServiceOptions{
        .port = 0, .accountLabel = "tester@localhost", .stateFolder = temp / "service"}};
    AsioLoop loop;
    UserDefaults defaults{temp / "defaults.json"};
    KeychainStore keychain{temp / "keychain.json"};
    BundleInformation bundle{JSONObject{{"CFBundleShortVersionString", JSONValue("1.0")}}};
    BeastHttpClient http;
    LoopbackAuthSessionFactory auth{http};
    testing::FakeLoginItems loginItems;
    testing::FakePowerAssertions power;
    NoApplications applications;
    QuietWorkspace workspace;
    MemoryPasteboard pasteboard;
    CancellingFolderPicker picker;
    NoSystemSettings systemSettings;
    SetupEnvironment environment{defaults,     applications,     workspace,
                                 pasteboard,   picker,           systemSettings,
                                 std::nullopt, temp / "support", temp / "bin"};
    NoUpdateFramework updates;
    NoPanel panel;
    NoActivation activation;
    DevDeviceCredentials device;
    std::unique_ptr<AppPlatform> platform;
    std::shared_ptr<OrvellAppModel> model;
    // Must be joined before it is destroyed, since destroying a joinable `std::thread` ends the
    // program. The destructor does that.
    std::thread runner;

    // `withAgent`: the Messages agent is reached over IPC (the test starts it). `revoked`: the
    // device's token is withdrawn before the model starts.
    explicit LiveModel(bool withAgent, bool revoked = false) {
        // `bin` has to exist before the agent is copied into it, because `copy_file` doesn't
        // create folders.
        std::filesystem::create_directories(temp / "bin");
        testing::privateFolder(temp / "run");
        // Repeats the build layout, with `lib` beside the program folder, so a path relative to
        // the copied program still leads to the same libraries.
        std::filesystem::create_directory_symlink(testing::programFolder().parent_path() / "lib",
                                                  temp / "lib");
        // A real copy instead of a symlink: the system resolves links when it reports a process's
        // program, and the verifier below is set up for the name `OrvellMessages` in this folder.
        std::filesystem::copy_file(testing::programFolder() / "OrvellTestAgent",
                                   temp / "bin" / "OrvellMessages");
        service.start();
        defaults.set("OrvellBaseURL", JSONValue(service.baseURL()));
        defaults.set("OrvellMessagesOn", JSONValue(true));
        defaults.set("OrvellMessagesSetUp", JSONValue(true));
        // Registers the device with the service and puts its credentials in the keychain before
        // the model exists, so the model finds itself signed in without a web sign-in.
        device = service.createDevice();
        const std::vector<std::string> arguments{"OrvellMac"};
        DeviceCredentialStore(ServerConfiguration(arguments, defaults), keychain)
            .save(DeviceCredentials{device.deviceId, device.deviceToken, device.accountLabel});
        // Withdrawn after the credentials are saved: the Mac still holds a token that looks good
        // locally and learns of the refusal only from the service.
        if (revoked) {
            service.disconnectDevice(device.deviceId);
        }
        // Ties the Messages bundle identifier to the copied program's name, this test's `bin`
        // folder and the current user. A change to the copied name above has to be made here as
        // well.
        auto verifier = std::make_shared<ProgramPeerVerifier>(
            std::map<std::string, std::string, std::less<>>{
                {std::string(OrvellIdentity::messagesBundleIdentifier), "OrvellMessages"}},
            temp / "bin", ::geteuid());
        platform = std::make_unique<AppPlatform>(
            AppPlatform{loop,
                        defaults,
                        keychain,
                        bundle,
                        arguments,
                        makeBeastWebSocketSession(),
                        http,
                        auth,
                        verifier,
                        std::make_shared<MessagesOnlyReach>(loop, verifier, withAgent),
                        loginItems,
                        environment,
                        updates,
                        power,
                        std::make_shared<testing::FakeSleepNotifications>(),
                        nullptr,
                        nullptr,
                        workspace,
                        std::make_shared<testing::FakeWebView>(),
                        panel,
                        activation,
                        [] {}});
        // Made on the test thread, which is fine because the loop isn't running yet. From the next
        // line on, the loop thread owns the model.
        model = OrvellAppModel::make(*platform);
        runner = std::thread([this] { loop.run(); });
        // Returns when `start()` has returned, not when the connection is up. Tests wait for that
        // themselves.
        onLoop([this] { model->start(); });
    }

    // The order is fixed: the model is destroyed on its own loop while that loop still runs, then
    // the loop is stopped and its thread joined. Stopping first would leave `onLoop` waiting for
    // work nobody runs. The service goes last, when no client is left.
    ~LiveModel() {
        onLoop([this] { model.reset(); });
        loop.post([this] { loop.stop(); });
        runner.join();
        service.stop();
    }

    // Runs `work` on the loop thread and blocks until it is done, which is why callers may capture
    // locals by reference. Calling it from the loop thread itself would deadlock, as the posted
    // work couldn't begin.
    void onLoop(std::function<void()> work) {
        std::promise<void> done;
        loop.post([&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }

    // Polls the model on its loop until `test` holds, with a generous guard.
    bool waitUntil(std::function<bool(OrvellAppModel&)> test) {
        // A steady clock keeps the limit right even if the wall clock is set during the run.
        const auto end = std::chrono::steady_clock::now() + kGuard;
        while (std::chrono::steady_clock::now() < end) {
            bool holds = false;
            onLoop([&] { holds = test(*model); });
            if (holds) {
                return true;
            }
            // The pause lies outside `onLoop`, so the loop is free to do the work the condition
            // waits for.
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Starts the copied agent, names this test program as a peer it may accept, and returns after
    // the agent has printed `ready`. The check is an `EXPECT` because `ASSERT` can't be used in a
    // function that returns a value.
    std::unique_ptr<ChildProcess> startAgent() {
        auto agent = std::make_unique<ChildProcess>(
            temp / "bin" / "OrvellMessages",
            std::vector<std::string>{"--allow-peer",
                                     std::filesystem::read_symlink("/proc/self/exe").string()});
        EXPECT_TRUE(agent->waitForLine("ready"));
        return agent;
    }

    // Sends the call from the service's side and returns the raw JSON of the result. On a timeout
    // it records a failure and returns an empty string, since `get()` would otherwise block for as
    // long as no reply came.
    std::string call(CallFrame frame) {
        std::future<DevCallReply> reply = service.callTool(std::move(frame));
        if (reply.wait_for(kGuard) != std::future_status::ready) {
            ADD_FAILURE() << "no result within the guard";
            return {};
        }
        return std::string(reply.get().resultText.view());
    }

    // Counts over the frames the service has received so far, so a repeated event shows up as 2.
    // `waitForEvent` proves only that an event arrived at least once.
    std::size_t eventsNamed(const std::string& eventId) {
        std::size_t count = 0;
        for (const DevReceivedFrame& f : service.receivedFrames()) {
            if (const EventFrame* event = f.frame.ifEvent(); event && event->eventId == eventId) {
                ++count;
            }
        }
        return count;
    }
    bool waitForEvent(const std::string& eventId) {
        return service
            .waitForFrame([&](const DevReceivedFrame& f) {
                const EventFrame* event = f.frame.ifEvent();
                return event && event->eventId == eventId;
            })
            .has_value();
    }
};

TEST(OrvellAppModelEndToEnd, RelaysRulesCallsAndEventsAndSurvivesAnAgentRestart) {
    LiveModel live(true);
    auto agent = live.startAgent();
    // The service sees the socket before the model has handled the welcome, so both sides are
    // waited for. Otherwise the push below could come before the model counts itself connected.
    ASSERT_TRUE(live.service.waitForConnectedDevice());
    ASSERT_TRUE(live.waitUntil(
        [](OrvellAppModel& m) { return m.connection() == ConnectionStatus::connected(); }));

    // Rules pushed by the service reach the agent.
    ConnectorPoliciesFrame<> policies;
    policies.connector = ConnectorID::messages;
    policies.agents.push_back(AgentPolicy<JSONValue>{"a1", "Pal", AccessLevel::read, JSONValue()});
    live.service.pushPolicies(policies);
    const std::string withRules = R"("value":{"agents":["a1"]})";
    // Nothing tells the test when the agent has taken the rules, so it asks the agent again and
    // again through the `rules` tool. It searches for a part of the text because the id in the
    // result isn't fixed.
    auto rulesArrived = [&] {
        const auto end = std::chrono::steady_clock::now() + kGuard;
        while (std::chrono::steady_clock::now() < end) {
            if (live.call(callFor("rules", {})).find(withRules) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };
    ASSERT_TRUE(rulesArrived());

    EXPECT_EQ(live.call([] {
        CallFrame c = callFor("echo", {{"n", JSONValue(7)}});
        c.id = "echo-1";
        return c;
    }()),
              R"({"id":"echo-1","ok":true,"type":"result","value":{"n":7}})");

    // An event is forwarded and acknowledged; the agent no longer holds it.
    live.call(callFor("emit", {{"eventId", JSONValue("ev1")}}));
    ASSERT_TRUE(live.waitForEvent("ev1"));
    live.call(callFor("echo", {}));  // after the ack, on the same connections
    // Lets the test thread wait for a coroutine that runs on the loop.
    std::promise<void> replayed;
    live.onLoop([&] {
        // The lambda captures nothing and takes what it needs as parameters, which are kept in the
        // coroutine's frame. The lambda object itself is gone when the posted callback returns, so
        // captures would dangle after the first suspension.
        auto replay = [](std::shared_ptr<ConnectorClient> client,
                         std::promise<void>* done) -> Task<void> {
            // Without an event id to start after, the agent replays whatever it still holds. Had
            // the acknowledgement of `ev1` been lost, `ev1` would come a second time.
            Task<bool> asked = client->replayEvents(std::nullopt);
            (void)co_await std::move(asked);
            done->set_value();
        };
        spawn(live.loop, replay(live.model->slot(ConnectorID::messages)->client(), &replayed));
    });
    ASSERT_EQ(replayed.get_future().wait_for(kGuard), std::future_status::ready);
    // `ev2` serves as a marker: a replayed `ev1` would have been sent ahead of it, so the count
    // below is taken after a repeat had its chance to arrive.
    live.call(callFor("emit", {{"eventId", JSONValue("ev2")}}));
    ASSERT_TRUE(live.waitForEvent("ev2"));
    EXPECT_EQ(live.eventsNamed("ev1"), 1u);

    // Killed during a call: the failure comes at once, and the started agent gets the rules again.
    std::future<DevCallReply> waiting = live.service.callTool([] {
        // The 120 second deadline is well past the 30 second guard, so a failure that arrives in
        // time comes from the lost agent and not from the deadline.
        CallFrame c = callFor("wait", {{"milliseconds", JSONValue(10'000)}}, 120'000);
        c.id = "w";
        return c;
    }());
    // The agent's own line shows that the call has reached it. Killing it earlier would test a
    // call that never started.
    ASSERT_TRUE(agent->waitForLine("wait w"));
    agent->kill();
    ASSERT_EQ(waiting.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(
        waiting.get().resultText.view(),
        R"({"error":{"code":"INTERNAL","message":"Orvell Messages didn't answer on the Mac."},"id":"w","ok":false,"type":"result"})");
    // The new agent is started before the old `ChildProcess` object is released by the assignment.
    agent = live.startAgent();
    // The test pushes no rules this time, so the new process can have them only from what the Mac
    // kept of the first push.
    EXPECT_TRUE(rulesArrived());
}

// Runs through the service's close codes. 4000 and 4002 leave the Mac signed in, while 4001 also
// removes the stored credentials. No agent is needed, as only the service connection is looked at.
TEST(OrvellAppModelEndToEnd, EndsOfTheConnection) {
    struct Case {
        const char* name;
        std::function<void(LiveModel&)> end;
        ConnectionStatus status;
        bool signedIn;
    };
    const std::vector<Case> cases{
        {"another connection took over",
         [](LiveModel& l) { l.service.closeDevice(4000, "Replaced."); },
         ConnectionStatus::offline(std::string("Another connection from this Mac took over")),
         true},
        {"disconnected on the web",
         [](LiveModel& l) { l.service.closeDevice(4001, "Signed out."); },
         ConnectionStatus::offline(std::string("This Mac was disconnected on the web")), false},
        {"protocol mismatch",
         [](LiveModel& l) {
             // This close reason becomes part of the status. The reasons sent with 4000 and 4001
             // don't: the expected texts for those are the Mac's own.
             l.service.closeDevice(4002, "This service speaks protocol version 2.");
         },
         ConnectionStatus::needsUpdate(std::string("This service speaks protocol version 2.")),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LiveModel live(false);
        ASSERT_TRUE(live.service.waitForConnectedDevice());
        ASSERT_TRUE(live.waitUntil(
            [](OrvellAppModel& m) { return m.connection() == ConnectionStatus::connected(); }));
        c.end(live);
        const ConnectionStatus expected = c.status;
        // After 4000 the model waits a minute before it reconnects, so polling every 20 ms doesn't
        // miss the offline status.
        EXPECT_TRUE(live.waitUntil([&](OrvellAppModel& m) { return m.connection() == expected; }));
        // Account state and keychain have to agree: a Mac that is signed in has credentials
        // stored, and one that isn't has none.
        live.onLoop([&] {
            EXPECT_EQ(live.model->account().isSignedIn(), c.signedIn);
            EXPECT_EQ(live.model->credentialStore().load().has_value(), c.signedIn);
        });
    }
}

TEST(OrvellAppModelEndToEnd, ARevokedTokenSignsTheMacOut) {
    LiveModel live(false, true);
    EXPECT_TRUE(live.waitUntil([](OrvellAppModel& m) {
        return m.connection() ==
               ConnectionStatus::offline(std::string("Orvell signed this Mac out"));
    }));
    live.onLoop([&] {
        EXPECT_FALSE(live.model->account().isSignedIn());
        EXPECT_EQ(live.model->credentialStore().load(), std::nullopt);
        // `ASSERT` leaves only this lambda, which is enough to keep `front()` from being called on
        // an empty list.
        ASSERT_FALSE(live.model->activity().entries().empty());
        EXPECT_EQ(live.model->activity().entries().front().text, "Orvell signed this Mac out");
    });
}

}  // namespace
}  // namespace orvell::app
