/*
 * Turns the model's observable state into lines on an output stream. The constructor prints the
 * account and connection as they stand, then subscribes: changes of those two and sign-in errors
 * print straight from their observers, while connector changes are gathered into one posted look,
 * reportConnectors. That look compares fresh text with what shown_ and needsYou_ remember and
 * prints the differences. Two timers also start a look, one at the end of the grace period and one
 * when a waiting line has had time to settle.
 */
#include "app/headless/HeadlessReport.hpp"

#include <algorithm>

#include "platform/logging/TerminalText.hpp"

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

HeadlessReport::HeadlessReport(OrvellAppModel& model, MainLoop& loop, std::ostream& output,
                               SettingsFiles files)
    : model_(model), loop_(loop), output_(output), files_(std::move(files)), started_(loop.now()) {
    print(accountLine(model.account()));
    print(connectionLine(model.connection()));
    // Entries already in the feed count as shown, so the first change prints just what was added
    // after this point.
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
    watchConnectors();
    graceEnd_ = loop.after(kAgentGrace, [this] { reportConnectors(); });
}

void HeadlessReport::watchConnectors() {
    // The generic parameter lets one callable watch observables of different value types. The
    // value is ignored because the look reads the slots' current state itself.
    const auto changed = [this](const auto&) { connectorsChanged(); };
    for (const std::shared_ptr<ConnectorSlot>& slot : model_.slots()) {
        connectors_.push_back(slot->manifest.observe(changed));
        connectors_.push_back(slot->wantedObservable().observe(changed));
        connectors_.push_back(slot->setUpObservable().observe(changed));
        connectors_.push_back(slot->setup().manifest.observe(changed));
        connectors_.push_back(slot->setup().helperStatus.observe(changed));
        connectors_.push_back(slot->setup().defaultBrowser.observe(changed));
    }
    connectors_.push_back(model_.accountSetup().setup.observe(changed));
}

void HeadlessReport::connectorsChanged() {
    // Once after the change and whatever comes with it on this turn of the loop.
    if (lookPending_) {
        return;
    }
    lookPending_ = true;
    // The posted call can run after the report is gone. alive_ dies with the report, so the weak
    // pointer then fails to lock and `this` is not touched.
    loop_.post([this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.lock()) {
            reportConnectors();
        }
    });
}

// A line first seen at 0 s gives false and sets a look for 2 s. A look at 0.5 s gives false
// without restarting the wait, and the one at 2 s gives true and forgets the line. Different text
// under the same key starts the two seconds over.
bool HeadlessReport::hasStayed(const std::string& key, const std::string& line) {
    const MainLoop::TimePoint now = loop_.now();
    const auto seen = seen_.find(key);
    if (seen != seen_.end() && seen->second.first == line) {
        if (now - seen->second.second >= kSettle) {
            seen_.erase(seen);
            return true;
        }
        return false;
    }
    seen_[key] = {line, now};
    settle_ = loop_.after(kSettle, [this] { reportConnectors(); });
    return false;
}

void HeadlessReport::reportConnectors() {
    // Cleared before the slots are read, so a change made during this look can post another one.
    lookPending_ = false;
    const bool graceOver = loop_.now() - started_ >= kAgentGrace;
    for (const std::shared_ptr<ConnectorSlot>& slot : model_.slots()) {
        const ConnectorID id = slot->id();
        const std::string& name = slot->descriptor().displayName;
        // An empty state means the connector isn't wanted. An undecided connector leaves through
        // `continue` instead, which keeps its shown_ entry and prints nothing.
        std::optional<std::string> state;
        bool waits = false;
        if (slot->isWanted()) {
            if (std::optional<std::string> waiting = waitingLine(*slot, files_)) {
                if (!slot->manifest.get() && !graceOver) {
                    continue;  // its agent may still be starting
                }
                state = terminalSafe(*waiting);
                waits = true;
            } else if (slot->manifest.get() && slot->isOn()) {
                state = name + " is on";
            } else {
                continue;  // its agent hasn't said what it offers yet, or it is being marked set up
            }
        }
        if (!waits) {
            // The wait has ended, so if the same one comes back later it must settle again from
            // zero.
            seen_.erase(name);
        }
        const auto shown = shown_.find(id);
        if (state) {
            if (shown != shown_.end() && shown->second == *state) {
                continue;
            }
            // What is waited for may be done in a moment (a listed folder being shared).
            if (waits && !hasStayed(name, *state)) {
                continue;
            }
            print(*state);
            shown_[id] = std::move(*state);
        } else if (shown != shown_.end()) {
            // "is off" needs an earlier line to answer: a connector that was never reported goes
            // unmentioned.
            shown_.erase(shown);
            print(name + " is off");
        }
    }
    std::optional<std::string> needsYou = model_.needsYouLine();
    if (!needsYou) {
        seen_.erase("");
    }
    // A needs-you line that disappears is forgotten at once and silently, while a new one must
    // first settle. The empty key can hold it beside the connector names in seen_.
    if (needsYou != needsYou_ && (!needsYou || hasStayed("", *needsYou))) {
        needsYou_ = std::move(needsYou);
        if (needsYou_) {
            print(terminalSafe(*needsYou_));
        }
    }
}

void HeadlessReport::activityChanged(const std::vector<ActivityEntry>& entries) {
    // The entries in front of the newest one shown are new; they print oldest first.
    auto end = entries.end();
    // With entries d, c, b, a and b shown last, `end` points at b, so the reverse walk prints c
    // and then d. If nothing was shown yet, or the shown entry has left the feed, the whole feed
    // prints.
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
    // std::endl flushes, so a line reaches a pipe or a log file as it happens.
    output_ << line << std::endl;
}

}  // namespace orvell::app
