/*
 * Drives a settings watcher with a fake file event source and a loop whose time is advanced by
 * hand, so edits land at exact moments. An edit writes a file and fires an event on its folder;
 * once the file has been quiet for kQuiet the watcher reads it, and changed choices reach the
 * connector slots and a hook. Text that doesn't parse is logged and leaves the earlier settings in
 * force. Listed shared folders are sent to the Files agent after it has reported a manifest, and a
 * refusal comes back as a line through another hook.
 */
#include "app/headless/SettingsWatcher.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "platform/files/AtomicFileWriter.hpp"
#include "platform/logging/Logger.hpp"
#include "tests/support/FakeFileEventSource.hpp"
#include "tests/support/SetupFixture.hpp"

namespace orvell::app {
namespace {

using namespace std::chrono_literals;

// The watcher's hooks capture this and write to the counters and to said. The watcher is therefore
// declared last, which destroys it before them, and the object must stay where it was built.
struct Watching : testing::SetupFixture {
    testing::FakeFileEventSource events;
    SettingsFiles files{defaults.file(), folder / "config" / "permissions.json"};
    std::shared_ptr<ConnectorSlot> notes = slot(ConnectorDescriptor::notes());
    std::shared_ptr<ConnectorSlot> filesSlot = slot(ConnectorDescriptor::files());
    int choices = 0;
    int permissions = 0;
    std::vector<std::string> said;
    std::unique_ptr<SettingsWatcher> watcher;

    Watching() {
        // Comes before start(), so the folder already counts as existing when watching begins.
        events.setExists(folder / "config", true);
        watcher = std::make_unique<SettingsWatcher>(
            loop, events, defaults, files, std::vector{notes, filesSlot}, folder / "home",
            Logger("com.quillon.Orvell.Mac", "app"),
            SettingsWatcher::Hooks{[this] { ++choices; }, [this] { ++permissions; },
                                   [this](const std::string& line) { said.push_back(line); }});
        watcher->start();
    }

    // A person's edit: the file written, its folder's event.
    void edit(const std::filesystem::path& file, const std::string& text) {
        // The file is written before the event fires, so whoever handles the event finds the new
        // text. The event goes to the parent folder and carries the file's name, which is how
        // edits of two files in one folder are told apart.
        AtomicFileWriter::writeFile(file, text);
        events.fire(file.parent_path(), FileEvent{{FileEventFlags::write}, file.filename()});
    }
};

// The broken text comes at 0 ms and the whole one at 100 ms. Nothing has changed 1 ms before
// kQuiet has passed since the second edit, so that edit restarted the wait. The empty log shows
// that the broken text was not read at all.
TEST(SettingsWatcherTest, ChoicesInDefaultsTakeEffectOnceTheFileIsQuiet) {
    ScopedLogCapture capture;
    Watching w;
    EXPECT_FALSE(w.notes->isWanted());
    w.edit(w.files.defaults, R"({"OrvellNotesOn": tr)");  // an editor's first step
    w.loop.advance(100ms);
    w.edit(w.files.defaults, R"({"OrvellNotesOn": true, "OrvellNotesSetUp": true})");
    w.loop.advance(SettingsWatcher::kQuiet - 1ms);
    EXPECT_FALSE(w.notes->isWanted());
    w.loop.advance(1ms);
    EXPECT_TRUE(w.notes->isWanted());
    EXPECT_TRUE(w.notes->wasSetUp());
    EXPECT_EQ(w.choices, 1);
    EXPECT_TRUE(capture.messages().empty());
    // Read, not written back.
    EXPECT_EQ(testing::readFile(w.files.defaults),
              R"({"OrvellNotesOn": true, "OrvellNotesSetUp": true})");

    // Another file of the folder, or the same choices again: nothing to tell.
    w.events.fire(w.folder / "config", FileEvent{{FileEventFlags::write}, "login-items.json"});
    // The keys are swapped, so the text differs while the values don't: the comparison is of
    // choices, and the count stays at 1.
    w.edit(w.files.defaults, R"({"OrvellNotesSetUp": true, "OrvellNotesOn": true})");
    w.loop.advance(1s);
    EXPECT_EQ(w.choices, 1);
}

TEST(SettingsWatcherTest, AFileThatDoesNotReadKeepsTheLastGoodSettingsAndIsNamedOnce) {
    ScopedLogCapture capture;
    Watching w;
    w.edit(w.files.defaults, R"({"OrvellNotesOn": true})");
    w.loop.advance(1s);
    ASSERT_TRUE(w.notes->isWanted());

    // The trailing comma here and the missing closing brace in the next edit make both files
    // invalid JSON.
    w.edit(w.files.defaults, R"({"OrvellNotesOn": false,})");
    w.edit(w.files.permissions, R"({"answers": {"REMINDERS": "GRANTED"})");
    w.loop.advance(1s);
    EXPECT_TRUE(w.notes->isWanted());
    // The defaults object keeps the old value too, not just the slot, so code that asks it
    // directly sees the same setting.
    EXPECT_TRUE(w.defaults.boolean("OrvellNotesOn").value_or(false));
    EXPECT_EQ(w.choices, 1);
    EXPECT_EQ(w.permissions, 0);
    // Comparing the whole list also proves that each file is logged once and that nothing else is.
    EXPECT_EQ(
        capture.messages(),
        (std::vector<std::string>{
            w.files.defaults.string() + " doesn't read; the settings read before it stay",
            w.files.permissions.string() + " doesn't read; the answers read before it stay"}));

    // The same answers with the brace closed: the hook now runs for the first time, so a failed
    // read doesn't stop later ones.
    w.edit(w.files.permissions, R"({"answers": {"REMINDERS": "GRANTED"}})");
    w.loop.advance(1s);
    EXPECT_EQ(w.permissions, 1);
}

TEST(SettingsWatcherTest, ListedFoldersAreSharedOnceTheFilesAgentAnswers) {
    Watching w;
    // The replies are laid down before the edit because the agent is asked while the loop
    // advances.
    w.agent->answer("localSettings:reply:", R"({"folders":[]})");
    w.agent->answer("manifestWithReply:", R"({"events":[],"id":"files","name":"Files",)"
                                          R"("permissions":[],"state":"READY","tools":[],)"
                                          R"("version":"1"})");
    // Of these four entries two are sent on. "~/Documents" is resolved against the home folder
    // given to the watcher, "/srv/shared" stays as it is, and the relative path and the number are
    // dropped.
    w.edit(w.files.defaults, R"({"SharedFolders": ["~/Documents", "/srv/shared", "relative", 3]})");
    w.loop.advance(1s);
    EXPECT_TRUE(w.agent->sent().empty());  // its agent hasn't answered yet

    // An empty manifest is enough: what counts is that the agent reported one. The folders read
    // earlier were kept and go out now, without another edit.
    testing::SetupFixture::reported(*w.filesSlot, ConnectorManifest{});
    w.loop.advance(1s);
    std::vector<std::string> paths;
    for (const auto& sent : w.agent->sent()) {
        // Folder requests are picked out by selector, since the record may hold manifest requests
        // as well.
        if (sent.selector == "localSettings:reply:" && sent.argument) {
            const auto request = ConnectorPayload::decode<SharedFolderRequest>(*sent.argument);
            EXPECT_EQ(request.action, SharedFolderAction::add);
            paths.push_back(request.path.value_or(""));
        }
    }
    EXPECT_EQ(paths, (std::vector<std::string>{(w.folder / "home" / "Documents").string(),
                                               "/srv/shared"}));

    // Once per run.
    w.edit(w.files.defaults, R"({"SharedFolders": ["~/Documents"], "OrvellFilesOn": true})");
    w.loop.advance(1s);
    std::size_t asked = 0;
    for (const auto& sent : w.agent->sent()) {
        asked += sent.selector == "localSettings:reply:" ? 1 : 0;
    }
    // The record is not cleared between the edits, so 2 means the two earlier requests and no
    // third for the repeated folder.
    EXPECT_EQ(asked, 2u);
}

// Here the agent has answered before the edit, the reverse of the test above. The line joins the
// connector's name, the path asked for and the agent's own error text.
TEST(SettingsWatcherTest, AFolderTheAgentRefusesIsSaid) {
    Watching w;
    w.agent->answer("localSettings:reply:",
                    R"({"error":"Hidden folders can't be shared.","folders":[]})");
    w.agent->answer("manifestWithReply:", R"({"events":[],"id":"files","name":"Files",)"
                                          R"("permissions":[],"state":"READY","tools":[],)"
                                          R"("version":"1"})");
    testing::SetupFixture::reported(*w.filesSlot, ConnectorManifest{});
    w.edit(w.files.defaults, R"({"SharedFolders": ["/home/ann/.secret"]})");
    w.loop.advance(1s);
    EXPECT_EQ(w.said, std::vector<std::string>{
                          "Files didn't share /home/ann/.secret: Hidden folders can't be shared."});
}

}  // namespace
}  // namespace orvell::app
