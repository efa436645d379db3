#pragma once

// A connector whose tools do what tests need of an agent, with rules kept as JSON values:
//
//   "echo"    answers the arguments
//   "fail"    fails with the arguments' "code" (a wire text) and "message"
//   "wait"    holds the agent's queue for "milliseconds" (at most 10,000), then answers {}
//   "later"   answers {} after "milliseconds" (at most 10,000) without holding the queue
//   "emit"    emits an event with the arguments' "eventId" and keeps it until acknowledged
//   "change"  tells every client the connector changed
//   "send"    reports the sent-message record the arguments hold
//   "approve" asks for approval of the arguments' "request"; answers {"approved": bool}
//   "rules"   answers {"agents": [the ids of the apps it holds rules for]}
//   "fill"    answers {"text": "x" repeated "bytes" times} (at most 64 MiB), for benchmarks
//
// Replay re-emits the held events after the given id (all of them without an id or for an id
// it doesn't hold). A permission request answers the manifest's status for the kind, or UNKNOWN.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agents/common/HostedConnector.hpp"
#include "kit/protocol/connector/ConnectorID.hpp"
#include "kit/protocol/json/JSONValue.hpp"
#include "platform/runtime/MainLoop.hpp"

namespace orvell::testing {

class ScriptedConnector final : public HostedConnector<JSONValue> {
public:
    static constexpr std::int64_t kLongestHold = 10'000;

    // A manifest of every scripted tool whose permissions, all granted, complete the setup of
    // `connector`.
    static ConnectorManifest defaultManifest(ConnectorID connector);

    // `loop` runs the timers of "later"; it must outlive the connector.
    ScriptedConnector(ConnectorID connector, ConnectorManifest manifest, MainLoop& loop);

    // Lowers the longest hold of "wait" and "later" and the longest "fill" (for fuzzing).
    void setLimits(std::int64_t longestHoldMilliseconds, std::int64_t longestFillBytes);

    // Told "<tool> <call id>" as a "wait" or "later" call begins (test programs print it).
    void setOnHold(std::function<void(const std::string&)> onHold);

    ConnectorManifest manifest() override;
    void setPolicies(ConnectorPoliciesFrame<JSONValue> frame) override;
    void handle(CallFrame call, ResultCompletion done) override;
    std::vector<DiagnosticCheck> diagnostics() override;
    std::vector<EventFrame> replayEvents(const std::optional<std::string>& afterEventId) override;
    void acknowledgeEvent(const std::string& eventId) override;
    PermissionStatus requestPermission(std::optional<PermissionKind> kind) override;

    // The ids of the apps it holds rules for, in the frame's order.
    std::vector<std::string> ruleAgents() const;
    // How many calls reached `handle`.
    std::size_t callCount() const;

private:
    CallOutcome run(const CallFrame& call, ResultCompletion& done, bool& answered);

    const ConnectorID connector_;
    const ConnectorManifest manifest_;
    MainLoop& loop_;
    mutable std::mutex mutex_;
    std::function<void(const std::string&)> onHold_;
    std::vector<std::string> ruleAgents_;
    std::vector<EventFrame> held_;
    std::size_t calls_ = 0;
    std::int64_t longestHold_ = kLongestHold;
    std::int64_t longestFill_ = 64LL * 1024 * 1024;
};

}  // namespace orvell::testing
