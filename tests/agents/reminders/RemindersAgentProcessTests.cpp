// OrvellReminders as its own process, copied into a program folder of its own beside a stand-in
// of the application, with HOME and the data folders in a temporary folder: a task file another
// program writes into a watched list reaches every connected application, and a task file made to
// hang its reader costs the agent neither its answers, its memory nor its way out.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kit/protocol/frames/CallFrame.hpp"
#include "kit/protocol/frames/EventFrame.hpp"
#include "kit/protocol/xpc/ConnectorDescriptor.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "tests/agents/AgentTesting.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/HostileTaskFiles.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;

void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

std::string taskText(const std::string& uid, const std::string& title) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:" + uid + "\r\nSUMMARY:" + title +
           "\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
}

// A "Vm...:" figure of /proc/<pid>/status, in KiB; none when the process has none.
std::optional<long> memoryKiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return std::nullopt;
}

// Sanitizers give every process tens of MiB of their own (shadow memory, a quarantine of freed
// blocks): there a bound on memory holds for what the work adds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

const std::string kPolicies =
    R"(policies={"connector":"reminders","agents":[{"agentId":"app","name":"App",)"
    R"("access":"READ","rules":{"lists":{"mode":"ALL","listIds":[]}}}]})";

std::string listingCall() {
    CallFrame listing;
    listing.id = "c1";
    listing.connector = ConnectorID::reminders;
    listing.tool = "list_reminders";
    listing.agent = CallAgent{"app", "App"};
    listing.deadlineMilliseconds = 60000;
    return "call=" + ConnectorPayload::encode(listing);
}

// The first answer with a value the application prints.
std::optional<std::string> firstValueReply(ChildProcess& app) {
    while (const std::optional<std::string> line = app.readLine()) {
        if (line->rfind("reply {", 0) == 0) {
            return line;
        }
    }
    return std::nullopt;
}

class RemindersAgentProcessTest : public ::testing::Test {
protected:
    RemindersAgentProcessTest() {
        fs::create_directories(bin());
        fs::create_directories(root / "home");
        fs::create_directory_symlink(testing::programFolder().parent_path() / "lib", root / "lib");
        fs::copy_file(testing::programFolder() / "OrvellReminders", bin() / "OrvellReminders");
        fs::copy_file(testing::programFolder() / "OrvellAgentTestClient", bin() / "OrvellMac");
        writeText(lists() / "Home" / "displayname", "Home");
        writeText(lists() / "Home" / "milk.ics", taskText("milk", "Buy milk"));
    }

    fs::path bin() const { return root / "bin"; }
    // Where the agent looks without a "RemindersFolder" default.
    fs::path lists() const { return root / "data" / "calendars"; }
    fs::path socket() const {
        return root / "run" / "orvell" /
               (ConnectorDescriptor::reminders().machServiceName + ".sock");
    }

    // The first event line the application prints.
    static std::optional<EventFrame> firstEvent(ChildProcess& app) {
        while (const std::optional<std::string> line = app.readLine()) {
            if (line->rfind("event ", 0) == 0) {
                return ConnectorPayload::decode<EventFrame>(line->substr(6));
            }
        }
        return std::nullopt;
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

TEST_F(RemindersAgentProcessTest, ATaskWrittenIntoAWatchedListReachesEveryApplication) {
    ChildProcess agent(bin() / "OrvellReminders", {});
    ASSERT_TRUE(testing::eventually([&] { return fs::is_socket(socket()); }));

    const std::string bundle = ConnectorDescriptor::reminders().bundleIdentifier;
    ChildProcess second(bin() / "OrvellMac", {bundle, "status", "wait"});
    // Connected once its status is answered.
    const std::optional<std::string> status = second.readLine();
    ASSERT_TRUE(status.has_value());
    ASSERT_EQ(status->rfind("reply", 0), 0u) << *status;
    // Access, rules that show every list, then a call: it runs on the agent's queue after the
    // scan that follows the rules, so the snapshot is taken once it answers.
    ChildProcess first(bin() / "OrvellMac",
                       {bundle, "permission=REMINDERS", kPolicies, listingCall(), "wait"});
    ASSERT_TRUE(first.waitForLine("reply GRANTED"));
    const std::optional<std::string> answer = firstValueReply(first);
    ASSERT_TRUE(answer.has_value());
    EXPECT_NE(answer->find("Buy milk"), std::string::npos) << *answer;

    writeText(lists() / "Home" / "eggs.ics", taskText("eggs", "Buy eggs"));
    for (ChildProcess* app : {&first, &second}) {
        const std::optional<EventFrame> event = firstEvent(*app);
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(event->name, "reminder.changed");
    }

    ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
    EXPECT_EQ(agent.wait(), 0);
}

TEST_F(RemindersAgentProcessTest, ATaskFileMadeToHangItsReaderCostsNeitherAnswersNorMemory) {
    writeText(lists() / "Home" / "eggs.ics", taskText("eggs", "Buy eggs"));
    writeText(lists() / "Home" / "hostile.ics", std::string(testing::secondlyTimeZoneTask));
    ChildProcess agent(bin() / "OrvellReminders", {});
    ASSERT_TRUE(testing::eventually([&] { return fs::is_socket(socket()); }));
    const std::optional<long> serving = memoryKiB(agent.pid(), "VmRSS");
    ASSERT_TRUE(serving.has_value());

    // Access, rules, then calls behind the scan the rules start, on the agent's one queue.
    const std::string bundle = ConnectorDescriptor::reminders().bundleIdentifier;
    ChildProcess app(bin() / "OrvellMac",
                     {bundle, "permission=REMINDERS", kPolicies, listingCall(), listingCall()});
    ASSERT_TRUE(app.waitForLine("reply GRANTED"));
    for (int call = 0; call < 2; ++call) {
        const std::optional<std::string> answer = firstValueReply(app);
        EXPECT_TRUE(answer.has_value()) << "call " << call;
        if (!answer) {
            break;  // what the agent costs and whether it stops are still worth knowing
        }
        EXPECT_NE(answer->find("Buy milk"), std::string::npos) << *answer;
        EXPECT_NE(answer->find("Buy eggs"), std::string::npos) << *answer;
    }
    const std::optional<long> peak = memoryKiB(agent.pid(), "VmHWM");
    ASSERT_TRUE(peak.has_value());
    EXPECT_LT(*peak - (kSanitized ? *serving : 0), 64 * 1024) << "serving at " << *serving;

    ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
    EXPECT_EQ(agent.wait(std::chrono::seconds(10)), 0);
}

TEST_F(RemindersAgentProcessTest, HelpNamesTheFolderDefault) {
    ChildProcess help(bin() / "OrvellReminders", {"--help"});
    bool named = false;
    while (const std::optional<std::string> line = help.readLine()) {
        named = named || line->find("\"RemindersFolder\"") != std::string::npos;
    }
    EXPECT_TRUE(named);
    EXPECT_EQ(help.wait(), 0);
}

}  // namespace
}  // namespace orvell
