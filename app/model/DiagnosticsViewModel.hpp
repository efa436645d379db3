#pragma once

// DiagnosticsViewModel: runs the application's own checks and each connector agent's checks,
// publishes them for the diagnostics window and writes them as one log line. Main loop only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/ConnectorSlot.hpp"
#include "kit/protocol/xpc/DiagnosticCheck.hpp"
#include "platform/runtime/Observable.hpp"
#include "platform/runtime/Task.hpp"

namespace orvell::app {

struct ConnectorDiagnostics {
    ConnectorDescriptor descriptor;
    // The agent's checks in its order; none when it did not answer.
    std::optional<std::vector<DiagnosticCheck>> checks;

    bool operator==(const ConnectorDiagnostics&) const = default;
};

class DiagnosticsViewModel {
public:
    DiagnosticsViewModel(std::vector<std::shared_ptr<ConnectorSlot>> slots,
                         std::function<std::vector<DiagnosticCheck>()> appChecksProvider,
                         std::function<Task<void>()> refreshBeforeChecks);

    Observable<std::vector<DiagnosticCheck>> appChecks;
    // Every run's list, told to observers even when equal.
    const std::vector<ConnectorDiagnostics>& connectors() const { return connectors_; }
    [[nodiscard]] Observation observeConnectors(std::function<void()> listener);
    Observable<bool> isRunning{false};

    // One run; a run asked for while one is going returns at once.
    Task<void> run();

    // The log line's text after "Diagnostics: ".
    static std::string logLine(const std::vector<DiagnosticCheck>& appChecks,
                               const std::vector<ConnectorDiagnostics>& connectors);

private:
    std::vector<std::shared_ptr<ConnectorSlot>> slots_;
    std::function<std::vector<DiagnosticCheck>()> appChecksProvider_;
    std::function<Task<void>()> refreshBeforeChecks_;
    std::vector<ConnectorDiagnostics> connectors_;
    Observable<std::uint64_t> connectorsGeneration_{0};
};

}  // namespace orvell::app
