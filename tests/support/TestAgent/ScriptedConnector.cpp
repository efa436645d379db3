/*
 * A connector whose tools do simple things on request, so that tests can drive an agent from
 * outside. handle counts a call and passes it to run, which picks the tool by name; the outcome
 * goes back through the completion, at once or, for "later", from a loop timer. Emitted events
 * stay in `held_` until acknowledged, and replayEvents sends them again. The mutex guards the
 * changing state, and is let go before sleeping or calling the delegate, the approver or the hold
 * callback, so that those may call back in.
 */
#include "tests/support/TestAgent/ScriptedConnector.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "kit/protocol/connector/BrowserKind.hpp"
#include "kit/protocol/json/JsonRecord.hpp"

namespace orvell::testing {

namespace {

CallOutcome invalid(std::string message) {
    return CallOutcome::failure(
        ConnectorFailure{ConnectorErrorCode::invalidArgument, std::move(message)});
}

std::optional<std::string> textArgument(const JSONObject& arguments, std::string_view key) {
    const JSONValue* value = arguments.find(key);
    return value ? value->stringValue() : std::nullopt;
}

// A whole number of the arguments, limited to [0, most]; none when it is missing or not one.
std::optional<std::int64_t> countArgument(const JSONObject& arguments, std::string_view key,
                                          std::int64_t most) {
    const JSONValue* value = arguments.find(key);
    const std::optional<double> number = value ? value->numberValue() : std::nullopt;
    // Written as a negation so that NaN is refused along with negative numbers.
    if (!number || !(*number >= 0)) {
        return std::nullopt;
    }
    // Limited while still a double, because converting a value too large for the integer is
    // undefined. With `most` 1000, 1e300 gives 1000 and 2.7 gives 2.
    return static_cast<std::int64_t>(std::min<double>(*number, static_cast<double>(most)));
}

// Takes the target before the scope, while the permission itself lists the scope first. A caller
// with only a scope passes nullopt for the target.
ConnectorPermission granted(PermissionKind kind, std::optional<std::string> target = std::nullopt,
                            std::optional<std::string> scope = std::nullopt) {
    return ConnectorPermission{kind, std::move(scope), std::move(target),
                               PermissionStatus::granted};
}

}  // namespace

// The tool names here are those that run answers to and must change together with it. run does not
// consult the manifest, so a manifest listing fewer tools does not disable the others.
ConnectorManifest ScriptedConnector::defaultManifest(ConnectorID connector) {
    ConnectorManifest manifest;
    manifest.id = connector;
    manifest.name = std::string(rawValue(connector));
    manifest.version = "1.0.0";
    manifest.state = ConnectorState::ready;
    manifest.tools = {"echo",   "fail", "wait",    "later", "emit",
                      "change", "send", "approve", "rules", "fill"};
    // The same name that the "emit" tool gives its events.
    manifest.events = {"test.event"};
    // There is no default case: a connector without a case of its own would keep the manifest's
    // initial permissions.
    switch (connector) {
        case ConnectorID::messages:
            manifest.permissions = {granted(PermissionKind::fullDiskAccess),
                                    granted(PermissionKind::automation, "com.apple.MobileSMS"),
                                    granted(PermissionKind::contacts)};
            break;
        case ConnectorID::reminders:
            manifest.permissions = {granted(PermissionKind::reminders)};
            break;
        case ConnectorID::notes:
            manifest.permissions = {granted(PermissionKind::automation, "com.apple.Notes")};
            break;
        case ConnectorID::photos:
            manifest.permissions = {granted(PermissionKind::photos)};
            break;
        case ConnectorID::browser:
            manifest.permissions = {granted(PermissionKind::browserExtension,
                                            std::string(bundleIdentifier(BrowserKind::safari))),
                                    granted(PermissionKind::browserExtension,
                                            std::string(bundleIdentifier(BrowserKind::chrome)))};
            break;
        case ConnectorID::files:
            manifest.permissions = {
                granted(PermissionKind::filesAndFolders, std::nullopt, "Documents")};
            break;
    }
    return manifest;
}

ScriptedConnector::ScriptedConnector(ConnectorID connector, ConnectorManifest manifest,
                                     MainLoop& loop)
    : connector_(connector), manifest_(std::move(manifest)), loop_(loop) {}

// The limits are read when a "wait", "later" or "fill" call starts, so a change does not touch
// calls already holding.
void ScriptedConnector::setLimits(std::int64_t longestHoldMilliseconds,
                                  std::int64_t longestFillBytes) {
    std::lock_guard lock(mutex_);
    longestHold_ = longestHoldMilliseconds;
    longestFill_ = longestFillBytes;
}

void ScriptedConnector::setOnHold(std::function<void(const std::string&)> onHold) {
    std::lock_guard lock(mutex_);
    onHold_ = std::move(onHold);
}

// Read without the mutex: the constructor sets the manifest and the methods below only read it.
ConnectorManifest ScriptedConnector::manifest() {
    return manifest_;
}

// Keeps just the agent ids, in the frame's order, for the "rules" tool. Each frame replaces the
// list, so one without agents clears it.
void ScriptedConnector::setPolicies(ConnectorPoliciesFrame<JSONValue> frame) {
    std::vector<std::string> agents;
    for (const auto& policy : frame.agents) {
        agents.push_back(policy.agentId);
    }
    std::lock_guard lock(mutex_);
    ruleAgents_ = std::move(agents);
}

std::vector<std::string> ScriptedConnector::ruleAgents() const {
    std::lock_guard lock(mutex_);
    return ruleAgents_;
}

// Counts calls as they arrive, so those still waiting, failed or naming an unknown tool are
// included.
std::size_t ScriptedConnector::callCount() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void ScriptedConnector::handle(CallFrame call, ResultCompletion done) {
    {
        // The lock ends with this block because run takes the same mutex again.
        std::lock_guard lock(mutex_);
        ++calls_;
    }
    // run sets this when it has arranged the answer itself. The outcome it returns is then
    // dropped, which keeps the completion from being called twice.
    bool answered = false;
    CallOutcome outcome = run(call, done, answered);
    if (!answered) {
        done(ResultFrame{call.id, std::move(outcome)});
    }
}

CallOutcome ScriptedConnector::run(const CallFrame& call, ResultCompletion& done, bool& answered) {
    const JSONObject& arguments = call.arguments;
    const std::string& tool = call.tool;
    if (tool == "echo") {
        return CallOutcome::success(arguments);
    }
    if (tool == "fail") {
        const auto code = textArgument(arguments, "code");
        // A missing or unknown code becomes internalError, and a missing message becomes empty, so
        // this tool fails in every case.
        const auto parsed = code ? fromRawValue<ConnectorErrorCode>(*code) : std::nullopt;
        return CallOutcome::failure(
            ConnectorFailure{parsed.value_or(ConnectorErrorCode::internalError),
                             textArgument(arguments, "message").value_or("")});
    }
    if (tool == "wait" || tool == "later") {
        std::int64_t longest = 0;
        {
            std::lock_guard lock(mutex_);
            longest = longestHold_;
        }
        // A longer hold is shortened, not refused: with a limit of 500, asking for 2000 holds for
        // 500. A bad argument is answered before the hold callback is told anything.
        const auto milliseconds = countArgument(arguments, "milliseconds", longest);
        if (!milliseconds) {
            return invalid("\"milliseconds\" must be a number of milliseconds.");
        }
        std::function<void(const std::string&)> onHold;
        {
            std::lock_guard lock(mutex_);
            onHold = onHold_;
        }
        if (onHold) {
            // For the tool "wait" and the call id "c1" the line is "wait c1". It is given before
            // the hold begins, so a test can act while the call is pending.
            onHold(tool + " " + call.id);
        }
        // "wait" blocks the calling thread, while "later" returns at once and leaves the thread
        // free.
        if (tool == "wait") {
            std::this_thread::sleep_for(std::chrono::milliseconds(*milliseconds));
            return CallOutcome::success({});
        }
        answered = true;
        // The completion and the id are captured by copy, since the timer runs after this call and
        // its references are gone.
        loop_.after(std::chrono::milliseconds(*milliseconds), [done, id = call.id] {
            done(ResultFrame{id, CallOutcome::success({})});
        });
        return CallOutcome::success({});
    }
    if (tool == "emit") {
        const auto eventId = textArgument(arguments, "eventId");
        if (!eventId) {
            return invalid("\"eventId\" must be a text.");
        }
        // The time comes from the loop's wall clock, so a loop on virtual time gives repeatable
        // stamps.
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
            loop_.wallNow().time_since_epoch());
        EventFrame event{connector_, "test.event", *eventId, now.count(), arguments};
        {
            std::lock_guard lock(mutex_);
            // Held before the delegate is told, so an acknowledgement made during that call finds
            // the event. Without a delegate the event is still kept for a replay.
            held_.push_back(event);
        }
        if (auto delegate = this->delegate()) {
            delegate->connectorDidEmitEvent(event);
        }
        return CallOutcome::success({});
    }
    if (tool == "change") {
        if (auto delegate = this->delegate()) {
            delegate->connectorDidChange();
        }
        return CallOutcome::success({});
    }
    if (tool == "send") {
        try {
            // The whole arguments object is read as the record. A valid one succeeds even when no
            // delegate is there to receive it.
            const auto record = JSONValue(arguments).decoded<SentMessageRecord>();
            if (auto delegate = this->delegate()) {
                delegate->connectorDidSend(record);
            }
            return CallOutcome::success({});
        } catch (const JsonReadError&) {
            return invalid("The arguments are no sent-message record.");
        }
    }
    if (tool == "approve") {
        const JSONValue* request = arguments.find("request");
        try {
            const auto asked =
                request ? request->decoded<SendApprovalRequest>() : SendApprovalRequest{};
            // A missing approver or a missing request gives "approved" false without asking
            // anyone. The empty request built above only fills the variable and is never passed
            // on.
            const bool approved = approver() && request && approver()->approve(asked);
            return CallOutcome::success(JSONObject{{"approved", JSONValue(approved)}});
        } catch (const JsonReadError&) {
            return invalid("\"request\" must be a send approval request.");
        }
    }
    if (tool == "rules") {
        JSONArray agents;
        for (const std::string& agent : ruleAgents()) {
            agents.push_back(JSONValue(agent));
        }
        return CallOutcome::success(JSONObject{{"agents", JSONValue(std::move(agents))}});
    }
    if (tool == "fill") {
        std::int64_t longest = 0;
        {
            std::lock_guard lock(mutex_);
            longest = longestFill_;
        }
        // Sizes above the limit are cut to it. The count covers the text alone: 3 gives "xxx", and
        // the JSON around it comes on top.
        const auto bytes = countArgument(arguments, "bytes", longest);
        if (!bytes) {
            return invalid("\"bytes\" must be a number of bytes.");
        }
        JSONObject::Storage members;
        members.emplace_back("text", JSONValue(std::string(static_cast<std::size_t>(*bytes), 'x')));
        return CallOutcome::success(JSONObject::fromMembers(std::move(members)));
    }
    return CallOutcome::failure(
        ConnectorFailure{ConnectorErrorCode::notFound, "The test agent has no such tool."});
}

std::vector<DiagnosticCheck> ScriptedConnector::diagnostics() {
    return {DiagnosticCheck{"test-agent", "Test agent", true, std::nullopt}};
}

// Replays the held events that follow the named one, oldest first, both to the delegate and as the
// result. With a, b and c held, "a" gives b and c.
std::vector<EventFrame> ScriptedConnector::replayEvents(
    const std::optional<std::string>& afterEventId) {
    std::vector<EventFrame> events;
    {
        std::lock_guard lock(mutex_);
        auto from = held_.begin();
        if (afterEventId) {
            auto named = std::find_if(held_.begin(), held_.end(), [&](const EventFrame& e) {
                return e.eventId == *afterEventId;
            });
            // An id that is not held, perhaps because it was acknowledged, leaves the start at the
            // beginning, so everything held is replayed.
            if (named != held_.end()) {
                from = std::next(named);
            }
        }
        // Copied so that the delegate can acknowledge events during the replay without disturbing
        // the loop over them.
        events.assign(from, held_.end());
    }
    if (auto delegate = this->delegate()) {
        for (const EventFrame& event : events) {
            delegate->connectorDidEmitEvent(event);
        }
    }
    return events;
}

// Removes just the events with this id, not earlier ones; an unknown id changes nothing.
void ScriptedConnector::acknowledgeEvent(const std::string& eventId) {
    std::lock_guard lock(mutex_);
    std::erase_if(held_, [&](const EventFrame& e) { return e.eventId == eventId; });
}

// Asks nobody and changes nothing: it reports the status in the manifest, or unknown when no kind
// is given or the manifest does not list it.
PermissionStatus ScriptedConnector::requestPermission(std::optional<PermissionKind> kind) {
    if (!kind) {
        return PermissionStatus::unknown;
    }
    const auto permission = manifest_.permission(*kind);
    return permission ? permission->status : PermissionStatus::unknown;
}

}  // namespace orvell::testing
