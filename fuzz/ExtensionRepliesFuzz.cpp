// Feeds arbitrary bytes to the Browser connector as an extension's reply. The first byte picks
// the tool and whether "tab_info" answers with a usable tab; the rest, read as JSON when it is
// JSON and as a text otherwise, is the value of every other command. Every call must end in a
// result frame for its own call id, which writes as JSON; nothing may crash.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "connectors/browser/BrowserConnector.hpp"
#include "fuzz/FuzzChecks.hpp"
#include "platform/runtime/ManualLoop.hpp"

using namespace orvell;
using namespace orvell::browser;
using namespace std::chrono_literals;

namespace {

// The low seven bits of the first input byte, modulo the nine entries, index this table: 0x83
// gives 3, the RELOAD navigation. Adding or reordering entries changes which call a saved input
// makes. Each arguments text must be a JSON object, since it is parsed outside any try block.
const std::pair<const char*, const char*> kCalls[] = {
    {"list_tabs", "{}"},
    {"open_page", R"({"url":"https://example.com/"})"},
    {"navigate", R"({"tabId":"tab_safari_1","url":"https://example.com/next"})"},
    {"navigate", R"({"tabId":"tab_safari_1","action":"RELOAD"})"},
    {"read_page", R"({"tabId":"tab_safari_1","maxCharacters":700})"},
    {"screenshot_tab", R"({"tabId":"tab_safari_1"})"},
    {"click", R"({"tabId":"tab_safari_1","ref":"e3"})"},
    {"type_text", R"({"tabId":"tab_safari_1","ref":"e3","text":"hi","submit":true})"},
    {"close_tab", R"({"tabId":"tab_safari_1"})"},
};

// The shared pointers are taken by value, so the coroutine keeps broker and list alive while it is
// suspended. The list is replaced only once the poll completes; a poll still waiting leaves it as
// it was.
Task<void> pollOnce(std::shared_ptr<BrowserBroker> broker,
                    std::shared_ptr<std::vector<ExtensionCommand>> out) {
    BridgePollRequest request{BrowserKind::safari, std::nullopt, 0};
    BridgePollReply reply = co_await broker->poll(std::move(request));
    *out = std::move(reply.commands);
}

// The connector is a plain pointer and must outlive the task. The result stays empty until the
// handler finishes, which is how the caller tells that the call is still running.
Task<void> callOnce(BrowserConnector* connector, CallFrame frame,
                    std::shared_ptr<std::optional<ResultFrame>> out) {
    *out = co_await connector->handle(std::move(frame));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t choice = data[0];
    const std::string_view rest = fuzzing::inputText(data + 1, size - 1);
    // Input `7` becomes a number, while `abc` becomes a text. That fallback takes the bytes
    // unchecked, so ill-formed UTF-8 can reach the connector here.
    const JSONValue value = fuzzing::readJsonIfValid(rest).value_or(JSONValue(std::string(rest)));
    const bool usableTabInfo = (choice & 0x80) != 0;
    const auto& [tool, arguments] = kCalls[(choice & 0x7F) % std::size(kCalls)];

    // Declared first, so destroyed last: the clocks given to the broker and the connector hold
    // references to it.
    ManualLoop loop;
    auto broker = BrowserBroker::make(loop, [&loop] { return loop.now(); });
    auto store = std::make_shared<BrowserStateStore>(std::nullopt);
    BrowserConnector connector(broker, store, 18s, [&loop] { return loop.wallNow(); });
    BrowserRules rules;
    rules.sites.mode = BrowserSitesMode::all;
    rules.tabs = BrowserTabsMode::all;
    rules.allowFormSubmit = true;
    connector.setPolicies({ConnectorID::browser, {{"app", "App", AccessLevel::write, rules}}});

    auto commands = std::make_shared<std::vector<ExtensionCommand>>();
    spawn(loop, pollOnce(broker, commands));  // connects Safari
    loop.runUntilIdle();

    CallFrame frame;
    frame.id = "fuzz";
    frame.connector = ConnectorID::browser;
    frame.tool = tool;
    frame.arguments = readJson(arguments).objectValue().value();
    // The id has to match the "app" policy set above for those rules to cover this call.
    frame.agent = CallAgent{"app", "App"};
    auto result = std::make_shared<std::optional<ResultFrame>>();
    spawn(loop, callOnce(&connector, frame, result));
    loop.runUntilIdle();

    // One call may need several commands in turn, so each round polls, answers and lets the call
    // go on. The cap ends the exchange even if commands keep coming.
    for (int round = 0; round < 6 && !*result; ++round) {
        spawn(loop, pollOnce(broker, commands));
        loop.runUntilIdle();
        for (const ExtensionCommand& command : *commands) {
            JSONValue reply = value;
            if (command.action == "tab_info" && usableTabInfo) {
                reply = JSONObject{{"tabId", 1},
                                   {"windowId", 1},
                                   {"url", "https://example.com/"},
                                   {"active", true},
                                   {"incognito", false}};
            }
            broker->deliver({command.commandId, true, std::move(reply), std::nullopt});
        }
        // Without this, a next poll that doesn't complete would leave the old commands in place to
        // be answered twice.
        commands->clear();
        loop.runUntilIdle();
    }
    // A call still waiting after the rounds gets the same 18 seconds the connector was built with,
    // and must have ended by then.
    if (!*result) {
        loop.advance(18s);
    }
    if (!*result || (*result)->id != "fuzz") {
        std::abort();
    }
    try {
        (void)writeJson(JsonCodec<ResultFrame>::write(**result));
    } catch (...) {
        std::abort();
    }
    return 0;
}
