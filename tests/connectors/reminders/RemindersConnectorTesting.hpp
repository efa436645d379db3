/*
 * Gives tests one fixture that wires a connector to a fake store, a state and a hand-moved clock.
 * The constructor adds the lists, builds the connector and then sends the policies, an order it
 * needs because the rules contain ids made from the lists. Tests go through `call`, or through
 * `ok`, `okAs` and `failure`, which unpack its result and report an unexpected outcome as a test
 * failure. Store and state are shared pointers, so a test can swap the connector and keep the
 * data.
 */
#pragma once

// The Reminders connector over an in-memory store and state, a fixed zone and the clock of a
// ManualLoop, with calls made as JSON call frames. Three lists: "Home" and "Work" that the store
// lets anyone change, and the read-only "Shared". "app.one" may write in every list and delete;
// "app.reader" may only read.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/reminders/ReminderIdentifierCodec.hpp"
#include "connectors/reminders/RemindersConnector.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "platform/runtime/ManualLoop.hpp"
#include "tests/support/FakeRemindersStore.hpp"

namespace orvell::reminders::testing {

using orvell::testing::FakeRemindersStore;

// An unknown zone fails the test and falls back to UTC, so the caller still gets a usable value.
inline TimeZone zoneNamed(std::string_view identifier) {
    std::optional<TimeZone> zone = TimeZone::named(identifier);
    if (!zone) {
        ADD_FAILURE() << "no zone " << identifier;
        return TimeZone::utc();
    }
    return *zone;
}

// Keeps the events in the order they arrive and counts change notices. The fixture does not attach
// one, so a test that needs it must do so.
class RecordingDelegate final : public RemindersConnectorDelegate {
public:
    void connectorDidEmitEvent(const EventFrame& event) override { events.push_back(event); }
    void connectorDidChange() override { ++changes; }

    std::vector<EventFrame> events;
    int changes = 0;
};

class RemindersConnectorTest : public ::testing::Test {
protected:
    RemindersConnectorTest() {
        // The store and the connector read the same loop, so their times agree to the millisecond.
        store->now = [this] { return loop.wallNow(); };
        home = store->addList("Home");
        work = store->addList("Work", true, "iCloud");
        shared = store->addList("Shared", false);
        connector = makeConnector("Europe/Berlin");
        setPolicies({{"app.one", "WRITE", allWrite()}, {"app.reader", "READ", allWrite()}});
    }

    // Assigning the result to `connector` stands for a restart in another zone: reminders, stamps
    // and snapshot remain.
    std::unique_ptr<RemindersConnector> makeConnector(std::string_view zone) {
        return std::make_unique<RemindersConnector>(store, state, zoneNamed(zone),
                                                    [this] { return loop.wallNow(); });
    }

    struct Policy {
        std::string agentId;
        std::string access;
        std::string rules;  // JSON
    };

    void setPolicies(const std::vector<Policy>& policies) {
        ConnectorPoliciesFrame<JSONValue> frame{ConnectorID::reminders, {}};
        for (const Policy& policy : policies) {
            // The agent id is passed twice, serving as the second text field as well.
            frame.agents.push_back(AgentPolicy<JSONValue>{
                policy.agentId, policy.agentId, fromRawValue<AccessLevel>(policy.access).value(),
                readJson(policy.rules)});
        }
        connector->setPolicies(frame);
    }

    // Rules that show every list, let the app change all three and delete.
    std::string allWrite(std::string_view extra = "") const {
        // `extra` goes in before the closing brace and must begin with a comma, as in
        // `,"changesPerHour":1`.
        return R"({"lists":{"mode":"ALL","listIds":[]},"allowDelete":true,"changeListIds":[")" +
               listId(home) + R"(",")" + listId(work) + R"(",")" + listId(shared) + "\"]" +
               std::string(extra) + "}";
    }

    // Built anew from the key in the state on each use, so the ids tests expect follow that key.
    ReminderIdentifierCodec codec() const {
        return ReminderIdentifierCodec(state->state().idKey.bytes);
    }
    std::string listId(const std::string& identifier) const { return codec().listId(identifier); }
    std::string reminderId(const std::string& identifier) const {
        return codec().reminderId(identifier);
    }

    // Passing nullopt for `agent` sends a frame without an agent. The arguments must be a JSON
    // object.
    ResultFrame call(std::string_view tool, std::string_view arguments = "{}",
                     std::optional<std::string> agent = "app.one") {
        CallFrame frame;
        frame.id = "call-1";
        frame.connector = ConnectorID::reminders;
        frame.tool = std::string(tool);
        frame.arguments = readJson(arguments).objectValue().value();
        if (agent) {
            frame.agent = CallAgent{*agent, *agent};
        }
        frame.deadlineMilliseconds = 30'000;
        ResultFrame result = connector->handle(frame);
        // The answer must carry the id of its call.
        EXPECT_EQ(result.id, "call-1");
        return result;
    }

    // The successful result of a call, or an empty object after a test failure.
    JSONObject ok(std::string_view tool, std::string_view arguments = "{}",
                  std::optional<std::string> agent = "app.one") {
        const ResultFrame result = call(tool, arguments, std::move(agent));
        if (const ConnectorFailure* failure = result.outcome.ifFailure()) {
            ADD_FAILURE() << tool << " failed: " << rawValue(failure->code) << " "
                          << failure->message;
            return {};
        }
        return *result.outcome.ifSuccess();
    }

    template <class T>
    T okAs(std::string_view tool, std::string_view arguments = "{}",
           std::optional<std::string> agent = "app.one") {
        const JSONObject object = ok(tool, arguments, std::move(agent));
        try {
            // Decoding checks the shape of the answer too. An exception becomes a test failure and
            // an empty T.
            return JSONValue(object).decoded<T>();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "result did not read: " << error.what();
            return T{};
        }
    }

    ConnectorFailure failure(std::string_view tool, std::string_view arguments = "{}",
                             std::optional<std::string> agent = "app.one") {
        const ResultFrame result = call(tool, arguments, std::move(agent));
        if (const ConnectorFailure* failure = result.outcome.ifFailure()) {
            return *failure;
        }
        ADD_FAILURE() << tool
                      << " succeeded: " << writeJson(JSONValue(*result.outcome.ifSuccess()));
        return {};
    }

    // A reminder in `list`, created now unless the record says otherwise.
    std::string addReminder(const std::string& list, std::string title, ReminderRecord record = {},
                            std::vector<FakeRemindersStore::StoredAlarm> alarms = {},
                            std::vector<FakeRemindersStore::StoredRule> rules = {}) {
        // These two override whatever the record held, so one record can seed several reminders.
        record.listIdentifier = list;
        record.title = std::move(title);
        return store->addReminder(std::move(record), std::move(alarms), std::move(rules));
    }

    std::int64_t nowMs() const { return wholeMilliseconds(loop.wallNow()); }

    // Declared first and so destroyed last, since the clock functions given to store and connector
    // refer to it.
    ManualLoop loop;
    std::shared_ptr<FakeRemindersStore> store = std::make_shared<FakeRemindersStore>();
    std::shared_ptr<RemindersStateStore> state =
        std::make_shared<RemindersStateStore>(std::nullopt);
    std::unique_ptr<RemindersConnector> connector;
    // The store's identifiers. Calls need them passed through `listId` first.
    std::string home;
    std::string work;
    std::string shared;
};

}  // namespace orvell::reminders::testing
