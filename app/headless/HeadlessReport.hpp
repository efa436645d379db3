#pragma once
// HeadlessReport: what the application without windows tells the person on its standard output,
// one line per event: each change of the connection status ("Connection: connected"), each
// change of the account state ("Account: signed in"), each sign-in failure and each new
// activity entry (its text alone, "Pal listed chats"). Texts from elsewhere pass through
// terminalSafe. No account detail is printed beyond the activity feed's "Signed in as ...".
// Main loop only; it stops printing when destroyed.
#include <optional>
#include <ostream>
#include <string>

#include "app/model/OrvellAppModel.hpp"

namespace orvell::app {

class HeadlessReport {
public:
    // Prints the current connection status and account state at once. `model` and `output`
    // outlive the report.
    HeadlessReport(OrvellAppModel& model, std::ostream& output);

    static std::string connectionLine(const ConnectionStatus& status);
    static std::string accountLine(const AccountState& state);

private:
    void activityChanged(const std::vector<ActivityEntry>& entries);
    void print(const std::string& line);

    std::ostream& output_;
    std::optional<UUID> newestShown_;
    Observation connection_;
    Observation account_;
    Observation activity_;
    Observation signInError_;
};

}  // namespace orvell::app
