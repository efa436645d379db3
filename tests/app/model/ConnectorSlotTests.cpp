/*
 * Checks how a connector slot combines the stored choices with the agent's manifest, and how its
 * setup and the diagnostics model talk to agents. The Fixture joins a real ConnectorClient to a
 * fake agent, keeps the defaults in a temporary folder and replaces the desktop services with
 * recording or inactive ones. A test usually scripts the agent, runs a task through finish(),
 * which moves the clock past the client's time-outs, and then reads the slot's state, the defaults
 * or the messages sent. Slots made by one Fixture share its agent, so their messages end up in one
 * list.
 */
#include "app/model/ConnectorSlot.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/DiagnosticsViewModel.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "platform/files/UserDefaults.hpp"
#include "platform/logging/Logger.hpp"
#include "platform/runtime/ManualLoop.hpp"
#include "tests/support/FakeAgent.hpp"
#include "tests/support/FakeApplications.hpp"
#include "tests/support/FakeLoginItems.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgent;

// The permissions are pasted in as they are, so the caller passes finished JSON objects, separated
// by commas if there are several.
std::string manifestWith(const std::string& id, const std::string& permissions) {
    return R"({"events":[],"id":")" + id + R"(","name":"N","permissions":[)" + permissions +
           R"(],"state":"READY","tools":[],"version":"1"})";
}
// Differs from kDenied in the status alone, so swapping the two changes the manifest in just that
// one respect.
const std::string kGranted = R"({"kind":"AUTOMATION","status":"GRANTED"})";
const std::string kDenied = R"({"kind":"AUTOMATION","status":"DENIED"})";

using testing::NoApplications;

// Notes every request before deciding on its result, so an empty list means that nothing was asked
// for, not merely that nothing was opened.
class RecordingWorkspace final : public Workspace {
public:
    std::vector<std::string> opened;
    bool openURL(std::string_view url) override {
        opened.push_back("url " + std::string(url));
        return isOpenableURL(url);
    }
    bool openFolder(const std::filesystem::path& folder) override {
        opened.push_back("folder " + folder.string());
        return true;
    }
    bool reveal(const std::filesystem::path& item) override {
        opened.push_back("reveal " + item.string());
        return true;
    }
    bool openApplication(std::string_view id) override {
        opened.push_back("app " + std::string(id));
        return false;
    }
};

// The environment is built from the members above it, and the defaults from the folder, so the
// order of declaration must be kept.
struct Fixture {
    testing::TemporaryFolder folder;
    ManualLoop loop;
    UserDefaults defaults{folder / "defaults.json"};
    testing::FakeLoginItems loginItems;
    NoApplications applications;
    RecordingWorkspace workspace;
    MemoryPasteboard pasteboard;
    CancellingFolderPicker picker;
    NoSystemSettings systemSettings;
    // The last path stands for the folder of the agents' programs; the pasteboard test expects
    // bin/OrvellMessages from it.
    SetupEnvironment environment{defaults,      applications,   workspace,    pasteboard,
                                 picker,        systemSettings, std::nullopt, folder / "support",
                                 folder / "bin"};
    std::shared_ptr<FakeAgent> agent = std::make_shared<FakeAgent>(loop);

    // Each call makes a new client and endpoint over the one shared agent. Stored choices must be
    // written to the defaults before this is called if the slot is to start from them.
    std::shared_ptr<ConnectorSlot> slot(const ConnectorDescriptor& descriptor) {
        auto endpoint =
            std::make_shared<ConnectorClientEndpoint>(nullptr, nullptr, nullptr, nullptr);
        auto client = std::make_shared<ConnectorClient>(descriptor, endpoint, loop, agent);
        return std::make_shared<ConnectorSlot>(descriptor, client, loginItems, environment);
    }

    // Returns the task's result after the clock has moved on. If the task hasn't finished, the
    // test is marked as failed and a default T is returned, so T needs a default constructor.
    template <class T>
    T finish(Task<T> task) {
        auto result = std::make_shared<std::optional<T>>();
        // The lambda captures nothing and gets the task and the result as parameters. Parameters
        // are moved into the coroutine's frame, while captures would be lost with the temporary
        // lambda at the end of this statement.
        spawn(loop, [](Task<T> t, std::shared_ptr<std::optional<T>> r) -> Task<void> {
            *r = co_await std::move(t);
        }(std::move(task), result));
        // Longer than the client's longest time-out of 180 s, so a request to a silent agent also
        // settles within this step.
        loop.advance(200s);
        EXPECT_TRUE(result->has_value());
        return result->value_or(T{});
    }
    // There is no result to look at, so a task that is still running afterwards isn't reported
    // here; the test's own checks have to show it.
    void finish(Task<void> task) {
        spawn(loop, std::move(task));
        loop.advance(200s);
    }
};

TEST(ConnectorSlotTest, KeysAndOrderOfTheSixSlots) {
    std::vector<std::string> keys;
    // The expected list also fixes the order of all(), which decides the order of the slots.
    for (const ConnectorDescriptor& d : ConnectorDescriptor::all()) {
        keys.push_back(ConnectorSlot::key(d, "On") + " " + ConnectorSlot::key(d, "SetUp"));
    }
    EXPECT_EQ(keys,
              (std::vector<std::string>{
                  "OrvellMessagesOn OrvellMessagesSetUp", "OrvellRemindersOn OrvellRemindersSetUp",
                  "OrvellNotesOn OrvellNotesSetUp", "OrvellPhotosOn OrvellPhotosSetUp",
                  "OrvellFilesOn OrvellFilesSetUp", "OrvellBrowserOn OrvellBrowserSetUp"}));
    // Spaces and tabs in the names must not reach the key, so this connector is stored under
    // OrvellMyNotesOn.
    ConnectorDescriptor spaced(ConnectorID::notes, "My \tNotes", "Orvell My Notes", "a.b");
    EXPECT_EQ(ConnectorSlot::key(spaced, "On"), "OrvellMyNotesOn");
}

TEST(ConnectorSlotTest, StartsFromTheStoredChoices) {
    Fixture f;
    f.defaults.set("OrvellNotesOn", JSONValue(true));
    f.defaults.set("OrvellNotesSetUp", JSONValue(false));
    auto slot = f.slot(ConnectorDescriptor::notes());
    EXPECT_TRUE(slot->isWanted());
    EXPECT_FALSE(slot->wasSetUp());
    // Being wanted isn't enough: with the set-up stored as false the slot stays off.
    EXPECT_FALSE(slot->isOn());
}

// One refresh asks for both the manifest and the local status, but its result speaks only of the
// manifest.
TEST(ConnectorSlotTest, RefreshTellsWhetherTheManifestChanged) {
    Fixture f;
    auto slot = f.slot(ConnectorDescriptor::notes());
    f.agent->answer("manifestWithReply:", manifestWith("notes", kDenied));
    f.agent->answer("localStatusWithReply:",
                    R"({"sendingPaused":[{"agentId":"a","name":"A","pausedAtMilliseconds":1}]})");
    int manifestChanges = 0;
    auto observation = slot->manifest.observe([&](const auto&) { ++manifestChanges; });
    EXPECT_TRUE(f.finish(slot->refresh()));
    EXPECT_EQ(slot->localStatus.get().sendingPaused.size(), 1u);
    // Equal manifests: false, and nobody is told.
    EXPECT_FALSE(f.finish(slot->refresh()));
    EXPECT_EQ(manifestChanges, 1);
    // A silent agent: no manifest, the local status kept, true since there was one.
    f.agent->never("manifestWithReply:");
    f.agent->never("localStatusWithReply:");
    EXPECT_TRUE(f.finish(slot->refresh()));
    EXPECT_FALSE(slot->manifest.get().has_value());
    EXPECT_EQ(slot->localStatus.get().sendingPaused.size(), 1u);
    // Silent again: both none, false.
    EXPECT_FALSE(f.finish(slot->refresh()));
}

TEST(ConnectorSlotTest, SetUpOnceWhenWantedAndComplete) {
    struct Case {
        const char* name;
        bool wanted;
        bool setUpAfter;
    };
    for (const Case& c : {Case{"wanted", true, true}, Case{"unwanted", false, false}}) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto slot = f.slot(ConnectorDescriptor::notes());
        // The choice comes before the refresh, because the set-up is recorded when a manifest with
        // everything granted arrives while the connector is wanted.
        slot->setWanted(c.wanted);
        f.agent->answer("manifestWithReply:", manifestWith("notes", kGranted));
        f.finish(slot->refresh());
        EXPECT_EQ(slot->wasSetUp(), c.setUpAfter);
        // For the unwanted case the key must be missing altogether. A stored false would fail
        // here, since it differs from std::nullopt.
        EXPECT_EQ(f.defaults.boolean("OrvellNotesSetUp"),
                  c.setUpAfter ? std::optional<bool>(true) : std::nullopt);
        EXPECT_EQ(slot->isOn(), c.setUpAfter);
    }
}

// Being on follows the current manifest, while the set-up is remembered. With the permission
// granted, denied and granted again, the slot goes on, off and on without another setWanted().
TEST(ConnectorSlotTest, NeedingThePersonTurnsItOffWithoutForgettingTheSetUp) {
    Fixture f;
    auto slot = f.slot(ConnectorDescriptor::notes());
    slot->setWanted(true);
    f.agent->answer("manifestWithReply:", manifestWith("notes", kGranted));
    f.finish(slot->refresh());
    ASSERT_TRUE(slot->isOn());
    f.agent->answer("manifestWithReply:", manifestWith("notes", kDenied));
    f.finish(slot->refresh());
    EXPECT_FALSE(slot->isOn());
    EXPECT_TRUE(slot->wasSetUp());
    f.agent->answer("manifestWithReply:", manifestWith("notes", kGranted));
    f.finish(slot->refresh());
    EXPECT_TRUE(slot->isOn());
}

TEST(ConnectorSlotTest, SettingAChoiceToItsValueRewritesTheKeyQuietly) {
    Fixture f;
    auto slot = f.slot(ConnectorDescriptor::messages());
    int told = 0;
    auto observation = slot->wantedObservable().observe([&](bool) { ++told; });
    // The slot already starts as unwanted, so observers hear nothing, yet the key goes from
    // missing to a stored false. The later change to true is both stored and announced once.
    slot->setWanted(false);
    EXPECT_EQ(told, 0);
    EXPECT_EQ(f.defaults.boolean("OrvellMessagesOn"), false);
    slot->setWanted(true);
    EXPECT_EQ(told, 1);
    EXPECT_EQ(f.defaults.boolean("OrvellMessagesOn"), true);
}

TEST(SetupViewModelTest, RecordsTheConnectedBrowserAndTheLoginItem) {
    struct Case {
        const char* name;
        std::string permission;
        // The value expected under the CHROME key; std::nullopt means the key was never written.
        // Only a granted permission with Chrome's own target writes it.
        std::optional<bool> chrome;
    };
    const std::vector<Case> cases = {
        {"chrome granted",
         R"({"kind":"BROWSER_EXTENSION","status":"GRANTED","target":"com.google.Chrome"})", true},
        {"other target", R"({"kind":"BROWSER_EXTENSION","status":"GRANTED","target":"x.y"})",
         std::nullopt},
        {"denied", R"({"kind":"BROWSER_EXTENSION","status":"DENIED","target":"com.google.Chrome"})",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto slot = f.slot(ConnectorDescriptor::browser());
        // Hands the manifest straight to update(), so this part needs no answer from the agent.
        slot->setup().update(
            ConnectorPayload::decode<ConnectorManifest>(manifestWith("browser", c.permission)));
        EXPECT_EQ(f.defaults.boolean("OrvellBrowserConnectedCHROME"), c.chrome);
        EXPECT_EQ(f.defaults.boolean("OrvellBrowserConnectedSAFARI"), std::nullopt);
    }
    Fixture f;
    auto slot = f.slot(ConnectorDescriptor::notes());
    // Forces in a status by its number, after the slot was made. The update has to read the login
    // item again and report this value as not found.
    f.loginItems.statuses[ConnectorDescriptor::notes().launchAgentPlistName] =
        static_cast<LoginItemStatus>(9);
    slot->setup().update(std::nullopt);
    EXPECT_EQ(slot->setup().helperStatus.get(), HelperStatus::notFound());
}

// The result tells whether the number of granted items grew: 0 to 0 is false, 0 to 1 is true and 1
// to 1 is false. onChange runs after all three refreshes, whatever the result.
TEST(SetupViewModelTest, RefreshCountsGrantedItemsAndCallsOnChange) {
    Fixture f;
    auto slot = f.slot(ConnectorDescriptor::notes());
    int changes = 0;
    slot->setup().onChange = [&] { ++changes; };
    f.agent->answer("manifestWithReply:", manifestWith("notes", kDenied));
    EXPECT_FALSE(f.finish(slot->setup().refresh()));
    f.agent->answer("manifestWithReply:", manifestWith("notes", kGranted));
    EXPECT_TRUE(f.finish(slot->setup().refresh()));
    EXPECT_FALSE(f.finish(slot->setup().refresh()));
    EXPECT_EQ(changes, 3);
}

TEST(SetupViewModelTest, FolderRequests) {
    {
        // Asking the Files agent for a permission lists the folders afterwards.
        Fixture f;
        auto slot = f.slot(ConnectorDescriptor::files());
        f.agent->answer("localSettings:reply:", R"({"folders":[]})");
        f.finish(slot->setup().requestPermission(PermissionKind::filesAndFolders));
        ASSERT_FALSE(f.agent->sent().empty());
        // Looks at the last message only, so this checks that the folders are listed at the end,
        // not what was sent before.
        EXPECT_EQ(f.agent->sent().back().selector, "localSettings:reply:");
        EXPECT_EQ(f.agent->sent().back().argument, R"({"action":"LIST"})");
        // The flag must be cleared once the request is over, or the setup would go on showing that
        // it is asking.
        EXPECT_FALSE(slot->setup().isAsking.get());
    }
    {
        // An ADD without answer sets the error; a LIST without answer sets nothing.
        Fixture f;
        auto slot = f.slot(ConnectorDescriptor::files());
        f.agent->never("localSettings:reply:");
        // A request left at its defaults is a LIST, so its time-out must pass without an error
        // being shown.
        f.finish(slot->setup().sendFolderRequest(SharedFolderRequest{}));
        EXPECT_EQ(slot->setup().folderError.get(), std::nullopt);
        SharedFolderRequest add;
        add.action = SharedFolderAction::add;
        add.path = "/x";
        f.finish(slot->setup().sendFolderRequest(add));
        EXPECT_EQ(slot->setup().folderError.get(),
                  "Orvell Files didn't answer. If this stays, quit Orvell and open it again.");
        EXPECT_TRUE(slot->setup().folders.get().empty());
    }
    {
        // Other connectors send nothing; a cancelled picker sends nothing.
        Fixture f;
        auto notes = f.slot(ConnectorDescriptor::notes());
        f.finish(notes->setup().sendFolderRequest(SharedFolderRequest{}));
        auto files = f.slot(ConnectorDescriptor::files());
        f.finish(files->setup().addFolder());
        // Both slots use the same agent, so this one check covers the notes request as well as the
        // cancelled picker.
        EXPECT_TRUE(f.agent->sent().empty());
    }
}

TEST(SetupViewModelTest, PasteboardAndWorkspaceActions) {
    Fixture f;
    auto slot = f.slot(ConnectorDescriptor::messages());
    slot->setup().openExtensionsPage();
    EXPECT_EQ(f.pasteboard.text(), "chrome://extensions");
    EXPECT_TRUE(f.workspace.opened.empty());
    slot->setup().openFullDiskAccess();
    // Replaces the earlier text on the pasteboard with the full path of this connector's program.
    EXPECT_EQ(f.pasteboard.text(), (f.folder / "bin" / "OrvellMessages").string());
    // The privacy settings are the desktop's, never a link.
    EXPECT_TRUE(f.workspace.opened.empty());
}

TEST(WorkspaceTest, OpensOnlyWebAndMailLinksWithXdgOpen) {
    std::vector<std::vector<std::string>> started;
    // Takes the place of the function that starts programs, so the test launches nothing and can
    // compare the exact argument list.
    DesktopWorkspace workspace([&](const std::vector<std::string>& arguments) {
        started.push_back(arguments);
        return true;
    });
    EXPECT_FALSE(workspace.openURL(SetupViewModel::contactsSettings));
    EXPECT_FALSE(workspace.openURL("file:///etc/passwd"));
    EXPECT_TRUE(started.empty());
    // The space, the semicolon and the $(x) must arrive unchanged in a single argument, since the
    // link is handed over as a list element and not as part of a command line.
    EXPECT_TRUE(workspace.openURL("https://example.com/a b;$(x)"));
    EXPECT_EQ(
        started,
        (std::vector<std::vector<std::string>>{{"xdg-open", "https://example.com/a b;$(x)"}}));
    EXPECT_FALSE(workspace.openApplication("com.google.Chrome"));
}

TEST(DiagnosticsViewModelTest, RunsOnceAtATimeAndLogsOneLine) {
    ScopedLogCapture log;
    Fixture f;
    std::vector<std::shared_ptr<ConnectorSlot>> slots;
    for (const ConnectorDescriptor& d : ConnectorDescriptor::all()) {
        slots.push_back(f.slot(d));
    }
    // With no agent answering, the run stays suspended at a time-out, which leaves time to start a
    // second one.
    f.agent->never("diagnosticsWithReply:");
    DiagnosticsViewModel model(
        slots,
        [] {
            return std::vector<DiagnosticCheck>{{"signed-in", "S", true, {}}};
        },
        nullptr);
    spawn(f.loop, model.run());
    f.loop.runUntilIdle();
    EXPECT_TRUE(model.isRunning.get());
    // Started while the first run is still going, so it must end without doing anything; a second
    // log line would fail the check below.
    spawn(f.loop, model.run());
    // Six connectors at 30 s each make 180 s, enough even if they are asked one after another.
    f.loop.advance(6 * 30s);
    EXPECT_FALSE(model.isRunning.get());
    EXPECT_EQ(model.connectors().size(), 6u);
    // The app's own check comes first, then the connectors in the order of their slots. A
    // connector without an answer is written as unreachable, not as a failed check.
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{
                  "Diagnostics: signed-in=pass messages=unreachable reminders=unreachable "
                  "notes=unreachable photos=unreachable files=unreachable browser=unreachable"});
}

// Both connectors have the same check ids, db and x. The prefix files. keeps them apart in the
// log, while those of Messages stay bare.
TEST(DiagnosticsViewModelTest, PrefixesEveryConnectorButMessages) {
    const std::vector<DiagnosticCheck> checks{{"db", "D", true, {}}, {"x", "X", false, {}}};
    EXPECT_EQ(DiagnosticsViewModel::logLine({}, {{ConnectorDescriptor::messages(), checks},
                                                 {ConnectorDescriptor::files(), checks}}),
              "db=pass x=fail files.db=pass files.x=fail");
    ScopedLogCapture log;
    Fixture f;
    // With no slots and both functions null, the run must still finish and log its heading with
    // nothing after it.
    DiagnosticsViewModel model({}, nullptr, nullptr);
    f.finish(model.run());
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Diagnostics: "});
}

}  // namespace
}  // namespace orvell::app
