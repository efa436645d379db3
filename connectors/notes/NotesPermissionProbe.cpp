/*
 * Reads the automation status from the script host and, before prompting, tries to get Notes
 * running. The open's completion and the waiting caller meet in a shared OpenSignal, which works
 * whichever of them comes first.
 */
#include "connectors/notes/NotesPermissionProbe.hpp"

#include <memory>

#include "connectors/notes/AppleEventNotesScripting.hpp"

namespace orvell::notes {

void OpenSignal::signal() {
    {
        std::lock_guard lock(mutex_);
        signalled_ = true;
    }
    changed_.notify_all();
}

bool OpenSignal::waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate lets a signal sent before the wait return true at once, and keeps a spurious
    // wake-up from ending the wait early.
    return changed_.wait_for(lock, limit, [this] { return signalled_; });
}

PermissionStatus NotesPermissionProbe::automation(ScriptHost& host, bool ask) {
    return host.automationStatus(AppleEventNotesScripting::notesBundleIdentifier, ask);
}

PermissionStatus NotesPermissionProbe::requestAutomation(ScriptHost& host,
                                                         NotesWorkspace& workspace,
                                                         const Wait& wait) {
    constexpr std::string_view notes = AppleEventNotesScripting::notesBundleIdentifier;
    if (!workspace.isRunning(notes) && workspace.isInstalled(notes)) {
        // Shared with the completion, which may come after the wait gave up.
        auto opened = std::make_shared<OpenSignal>();
        workspace.openHidden(notes, [opened] { opened->signal(); });
        if (wait) {
            wait(*opened, openWait);
        } else {
            opened->waitFor(openWait);
        }
    }
    // Asked whatever happened above: a wait that ran out or an app that isn't installed does not
    // skip the request.
    return automation(host, true);
}

}  // namespace orvell::notes
