/*
 * Runs one round of checks at a time and publishes the results. A run optionally refreshes first,
 * asks each connector agent in turn, then the application, and finally logs everything as one
 * line. The connector list is a plain member, so a counter beside it carries the change notice to
 * observers.
 */
#include "app/model/DiagnosticsViewModel.hpp"

#include "kit/protocol/json/JsonEnum.hpp"
#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "platform/logging/Logger.hpp"

namespace orvell::app {

DiagnosticsViewModel::DiagnosticsViewModel(
    std::vector<std::shared_ptr<ConnectorSlot>> slots,
    std::function<std::vector<DiagnosticCheck>()> appChecksProvider,
    std::function<Task<void>()> refreshBeforeChecks)
    : slots_(std::move(slots)),
      appChecksProvider_(std::move(appChecksProvider)),
      refreshBeforeChecks_(std::move(refreshBeforeChecks)) {}

// The count itself means nothing to listeners; they are expected to read connectors() when called.
Observation DiagnosticsViewModel::observeConnectors(std::function<void()> listener) {
    return connectorsGeneration_.observe(
        [listener = std::move(listener)](const std::uint64_t&) { listener(); });
}

Task<void> DiagnosticsViewModel::run() {
    if (isRunning.get()) {
        co_return;
    }
    // Nothing suspends between the test above and this line, so on the one main loop two runs
    // can't both get past it.
    isRunning.set(true);
    if (refreshBeforeChecks_) {
        co_await refreshBeforeChecks_();
    }
    // The copy lives in the coroutine's frame, keeping the slots and the loop's iterators valid
    // across each co_await.
    const std::vector<std::shared_ptr<ConnectorSlot>> slots = slots_;
    std::vector<ConnectorDiagnostics> collected;
    for (const auto& slot : slots) {
        std::optional<std::vector<DiagnosticCheck>> checks = co_await slot->client()->diagnostics();
        collected.push_back(ConnectorDiagnostics{slot->descriptor(), std::move(checks)});
    }
    // Replaced before the counter moves, because listeners read this list when they are told.
    connectors_ = collected;
    connectorsGeneration_.set(connectorsGeneration_.get() + 1);
    appChecks.set(appChecksProvider_ ? appChecksProvider_() : std::vector<DiagnosticCheck>{});
    isRunning.set(false);
    static const Logger logger(std::string(OrvellIdentity::appBundleIdentifier), "diagnostics");
    logger.info("Diagnostics: %{public}s", logLine(appChecks.get(), collected));
}

std::string DiagnosticsViewModel::logLine(const std::vector<DiagnosticCheck>& appChecks,
                                          const std::vector<ConnectorDiagnostics>& connectors) {
    std::vector<std::string> parts;
    auto outcome = [](const DiagnosticCheck& check) {
        return std::string(check.passed ? "pass" : "fail");
    };
    for (const DiagnosticCheck& check : appChecks) {
        parts.push_back(check.id + "=" + outcome(check));
    }
    for (const ConnectorDiagnostics& entry : connectors) {
        const std::string id(rawValue(entry.descriptor.id));
        if (!entry.checks) {
            parts.push_back(id + "=unreachable");
            continue;
        }
        // Checks of the messages connector stand bare, as in "access=pass", while another
        // connector with the raw value "x" gives "x.access=pass". An unreachable connector is
        // named by its id in either case.
        const std::string prefix = entry.descriptor.id == ConnectorID::messages ? "" : id + ".";
        for (const DiagnosticCheck& check : *entry.checks) {
            parts.push_back(prefix + check.id + "=" + outcome(check));
        }
    }
    std::string line;
    for (const std::string& part : parts) {
        if (!line.empty()) {
            line.push_back(' ');
        }
        line += part;
    }
    return line;
}

}  // namespace orvell::app
