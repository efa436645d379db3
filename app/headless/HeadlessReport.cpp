#include "app/headless/HeadlessReport.hpp"

#include <algorithm>

#include "app/headless/TerminalText.hpp"

namespace orvell::app {

std::string HeadlessReport::connectionLine(const ConnectionStatus& status) {
    std::string line = "Connection: ";
    switch (status.kind) {
        case ConnectionStatus::Kind::offline:
            line += "offline";
            break;
        case ConnectionStatus::Kind::needsUpdate:
            line += "this version needs an update";
            break;
        case ConnectionStatus::Kind::connecting:
            line += "connecting";
            break;
        case ConnectionStatus::Kind::connected:
            line += "connected";
            break;
    }
    if (status.text && !status.text->empty()) {
        line += " (" + terminalSafe(*status.text) + ")";
    }
    return line;
}

std::string HeadlessReport::accountLine(const AccountState& state) {
    switch (state.kind) {
        case AccountState::Kind::signedIn:
            return "Account: signed in";
        case AccountState::Kind::signingIn:
            return "Account: signing in";
        case AccountState::Kind::signedOut:
            break;
    }
    return "Account: signed out";
}

HeadlessReport::HeadlessReport(OrvellAppModel& model, std::ostream& output) : output_(output) {
    print(accountLine(model.account()));
    print(connectionLine(model.connection()));
    if (!model.activity().entries().empty()) {
        newestShown_ = model.activity().entries().front().id;
    }
    connection_ = model.observeConnection(
        [this](const ConnectionStatus& status) { print(connectionLine(status)); });
    account_ =
        model.observeAccount([this](const AccountState& state) { print(accountLine(state)); });
    activity_ = model.activity().observe(
        [this](const std::vector<ActivityEntry>& entries) { activityChanged(entries); });
    signInError_ = model.signInError.observe([this](const std::optional<std::string>& error) {
        if (error) {
            print("Sign-in failed: " + terminalSafe(*error));
        }
    });
}

void HeadlessReport::activityChanged(const std::vector<ActivityEntry>& entries) {
    // The entries in front of the newest one shown are new; they print oldest first.
    auto end = entries.end();
    if (newestShown_) {
        end = std::find_if(entries.begin(), entries.end(),
                           [&](const ActivityEntry& entry) { return entry.id == *newestShown_; });
    }
    for (auto entry = std::make_reverse_iterator(end); entry != entries.rend(); ++entry) {
        print(terminalSafe(entry->text));
    }
    if (!entries.empty()) {
        newestShown_ = entries.front().id;
    }
}

void HeadlessReport::print(const std::string& line) {
    output_ << line << std::endl;
}

}  // namespace orvell::app
