#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 takes the Boolean of a ScriptValue built inside an initializer list for uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include "connectors/notes/AppleEventNotesScripting.hpp"
#include "connectors/notes/NotesDiagnostics.hpp"
#include "connectors/notes/NotesPermissionProbe.hpp"
#include "connectors/notes/standin/StandInNotesApp.hpp"
#include "connectors/notes/standin/StandInNotesWorkspace.hpp"
#include "tests/support/ScriptedScriptHost.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::notes {
namespace {

using orvell::testing::ScriptedScriptHost;
using List = ScriptValue::List;

// The flags are set by the test and the bundle id is ignored. openHidden either completes before
// it returns or never does, which gives both outcomes of a wait without a second thread, and it
// leaves running as it was.
class FakeWorkspace final : public NotesWorkspace {
public:
    bool installed = true;
    bool running = false;
    bool completes = true;
    int opens = 0;

    bool isInstalled(std::string_view) override { return installed; }
    bool isRunning(std::string_view) override { return running; }
    void openHidden(std::string_view, std::function<void()> completion) override {
        ++opens;
        if (completes) {
            completion();
        }
    }
};

TEST(NotesPermissionProbeTest, StartsNotesBeforeAsking) {
    struct Case {
        bool installed;
        bool running;
        bool completes;
        int opens;
        int waits;
    };
    // Notes is opened, and waited for, only when it is installed and not yet running; in the other
    // two cases the question is put at once.
    const Case cases[] = {
        {true, false, true, 1, 1},
        {true, false, false, 1, 1},  // the wait ends by its limit
        {true, true, true, 0, 0},
        {false, false, true, 0, 0},
    };
    for (const Case& c : cases) {
        auto host = std::make_shared<ScriptedScriptHost>();
        host->setAutomation(PermissionStatus::denied);
        FakeWorkspace workspace;
        workspace.installed = c.installed;
        workspace.running = c.running;
        workspace.completes = c.completes;
        int waits = 0;
        // Stands in for the real wait. Looking at the signal with a limit of 0 ms tells whether
        // completion was already signalled, so the case that runs into the 15 s limit costs no
        // time.
        const auto wait = [&](OpenSignal& signal, std::chrono::milliseconds limit) {
            ++waits;
            EXPECT_EQ(limit, std::chrono::milliseconds(15'000));
            EXPECT_EQ(signal.waitFor(std::chrono::milliseconds(0)), c.completes);
        };
        // The host's answer is passed on in all four cases, even when the wait ran out or Notes is
        // not installed.
        EXPECT_EQ(NotesPermissionProbe::requestAutomation(*host, workspace, wait),
                  PermissionStatus::denied);
        EXPECT_EQ(workspace.opens, c.opens);
        EXPECT_EQ(waits, c.waits);
        // Exactly one request, with the flag that lets the system ask the user; the plain status
        // check at the end passes false.
        EXPECT_EQ(host->automationAsks(), std::vector<bool>{true});
    }
    ScriptedScriptHost host;
    host.setAutomation(PermissionStatus::notDetermined);
    EXPECT_EQ(NotesPermissionProbe::automation(host, false), PermissionStatus::notDetermined);
    EXPECT_EQ(host.automationAsks(), std::vector<bool>{false});
}

TEST(NotesDiagnosticsTest, ChecksWhatTheConnectorNeeds) {
    const SystemVersion sonoma{"macOS", "14.6.0"};
    const SystemVersion sequoia{"macOS", "15.0.0"};
    struct Case {
        const char* name;
        SystemVersion system;
        bool installed;
        PermissionStatus status;
        ScriptRun folders;
        ScriptRun notes;
        std::vector<DiagnosticCheck> checks;
    };
    // The explicit ScriptValue keeps this a list holding one row; a bare List inside List can be
    // taken as a copy of the inner one.
    const List oneFolder{ScriptValue(List{"f1", "Notes", "iCloud", "", false})};
    // An empty folder still answers with its six columns, each without entries, and that passes
    // the check.
    const List noNotes{List{}, List{}, List{}, List{}, List{}, List{}};
    const std::string permission(AppleEventNotesScripting::permissionText);
    // Version 14.6.0 fails and 15.0.0 passes, but a failure here does not stop the later checks,
    // as the "macOS 14" case shows.
    const DiagnosticCheck macos14{"notes-macos", "macOS version", false, "macOS 14.6.0"};
    const DiagnosticCheck macos15{"notes-macos", "macOS version", true, "macOS 15.0.0"};
    const DiagnosticCheck installed{"notes-installed", "Notes is on this Mac", true, std::nullopt};
    const DiagnosticCheck granted{"notes-automation", "Automation of Notes", true, std::nullopt};
    // A skipped check is reported as not passed, so the list cannot look complete while the
    // permission is missing.
    const DiagnosticCheck skipped{"notes-folders", "List Notes folders", false,
                                  "Skipped until Automation of Notes is allowed."};
    const DiagnosticCheck folders{"notes-folders", "List Notes folders", true, std::nullopt};
    const char* listTitle = "List the notes in a folder (titles and dates only)";
    // The list ends where going on makes no sense. Without the permission the folders are skipped
    // and the notes check is left out, giving four entries; the same number results when the
    // folders fail or there are none, as there is then no folder to list. The other cases reach
    // all five, including the one where listing the notes fails.
    const Case cases[] = {
        {"all pass",
         sequoia,
         true,
         PermissionStatus::granted,
         ScriptRun::done(oneFolder),
         ScriptRun::done(noNotes),
         {macos15, installed, granted, folders, {"notes-list", listTitle, true, std::nullopt}}},
        {"macOS 14",
         sonoma,
         true,
         PermissionStatus::granted,
         ScriptRun::done(oneFolder),
         ScriptRun::done(noNotes),
         {macos14, installed, granted, folders, {"notes-list", listTitle, true, std::nullopt}}},
        {"not installed",
         sequoia,
         false,
         PermissionStatus::unknown,
         ScriptRun::done(oneFolder),
         ScriptRun::done(noNotes),
         {macos15,
          {"notes-installed", "Notes is on this Mac", false, "Notes isn't installed."},
          {"notes-automation", "Automation of Notes", false,
           "Notes isn't running, so macOS can't say yet."},
          skipped}},
        {"denied",
         sequoia,
         true,
         PermissionStatus::denied,
         ScriptRun::done(oneFolder),
         ScriptRun::done(noNotes),
         {macos15,
          installed,
          {"notes-automation", "Automation of Notes", false,
           "Turned off in System Settings \u203a Privacy & Security \u203a Automation."},
          skipped}},
        {"not asked",
         sequoia,
         true,
         PermissionStatus::notDetermined,
         ScriptRun::done(oneFolder),
         ScriptRun::done(noNotes),
         {macos15,
          installed,
          {"notes-automation", "Automation of Notes", false,
           "Not asked yet: use Ask Now in Set Up."},
          skipped}},
        {"no folders",
         sequoia,
         true,
         PermissionStatus::granted,
         ScriptRun::done(List{}),
         ScriptRun::done(noNotes),
         {macos15,
          installed,
          granted,
          {"notes-folders", "List Notes folders", false, "Notes listed no folders."}}},
        {"folders fail",
         sequoia,
         true,
         PermissionStatus::granted,
         ScriptRun::failed(-1743),
         ScriptRun::done(noNotes),
         {macos15, installed, granted, {"notes-folders", "List Notes folders", false, permission}}},
        {"notes fail",
         sequoia,
         true,
         PermissionStatus::granted,
         ScriptRun::done(oneFolder),
         ScriptRun::failed(-1712),
         {macos15,
          installed,
          granted,
          folders,
          {"notes-list", listTitle, false, "Notes didn't answer in time."}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = std::make_shared<ScriptedScriptHost>();
        host->setAutomation(c.status);
        // Both answers are set in each case, even where the checks end earlier, so a missing entry
        // comes from the checks and not from a host without an answer.
        host->answer("ovfolders", c.folders);
        host->answer("ovnotes", c.notes);
        // running stays false throughout, so the automation result follows the status given by the
        // host and not this flag.
        FakeWorkspace workspace;
        workspace.installed = c.installed;
        AppleEventNotesScripting scripting(host);
        EXPECT_EQ(NotesDiagnostics::run(scripting, *host, c.system, workspace), c.checks);
        for (const auto& call : host->calls()) {
            // Of the folders just the one listed is asked, by the id in its row. Where the checks
            // end before this step the loop finds no such call and proves nothing.
            if (call.handler == "ovnotes") {
                EXPECT_EQ(call.arguments, std::vector<std::string>{"f1"});
            }
        }
    }
    // Another system is named and passes.
    auto host = std::make_shared<ScriptedScriptHost>();
    FakeWorkspace workspace;
    AppleEventNotesScripting scripting(host);
    const SystemVersion debian{"Debian GNU/Linux 12 (bookworm)", "12.0.0"};
    // This host has no answers set, so just the first entry, the system check, is looked at.
    const DiagnosticCheck first = NotesDiagnostics::run(scripting, *host, debian, workspace)[0];
    EXPECT_TRUE(first.passed);
    EXPECT_EQ(first.detail, debian.description());
}

TEST(StandInNotesWorkspaceTest, NotesIsInstalledWhileItsStoreExists) {
    orvell::testing::TemporaryFolder folder;
    // Made before the app, while there is no store file yet; the same object must notice the file
    // later.
    StandInNotesWorkspace workspace(folder / "notes.sqlite");
    EXPECT_FALSE(workspace.isInstalled("com.apple.Notes"));
    // Constructing the app creates the store file, which is all that changes between the two
    // answers.
    StandInNotesApp app(folder / "notes.sqlite");
    EXPECT_TRUE(workspace.isInstalled("com.apple.Notes"));
    EXPECT_TRUE(workspace.isRunning("com.apple.Notes"));
    // The store speaks for Notes alone, so another bundle id is not installed even though the file
    // exists.
    EXPECT_FALSE(workspace.isInstalled("com.apple.MobileSMS"));
    bool completed = false;
    workspace.openHidden("com.apple.Notes", [&] { completed = true; });
    // The completion has run by the time openHidden returns, so a caller that waits on it does not
    // have to wait for its limit.
    EXPECT_TRUE(completed);
}

}  // namespace
}  // namespace orvell::notes
