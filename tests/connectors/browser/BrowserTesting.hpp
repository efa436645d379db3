/*
 * Lets a test make a tool call as one plain function call, although the connector, broker and
 * extension all work asynchronously. A call frame is built as JSON, decoded and handed to the
 * connector; its commands travel through the broker to a FakeBrowser, whose answers come from its
 * table, and the result lands in a shared slot once the loop has run idle. Tests steer the outcome
 * by changing rules, editing the table or replacing an answer. A browser takes part only after
 * connect, so that has to come before calls that need it.
 */
#pragma once

// A Browser connector on virtual time for tests: a real broker, a memory store, the connector
// with its 18-second command time-out and the loop's wall clock, and a fake extension per
// browser that keeps a table of tabs and answers every command from it. Calls go through
// `handle` with JSON call frames.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "connectors/browser/BrowserConnector.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "platform/runtime/ManualLoop.hpp"
#include "tests/support/FakeBrowserExtension.hpp"

namespace orvell::browser::testing {
// Internal to each test file: clang cannot instrument coroutines of inline functions.
namespace {

using namespace std::chrono_literals;
using orvell::testing::FakeBrowserExtension;

// One browser: its fake extension and the tabs it reports.
class FakeBrowser {
public:
    // The answers capture this and read the table when a command arrives, so edits made later by a
    // test take effect at once. It also means the object must stay where it was built and not be
    // copied or moved.
    FakeBrowser(std::shared_ptr<BrowserBroker> broker, BrowserKind kind)
        : extension(std::move(broker), kind) {
        auto tabOf = [this](const JSONObject& arguments) -> JSONValue {
            const JSONValue* id = arguments.find("tabId");
            // A missing or non-numeric tabId becomes -1, which finds no tab. The reply is then an
            // empty object, and that does not decode as a tab.
            const std::int64_t tabId = id && id->ifNumber() ? id->ifNumber()->exact : -1;
            auto it = tabs.find(tabId);
            return it == tabs.end() ? JSONValue(JSONObject{}) : it->second;
        };
        extension.answer("tab_info", FakeBrowserExtension::valueFrom(tabOf));
        // The map keeps tabs sorted by id, which gives listings a fixed order that tests compare
        // against.
        extension.answer("list_tabs", FakeBrowserExtension::valueFrom([this](const JSONObject&) {
                             JSONArray list;
                             for (const auto& [id, tab] : tabs) {
                                 list.push_back(tab);
                             }
                             return JSONValue(JSONObject{{"tabs", list}});
                         }));
        extension.answer("open_page",
                         FakeBrowserExtension::valueFrom([this](const JSONObject& arguments) {
                             // Ids from 100 up leave the low numbers free for tabs that tests put
                             // in the table themselves.
                             const std::int64_t id = nextTabId++;
                             tabs[id] = tab(id, *arguments.find("url")->ifString());
                             return tabs[id];
                         }));
        extension.answer(
            "navigate", FakeBrowserExtension::valueFrom([this, tabOf](const JSONObject& arguments) {
                // Without a url the table stays as it is, so BACK, FORWARD and RELOAD answer with
                // the current page. With one, the whole entry is replaced: the title is "Page"
                // again and a private tab becomes an ordinary one.
                JSONValue current = tabOf(arguments);
                if (const JSONValue* url = arguments.find("url")) {
                    const std::int64_t id = arguments.find("tabId")->ifNumber()->exact;
                    tabs[id] = tab(id, *url->ifString());
                    return tabs[id];
                }
                return current;
            }));
        // A click or typed text never changes the page here. A test that needs it to lead
        // elsewhere must script the answer.
        extension.answer("click", FakeBrowserExtension::valueFrom(tabOf));
        extension.answer("type_text", FakeBrowserExtension::valueFrom(tabOf));
        // The tab stays in the table, so a later list_tabs from the fake still reports it.
        extension.answer("close_tab", FakeBrowserExtension::value(JSONObject{}));
        // Echoes the address the command expected, as if the page had not moved since the
        // connector looked at it. The command must carry expectUrl, since it is dereferenced
        // unchecked.
        extension.answer("read_page",
                         FakeBrowserExtension::valueFrom([](const JSONObject& arguments) {
                             return JSONValue(JSONObject{{"url", *arguments.find("expectUrl")},
                                                         {"text", "Hello"},
                                                         {"refs", JSONArray{"e1"}}});
                         }));
        extension.answer("screenshot",
                         FakeBrowserExtension::valueFrom([](const JSONObject& arguments) {
                             return JSONValue(JSONObject{{"url", *arguments.find("expectUrl")},
                                                         {"data", "iVBOR"},
                                                         {"mimeType", "image/png"}});
                         }));
    }

    // An absent url or title leaves the key out instead of writing null, which is how tests model
    // a tab whose address or title isn't known.
    static JSONValue tab(std::int64_t id, std::optional<std::string> url,
                         std::optional<std::string> title = "Page", bool incognito = false) {
        JSONObject object{
            {"tabId", id}, {"windowId", 1}, {"active", true}, {"incognito", incognito}};
        if (url) {
            object.set("url", *url);
        }
        if (title) {
            object.set("title", *title);
        }
        return JSONValue(std::move(object));
    }

    FakeBrowserExtension extension;
    std::map<std::int64_t, JSONValue> tabs;
    std::int64_t nextTabId = 100;
};

class BrowserConnectorTest : public ::testing::Test {
protected:
    // Runs after all members are built, so the connector exists. Each test starts with "app"
    // holding write access and open rules.
    BrowserConnectorTest() { setRules(AccessLevel::write, allowingRules()); }

    // Sites ALL, tabs ALL, forms and purchases allowed, 100 actions a day.
    static BrowserRules allowingRules() {
        BrowserRules rules;
        rules.sites.mode = BrowserSitesMode::all;
        rules.tabs = BrowserTabsMode::all;
        rules.allowFormSubmit = true;
        rules.allowPurchases = true;
        return rules;
    }

    // Replaces the rules of one agent and keeps the others. The frame lists every agent in the
    // book because the connector gets the complete set each time; sending only the changed agent
    // would leave the others out.
    void setRules(AccessLevel access, BrowserRules rules, const std::string& agentId = "app") {
        book[agentId] =
            AgentPolicy<BrowserRules>{agentId, "App " + agentId, access, std::move(rules)};
        ConnectorPoliciesFrame<BrowserRules> frame{ConnectorID::browser, {}};
        for (const auto& [id, policy] : book) {
            frame.agents.push_back(policy);
        }
        connector.setPolicies(frame);
    }

    void connect(FakeBrowser& browser) {
        browser.extension.start();
        loop.runUntilIdle();
    }

    // Everything is pasted in unescaped: arguments must already be JSON, and names must not
    // contain quotes. Without an agentId the agent is null. The 30-second deadline is longer than
    // the connector's 18-second command time-out, so a silent extension meets the time-out first.
    static std::string frameJson(const std::string& tool, const std::string& arguments,
                                 const std::optional<std::string>& agentId,
                                 const std::string& connectorName = "browser") {
        return R"({"id":"call-1","connector":")" + connectorName + R"(","tool":")" + tool +
               R"(","arguments":)" + arguments + R"(,"agent":)" +
               (agentId ? R"({"agentId":")" + *agentId + R"(","name":"App"})" : "null") +
               R"(,"deadlineMilliseconds":30000})";
    }

    // Starts a call; its result is set once it is done.
    std::shared_ptr<std::optional<ResultFrame>> start(
        const std::string& tool, const std::string& arguments = "{}",
        std::optional<std::string> agentId = "app", const std::string& connectorName = "browser") {
        // Shared between the caller and the running coroutine, so the slot outlives whichever ends
        // first. It stays empty while the call is pending.
        auto out = std::make_shared<std::optional<ResultFrame>>();
        CallFrame frame = decodeJson<CallFrame>(frameJson(tool, arguments, agentId, connectorName));
        lastCall = spawn(loop, run(connector.handle(std::move(frame)), out));
        return out;
    }

    // For calls that finish without time passing. One still pending when the loop is idle is
    // recorded as a failure, and a placeholder comes back so the test can go on; use start for
    // calls meant to wait.
    ResultFrame call(const std::string& tool, const std::string& arguments = "{}",
                     std::optional<std::string> agentId = "app",
                     const std::string& connectorName = "browser") {
        auto out = start(tool, arguments, std::move(agentId), connectorName);
        loop.runUntilIdle();
        if (!*out) {
            ADD_FAILURE() << tool << " did not finish";
            return ResultFrame{"", CallOutcome::failure({})};
        }
        EXPECT_EQ((*out)->id, "call-1");
        return **out;
    }

    // Both parameters are taken by value so that they live in the coroutine's frame; references
    // would dangle once start has returned.
    static Task<void> run(Task<ResultFrame> task, std::shared_ptr<std::optional<ResultFrame>> out) {
        *out = co_await std::move(task);
    }

    // The wrong outcome is recorded without stopping the test, and an empty object is returned.
    // Code that dereferences fields of the result can still crash after that.
    static JSONObject success(const ResultFrame& result) {
        if (const JSONObject* value = result.outcome.ifSuccess()) {
            return *value;
        }
        ADD_FAILURE() << "failed: " << result.outcome.ifFailure()->message;
        return {};
    }

    static ConnectorFailure failure(const ResultFrame& result) {
        if (const ConnectorFailure* failed = result.outcome.ifFailure()) {
            return *failed;
        }
        ADD_FAILURE() << "succeeded: " << writeJson(JSONValue(*result.outcome.ifSuccess()));
        return {};
    }

    // A tab of `browser` opened by the app through open_page; answers its id text.
    std::string openTab(const std::string& url, const std::string& browserName = "SAFARI") {
        // Goes through the connector and not straight into the table, because only this way is the
        // tab recorded as opened by "app".
        const JSONObject result = success(
            call("open_page", R"({"url":")" + url + R"(","browser":")" + browserName + R"("})"));
        return *result.find("tabId")->ifString();
    }

    // Order matters: the broker and connector hold clocks that read the loop, the connector needs
    // the broker and store, and the fakes need the broker. Members are destroyed in reverse, so
    // the loop goes last.
    ManualLoop loop;
    std::shared_ptr<BrowserBroker> broker =
        BrowserBroker::make(loop, [this] { return loop.now(); });
    std::shared_ptr<BrowserStateStore> store = std::make_shared<BrowserStateStore>(std::nullopt);
    // Takes the wall clock, while the broker above runs on the loop's now.
    BrowserConnector connector{broker, store, 18s, [this] { return loop.wallNow(); }};
    std::map<std::string, AgentPolicy<BrowserRules>> book;
    TaskHandle lastCall;  // the call `start` began last
    FakeBrowser safari{broker, BrowserKind::safari};
    FakeBrowser chrome{broker, BrowserKind::chrome};
};

}  // namespace
}  // namespace orvell::browser::testing
