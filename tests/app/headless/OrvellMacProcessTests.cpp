// OrvellMac as a process against the development service in this test program: each test in
// temporary home and XDG folders, the service on a port of its own named by "OrvellBaseURL".
// The first tests run the programs of the build; the others run a program folder of their own
// holding OrvellMac and the test agent under the Messages agent's name, and nothing else.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devservice/DevService.hpp"
#include "kit/protocol/connector/ConnectorManifest.hpp"
#include "kit/protocol/json/JSONValue.hpp"
#include "kit/protocol/json/JsonEnum.hpp"
#include "platform/files/UserDefaults.hpp"
#include "platform/loginitems/SupervisedLoginItems.hpp"
#include "platform/permissions/StandInPermissions.hpp"
#include "platform/runtime/ManualLoop.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;

constexpr auto kGuard = 60s;
// The label of the device's item in the keychain file.
constexpr const char* kDeviceTokenLabel = "Orvell device token";

// The processes running `program`, found by their program file.
std::vector<pid_t> processesRunning(const fs::path& program) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) {
            continue;
        }
        std::error_code ignored;
        if (fs::read_symlink(entry.path() / "exe", ignored) == program) {
            found.push_back(static_cast<pid_t>(std::stoi(name)));
        }
    }
    return found;
}

// A home of its own, the service, and OrvellMac runs in them.
struct MacHome {
    testing::TemporaryFolder temp;
    DevService service;

    explicit MacHome(std::uint16_t port = 0)
        : service(DevServiceOptions{
              .port = port, .accountLabel = "tester@localhost", .stateFolder = temp / "service"}) {
        for (const char* folder : {"home", "config", "data", "state", "cache"}) {
            fs::create_directories(temp / folder);
        }
        fs::create_directories(temp / "run");
        fs::permissions(temp / "run", fs::perms::owner_all);
        service.start();
    }

    fs::path configFile(const std::string& name) const { return temp / "config" / "Orvell" / name; }
    fs::path keychainFile() const { return temp / "data" / "Orvell Keychain" / "keychain.json"; }

    // The user defaults: the service's address and `more`.
    void writeDefaults(JSONObject more = {}) {
        UserDefaults defaults(configFile("defaults.json"));
        defaults.set("OrvellBaseURL", JSONValue(service.baseURL()));
        for (const auto& [key, value] : more) {
            defaults.set(key, value);
        }
    }

    std::vector<std::string> registeredAgents() const {
        ManualLoop loop;
        SupervisedLoginItems items(loop, temp / "none", configFile("login-items.json"));
        return items.registeredNames();
    }

    std::unique_ptr<ChildProcess> start(const fs::path& program,
                                        std::vector<std::string> arguments) {
        ChildProcess::Options options;
        options.writableInput = true;  // never a terminal: approvals are not shown
        options.errorFile = temp / ("stderr-" + std::to_string(++started) + ".log");
        options.environment = {
            "HOME=" + (temp / "home").string(),
            "XDG_CONFIG_HOME=" + (temp / "config").string(),
            "XDG_DATA_HOME=" + (temp / "data").string(),
            "XDG_STATE_HOME=" + (temp / "state").string(),
            "XDG_CACHE_HOME=" + (temp / "cache").string(),
            "XDG_RUNTIME_DIR=" + (temp / "run").string(),
        };
        return std::make_unique<ChildProcess>(program, arguments, options);
    }

    std::string call(std::string connector, std::string tool, JSONObject arguments,
                     std::int64_t deadline = 20'000, std::string id = "c") {
        CallFrame frame;
        frame.id = std::move(id);
        frame.connector = *fromRawValue<ConnectorID>(connector);
        frame.tool = std::move(tool);
        frame.arguments = std::move(arguments);
        frame.agent = CallAgent{"a1", "Pal"};
        frame.deadlineMilliseconds = deadline;
        std::future<DevCallReply> reply = service.callTool(std::move(frame));
        if (reply.wait_for(kGuard) != std::future_status::ready) {
            ADD_FAILURE() << "no result within the guard";
            return {};
        }
        return std::string(reply.get().resultText.view());
    }

    int started = 0;
};

// What the application printed, kept, so lines can be awaited in any order.
struct AppOutput {
    ChildProcess& app;
    std::vector<std::string> lines;

    // Waits until `line` has been printed `count` times in all.
    bool saw(const std::string& line, std::size_t count = 1) {
        const auto end = std::chrono::steady_clock::now() + kGuard;
        while (static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line)) < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left <= 0ms) {
                return false;
            }
            std::optional<std::string> next = app.readLine(left);
            if (!next) {
                return false;
            }
            lines.push_back(std::move(*next));
        }
        return true;
    }

    // Asks the application to stop as a person's Ctrl-C would; its exit status.
    std::optional<int> interrupt(int signal = SIGTERM) {
        ::kill(app.pid(), signal);
        for (std::string& line : app.readRemainingLines(kGuard)) {
            lines.push_back(std::move(line));
        }
        return app.wait(kGuard);
    }
};

TEST(OrvellMacProcess, SignsInIsPausedAndIsSignedOutByTheService) {
    MacHome home;
    home.writeDefaults();
    const fs::path program = testing::programFolder() / "OrvellMac";
    auto app = home.start(program, {"--sign-in"});
    AppOutput out{*app, {}};
    ASSERT_TRUE(out.saw("Signed in as tester@localhost"));
    ASSERT_TRUE(out.saw("Connection: connected"));
    EXPECT_EQ(testing::permissionsOf(home.keychainFile()), 0600u);
    const std::optional<std::string> device = home.service.connectedDeviceId();
    ASSERT_TRUE(device);
    EXPECT_NE(testing::readFile(home.keychainFile()).value_or("").find(kDeviceTokenLabel),
              std::string::npos);

    const auto hello = home.service.waitForFrame(
        [](const DevReceivedFrame& f) {
            return f.frame.ifHello() != nullptr && !f.frame.ifHello()->connectors.empty();
        },
        kGuard);
    ASSERT_TRUE(hello);
    std::vector<ConnectorID> ids;
    for (const ConnectorManifest& manifest : hello->frame.ifHello()->connectors) {
        ids.push_back(manifest.id);
        EXPECT_EQ(manifest.state, ConnectorState::paused);
    }
    // Every connector whose agent was built, in the service's order.
    std::vector<ConnectorID> built;
    for (const auto& [id, name] : {std::pair{ConnectorID::messages, "OrvellMessages"},
                                   {ConnectorID::reminders, "OrvellReminders"},
                                   {ConnectorID::notes, "OrvellNotes"},
                                   {ConnectorID::photos, "OrvellPhotos"},
                                   {ConnectorID::files, "OrvellFiles"},
                                   {ConnectorID::browser, "OrvellBrowser"}}) {
        if (fs::exists(testing::programFolder() / name)) {
            built.push_back(id);
        }
    }
    EXPECT_EQ(ids, built);

    EXPECT_EQ(
        home.call("files", "list_shared_folders", {}, 20'000, "p1"),
        R"({"error":{"code":"PAUSED","message":"The person paused Orvell on their Mac."},"id":"p1","ok":false,"type":"result"})");
    EXPECT_TRUE(out.saw("Pal: refused, Orvell is paused"));

    EXPECT_FALSE(home.registeredAgents().empty());
    ASSERT_TRUE(home.service.disconnectDevice(*device));
    EXPECT_TRUE(out.saw("This Mac was disconnected on the web"));
    EXPECT_TRUE(out.saw("Account: signed out"));
    EXPECT_EQ(testing::readFile(home.keychainFile()).value_or("").find(kDeviceTokenLabel),
              std::string::npos);
    EXPECT_EQ(out.interrupt(SIGINT), 0);
    EXPECT_EQ(out.lines.back(), "Stopped");

    // Unregistering empties the set, stops what runs and quits without connecting.
    auto again = home.start(program, {"--unregister-helper"});
    AppOutput second{*again, {}};
    for (std::string& line : again->readRemainingLines(kGuard)) {
        second.lines.push_back(std::move(line));
    }
    EXPECT_EQ(again->wait(kGuard), 0);
    EXPECT_EQ(home.registeredAgents(), std::vector<std::string>{});
    EXPECT_EQ(std::count(second.lines.begin(), second.lines.end(), "Connection: connecting"), 0);
    // It signs nothing in or out, so it says nothing of the account.
    EXPECT_EQ(second.lines, (std::vector<std::string>{"Unregistered every agent", "Stopped"}));
}

// What a wanted connector waits for is printed, and answering it in permissions.json or turning
// the connector off in defaults.json takes effect while the application runs.
TEST(OrvellMacProcess, SaysWhatAConnectorWaitsForAndTakesEditsWhileItRuns) {
    if (!fs::exists(testing::programFolder() / "OrvellNotes")) {
        GTEST_SKIP() << "the Notes agent is not built";
    }
    MacHome home;
    home.writeDefaults({{"OrvellNotesOn", JSONValue(true)}});
    auto app = home.start(testing::programFolder() / "OrvellMac", {});
    AppOutput out{*app, {}};
    const std::string permissions = home.configFile("permissions.json").string();
    ASSERT_TRUE(
        out.saw(R"(Notes waits for "AUTOMATION com.apple.Notes": "GRANTED" in )" + permissions));

    StandInPermissions(home.configFile("permissions.json"))
        .set("AUTOMATION com.apple.Notes", PermissionStatus::granted);
    ASSERT_TRUE(out.saw("Notes is on"));
    EXPECT_EQ(UserDefaults(home.configFile("defaults.json")).boolean("OrvellNotesSetUp"), true);

    UserDefaults(home.configFile("defaults.json")).set("OrvellNotesOn", JSONValue(false));
    EXPECT_TRUE(out.saw("Notes is off"));
    EXPECT_EQ(out.interrupt(), 0);
}

// A program folder holding OrvellMac, its information file and the test agent as the Messages
// agent (so the peer checks run as they do for the product), and nothing else.
struct TestAgentFolder : MacHome {
    TestAgentFolder() {
        const fs::path built = testing::programFolder();
        fs::create_directories(bin());
        fs::create_directory_symlink(built.parent_path() / "lib", temp / "lib");
        fs::copy_file(built / "OrvellMac", bin() / "OrvellMac");
        fs::copy_file(built / "OrvellMac.Info.json", bin() / "OrvellMac.Info.json");
        fs::copy_file(built / "OrvellTestAgent", bin() / "OrvellMessages");
        writeDefaults(
            {{"OrvellMessagesOn", JSONValue(true)}, {"OrvellMessagesSetUp", JSONValue(true)}});
    }
    fs::path bin() const { return temp / "bin"; }
    fs::path agent() const { return bin() / "OrvellMessages"; }

    // Calls "rules" until the agent holds rules for the app "a1".
    bool rulesArrived() {
        const auto end = std::chrono::steady_clock::now() + kGuard;
        while (std::chrono::steady_clock::now() < end) {
            if (call("messages", "rules", {}).find(R"("value":{"agents":["a1"]})") !=
                std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
};

TEST(OrvellMacProcess, RelaysToItsAgentAndStartsItAgain) {
    TestAgentFolder folder;
    auto app = folder.start(folder.bin() / "OrvellMac", {"--sign-in"});
    AppOutput out{*app, {}};
    ASSERT_TRUE(out.saw("Connection: connected"));
    ASSERT_TRUE(out.saw("ready"));  // the agent shares the application's output

    EXPECT_EQ(folder.call("messages", "echo", {{"n", JSONValue(7)}, {"s", JSONValue("x")}}),
              R"({"id":"c","ok":true,"type":"result","value":{"n":7,"s":"x"}})");
    EXPECT_EQ(
        folder.call("messages", "wait", {{"milliseconds", JSONValue(3000)}}, 1000),
        R"({"error":{"code":"INTERNAL","message":"Orvell Messages didn't answer on the Mac."},"id":"c","ok":false,"type":"result"})");

    // Standard input is no terminal: the request waits for its deadline, a second early.
    const JSONObject request{{"agentName", JSONValue("Pal")},
                             {"chatName", JSONValue("Sam")},
                             {"text", JSONValue("hi")},
                             {"timeoutMilliseconds", JSONValue(1500)}};
    EXPECT_EQ(folder.call("messages", "approve", {{"request", JSONValue(request)}}),
              R"({"id":"c","ok":true,"type":"result","value":{"approved":false}})");
    EXPECT_TRUE(out.saw("A send waited too long for you and wasn't sent"));

    const JSONObject record{{"messageId", JSONValue("m1")},
                            {"agentId", JSONValue("a1")},
                            {"agentName", JSONValue("Pal")},
                            {"chatId", JSONValue("chat1")},
                            {"chatName", JSONValue("Sam")},
                            {"text", JSONValue("lunch?")},
                            {"sentAtMilliseconds", JSONValue(1'700'000'000'000)},
                            {"outcome", JSONValue("SENT")}};
    EXPECT_EQ(folder.call("messages", "send", record),
              R"({"id":"c","ok":true,"type":"result","value":{}})");
    const fs::path log = folder.temp / "data" / "Orvell" / "sent-messages.jsonl";
    const auto end = std::chrono::steady_clock::now() + kGuard;
    while (testing::readFile(log).value_or("").find("lunch?") == std::string::npos &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(testing::readFile(log).value_or("").find("lunch?"), std::string::npos);

    // Killed during a call: the failure comes at once, the agent runs again and gets the last
    // rules again.
    ConnectorPoliciesFrame<> policies;
    policies.connector = ConnectorID::messages;
    policies.agents.push_back(AgentPolicy<JSONValue>{"a1", "Pal", AccessLevel::read, JSONValue()});
    folder.service.pushPolicies(policies);
    ASSERT_TRUE(folder.rulesArrived());
    CallFrame waiting;
    waiting.id = "w";
    waiting.connector = ConnectorID::messages;
    waiting.tool = "wait";
    waiting.arguments = {{"milliseconds", JSONValue(30'000)}};
    waiting.agent = CallAgent{"a1", "Pal"};
    waiting.deadlineMilliseconds = 120'000;
    std::future<DevCallReply> reply = folder.service.callTool(waiting);
    ASSERT_TRUE(out.saw("wait w"));
    const std::vector<pid_t> agents = processesRunning(folder.agent());
    ASSERT_EQ(agents.size(), 1u);
    ::kill(agents.front(), SIGKILL);
    ASSERT_EQ(reply.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(
        reply.get().resultText.view(),
        R"({"error":{"code":"INTERNAL","message":"Orvell Messages didn't answer on the Mac."},"id":"w","ok":false,"type":"result"})");
    ASSERT_TRUE(out.saw("ready", 2));
    EXPECT_TRUE(folder.rulesArrived());

    EXPECT_EQ(out.interrupt(), 0);
    EXPECT_EQ(processesRunning(folder.agent()), std::vector<pid_t>{});
}

bool portIsFree(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

TEST(OrvellMacProcess, LocalUsesTheDevelopmentServiceOnItsOwnPort) {
    if (!portIsFree(8795)) {
        GTEST_SKIP() << "127.0.0.1:8795 is taken";
    }
    std::unique_ptr<MacHome> home;
    try {
        home = std::make_unique<MacHome>(8795);
    } catch (const std::system_error&) {
        GTEST_SKIP() << "127.0.0.1:8795 was taken meanwhile";
    }
    // The defaults name no service: "--local" alone leads to it.
    auto app = home->start(testing::programFolder() / "OrvellMac",
                           {"--local", "--sign-in", "--no-helpers"});
    AppOutput out{*app, {}};
    EXPECT_TRUE(out.saw("Signed in as tester@localhost"));
    EXPECT_TRUE(out.saw("Connection: connected"));
    EXPECT_EQ(out.interrupt(), 0);
    EXPECT_EQ(home->registeredAgents(), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvell
