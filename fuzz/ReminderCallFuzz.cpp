// Hands arbitrary bytes, read as JSON, to every Reminders tool as its arguments, through the
// connector's `handle` on a small in-memory store. Every call must answer a result frame with the
// call's id whose JSON text is valid UTF-8. String values "@list", "@readOnly" and "@reminder"
// stand for real ids, so the seeds reach the tools past the lookups.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>

#include "connectors/reminders/ReminderIdentifierCodec.hpp"
#include "connectors/reminders/RemindersConnector.hpp"
#include "fuzz/FuzzChecks.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "tests/support/FakeRemindersStore.hpp"

namespace {

using namespace orvell;
using namespace orvell::reminders;

// The zone is looked up once, on the first call, and kept for later inputs. If the name gives no
// zone, UTC takes its place, so the target still runs.
const TimeZone& zone() {
    static const TimeZone berlin = TimeZone::named("Europe/Berlin").value_or(TimeZone::utc());
    return berlin;
}

// Copies the object and swaps whole string values found in `ids`, so {"list": "@list"} gets the
// real list id. Only members at the top level are looked at: a placeholder inside an array or a
// nested object stays as it is, and so does a longer text that merely contains one. Changes go
// into the copy while the loop walks the original, so setting a member can't disturb the
// iteration.
JSONValue substituted(const JSONValue& value, const std::map<std::string, std::string>& ids) {
    const JSONObject* object = value.ifObject();
    if (object == nullptr) {
        return value;
    }
    JSONObject out = *object;
    for (const auto& [key, member] : *object) {
        if (const std::string* text = member.ifString()) {
            const auto id = ids.find(*text);
            if (id != ids.end()) {
                out.set(key, id->second);
            }
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto arguments = fuzzing::readJsonIfValid(fuzzing::inputText(data, size));
    // Arguments must be an object. The dereference of `input.ifObject()` in the loop below relies
    // on this check, since `substituted` turns an object into an object.
    if (!arguments || !arguments->ifObject()) {
        return 0;
    }
    // Store and state are built anew for each input, so changes made by one input can't alter how
    // the next one runs and a failure can be replayed from its bytes alone.
    auto store = std::make_shared<testing::FakeRemindersStore>();
    auto state = std::make_shared<RemindersStateStore>(std::nullopt);
    const std::string home = store->addList("Home");
    const std::string shared = store->addList("Shared", false);
    ReminderRecord first;
    first.listIdentifier = home;
    first.title = "Milk";
    first.due = DateComponents{2026, 3, 5, 9, 0};
    const std::string milk = store->addReminder(first);
    RemindersConnector connector(store, state, zone(),
                                 [] { return Date(std::chrono::seconds(1'800'000'000)); });

    // The codec must use the key of the same state the connector was given, or the ids made here
    // would not match the connector's own.
    const ReminderIdentifierCodec codec(state->state().idKey.bytes);
    const std::map<std::string, std::string> ids = {{"@list", codec.listId(home)},
                                                    {"@readOnly", codec.listId(shared)},
                                                    {"@reminder", codec.reminderId(milk)}};
    // The rules are as open as this target needs: every list mode, both lists open to changes and
    // deletion on, so that calls get beyond the rule checks. The policy's "app" must stay equal to
    // the agent id in each frame.
    RemindersRules rules;
    rules.lists.mode = RemindersListsMode::all;
    rules.changeListIds = {codec.listId(home), codec.listId(shared)};
    rules.allowDelete = true;
    connector.setPolicies(ConnectorPoliciesFrame<RemindersRules>{
        ConnectorID::reminders, {{"app", "App", AccessLevel::write, rules}}});

    const JSONValue input = substituted(*arguments, ids);
    // The tools run one after another on the same store, so a later tool sees whatever an earlier
    // one changed.
    for (RemindersTool tool : allCases<RemindersTool>()) {
        CallFrame frame;
        frame.id = "fuzz";
        frame.connector = ConnectorID::reminders;
        frame.tool = std::string(rawValue(tool));
        frame.arguments = *input.ifObject();
        frame.agent = CallAgent{"app", "App"};
        const ResultFrame result = connector.handle(frame);
        if (result.id != frame.id) {
            std::abort();
        }
        // The whole frame is written, so ids and error messages are checked for UTF-8 as well as
        // results.
        const std::string text = writeJson(JsonCodec<ResultFrame>::write(result));
        if (!isValidUtf8(text)) {
            std::abort();
        }
    }
    return 0;
}
