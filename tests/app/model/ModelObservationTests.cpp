// What the views read and call of the model: the change signals of derived state, the folder
// picker and the desktop's settings.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/OrvellAppModel.hpp"
#include "kit/protocol/json/JsonEnum.hpp"
#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "kit/protocol/xpc/OrvellIdentity.hpp"
#include "tests/support/AppModelHarness.hpp"

namespace orvell::app {
namespace {

using namespace std::chrono_literals;
using Harness = testing::AppModelHarness;
using testing::manifestJson;

// Two different bundles that count as one BrowserKind in the checklist test: going from one to the
// other there leaves the setup listener uncalled.
const ApplicationBundle kChrome{"com.google.Chrome", "Google Chrome", std::nullopt};
const ApplicationBundle kBrave{"com.brave.Browser", "Brave Browser", std::nullopt};

// `permissions` is the JSON text of a permission object, spliced into a manifest whose own status
// stays NEEDS_PERMISSION, even when granted() passes an item that is GRANTED. Going through the
// decoder gives the rows the same type the model takes from an agent.
std::optional<ConnectorManifest> manifest(std::string_view id, std::string_view permissions) {
    return ConnectorPayload::decode<ConnectorManifest>(
        manifestJson(id, "NEEDS_PERMISSION", permissions));
}

// The target stays com.google.Chrome even in rows where the desktop's browser is Brave or none, so
// those rows change the browser and leave the manifest as it was.
std::optional<ConnectorManifest> chromeExtension(std::string_view status) {
    return manifest("browser", R"({"kind":"BROWSER_EXTENSION","status":")" + std::string(status) +
                                   R"(","target":"com.google.Chrome"})");
}

// Unlike chromeExtension(), this writes no target: granted("notes", "AUTOMATION") carries
// {"kind":"AUTOMATION","status":"GRANTED"}.
std::optional<ConnectorManifest> granted(std::string_view id, std::string_view kind) {
    return manifest(id, R"({"kind":")" + std::string(kind) + R"(","status":"GRANTED"})");
}

// One row: the state before, the change, and how often the listener ran for the change.
struct Row {
    const char* name;
    // Runs before the listener is installed, so whatever it signals is not counted.
    std::function<void(Harness&)> before;
    std::function<void(Harness&)> change;
    // An exact count: a second call for one change fails the row just as a missing call does.
    int told;
};

// Runs each row in a harness of its own, counting the calls of the listener that `observe`
// installs after the row's state before.
void expectTold(
    const std::vector<Row>& rows,
    const std::function<Observation(Harness&, std::function<void()>)>& observe,
    const std::function<void(Harness&)>& prepare = [](Harness&) {}) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        // Comes before the row's own state, because the checklist rows use the model straight away
        // and rely on this step to make it.
        prepare(h);
        row.before(h);
        int told = 0;
        // The observation is held in a local so that it lives through the change. Being declared
        // last, it is destroyed before the counter its listener refers to and before the harness.
        const Observation observation = observe(h, [&] { ++told; });
        row.change(h);
        EXPECT_EQ(told, row.told);
    }
}

// Needs h.make() to have run, since it goes through h.model.
SetupViewModel& browserSetup(Harness& h) {
    return h.model->slot(ConnectorID::browser)->setup();
}

TEST(ModelObservation, TheChecklistTellsOncePerChange) {
    // Serves both as a row's state before and, inside the helpers below, as the repeated update
    // that makes the setup look at its inputs again.
    const auto undetermined = [](Harness& h) {
        browserSetup(h).update(chromeExtension("NOT_DETERMINED"));
    };
    // The default written without a word to anyone, then the same manifest again.
    const auto connectedBefore = [undetermined](BrowserKind kind) {
        // The returned closure is stored in a row and runs after this call has ended, so it copies
        // both captures.
        return [undetermined, kind](Harness& h) {
            h.defaults.set(SetupViewModel::browserConnectedKey(kind), JSONValue(true));
            undetermined(h);
        };
    };
    // Swaps the desktop's browser in the fake and then sends the manifest the row started with, so
    // a signal can only come from the browser.
    const auto browserBecomes = [undetermined](std::optional<ApplicationBundle> browser) {
        return [undetermined, browser](Harness& h) {
            h.applications.webBrowser = browser;
            undetermined(h);
        };
    };
    // Each row starts with Chrome as the default browser. That is why the stored connected flag
    // for chrome gives one call and the flag for safari gives none.
    const std::vector<Row> rows{
        {"a manifest that changes one item's status", undetermined,
         [](Harness& h) { browserSetup(h).update(chromeExtension("DENIED")); }, 1},
        {"the same manifest again",
         [](Harness& h) { browserSetup(h).update(chromeExtension("DENIED")); },
         [](Harness& h) { browserSetup(h).update(chromeExtension("DENIED")); }, 0},
        {"the extension connecting writes the default with the new manifest", undetermined,
         [](Harness& h) { browserSetup(h).update(chromeExtension("GRANTED")); }, 1},
        {"the current browser's connected default", undetermined,
         connectedBefore(BrowserKind::chrome), 1},
        {"the other browser's connected default", undetermined,
         connectedBefore(BrowserKind::safari), 0},
        {"a new default browser", undetermined, browserBecomes(std::nullopt), 1},  // Safari
        {"a new default browser of the same kind", undetermined, browserBecomes(kBrave), 0},
        {"the login item waiting for approval and a new manifest, in one update",
         [](Harness& h) { browserSetup(h).update(chromeExtension("DENIED")); },
         [](Harness& h) {
             // Two inputs move here: the login item's status, set in the fake, and the manifest,
             // which goes from DENIED to NOT_DETERMINED. The listener must hear of both in one
             // call, not two.
             h.loginItems.statuses[ConnectorDescriptor::browser().launchAgentPlistName] =
                 LoginItemStatus::requiresApproval;
             browserSetup(h).update(chromeExtension("NOT_DETERMINED"));
         },
         1},
    };
    expectTold(
        rows,
        [](Harness& h, std::function<void()> told) {
            return browserSetup(h).observeSetup(std::move(told));
        },
        [](Harness& h) {
            // Set before the model is made, so the model has Chrome as its browser from the start.
            h.applications.webBrowser = kChrome;
            h.make();
        });
}

ConnectorSlot& notes(Harness& h) {
    return *h.model->slot(ConnectorID::notes);
}

TEST(ModelObservation, ASlotTellsOncePerChangeOfItsState) {
    // Any row that copies this sets it straight into the slot's localStatus, with no agent
    // answering.
    ConnectorLocalStatus paused;
    paused.sendingPaused.push_back(PausedAgent{"a1", "Pal", 1});
    const std::vector<Row> rows{
        {"turning a set-up connector off",
         [](Harness& h) {
             h.turnedOn(ConnectorDescriptor::notes());
             h.make();
             notes(h).setup().update(granted("notes", "AUTOMATION"));
         },
         [](Harness& h) { h.model->turnOff(ConnectorID::notes); }, 1},
        {"marking set up once complete",
         [](Harness& h) {
             // Stores only the on setting, where the next row uses turnedOn(). Here
             // markSetUpIfComplete() still has something to record and tells once; after
             // turnedOn() the same call changes nothing and tells nobody.
             h.defaults.set("OrvellNotesOn", JSONValue(true));
             h.make();
             notes(h).setup().update(granted("notes", "AUTOMATION"));
         },
         [](Harness& h) { notes(h).markSetUpIfComplete(); }, 1},
        {"marking set up with nothing left to do",
         [](Harness& h) {
             h.turnedOn(ConnectorDescriptor::notes());
             h.make();
             notes(h).setup().update(granted("notes", "AUTOMATION"));
         },
         [](Harness& h) { notes(h).markSetUpIfComplete(); }, 0},
        {"a local status with a paused agent", [](Harness& h) { h.make(); },
         [paused](Harness& h) { notes(h).localStatus.set(paused); }, 1},
        {"a refresh that reads the same manifest and local status",
         [](Harness& h) {
             // The first refresh belongs to the state before, so the changes it brings are over
             // when the listener is installed. The second reads the same scripted answer and must
             // stay silent.
             h.turnedOn(ConnectorDescriptor::notes());
             h.agent(ConnectorID::notes)
                 .answer(
                     "manifestWithReply:",
                     manifestJson("notes", "READY", R"({"kind":"AUTOMATION","status":"GRANTED"})"));
             h.make();
             // The refresh is a coroutine on the manual loop. Its result is in the slot only once
             // the loop has been run until idle.
             spawn(h.loop, notes(h).refresh());
             h.loop.runUntilIdle();
         },
         [](Harness& h) {
             spawn(h.loop, notes(h).refresh());
             h.loop.runUntilIdle();
         },
         0},
    };
    // No prepare step is passed: the rows call h.make() themselves, because some must store
    // settings before the model exists.
    expectTold(rows, [](Harness& h, std::function<void()> told) {
        return notes(h).observeState(std::move(told));
    });
}

TEST(ModelObservation, WhatNeedsThePersonTellsOncePerChange) {
    // Takes the whole path of an agent's answer: script the reply, refresh the slot, then drain
    // the loop so the new state is in place on return.
    const auto denied = [](Harness& h, ConnectorID id, const char* json) {
        h.agent(id).answer("manifestWithReply:", json);
        spawn(h.loop, h.model->slot(id)->refresh());
        h.loop.runUntilIdle();
    };
    // The rows below capture this string by reference and pass its c_str(). That holds because
    // expectTold() runs them before this function returns.
    const std::string photosDenied =
        manifestJson("photos", "NEEDS_PERMISSION", R"({"kind":"PHOTOS","status":"DENIED"})");
    const std::vector<Row> rows{
        {"signing in", [](Harness& h) { h.make(); },
         [](Harness& h) {
             // This row stores no credentials first, so the change of account is what the listener
             // hears.
             h.model->setAccount(
                 AccountState::signedIn(DeviceCredentials{"dev-1", "token-1", "pat@example.com"}));
         },
         1},
        {"the onboarding finishing",
         [](Harness& h) {
             h.storeCredentials();
             h.make();
             DeviceSetup document;
             // The row starts at "STEP" and moves to "DONE". Both documents are set directly on
             // the account setup, without a request to the server.
             document.onboarding = DeviceSetup::Onboarding{{}, "STEP"};
             h.model->accountSetup().setup.set(document);
         },
         [](Harness& h) {
             DeviceSetup document;
             document.onboarding = DeviceSetup::Onboarding{{}, "DONE"};
             h.model->accountSetup().setup.set(document);
         },
         1},
        {"the Photos agent answering DENIED for a required item",
         [](Harness& h) {
             // The connector is on but its agent has not answered yet, so the DENIED manifest
             // arrives only in the change.
             h.storeCredentials();
             h.turnedOn(ConnectorDescriptor::photos());
             h.make();
         },
         [&](Harness& h) { denied(h, ConnectorID::photos, photosDenied.c_str()); }, 1},
        {"the default browser changing while Browser needs the person",
         [](Harness& h) {
             h.storeCredentials();
             h.turnedOn(ConnectorDescriptor::browser());
             h.applications.webBrowser = kChrome;
             h.make();
             browserSetup(h).update(chromeExtension("DENIED"));
             // Checks the starting line, so that the single call counted afterwards stands for a
             // real change of text.
             EXPECT_EQ(h.model->needsYouLine(), "Google Chrome needs your OK");
         },
         [](Harness& h) {
             h.applications.webBrowser = kBrave;
             // The manifest is the same and still targets Chrome, yet the line now names Brave, so
             // the name follows the desktop's browser. The checklist listener stays silent for
             // such a swap within one kind, but this one must be told because the wording changes.
             browserSetup(h).update(chromeExtension("DENIED"));
             EXPECT_EQ(h.model->needsYouLine(), "Brave Browser needs your OK");
         },
         1},
        {"the same apps recomputed",
         [&](Harness& h) {
             h.storeCredentials();
             h.turnedOn(ConnectorDescriptor::photos());
             h.make();
             denied(h, ConnectorID::photos, photosDenied.c_str());
         },
         [&](Harness& h) {
             // Repeats the answer from the state before and then sets a default DeviceSetup. Both
             // make the model work out the same result again, so the count stays 0.
             denied(h, ConnectorID::photos, photosDenied.c_str());
             h.model->accountSetup().setup.set(DeviceSetup{});
         },
         0},
    };
    expectTold(rows, [](Harness& h, std::function<void()> told) {
        return h.model->observeAttention(std::move(told));
    });
}

// Picks the folder requests out of everything sent to the files agent, in the order they were
// sent.
std::vector<std::string> folderRequests(Harness& h) {
    std::vector<std::string> out;
    for (const testing::FakeAgent::Sent& sent : h.agent(ConnectorID::files).sent()) {
        if (sent.selector == "localSettings:reply:") {
            // A request without an argument is kept as an empty string, so it still counts and
            // would fail the checks for an empty list.
            out.push_back(sent.argument.value_or(""));
        }
    }
    return out;
}

TEST(ModelObservation, AddingAFolderWaitsForThePickerWithoutHoldingTheLoop) {
    struct Case {
        const char* name;
        // No value stands for a cancelled picker, which must send nothing to the agent.
        std::optional<std::filesystem::path> chosen;
        std::vector<std::string> requests;
    };
    // The requests are compared as exact text, so the expected path has its slashes written as \/
    // just as the encoder writes them.
    const std::vector<Case> cases{
        {"chosen after 5 s",
         "/home/pat/Projects",
         {R"({"action":"ADD","path":"\/home\/pat\/Projects"})"}},
        {"cancelled", std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        // Scripted before the task starts, so the ADD request finds a reply waiting.
        h.agent(ConnectorID::files).answer("localSettings:reply:", R"({"folders":[]})");
        h.picker.answerAfter(5s, c.chosen);
        OrvellAppModel& model = h.make();
        model.spawnTask(model.slot(ConnectorID::files)->setup().addFolder());
        // One millisecond short of the picker's 5 s: the loop has kept running and no request has
        // gone out. The next step, 4999 ms + 1 ms, reaches the answer.
        h.loop.advance(4999ms);
        EXPECT_TRUE(folderRequests(h).empty());
        h.loop.advance(1ms);
        EXPECT_EQ(folderRequests(h), c.requests);
        // Holds for the cancelled case too: the picker is shown once and not again after a
        // refusal.
        ASSERT_EQ(h.picker.asked.size(), 1u);
        EXPECT_EQ(h.picker.asked[0].prompt, "Share");
    }
}

TEST(ModelObservation, AModelGoneWhileThePickerIsOpenIsNeverTouched) {
    Harness h;
    // The picker gives no answer by itself; it waits until the test resolves `held`.
    h.picker.holdOpen();
    OrvellAppModel& model = h.make();
    model.spawnTask(model.slot(ConnectorID::files)->setup().addFolder());
    // Brings addFolder() to the point where it waits on the picker. The check below makes sure of
    // that before the model goes.
    h.loop.runUntilIdle();
    ASSERT_EQ(h.picker.asked.size(), 1u);
    // Destroys the model while its task is still waiting. The reference `model` dangles from here
    // on and must not be used again.
    h.model.reset();
    h.loop.runUntilIdle();
    // The answer comes after the model is gone. Resolving it still succeeds, but nothing may
    // follow from it.
    EXPECT_TRUE(h.picker.held.resolve(std::filesystem::path("/home/pat/Projects")));
    // Gives anything left on the loop, timers included, 200 s to run before checking that no
    // folder request went out.
    h.loop.advance(200s);
    EXPECT_TRUE(folderRequests(h).empty());
}

TEST(ModelObservation, SettingsOpenInTheDesktopsSettingsNeverAsLinks) {
    struct Case {
        const char* name;
        // The result only lets one signature fit all the cases; the loop below ignores it and
        // checks what was opened.
        std::function<bool(SetupViewModel&)> open;
        std::vector<std::string> opened;
    };
    const auto pane = [](PermissionKind kind) {
        return [kind](SetupViewModel& setup) { return setup.openPrivacyPane(kind); };
    };
    const std::vector<Case> cases{
        {"full disk access",
         [](SetupViewModel& setup) {
             // Wrapped with a fixed true to fit the bool signature.
             setup.openFullDiskAccess();
             return true;
         },
         {"pane FULL_DISK_ACCESS"}},
        {"automation", pane(PermissionKind::automation), {"pane AUTOMATION"}},
        {"contacts", pane(PermissionKind::contacts), {"pane CONTACTS"}},
        {"reminders", pane(PermissionKind::reminders), {"pane REMINDERS"}},
        {"photos", pane(PermissionKind::photos), {"pane PHOTOS"}},
        {"files and folders", pane(PermissionKind::filesAndFolders), {"pane FILES_AND_FOLDERS"}},
        {"no pane for an extension", pane(PermissionKind::browserExtension), {}},
        {"login items",
         [](SetupViewModel& setup) { return setup.openLoginItems(); },
         {"login items"}},
        {"the Safari extension",
         [](SetupViewModel& setup) { return setup.openSafariExtensionSettings(); },
         {"extension " + std::string(OrvellIdentity::safariExtensionBundleIdentifier)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.make();
        // The messages connector's setup opens all of these, also the panes for contacts, photos
        // and the Safari extension, so opening does not depend on which connector asks.
        c.open(h.model->slot(ConnectorID::messages)->setup());
        EXPECT_EQ(h.systemSettings.opened, c.opened);
        // The workspace fake would record an opened link, so a fallback to one fails here even if
        // the right pane was opened as well.
        EXPECT_TRUE(h.workspace.opened.empty());
    }
}

}  // namespace
}  // namespace orvell::app
