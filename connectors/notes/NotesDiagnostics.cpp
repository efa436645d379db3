/*
 * Runs the self-test as a chain of checks, each adding one entry to the returned list. The system,
 * installation and permission entries are always there; the folder entry is a failed one unless
 * automation is granted and Notes lists at least one folder, and only then is the note entry
 * added. The list therefore has four or five entries, and a standard exception from the scripting
 * bridge becomes the detail of a failed check.
 */
#include "connectors/notes/NotesDiagnostics.hpp"

#include <charconv>
#include <exception>

#include "connectors/notes/AppleEventNotesScripting.hpp"

namespace orvell::notes {

namespace {

// A check whose detail says what failed; none when it passed.
DiagnosticCheck check(const char* id, const char* title, bool passed,
                      std::string detailWhenFailed = {}) {
    // The detail is dropped when the check passed, so a caller can hand over its failure text
    // without testing first, as the installation check does.
    return DiagnosticCheck{id, title, passed,
                           passed ? std::nullopt : std::optional(std::move(detailWhenFailed))};
}

DiagnosticCheck systemCheck(const SystemVersion& system) {
    if (system.name != "macOS") {
        // Nothing here depends on that system's version: name the one running.
        return DiagnosticCheck{"notes-macos", "macOS version", true, system.description()};
    }
    // Parsing stops at the first character that is not a digit: "15.3" gives 15 and passes, "14.7"
    // gives 14 and fails. Text without a leading number leaves 0, which fails too.
    long major = 0;
    std::from_chars(system.version.data(), system.version.data() + system.version.size(), major);
    return DiagnosticCheck{"notes-macos", "macOS version", major >= 15, "macOS " + system.version};
}

DiagnosticCheck automationCheck(PermissionStatus status) {
    switch (status) {
        case PermissionStatus::granted:
            return check("notes-automation", "Automation of Notes", true);
        case PermissionStatus::denied:
            return check("notes-automation", "Automation of Notes", false,
                         "Turned off in System Settings \u203a Privacy & Security \u203a "
                         "Automation.");
        case PermissionStatus::notDetermined:
            return check("notes-automation", "Automation of Notes", false,
                         "Not asked yet: use Ask Now in Set Up.");
        case PermissionStatus::unknown:
            break;
    }
    // Standing after the switch, this also catches a value outside the four enumerators, so every
    // path returns a check.
    return check("notes-automation", "Automation of Notes", false,
                 "Notes isn't running, so macOS can't say yet.");
}

std::string messageOf(const std::exception& error) {
    return error.what();
}

}  // namespace

std::vector<DiagnosticCheck> NotesDiagnostics::run(NotesScripting& scripting, ScriptHost& host,
                                                   const SystemVersion& system,
                                                   NotesWorkspace& workspace) {
    const bool installed = workspace.isInstalled(AppleEventNotesScripting::notesBundleIdentifier);
    // With false the self-test only reads the permission and never prompts the person.
    const PermissionStatus status = NotesPermissionProbe::automation(host, false);
    std::vector<DiagnosticCheck> checks{
        systemCheck(system),
        check("notes-installed", "Notes is on this Mac", installed, "Notes isn't installed."),
        automationCheck(status),
    };
    const char* foldersId = "notes-folders";
    const char* foldersTitle = "List Notes folders";
    // Only the permission decides whether Notes is scripted; a failed version or installation
    // check does not stop the run by itself.
    if (status != PermissionStatus::granted) {
        checks.push_back(
            check(foldersId, foldersTitle, false, "Skipped until Automation of Notes is allowed."));
        return checks;
    }
    std::vector<NotesFolderRecord> folders;
    try {
        folders = scripting.folders();
    } catch (const std::exception& error) {
        checks.push_back(check(foldersId, foldersTitle, false, messageOf(error)));
        return checks;
    }
    if (folders.empty()) {
        checks.push_back(check(foldersId, foldersTitle, false, "Notes listed no folders."));
        return checks;
    }
    checks.push_back(check(foldersId, foldersTitle, true));
    const char* listId = "notes-list";
    const char* listTitle = "List the notes in a folder (titles and dates only)";
    try {
        // The notes themselves are discarded: the check passes once the call returns, even for an
        // empty folder.
        scripting.notes(folders.front().id);
        checks.push_back(check(listId, listTitle, true));
    } catch (const std::exception& error) {
        checks.push_back(check(listId, listTitle, false, messageOf(error)));
    }
    return checks;
}

}  // namespace orvell::notes
