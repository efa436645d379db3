#pragma once
// HeadlessReport: what the application without windows tells the person on its standard output,
// one line per event: each change of the connection status ("Connection: connected"), each
// change of the account state ("Account: signed in"), each sign-in failure, each new activity
// entry (its text alone, "Pal listed chats"), each new needs-you line of the menu ("Notes needs
// your OK"), and, for each connector the person wants, each change between "Notes is on" and
// what it waits for ("Notes waits for ...", ConnectorWaits), and "Notes is off" once it is no
// longer wanted. What is waited for is printed once it has stayed so for kSettle, and an agent
// that hasn't answered only after kAgentGrace, so the start-up's own steps print nothing.
// Texts from elsewhere pass through terminalSafe. No account detail is printed beyond the
// activity feed's "Signed in as ...". Main loop only; it stops printing when destroyed.
#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/headless/ConnectorWaits.hpp"
#include "app/model/OrvellAppModel.hpp"

namespace orvell::app {

class HeadlessReport {
public:
    // Longer than an agent's manifest request at start.
    static constexpr std::chrono::seconds kAgentGrace{12};
    // How long something waited for must stay so before it is printed, so that what is done in
    // a moment (a listed folder being shared at start) prints nothing.
    static constexpr std::chrono::seconds kSettle{2};

    // Prints the current connection status and account state at once. `model`, `loop` and
    // `output` outlive the report.
    HeadlessReport(OrvellAppModel& model, MainLoop& loop, std::ostream& output,
                   SettingsFiles files);

    static std::string connectionLine(const ConnectionStatus& status);
    static std::string accountLine(const AccountState& state);

    // Looks at every connector again now (the watchers call it after a change).
    void connectorsChanged();

private:
    void activityChanged(const std::vector<ActivityEntry>& entries);
    void watchConnectors();
    void reportConnectors();
    // Whether `line` has been the one under `key` for kSettle; looks again then when not.
    bool hasStayed(const std::string& key, const std::string& line);
    void print(const std::string& line);

    OrvellAppModel& model_;
    MainLoop& loop_;
    std::ostream& output_;
    SettingsFiles files_;
    std::optional<UUID> newestShown_;
    MainLoop::TimePoint started_;
    bool lookPending_ = false;
    // The last line printed per wanted connector: what it waits for, or that it is on.
    std::map<ConnectorID, std::string> shown_;
    std::optional<std::string> needsYou_;
    ScopedTimer graceEnd_;
    // Lines that wait for kSettle, by connector name ("" for the needs-you line), with when
    // each was first seen.
    std::map<std::string, std::pair<std::string, MainLoop::TimePoint>> seen_;
    ScopedTimer settle_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    Observation connection_;
    Observation account_;
    Observation activity_;
    Observation signInError_;
    std::vector<Observation> connectors_;
};

}  // namespace orvell::app
