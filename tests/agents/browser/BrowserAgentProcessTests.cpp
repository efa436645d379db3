// The Browser agent as programs: copies of OrvellBrowser and of the test application (as
// OrvellMac) in a program folder of their own, with the person's folders in a temporary folder,
// and the test playing the browser on the native-messaging host's pipes.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents/common/ConnectorEndpoint.hpp"
#include "connectors/browser/ChromeNativeHost.hpp"
#include "connectors/browser/ChromeNativeHostInstaller.hpp"
#include "kit/protocol/json/JsonRecord.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "kit/protocol/policy/BrowserRules.hpp"
#include "kit/protocol/xpc/ConnectorDescriptor.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "platform/ipc/IPCSocketFolder.hpp"
#include "tests/agents/AgentTesting.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::testing {
namespace {

namespace fs = std::filesystem;
using browser::ChromeNativeHost;

// The test extension's public key, and the identifier the browser derives from it.
constexpr std::string_view kTestExtensionKey =
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEApOxHfBR9iuAqQQH4hoYifncEauTowPzuxZmq/"
    "X9YCh1S78oPt2iYD1hr97aAPxb6VhvtSnYN7o86UVxRZh5b6JTTowxxAyT16Rm3mZwXmo6mVDNpBhpC9qeA50HTKfR6pWi"
    "FZCv/G9zaUf5tPTM41rCoeBtdfWRY8GNVGsWUB3p0CrutCerFS01enmZU6Vrg/"
    "KWkCp+Q4ZhgEBaSRCL1njkcXlTN56FqIRzwJMc6F21qE1BamSfcIUaSMvP8DW+"
    "V80TTp47BoUquCQeR4qtG5wiLhWlbEzxZxIqDTXZAenVdijpYlghXRCP0QWjcTXatLRRVgU/2T2UwtJvXlWIKowIDAQAB";
// The test's host manifest admits exactly this identifier under "allowed_origins", so the key and
// the identifier must change together. With a mismatch the browser would refuse the extension's
// connectNative call and no host would start.
constexpr std::string_view kTestExtensionId = "ldcdejnboannnjljgadnkjjebddcafek";
// The worker's connectNative call spells the same name, and the host manifest carries it both as
// its file name and as its "name" field. Chromium looks a host up by that file name, so all of
// these must stay equal.
constexpr std::string_view kTestHostName = "app.orvell.browser.e2e";

// The service worker of the test extension: it says hello to the host and serves four commands.
constexpr std::string_view kTestExtensionWorker = R"JS(
const port = chrome.runtime.connectNative("app.orvell.browser.e2e");
function view(tab) {
  return {tabId: tab.id, windowId: tab.windowId, active: tab.active, incognito: tab.incognito,
          url: tab.pendingUrl || tab.url, title: tab.title};
}
async function perform(command) {
  const args = command.arguments || {};
  switch (command.action) {
    case "list_tabs": return {tabs: (await chrome.tabs.query({})).map(view)};
    case "open_page": return view(await chrome.tabs.create({url: args.url}));
    case "tab_info": return view(await chrome.tabs.get(args.tabId));
    case "close_tab": await chrome.tabs.remove(args.tabId); return {};
  }
  throw new Error("unsupported " + command.action);
}
port.onMessage.addListener(async (message) => {
  if (message.type !== "command") return;
  const command = message.command;
  try {
    const value = await perform(command);
    port.postMessage({type: "result", result: {commandId: command.commandId, ok: true, value}});
  } catch (error) {
    port.postMessage({type: "result", result: {commandId: command.commandId, ok: false,
                      error: {code: "INTERNAL", message: String(error)}}});
  }
});
port.postMessage({type: "hello", version: "1.0"});
)JS";

// Replaces what the file held and creates missing parent folders first, because an output stream
// creates the file but not its folder. The stream is a temporary that closes at the end of its
// statement, so a program started afterwards reads the whole text.
void writeFile(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Tries the entries of PATH from left to right and answers the first executable match, as a shell
// would. An unset or empty PATH gives no entries and so no answer.
std::optional<fs::path> onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const fs::path candidate = fs::path(rest.substr(0, colon)) / program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        // For "/a:/b" the first round tries "/a/chromium" and leaves "/b". The second finds no
        // colon, so substr(0, npos) takes all of "/b", and the empty rest then ends the loop. The
        // npos case needs its own branch because npos + 1 wraps to 0 and would give the same text
        // for ever.
        rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    }
    return std::nullopt;
}

// The processes that run `program` (compared by path), but `except`.
std::vector<pid_t> processesRunning(const fs::path& program, pid_t except) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Processes are the entries of /proc with purely numeric names. Skipping the others, such
        // as "self" or "meminfo", also keeps std::stol from throwing on a name that is no number.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code error;
        // A process can end between the listing and this read, and the link of another user's
        // process may be unreadable. The overload with an error code turns both into a skipped
        // entry instead of an exception.
        const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        // The kernel's link holds the resolved absolute path, so `program` must be given in that
        // same form to match.
        if (!error && exe == program && pid != except) {
            found.push_back(pid);
        }
    }
    return found;
}

// A web server on the loopback address that answers every request with one small page.
class LoopbackPage {
public:
    LoopbackPage() {
        // The address below leaves sin_port at zero, so the kernel picks a free port and
        // getsockname reads the chosen number back into `address`. Test runs going on side by side
        // therefore don't compete for a fixed port.
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("no loopback server");
        }
        port_ = ntohs(address.sin_port);
        // The thread starts last, once the listener and the port are set, because serve() uses the
        // listener at once. A constructor that throws earlier leaves no thread to join.
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackPage() {
        // The order matters. The flag is set before shutdown wakes the thread, so serve() sees it
        // on its next turn. The listener is closed only after the join, or its descriptor number
        // could be reused while the thread still polls it.
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    // The numeric address matches the IPv4 listener. The name "localhost" could resolve to the
    // IPv6 loopback address, where nothing of this server listens.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    // Serves one connection at a time: accept, one read, one reply, close. The request is never
    // parsed, so any path gets the same page, including an icon the browser asks for by itself.
    void serve() {
        while (!stopping_) {
            pollfd entry{listener_, POLLIN, 0};
            // The 200 ms limit bounds how long an idle server takes to look at the stop flag
            // again. A timeout and a failed poll are handled alike, by going back to the loop
            // condition.
            if (::poll(&entry, 1, 200) <= 0) {
                continue;
            }
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            char request[4096];
            (void)::recv(client, request, sizeof request, 0);
            // Content-Length below is computed from this text, so the page can be edited without
            // touching the header. "Connection: close" tells the browser to expect no second reply
            // on the connection.
            const std::string body =
                "<html><head><title>Loopback</title></head><body>Hi</body></html>";
            const std::string reply =
                "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    // Atomic because the destroying thread writes it while the serving thread reads it.
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Gives each test its own program folder and its own home, configuration, data, state and runtime
// folders. Test bodies start programs through start(), speak to the application in lines of text
// and to the native host in length-prefixed messages. The helpers that return values record
// failures without ending the test, because the fatal gtest assertions need a function returning
// void.
class BrowserAgentProcessTest : public ::testing::Test {
protected:
    BrowserAgentProcessTest() {
        fs::create_directories(programs());
        // lib/ beside bin/ is the build's, where the programs look for their libraries.
        fs::create_directory_symlink(programFolder().parent_path() / "lib", temp / "lib");
        // Copies rather than links, because processesRunning() compares the executable paths in
        // /proc, and for a link those would name the build's file instead of this folder's.
        fs::copy_file(programFolder() / "OrvellBrowser", programs() / "OrvellBrowser");
        fs::copy_file(programFolder() / "OrvellBrowserTestApp", programs() / "OrvellMac");
        fs::copy_file(programFolder() / "OrvellSafariExtension",
                      programs() / "OrvellSafariExtension");
        for (const char* folder : {"home", "config", "data", "state", "runtime"}) {
            fs::create_directories(temp / folder);
        }
        // The XDG specification asks for a runtime folder that only its owner can use, while
        // create_directories leaves the mode to the umask. This call replaces the mode with 0700.
        fs::permissions(temp / "runtime", fs::perms::owner_all);
        // Every child gets these variables, so the agent, the application and the browser agree on
        // where sockets and browser configuration lie, and none of them touches the folders of the
        // person running the tests.
        options.environment = {"HOME=" + (temp / "home").string(),
                               "XDG_CONFIG_HOME=" + config().string(),
                               "XDG_DATA_HOME=" + (temp / "data").string(),
                               "XDG_STATE_HOME=" + (temp / "state").string(),
                               "XDG_RUNTIME_DIR=" + (temp / "runtime").string()};
    }

    fs::path programs() const { return temp / "bin"; }
    fs::path config() const { return temp / "config"; }
    // Must name the folder the agent derives from XDG_RUNTIME_DIR. The tests take the existence of
    // this file as the sign that a service can be connected to.
    fs::path socketOf(std::string_view service) const {
        return IPCSocketFolder::socketPath(temp / "runtime" / "orvell", service);
    }

    std::unique_ptr<ChildProcess> start(const std::string& program,
                                        const std::vector<std::string>& arguments,
                                        bool writableInput, bool mergeError = false) {
        // Works on a copy, so the flags of one start don't carry over to the next.
        ChildProcess::Options given = options;
        given.writableInput = writableInput;
        given.mergeError = mergeError;
        return std::make_unique<ChildProcess>(programs() / program, arguments, given);
    }

    // The next native-messaging message the host writes.
    static std::optional<std::string> readMessage(ChildProcess& host) {
        // Each message is a 4-byte length followed by that many bytes of JSON. Without a header
        // there is no message, and the caller gets an empty optional.
        const std::optional<std::string> header = host.readBytes(4);
        if (!header) {
            return std::nullopt;
        }
        std::uint32_t length = 0;
        for (int i = 3; i >= 0; --i) {
            // The lowest byte comes first, so the loop runs from the last byte down. For the
            // header bytes 0D 01 00 00, length goes 0, 0, 1, then 1 * 256 + 13 = 269. The cast
            // keeps a byte of 0x80 or more from being sign-extended where char is signed, which
            // would set all the higher bits.
            length = (length << 8) | static_cast<unsigned char>((*header)[i]);
        }
        return host.readBytes(length);
    }

    // Starts the application and hands it rules that let "app" use every site and tab.
    std::unique_ptr<ChildProcess> startApp() {
        // Returns only after "policies done", so a call made afterwards meets the new rules.
        // Without rules for "app" its calls would be refused.
        auto app = start("OrvellMac", {}, true);
        EXPECT_TRUE(app->waitForLine("ready"));
        BrowserRules rules;
        rules.sites.mode = BrowserSitesMode::all;
        rules.tabs = BrowserTabsMode::all;
        ConnectorPoliciesFrame<BrowserRules> frame{ConnectorID::browser, {}};
        frame.agents.push_back(AgentPolicy<BrowserRules>{"app", "App", AccessLevel::write, rules});
        EXPECT_TRUE(app->writeInput("policies " + ConnectorPayload::encode(frame) + "\n"));
        EXPECT_TRUE(app->waitForLine("policies done"));
        return app;
    }

    // Asks for the manifest until it says a browser is connected, waiting for a change notice
    // between the questions; answers the notices seen.
    static int waitUntilConnected(ChildProcess& app) {
        int changes = 0;
        // The question comes before any wait, because the browser may have connected already and
        // its notice may have been read earlier. Waiting first could then wait for a notice that
        // never comes.
        for (;;) {
            if (!app.writeInput("manifest\n")) {
                ADD_FAILURE() << "the application is gone";
                return changes;
            }
            std::optional<std::string> line;
            do {
                line = app.readLine();
                // A notice can be printed ahead of the manifest answer. It is counted here, since
                // this read takes it out of the stream and no later wait will see it.
                changes += line == "changed" ? 1 : 0;
            } while (line && line->rfind("manifest ", 0) != 0);
            if (!line) {
                ADD_FAILURE() << "no manifest";
                return changes;
            }
            // The 9 skips the prefix "manifest " with its space, and the rest of the line is the
            // encoded manifest.
            if (ConnectorPayload::decode<ConnectorManifest>(line->substr(9)).state ==
                ConnectorState::ready) {
                return changes;
            }
            if (!app.waitForLine("changed")) {
                ADD_FAILURE() << "no browser connected";
                return changes;
            }
            // waitForLine has just consumed one "changed" line, which the counting loop above will
            // therefore not see again.
            ++changes;
        }
    }

    // One call through the application: its result frame.
    static std::optional<ResultFrame> call(ChildProcess& app, const std::string& id,
                                           const std::string& tool, const std::string& arguments) {
        // The frame is joined as plain text, so `id` and `tool` must need no JSON escaping and
        // `arguments` must itself be a JSON object, such as {} or {"tabId":"7"}. The agent
        // identifier "app" has to match the one startApp() wrote rules for.
        const std::string frame = R"({"id":")" + id + R"(","connector":"browser","tool":")" + tool +
                                  R"(","arguments":)" + arguments +
                                  R"(,"agent":{"agentId":"app","name":"App"},)"
                                  R"("deadlineMilliseconds":30000})";
        if (!app.writeInput("call " + frame + "\n")) {
            return std::nullopt;
        }
        std::optional<std::string> line;
        do {
            // Lines before the result, such as "changed", are dropped. The next result is taken
            // whatever its id, so this helper suits one call at a time.
            line = app.readLine();
        } while (line && line->rfind("result ", 0) != 0);
        if (!line) {
            return std::nullopt;
        }
        // The 7 is the length of the prefix "result " with its space.
        return ConnectorPayload::decode<ResultFrame>(line->substr(7));
    }

    // The tests keep their child processes in local variables, which are destroyed before the
    // fixture, so the folder outlives the objects that use it.
    TemporaryFolder temp;
    ChildProcess::Options options;
};

TEST_F(BrowserAgentProcessTest, TheHostRefusesAnyOtherOrigin) {
    // The identifier has the right form, 32 letters from a to p, so the refusal rests on who is
    // calling and not on a malformed origin.
    auto host = start("OrvellBrowser", {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"},
                      true, true);
    EXPECT_TRUE(host->waitForLine("Orvell Browser answers only the Orvell extension."));
    // Waiting for the exit first makes the check below conclusive: a process that has ended can't
    // create the socket a moment later.
    EXPECT_EQ(host->wait(), 1);
    // Nothing of the agent was built.
    EXPECT_FALSE(fs::exists(socketOf(ConnectorDescriptor::browser().machServiceName)));
}

TEST_F(BrowserAgentProcessTest, TheHostRelaysBetweenTheBrowserAndTheAgent) {
    // This folder must exist before the agent starts, because the agent puts its manifest only
    // into the configuration folders it finds.
    fs::create_directories(config() / "chromium");
    auto agent = start("OrvellBrowser", {}, false);
    // The application and the relays connect to different sockets, so both must exist before
    // either peer is started. Otherwise the test would race the agent's start.
    ASSERT_TRUE(eventually([&] {
        return fs::exists(socketOf(ConnectorDescriptor::browser().machServiceName)) &&
               fs::exists(socketOf(OrvellIdentity::browserBridgeServiceName));
    }));
    // The agent named its own program in the browser's manifest.
    EXPECT_EQ(browser::ChromeNativeHostInstaller::installed((programs() / "OrvellBrowser").string(),
                                                            config()),
              std::vector<std::string>{"chromium"});

    // The same steps as startApp(), but with fatal assertions, which end the test at the first
    // failure.
    auto app = start("OrvellMac", {}, true);
    ASSERT_TRUE(app->waitForLine("ready"));
    BrowserRules rules;
    rules.sites.mode = BrowserSitesMode::all;
    rules.tabs = BrowserTabsMode::all;
    ConnectorPoliciesFrame<BrowserRules> frame{ConnectorID::browser, {}};
    frame.agents.push_back(AgentPolicy<BrowserRules>{"app", "App", AccessLevel::write, rules});
    ASSERT_TRUE(app->writeInput("policies " + ConnectorPayload::encode(frame) + "\n"));
    ASSERT_TRUE(app->waitForLine("policies done"));

    // The argument decides the role of the program: started without one above it is the agent, and
    // started with the allowed origin it is the browser's native host.
    auto host = start("OrvellBrowser", {std::string(ChromeNativeHost::allowedOrigin)}, true);
    // frame() adds the length prefix that readMessage() takes off on the way back. The welcome is
    // read before anything else, so the next message from the host can be taken as the command.
    ASSERT_TRUE(host->writeInput(ChromeNativeHost::frame(R"({"type":"hello","version":"1.0"})")));
    const std::optional<std::string> welcome = readMessage(*host);
    ASSERT_TRUE(welcome);
    EXPECT_EQ(decodeJson<browser::HostMessage>(*welcome).type, "welcome");
    // Notices are counted wherever the application's output is read in this test, since one can
    // arrive before, between or after the answers. The check at the end looks at the sum.
    int changes = 0;
    // Chrome's first poll makes it connected, and the application hears of the change: until
    // the manifest says so, each change notice is a reason to ask again.
    for (;;) {
        ASSERT_TRUE(app->writeInput("manifest\n"));
        std::optional<std::string> line;
        do {
            line = app->readLine();
            changes += line == "changed" ? 1 : 0;
        } while (line && line->rfind("manifest ", 0) != 0);
        ASSERT_TRUE(line);
        if (ConnectorPayload::decode<ConnectorManifest>(line->substr(9)).state ==
            ConnectorState::ready) {
            break;
        }
        ASSERT_TRUE(app->waitForLine("changed"));
        ++changes;
    }

    // Written by hand instead of through call(), because call() waits for the result, and no
    // result can come until this same thread has played the browser's part.
    ASSERT_TRUE(
        app->writeInput(R"(call {"id":"c1","connector":"browser","tool":"open_page","arguments":)"
                        R"({"url":"https://example.com/","browser":"CHROME"},)"
                        R"("agent":{"agentId":"app","name":"App"},"deadlineMilliseconds":30000})"
                        "\n"));
    const std::optional<std::string> message = readMessage(*host);
    ASSERT_TRUE(message);
    const auto command = decodeJson<browser::HostMessage>(*message);
    ASSERT_EQ(command.type, "command");
    ASSERT_TRUE(command.command);
    EXPECT_EQ(command.command->action, "open_page");
    // The same shape the worker script's view() reports, with a numeric tab identifier.
    const std::string tab =
        R"({"tabId":7,"windowId":1,"active":true,"incognito":false,"url":"https://example.com/",)"
        R"("title":"Example"})";
    // The commandId is made on the agent's side and has to be sent back unchanged, as it pairs
    // this answer with the waiting call.
    ASSERT_TRUE(host->writeInput(ChromeNativeHost::frame(
        R"({"type":"result","result":{"commandId":")" + command.command->commandId +
        R"(","ok":true,"value":)" + tab + "}}")));
    std::optional<std::string> line;
    do {
        line = app->readLine();
        changes += line == "changed" ? 1 : 0;
    } while (line && line->rfind("result ", 0) != 0);
    ASSERT_TRUE(line);
    const auto result = ConnectorPayload::decode<ResultFrame>(line->substr(7));
    EXPECT_EQ(result.id, "c1");
    ASSERT_NE(result.outcome.ifSuccess(), nullptr) << *line;

    // The end of its input is how a native host learns that the browser has closed the port, and
    // the host answers it with a normal exit.
    host->closeInput();
    EXPECT_EQ(host->wait(), 0);
    app->closeInput();
    // Reads the output to its end before waiting for the exit, so the last notices are counted and
    // the application can't block on a full pipe.
    for (const std::string& rest : app->readRemainingLines()) {
        changes += rest == "changed" ? 1 : 0;
    }
    // Chrome arrived after the policies were in place, and the application heard of it.
    EXPECT_GE(changes, 1);
    EXPECT_EQ(app->wait(), 0);
}

// The Safari extension handler as a program: its poll lines fetch Safari's commands from the
// agent and its result lines answer them.
TEST_F(BrowserAgentProcessTest, TheSafariHandlerRelaysPollsAndResults) {
    auto agent = start("OrvellBrowser", {}, false);
    ASSERT_TRUE(eventually([&] {
        return fs::exists(socketOf(ConnectorDescriptor::browser().machServiceName)) &&
               fs::exists(socketOf(OrvellIdentity::browserBridgeServiceName));
    }));
    auto app = startApp();
    auto safari = start("OrvellSafariExtension", {}, true);
    // Wraps a message in the form Safari hands to an extension handler, a list of items with the
    // message under "userInfo". The newline ends the request, since the handler reads one request
    // per line.
    auto request = [](const std::string& message) {
        return R"([{"userInfo":{"message":)" + message + "}}]\n";
    };
    // The reply of one request line.
    auto replyOf = [](ChildProcess& handler, std::int64_t number) -> std::optional<JSONValue> {
        const std::optional<std::string> line = handler.readLine();
        if (!line) {
            return std::nullopt;
        }
        const JSONValue output = readJson(*line);
        // The handler numbers the lines it reads, starting from 1 in each process. That is why the
        // second handler, started later in this test, is expected to answer with 1 again.
        EXPECT_EQ(output.find("request")->ifNumber()->exact, number);
        return *(*output.find("items")->ifArray())[0].find("userInfo")->find("message");
    };

    // A wait of 0 makes the poll return at once with whatever is queued. It also makes Safari
    // count as connected, which waitUntilConnected() below depends on.
    ASSERT_TRUE(safari->writeInput(request(R"({"type":"poll","waitMilliseconds":0})")));
    std::optional<JSONValue> first = replyOf(*safari, 1);
    ASSERT_TRUE(first);
    EXPECT_EQ(writeJson(*first), R"({"commands":[],"connected":true})");
    waitUntilConnected(*app);

    ASSERT_TRUE(
        app->writeInput(R"(call {"id":"s1","connector":"browser","tool":"list_tabs","arguments":)"
                        R"({"browser":"SAFARI"},"agent":{"agentId":"app","name":"App"},)"
                        R"("deadlineMilliseconds":30000})"
                        "\n"));
    // The call above and this poll travel through different processes, so either may reach the
    // agent first. With a wait of up to 10 seconds the poll can stay open until the command
    // arrives.
    ASSERT_TRUE(safari->writeInput(request(R"({"type":"poll","waitMilliseconds":10000})")));
    std::optional<JSONValue> second = replyOf(*safari, 2);
    ASSERT_TRUE(second);
    const JSONArray& commands = *second->find("commands")->ifArray();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(*commands[0].find("action")->ifString(), "list_tabs");
    const std::string commandId = *commands[0].find("commandId")->ifString();
    ASSERT_TRUE(safari->writeInput(request(R"({"type":"result","result":{"commandId":")" +
                                           commandId + R"(","ok":true,"value":{"tabs":[]}}})")));
    std::optional<JSONValue> third = replyOf(*safari, 3);
    ASSERT_TRUE(third);
    // This reply only tells that the result was handed over. Whether the call itself succeeded
    // shows in the application's result line below.
    EXPECT_EQ(writeJson(*third), R"({"delivered":true})");
    std::optional<std::string> line;
    do {
        line = app->readLine();
    } while (line && line->rfind("result ", 0) != 0);
    ASSERT_TRUE(line);
    const auto result = ConnectorPayload::decode<ResultFrame>(line->substr(7));
    EXPECT_EQ(result.id, "s1");
    EXPECT_NE(result.outcome.ifSuccess(), nullptr) << *line;
    safari->closeInput();
    EXPECT_EQ(safari->wait(), 0);

    // A copy under another name is no Safari handler to the bridge.
    fs::copy_file(programs() / "OrvellSafariExtension", programs() / "OrvellSafariHelper");
    // The bytes are identical and the agent is still running, so only the file name can cause the
    // refusal. The handler reports it as an ordinary reply with "connected" false and still exits
    // with 0.
    auto impostor = start("OrvellSafariHelper", {}, true);
    ASSERT_TRUE(impostor->writeInput(request(R"({"type":"poll","waitMilliseconds":0})")));
    std::optional<JSONValue> refused = replyOf(*impostor, 1);
    ASSERT_TRUE(refused);
    EXPECT_EQ(writeJson(*refused), R"({"commands":[],"connected":false})");
    impostor->closeInput();
    EXPECT_EQ(impostor->wait(), 0);
}

TEST_F(BrowserAgentProcessTest, TheSafariHandlerProgramAnswersEveryLineAndRefusesAnOverlongOne) {
    // No agent runs: lines that need no bridge are answered all the same.
    auto handler = start("OrvellSafariExtension", {}, true);
    // The first line is no JSON, and the second is valid JSON without an item. Both get the same
    // error, and each still takes a number of its own, so a reply can be matched to its request.
    ASSERT_TRUE(handler->writeInput("not json\n[]\n"));
    handler->closeInput();
    EXPECT_EQ(
        handler->readRemainingLines(),
        (std::vector<std::string>{
            R"({"items":[{"userInfo":{"message":{"error":"unknown message"}}}],"request":1})",
            R"({"items":[{"userInfo":{"message":{"error":"unknown message"}}}],"request":2})"}));
    EXPECT_EQ(handler->wait(), 0);

    // One line of 64 * 1024 * 1024 + 16 = 67,108,880 spaces without a newline. The result of the
    // write is ignored because the handler may exit before it has taken all of it.
    auto flooded = start("OrvellSafariExtension", {}, true);
    (void)flooded->writeInput(std::string(std::size_t{64} * 1024 * 1024 + 16, ' '));
    flooded->closeInput();
    EXPECT_TRUE(flooded->readRemainingLines().empty());
    EXPECT_EQ(flooded->wait(), 1);
}

// A real browser, when one is installed: an unpacked extension of a known identifier talks to
// the agent through a host that is OrvellBrowser itself, started under the extension's origin.
TEST_F(BrowserAgentProcessTest, ARealBrowserServesTheToolsThroughTheHost) {
    const std::optional<fs::path> chromium = onPath("chromium");
    if (!chromium) {
        GTEST_SKIP() << "chromium is not installed";
    }
    // The last check holds the whole test, browser start included, to under 60 seconds.
    const auto started = std::chrono::steady_clock::now();
    // One folder serves two sides: the agent finds it as Chromium's configuration folder, and
    // Chromium gets it as its user data folder, where it looks for NativeMessagingHosts.
    const fs::path userData = config() / "chromium";
    fs::create_directories(userData);
    auto agent = start("OrvellBrowser", {}, false);
    ASSERT_TRUE(eventually([&] {
        return fs::exists(socketOf(ConnectorDescriptor::browser().machServiceName)) &&
               fs::exists(socketOf(OrvellIdentity::browserBridgeServiceName));
    }));
    EXPECT_TRUE(fs::exists(userData / "NativeMessagingHosts" / "app.orvell.browser.json"));

    // No test extension can carry the product's identifier: its own host name starts the
    // copied program with the product's origin.
    const fs::path script = temp / "e2e-host.sh";
    // The browser passes the test extension's origin to the script, which ignores it and passes
    // the allowed origin instead. With exec the shell becomes OrvellBrowser, so the process the
    // browser started is the one processesRunning() finds.
    writeFile(script, "#!/bin/sh\nexec '" + (programs() / "OrvellBrowser").string() + "' '" +
                          std::string(ChromeNativeHost::allowedOrigin) + "'\n");
    // A freshly written file isn't executable, and the browser has to run the script directly.
    fs::permissions(script, fs::perms::owner_all);
    // Chromium wants an absolute path here and an origin that ends in a slash. Wildcards aren't
    // allowed among the origins.
    JSONObject hostManifest{{"name", std::string(kTestHostName)},
                            {"description", "Orvell test host"},
                            {"path", script.string()},
                            {"type", "stdio"},
                            {"allowed_origins", JSONArray{"chrome-extension://" +
                                                          std::string(kTestExtensionId) + "/"}}};
    writeFile(userData / "NativeMessagingHosts" / (std::string(kTestHostName) + ".json"),
              writeJson(JSONValue(std::move(hostManifest))));
    const fs::path extension = temp / "extension";
    // The "key" fixes the identifier; without it an unpacked extension gets one derived from its
    // folder. "nativeMessaging" permits connectNative, and "tabs" lets the worker see the
    // addresses and titles of tabs.
    JSONObject extensionManifest{{"manifest_version", 3},
                                 {"name", "Orvell test extension"},
                                 {"version", "1.0"},
                                 {"key", std::string(kTestExtensionKey)},
                                 {"permissions", JSONArray{"nativeMessaging", "tabs"}},
                                 {"background", JSONObject{{"service_worker", "worker.js"}}}};
    writeFile(extension / "manifest.json", writeJson(JSONValue(std::move(extensionManifest))));
    writeFile(extension / "worker.js", kTestExtensionWorker);

    auto app = startApp();
    ChildProcess::Options browserOptions = options;
    // The browser runs as several processes. A group of its own lets killGroup() end them together
    // without reaching the test.
    browserOptions.newProcessGroup = true;
    browserOptions.errorFile = temp / "chromium.log";
    ChildProcess browser(
        *chromium,
        {"--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
         "--user-data-dir=" + userData.string(), "--load-extension=" + extension.string(),
         "--disable-extensions-except=" + extension.string(), "about:blank"},
        browserOptions);
    // Nothing has to be clicked: the worker connects to the host as soon as the browser loads the
    // extension.
    waitUntilConnected(*app);

    LoopbackPage page;
    const std::optional<ResultFrame> opened =
        call(*app, "open", "open_page", R"({"url":")" + page.url() + R"(","browser":"CHROME"})");
    ASSERT_TRUE(opened);
    const JSONObject* openedTab = opened->outcome.ifSuccess();
    // gtest evaluates the streamed message only when the assertion fails, which is when
    // ifFailure() has something to point to.
    ASSERT_NE(openedTab, nullptr) << opened->outcome.ifFailure()->message;
    ASSERT_NE(openedTab->find("tabId"), nullptr);
    // The tool gives the identifier as a string although the worker reports Chromium's number, so
    // close_tab below gets it back in quotes.
    const std::string tabId = *openedTab->find("tabId")->ifString();

    const std::optional<ResultFrame> listed = call(*app, "list", "list_tabs", "{}");
    ASSERT_TRUE(listed);
    ASSERT_NE(listed->outcome.ifSuccess(), nullptr) << listed->outcome.ifFailure()->message;
    const std::optional<ResultFrame> closed =
        call(*app, "close", "close_tab", R"({"tabId":")" + tabId + R"("})");
    ASSERT_TRUE(closed);
    ASSERT_NE(closed->outcome.ifSuccess(), nullptr) << closed->outcome.ifFailure()->message;

    // The browser goes; its host follows.
    const fs::path program = programs() / "OrvellBrowser";
    // Proves that a host is running before the browser is killed; otherwise finding none
    // afterwards would show nothing. The agent runs the same program and is left out by its
    // process id.
    EXPECT_FALSE(processesRunning(program, agent->pid()).empty());
    browser.killGroup();
    const auto killed = std::chrono::steady_clock::now();
    bool hostGone = false;
    // The scan comes before the time check, and its result is stored inside the condition, so
    // hostGone holds the latest scan when the loop ends, whether the host left or the 5 seconds
    // ran out.
    while (!(hostGone = processesRunning(program, agent->pid()).empty()) &&
           std::chrono::steady_clock::now() - killed < std::chrono::seconds(5)) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(hostGone);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

}  // namespace
}  // namespace orvell::testing
