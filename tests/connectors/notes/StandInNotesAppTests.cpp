#include <gtest/gtest.h>

#include <thread>

#include "connectors/notes/AppleEventNotesScripting.hpp"
#include "connectors/notes/standin/NoteBodyText.hpp"
#include "connectors/notes/standin/StandInNotesApp.hpp"
#include "kit/protocol/connector/ConnectorError.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "platform/state/StampCounter.hpp"
#include "tests/support/NotesFixture.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::notes {
namespace {

using testing::NotesFixtureIds;
using testing::TemporaryFolder;
using Time = std::chrono::system_clock::time_point;

// A whole number of milliseconds, so a time survives storage in milliseconds and still compares
// equal.
const Time kBase = Time(std::chrono::milliseconds(1'700'000'000'000));

// The order of the members matters: the folder gives app its path, app is filled to get ids, and
// scripting is built on app. On destruction the folder goes last, after the file in it is no
// longer used. The clock captures this, so a StandIn must stay where it was made; a copy or move
// would leave the app reading the old object's time.
struct StandIn {
    TemporaryFolder folder;
    Time now = kBase;
    std::shared_ptr<StandInNotesApp> app =
        std::make_shared<StandInNotesApp>(folder / "notes.sqlite", nullptr, [this] { return now; });
    NotesFixtureIds ids = testing::populateNotesFixture(*app, kBase);
    AppleEventNotesScripting scripting{app};
};

// Lets a test compare an error as a value. If nothing is thrown, it records a failure and returns
// a placeholder so the caller can go on; exceptions of other types pass through.
ConnectorError errorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const ConnectorError& error) {
        return error;
    }
    ADD_FAILURE() << "no failure";
    return ConnectorError::internalError("none");
}

// Blocks and line breaks become newlines, without one at the end, and scripts and styles vanish
// with their content.
TEST(NoteBodyTextTest, MakesPlainTextFromHTML) {
    struct Case {
        std::string html;
        std::string text;
    };
    // A <br> just before a closing </div> adds no line of its own, as "a\nb\nc" shows, but a <div>
    // holding only a <br> is an empty line. The case with a zero byte passes its length of 14,
    // since the literal would otherwise end at that byte. Each invalid byte becomes its own
    // replacement character, so \xFF\xFE gives two.
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"<div>One</div><div>Two</div>", "One\nTwo"},
        {"<p>A</p><h1>B</h1><h6>C</h6><ul><li>D</li><li>E</li></ul>", "A\nB\nC\nD\nE"},
        {"<div>a<br>b<br></div><div>c</div>", "a\nb\nc"},
        {"<div><br></div><div>after an empty line</div>", "\nafter an empty line"},
        {"<div>Milk &amp; eggs &lt;3</div>", "Milk & eggs <3"},
        {"<div>x<script>alert(1)</script><style>p{}</style>y</div>", "xy"},
        {"<div>Caf\u00e9</div>", "Caf\u00e9"},
        {std::string("<div>a\0b</div>", 14), "a\uFFFDb"},
        {"<div>bad \xFF\xFE bytes</div>", "bad \uFFFD\uFFFD bytes"},
        {"<!DOCTYPE html SYSTEM \"http://example.invalid/x.dtd\"><div>d</div>", "d"},
        {"<div><b>bold</b> <i>it</i></div>", "bold it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.html);
        const std::optional<std::string> text = noteBodyPlainText(c.html);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, c.text);
        EXPECT_TRUE(isValidUtf8(*text));
    }
    // 20,000 nested elements, none of them closed, must still give a text. A conversion that
    // recursed for each level could run out of stack here.
    std::string deep;
    for (int i = 0; i < 20000; ++i) {
        deep += "<div>";
    }
    EXPECT_TRUE(noteBodyPlainText(deep + "x"));
    // The limit is inclusive and counts bytes: a body of exactly maximumBodyBytes converts, one
    // more gives no text at all.
    EXPECT_TRUE(noteBodyPlainText(std::string(maximumBodyBytes, 'a')));
    EXPECT_FALSE(noteBodyPlainText(std::string(maximumBodyBytes + 1, 'a')));
    EXPECT_EQ(noteNameFromPlainText("First\nSecond"), "First");
    EXPECT_EQ(noteNameFromPlainText(""), "");
}

// Opens the same file three times: new, again to show that nothing is added twice, and then with a
// permissions store.
TEST(StandInNotesAppTest, AFreshStoreHasOneAccountAndFolder) {
    TemporaryFolder folder;
    // The "sub" folder doesn't exist yet, so opening the app has to create it.
    const auto file = folder / "sub" / "notes.sqlite";
    {
        auto app = std::make_shared<StandInNotesApp>(file);
        AppleEventNotesScripting scripting(app);
        const auto folders = scripting.folders();
        ASSERT_EQ(folders.size(), 1u);
        EXPECT_EQ(folders[0].name, "Notes");
        EXPECT_EQ(folders[0].accountName, "On this computer");
        EXPECT_EQ(folders[0].id.substr(0, 13), "x-coredata://");
        EXPECT_NE(folders[0].id.find("/ICFolder/p"), std::string::npos);
    }
    // Reopened, it keeps its store UUID and its folder.
    auto again = std::make_shared<StandInNotesApp>(file);
    EXPECT_EQ(AppleEventNotesScripting(again).folders().size(), 1u);
    EXPECT_EQ(StandInNotesApp::defaultLocation().filename(), "notes.sqlite");
    EXPECT_EQ(StandInNotesApp::defaultLocation().parent_path().filename(), "Orvell Stand-ins");

    // With a permissions store, automation starts undetermined and asking records GRANTED.
    auto permissions = std::make_shared<StandInPermissions>(folder / "permissions.json");
    auto asked = std::make_shared<StandInNotesApp>(file, permissions);
    AppleEventNotesScripting scripting(asked);
    // The second argument says whether to ask. With false the status is only reported and stays
    // undetermined, so the folder call after it is still refused.
    EXPECT_EQ(asked->automationStatus("com.apple.Notes", false), PermissionStatus::notDetermined);
    EXPECT_EQ(errorOf([&] { scripting.folders(); }).code(), ConnectorErrorCode::needsPermission);
    EXPECT_EQ(asked->automationStatus("com.apple.Notes", true), PermissionStatus::granted);
    EXPECT_EQ(scripting.folders().size(), 1u);
    // Once denied, asking again doesn't turn the answer into granted.
    asked->setAutomation(PermissionStatus::denied);
    EXPECT_EQ(asked->automationStatus("com.apple.Notes", true), PermissionStatus::denied);
    EXPECT_EQ(errorOf([&] { scripting.folders(); }).code(), ConnectorErrorCode::needsPermission);
}

// Reads the fixture's folders and notes through each reading call, without changing any of them.
TEST(StandInNotesAppTest, ListsFoldersAndNotes) {
    StandIn s;
    std::vector<std::string> names;
    for (const NotesFolderRecord& folder : s.scripting.folders()) {
        names.push_back(folder.accountName + "/" + folder.name);
        if (folder.id == s.ids.projects) {
            EXPECT_EQ(folder.parentId, s.ids.work);
        }
        // Old Stuff lies inside Recently Deleted, which isn't itself listed below, so a parent id
        // may point to a folder the caller never receives.
        if (folder.id == s.ids.oldStuff) {
            EXPECT_EQ(folder.parentId, s.ids.recentlyDeleted);
        }
        EXPECT_EQ(folder.shared, folder.id == s.ids.family);
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"On this computer/Notes", "iCloud/Work", "iCloud/Projects",
                                        "iCloud/Family", "iCloud/Notes", "iCloud/Old Stuff"}));

    // The order is by modification, not creation: the first note was created 72 hours before kBase
    // but changed one hour before it.
    const std::vector<NoteRecord> work = s.scripting.notes(s.ids.work);
    ASSERT_EQ(work.size(), 2u);
    EXPECT_EQ(work[0].id, s.ids.cafe);  // newest first
    EXPECT_EQ(work[0].name, "Caf\u00e9 cr\u00e8me");
    EXPECT_EQ(work[0].modifiedAt, kBase - std::chrono::hours(1));
    EXPECT_EQ(work[0].createdAt, kBase - std::chrono::hours(72));
    EXPECT_TRUE(work[1].passwordProtected);
    EXPECT_TRUE(s.scripting.notes(s.ids.family).at(0).shared);
    EXPECT_TRUE(s.scripting.notes(s.ids.cloudNotes).empty());

    // Work holds two notes but gives one text, because the protected note is left out rather than
    // returned empty.
    EXPECT_EQ(s.scripting.plaintexts(s.ids.work),
              (std::map<std::string, std::string>{
                  {s.ids.cafe,
                   "Caf\u00e9 cr\u00e8me\nCr\u00e8me br\u00fbl\u00e9e at the "
                   "na\u00efve caf\u00e9"}}));
    EXPECT_EQ(s.scripting.note(s.ids.plans),
              (NoteRecord{s.ids.plans, s.ids.projects, "Plans", kBase - std::chrono::hours(100),
                          kBase - std::chrono::hours(4), false, false}));
    // The plain text has its entities decoded and a line for each block, while body() below
    // returns the stored HTML untouched.
    EXPECT_EQ(s.scripting.plaintext(s.ids.groceries), "Groceries\nMilk & eggs\nBread\nButter");
    EXPECT_EQ(s.scripting.body(s.ids.trip), "<div>Trip</div><ul><li>Tent</li><li>Map</li></ul>");
    EXPECT_EQ(s.scripting.attachmentNames(s.ids.plans),
              (std::vector<std::string>{"floor.pdf", "sketch.png"}));
    EXPECT_TRUE(s.scripting.attachmentNames(s.ids.groceries).empty());
}

// note() reports an unknown id as an empty result; the other operations here throw notFound.
TEST(StandInNotesAppTest, UnknownFoldersAndNotesAreNoSuchObject) {
    StandIn s;
    // Appending digits keeps the store part valid and changes only the note's number. The second
    // id is well formed but names a different store, so its p1 mustn't be taken for a note in this
    // one.
    const std::string unknownNote = s.ids.cafe + "99";
    const std::string otherStore = "x-coredata://00000000-0000-0000-0000-000000000000/ICNote/p1";
    EXPECT_EQ(s.scripting.note(unknownNote), std::nullopt);
    EXPECT_EQ(s.scripting.note(otherStore), std::nullopt);
    EXPECT_EQ(s.scripting.note("'; DROP TABLE note; --"), std::nullopt);
    const std::vector<std::function<void()>> calls{
        [&] { s.scripting.notes(s.ids.cafe); },  // a note id is no folder id
        [&] { s.scripting.plaintexts("nope"); },
        [&] { s.scripting.plaintext(unknownNote); },
        [&] { s.scripting.body(otherStore); },
        [&] { s.scripting.attachmentNames(unknownNote); },
        [&] { s.scripting.createNote("nope", "<div>x</div>"); },
        [&] { s.scripting.setBody(unknownNote, "<div>x</div>"); },
        [&] { s.scripting.moveNote(s.ids.cafe, "nope"); },
        [&] { s.scripting.moveNote(unknownNote, s.ids.work); },
        [&] { s.scripting.deleteNote(unknownNote); },
    };
    for (const auto& call : calls) {
        EXPECT_EQ(errorOf(call), ConnectorError::notFound("Notes has no such note or folder."));
    }
    // The failed create and moves left Work with its original two notes.
    EXPECT_EQ(s.scripting.notes(s.ids.work).size(), 2u);
}

// Follows one note from creation through edit and move to removal, then covers deletion in an
// account without a bin and a body that is too long.
TEST(StandInNotesAppTest, ChangesNotes) {
    StandIn s;
    // The clock moves past the fixture's times, so the new note is certain to be the newest in its
    // folder.
    s.now = kBase + std::chrono::minutes(5);
    const std::string id =
        s.scripting.createNote(s.ids.work, "<div>New <b>one</b></div><div>b</div>");
    auto stored = s.app->storedNote(id);
    ASSERT_TRUE(stored);
    // The name is the first line of the plain text, so the bold tags inside it are gone.
    EXPECT_EQ(stored->name, "New one");
    EXPECT_EQ(stored->plainText, "New one\nb");
    EXPECT_EQ(stored->folderId, s.ids.work);
    EXPECT_EQ(stored->createdAtMilliseconds, wholeMilliseconds(s.now));
    EXPECT_EQ(s.scripting.notes(s.ids.work).front().id, id);

    s.now += std::chrono::minutes(1);
    s.scripting.setBody(id, "<h1>Renamed</h1>");
    stored = s.app->storedNote(id);
    EXPECT_EQ(stored->html, "<h1>Renamed</h1>");
    // Setting the body also renames the note and stamps it with the current time; a stale name
    // would break searches by title.
    EXPECT_EQ(stored->name, "Renamed");
    EXPECT_EQ(stored->modifiedAtMilliseconds, wholeMilliseconds(s.now));

    s.scripting.moveNote(id, s.ids.projects);
    EXPECT_EQ(s.app->storedNote(id)->folderId, s.ids.projects);

    // Deleting moves to the account's "Recently Deleted"; deleting there removes the note.
    s.scripting.deleteNote(id);
    EXPECT_EQ(s.app->storedNote(id)->folderId, s.ids.recentlyDeleted);
    s.scripting.deleteNote(id);
    EXPECT_FALSE(s.app->storedNote(id));

    // The local account has no "Recently Deleted" yet: the first delete makes it.
    s.scripting.deleteNote(s.ids.groceries);
    const std::string bin = s.app->storedNote(s.ids.groceries)->folderId;
    EXPECT_EQ(s.app->folderName(bin), "Recently Deleted");
    // Each account has its own bin, so a local note doesn't end up in the cloud account's.
    EXPECT_NE(bin, s.ids.recentlyDeleted);
    for (const NotesFolderRecord& folder : s.scripting.folders()) {
        EXPECT_NE(folder.id, bin);
    }

    // A body over the limit is refused and changes nothing.
    const std::string huge = "<div>" + std::string(maximumBodyBytes, 'x') + "</div>";
    EXPECT_EQ(errorOf([&] { s.scripting.setBody(s.ids.cafe, huge); }).code(),
              ConnectorErrorCode::internalError);
    EXPECT_EQ(s.app->storedNote(s.ids.cafe)->name, "Caf\u00e9 cr\u00e8me");
}

// A bulk read that fails for one note would hide the texts of a whole folder, so the bridge then
// reads them singly.
TEST(StandInNotesAppTest, ReadsTextsNoteByNoteWhenTheBulkReadFails) {
    StandIn s;
    const std::string second = s.app->addNote(
        s.ids.work, StandInNote{"<div>Second</div>", kBase, kBase, false, false, {}});
    s.app->setFailingPlaintext(s.ids.cafe);
    const auto texts = s.scripting.plaintexts(s.ids.work);
    // The failing note gets an empty text and the other keeps its own. Asking for that one note
    // directly still throws, as there is nothing left to fall back on.
    EXPECT_EQ(texts, (std::map<std::string, std::string>{{s.ids.cafe, ""}, {second, "Second"}}));
    EXPECT_EQ(errorOf([&] { s.scripting.plaintext(s.ids.cafe); }).code(),
              ConnectorErrorCode::internalError);

    // The first switch is cleared so that only the bulk read fails and the single reads succeed.
    // The five bytes compared are "Caf" and the two-byte "é".
    s.app->setFailingPlaintext(std::nullopt);
    s.app->setBulkPlaintextFailure(-1700);
    EXPECT_EQ(s.scripting.plaintexts(s.ids.work).at(s.ids.cafe).substr(0, 5), "Caf\u00e9");
    // Refused permission isn't retried note by note: the single reads would be refused too, and
    // the caller has to learn the reason.
    for (std::int64_t refused : {-1743, -1744}) {
        s.app->setBulkPlaintextFailure(refused);
        EXPECT_EQ(errorOf([&] { s.scripting.plaintexts(s.ids.work); }).code(),
                  ConnectorErrorCode::needsPermission);
    }
}

// Tries the switches that make the app misbehave, each followed by a normal call where recovery
// matters.
TEST(StandInNotesAppTest, SwitchesStandInForTheAppsMoods) {
    StandIn s;
    // Each run uses up one entry in order, and the one without a number is reported as error 0.
    // The fourth call finds the queue empty and works again.
    s.app->failNextRuns({-1712, std::nullopt, -1728});
    EXPECT_EQ(errorOf([&] { s.scripting.folders(); }),
              ConnectorError::internalError("Notes didn't answer in time."));
    EXPECT_EQ(errorOf([&] { s.scripting.folders(); }),
              ConnectorError::internalError("Notes refused (Apple Event error 0)."));
    EXPECT_EQ(errorOf([&] { s.scripting.folders(); }).code(), ConnectorErrorCode::notFound);
    EXPECT_FALSE(s.scripting.folders().empty());

    // A failed load or compile is not kept: the next call builds the library again.
    s.app->failNextLoad();
    EXPECT_EQ(errorOf([&] { s.scripting.folders(); }),
              ConnectorError::internalError("The Notes script didn't load."));
    EXPECT_FALSE(s.scripting.folders().empty());
    s.app->failNextCompile();
    EXPECT_EQ(errorOf([&] { s.scripting.folders(); }),
              ConnectorError::internalError("The Notes script didn't compile."));
    EXPECT_FALSE(s.scripting.folders().empty());
    // The app doesn't run scripts in general; a source other than the bridge's library counts as
    // not compiled.
    EXPECT_EQ(s.app->run("on other()\nend other", "other", {}).status,
              ScriptRun::Status::notCompiled);

    // Calls run directly to see the raw numbers, because the bridge would turn both into the same
    // needsPermission error.
    for (const auto& [status, number] : {std::pair{PermissionStatus::denied, -1743},
                                         std::pair{PermissionStatus::notDetermined, -1744}}) {
        s.app->setAutomation(status);
        EXPECT_EQ(s.app->run(AppleEventNotesScripting::scriptSource(), "ovfolders", {}),
                  ScriptRun::failed(number));
    }
    s.app->setAutomation(PermissionStatus::granted);

    // A held run waits until released.
    s.app->hold();
    std::thread caller([&] { s.scripting.note(s.ids.cafe); });
    // Waits until the call is really held, as the thread may not have got that far yet.
    while (s.app->heldRuns() == 0) {
        std::this_thread::yield();
    }
    EXPECT_EQ(s.app->heldRuns(), 1u);
    // The release has to come before the join, which would otherwise wait forever for a held call.
    // The log is read only after the thread has ended.
    s.app->release();
    caller.join();
    EXPECT_EQ(s.app->runs().back(), (StandInNotesRun{"ovnote", {s.ids.cafe}}));
}

}  // namespace
}  // namespace orvell::notes
