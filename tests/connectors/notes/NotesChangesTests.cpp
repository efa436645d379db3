/*
 * Checks how plain text becomes note HTML, then drives the create, update, move and delete tools
 * with JSON arguments against a simulated Notes app. Each change is followed from the tool's
 * result to the stored note and to the per-app count of changes kept in the store. Policies decide
 * which folders an app sees and changes, and tests set new ones midway to reach another refusal.
 * The shared clock now moves only when a test moves it, which makes the daily limit testable to
 * the millisecond.
 */
#include "connectors/notes/NotesHTML.hpp"
#include "kit/protocol/connector/ConnectorError.hpp"
#include "tests/connectors/notes/NotesConnectorTesting.hpp"

namespace orvell::notes::testing {
namespace {

using std::chrono::milliseconds;

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

TEST(NotesHTMLTest, EscapesTitlesAndParagraphs) {
    struct Case {
        std::string text;
        std::string escaped;
    };
    // Escaping isn't idempotent: "&amp;" turns into "&amp;amp;", so text must pass through it
    // exactly once. Single quotes and line breaks stay as they are.
    const Case escapes[] = {
        {R"(a "b" & <c> 'd')", "a &quot;b&quot; &amp; &lt;c&gt; 'd'"},
        {"&amp;", "&amp;amp;"},
        {"caf\u00e9\n", "caf\u00e9\n"},
        // Combining marks after a special character do not keep it from being escaped.
        {"<\u0338", "&lt;\u0338"},
        {">\u0338", "&gt;\u0338"},
        {"&\u0338", "&amp;\u0338"},
        {"\"\u0338", "&quot;\u0338"},
        {"<\u0301", "&lt;\u0301"},
        {">\u0301", "&gt;\u0301"},
        {"&\u0301", "&amp;\u0301"},
        {"\"\u0301", "&quot;\u0301"},
    };
    for (const Case& c : escapes) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(NotesHTML::escape(c.text), c.escaped);
    }
    EXPECT_EQ(NotesHTML::title("A & B"), "<div><h1>A &amp; B</h1></div>");
    // In these cases the second field is the whole HTML, one div for each line. An empty line
    // needs a br inside its div, and a trailing line break adds such a line, as does empty text.
    // "\r\n" is one break, but a lone "\r" is kept as an ordinary character.
    const Case paragraphs[] = {
        {"one", "<div>one</div>"},
        {"a\n\nb", "<div>a</div><div><br></div><div>b</div>"},
        {"a\n", "<div>a</div><div><br></div>"},
        {"", "<div><br></div>"},
        {"a\r\nb", "<div>a</div><div>b</div>"},
        {"a\rb", "<div>a\rb</div>"},
        {"  x\t", "<div>  x\t</div>"},
        {"<b>", "<div>&lt;b&gt;</div>"},
    };
    for (const Case& c : paragraphs) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(NotesHTML::paragraphs(c.text), c.escaped);
    }
}

// Lets app.one change notes before each test body runs, since GoogleTest builds a new fixture
// object for every test. The helpers build JSON by joining strings, so their callers must supply
// the missing braces and commas.
class NotesChangesTest : public NotesConnectorTest {
protected:
    NotesChangesTest() { setPolicies({{"app.one", "WRITE", writable()}}); }

    // Every folder visible and changeable, shared and locked notes shown.
    std::string writable(std::string_view extra = "") const {
        // The first id opens with a quote and each later one with a comma and a quote, which
        // leaves no stray comma in the JSON array.
        std::string ids;
        for (const std::string& id :
             {ids_().localNotes, ids_().work, ids_().projects, ids_().family, ids_().cloudNotes}) {
            ids += (ids.empty() ? "\"" : ",\"") + folderId(id) + "\"";
        }
        // The extra text goes in right after the array, so it must be empty or begin with a comma,
        // as in ,"changesPerDay":1.
        return allFolders(R"(,"changeFolderIds":[)" + ids + "]" + std::string(extra));
    }
    const orvell::testing::NotesFixtureIds& ids_() const { return ids; }

    // Returns an object that is still open: callers append further members, or just the closing
    // brace.
    std::string note(const std::string& notesId) const {
        return R"({"noteId":")" + noteId(notesId) + R"(")";
    }
    // Gives one bare member without braces or commas, so it fits into a new object or after the
    // result of note().
    std::string inFolder(const std::string& notesFolderId) const {
        return R"("folderId":")" + folderId(notesFolderId) + R"(")";
    }
    // Adds a note to the cloudNotes folder through the tool itself, so it passes the same checks
    // and uses up one of the day's changes. Without a text the member is left out of the
    // arguments, not sent as null.
    std::string created(const std::string& title, std::optional<std::string> text = std::nullopt) {
        // writeJson quotes and escapes the values, so titles and texts with line breaks or quotes
        // still make valid JSON.
        const auto result = okAs<NoteChangeResult>(
            "create_note", "{" + inFolder(ids.cloudNotes) + R"(,"title":)" +
                               writeJson(JSONValue(title)) +
                               (text ? R"(,"text":)" + writeJson(JSONValue(*text)) : "") + "}");
        return result.noteId;
    }
    // Reads the count straight from the store as of the test's clock, so moving now forward can
    // lower it without any tool call.
    std::int64_t counted(const std::string& agent = "app.one") const {
        return store->state().changes.count(agent, NotesConnector::milliseconds(now));
    }
};

TEST_F(NotesChangesTest, CreatesNotes) {
    // The raw string keeps each \n as a JSON escape, which the parser turns into a line break.
    // Trimming leaves "eggs", an empty line and "<milk>", hence the three divs after the heading,
    // the middle one with a br.
    const auto result = okAs<NoteChangeResult>(
        "create_note", "{" + inFolder(ids.cloudNotes) +
                           R"(,"title":"  Shopping & more ","text":"\n eggs\n\n<milk>\n")" + "}");
    EXPECT_EQ(result.title, "Shopping & more");
    EXPECT_EQ(result.folderId, folderId(ids.cloudNotes));
    EXPECT_EQ(result.folderName, "Notes");
    EXPECT_EQ(result.fromFolderName, std::nullopt);
    EXPECT_FALSE(result.recentlyDeleted);
    // The stand-in holds exactly the body made from the title and the trimmed text.
    const auto notes = AppleEventNotesScripting(app).notes(ids.cloudNotes);
    // Stops the test here on failure, since notes[0] is read next. A size of one also shows that
    // the folder held nothing before.
    ASSERT_EQ(notes.size(), 1u);
    const auto stored = app->storedNote(notes[0].id);
    EXPECT_EQ(stored->html,
              "<div><h1>Shopping &amp; more</h1></div><div>eggs</div><div><br></div>"
              "<div>&lt;milk&gt;</div>");
    EXPECT_EQ(stored->name, "Shopping & more");
    EXPECT_EQ(result.noteId, noteId(notes[0].id));
    EXPECT_EQ(counted(), 1);
    // Remembered at once: reading it scans no folder.
    app->clearRuns();
    ok("read_note", note(notes[0].id) + "}");
    // The run log was cleared just before, so the four runs belong to this read alone.
    EXPECT_EQ(app->runs().size(), 4u);

    // A title alone, with no text or blank text.
    for (const std::optional<std::string>& text :
         {std::optional<std::string>(), std::optional<std::string>(" \n ")}) {
        const std::string id = created("Only a title", text);
        // Entry 0 must be the newest note for this to hold, because "Shopping & more" is still in
        // the same folder.
        EXPECT_EQ(app->storedNote(AppleEventNotesScripting(app).notes(ids.cloudNotes)[0].id)->html,
                  "<div><h1>Only a title</h1></div>");
        (void)id;
    }

    struct Case {
        std::string title;
        std::optional<std::string> text;
        std::string message;
    };
    const std::string titleMessage = "title must be one line of 1 to 200 characters.";
    const std::string textMessage = "text can be at most 50000 characters.";
    // A title of blanks is trimmed to nothing and gets the same message as an empty one. U+2028,
    // the Unicode line separator, breaks a line just as "\n" does.
    const Case refused[] = {
        {"", std::nullopt, titleMessage},
        {" \t\n", std::nullopt, titleMessage},
        {"two\nlines", std::nullopt, titleMessage},
        {"two\u2028lines", std::nullopt, titleMessage},
        {repeated("\u00e9", 201), std::nullopt, titleMessage},
        {"ok", repeated("a", 50'001), textMessage},
    };
    app->clearRuns();
    for (const Case& c : refused) {
        // Ten bytes are enough to tell the cases apart and keep the 402-byte title out of the
        // failure output.
        SCOPED_TRACE(c.title.substr(0, 10));
        const std::string arguments =
            "{" + inFolder(ids.cloudNotes) + R"(,"title":)" + writeJson(JSONValue(c.title)) +
            (c.text ? R"(,"text":)" + writeJson(JSONValue(*c.text)) : "") + "}";
        EXPECT_EQ(failure("create_note", arguments),
                  (ConnectorFailure{ConnectorErrorCode::invalidArgument, c.message}));
    }
    EXPECT_TRUE(app->runs().empty());  // checked before Notes is asked
    // Both limits are inclusive. The title has 400 bytes but 200 characters, so characters are
    // counted, and the text has 50,002 before trimming, so its length is taken afterwards.
    created(repeated("\u00e9", 200), " " + repeated("a", 50'000) + "\n");

    // The target folder's rules.
    const std::pair<std::string, ConnectorFailure> folders[] = {
        {R"("folderId":"folder_00")",
         {ConnectorErrorCode::notFound, "There's no Notes folder with that id."}},
        {inFolder(ids.oldStuff),  // inside "Recently Deleted": not changeable
         {ConnectorErrorCode::changeNotAllowed,
          "This app may not add or change notes in \u201cOld Stuff\u201d."}},
    };
    for (const auto& [folder, expected] : folders) {
        EXPECT_EQ(failure("create_note", "{" + folder + R"(,"title":"x"})"), expected);
    }
    // The folder is neither visible nor changeable under this policy, and the answer must be that
    // it is hidden: visibility is judged before the right to change.
    setPolicies({{"app.one", "WRITE", chosen({ids.work}, R"(,"changeFolderIds":[])")}});
    EXPECT_EQ(
        failure("create_note", "{" + inFolder(ids.cloudNotes) + R"(,"title":"x"})"),
        (ConnectorFailure{ConnectorErrorCode::hiddenByRules, "This app may not see that folder."}));
    // With READ access the list of changeable folders doesn't help, even though it names this
    // folder.
    setPolicies({{"app.one", "READ", writable()}});
    EXPECT_EQ(
        failure("create_note", "{" + inFolder(ids.cloudNotes) + R"(,"title":"x"})"),
        (ConnectorFailure{ConnectorErrorCode::changeNotAllowed, "This app may not change notes."}));
}

TEST_F(NotesChangesTest, UpdatesNotes) {
    const std::string groceries = note(ids.groceries);
    // Blank text is an error here, while create_note treats it as no text at all.
    EXPECT_EQ(failure("update_note", groceries + R"(,"text":" \n ","mode":"APPEND"})"),
              (ConnectorFailure{ConnectorErrorCode::invalidArgument, "text can't be empty."}));
    // Kept so that the append can be compared exactly: the old HTML must stay untouched in front
    // of the new div.
    const std::string before = app->storedNote(ids.groceries)->html;
    const auto appended =
        okAs<NoteChangeResult>("update_note", groceries + R"(,"text":"Jam","mode":"APPEND"})");
    EXPECT_EQ(appended.title, "Groceries");
    EXPECT_EQ(appended.folderName, "Notes");
    EXPECT_EQ(app->storedNote(ids.groceries)->html, before + "<div>Jam</div>");

    okAs<NoteChangeResult>("update_note", groceries + R"(,"text":"New\nlist","mode":"REPLACE"})");
    // Replacing keeps the title heading and drops the rest, including the "Jam" appended above.
    EXPECT_EQ(app->storedNote(ids.groceries)->html,
              "<div><h1>Groceries</h1></div><div>New</div><div>list</div>");
    // Two changes went through; the refused blank text was not counted.
    EXPECT_EQ(counted(), 2);

    // REPLACE refused by an attachment leaves the note as it was; APPEND works.
    const std::string plans = note(ids.plans);
    const std::string plansBody = app->storedNote(ids.plans)->html;
    EXPECT_EQ(failure("update_note", plans + R"(,"text":"x","mode":"REPLACE"})"),
              (ConnectorFailure{ConnectorErrorCode::invalidArgument,
                                "That note has attachments that replacing would remove. Append "
                                "instead, or ask the person."}));
    EXPECT_EQ(app->storedNote(ids.plans)->html, plansBody);
    EXPECT_EQ(counted(), 2);
    ok("update_note", plans + R"(,"text":"x","mode":"APPEND"})");
    EXPECT_EQ(counted(), 3);

    // A failure of Notes while writing records nothing.
    app->failNextRunOf("ovsetbody", -1712);
    // The error -1712 is the Apple event timeout, which reaches the app as a readable message. The
    // count stays at three because the write has to succeed before it is recorded.
    EXPECT_EQ(failure("update_note", plans + R"(,"text":"y","mode":"APPEND"})").message,
              "Notes didn't answer in time.");
    EXPECT_EQ(counted(), 3);
}

TEST_F(NotesChangesTest, GuardsEveryChange) {
    const std::string locked = "That note is locked; only the person can open and change it.";
    struct Case {
        const char* tool;
        std::string arguments;
    };
    // The diary is the locked note. Its three calls run under three policies each, to show which
    // refusal wins.
    const Case diaryCalls[] = {
        {"update_note", note(ids.diary) + R"(,"text":"x","mode":"APPEND"})"},
        {"move_note", note(ids.diary) + "," + inFolder(ids.projects) + "}"},
        {"delete_note", note(ids.diary) + "}"},
    };
    for (const Case& c : diaryCalls) {
        SCOPED_TRACE(c.tool);
        // Needed on every pass, since the previous one ended with READ access.
        setPolicies({{"app.one", "WRITE", writable()}});
        EXPECT_EQ(failure(c.tool, c.arguments),
                  (ConnectorFailure{ConnectorErrorCode::changeNotAllowed, locked}));
        setPolicies({{"app.one", "WRITE", writable(R"(,"hideLocked":true)")}});
        // When locked notes are hidden the answer must not reveal that this one exists and is
        // locked.
        EXPECT_EQ(failure(c.tool, c.arguments),
                  (ConnectorFailure{ConnectorErrorCode::hiddenByRules,
                                    "This app may not see that note."}));
        // Read access: refused after the folders were listed.
        setPolicies({{"app.one", "READ", writable()}});
        app->clearRuns();
        EXPECT_EQ(failure(c.tool, c.arguments),
                  (ConnectorFailure{ConnectorErrorCode::changeNotAllowed,
                                    "This app may not change notes."}));
        // Exactly one run, the folder listing, shows that the note itself was not looked up. The
        // assertion stops the test before runs()[0] is read from an empty log.
        ASSERT_EQ(app->runs().size(), 1u);
        EXPECT_EQ(app->runs()[0].handler, "ovfolders");
    }

    // The note's own folder must be changeable.
    setPolicies({{"app.one", "WRITE",
                  allFolders(R"(,"changeFolderIds":[")" + folderId(ids.projects) + R"("])")}});
    // All folders are visible but only Projects may be changed, so the refusal can name the folder
    // the note is in.
    EXPECT_EQ(failure("delete_note", note(ids.groceries) + "}"),
              (ConnectorFailure{ConnectorErrorCode::changeNotAllowed,
                                "This app may not change notes in \u201cNotes\u201d."}));

    setPolicies({{"app.one", "WRITE", writable(R"(,"allowDelete":false)")}});
    // The folder is changeable here, so the refusal comes from allowDelete alone.
    EXPECT_EQ(
        failure("delete_note", note(ids.groceries) + "}"),
        (ConnectorFailure{ConnectorErrorCode::changeNotAllowed, "This app may not delete notes."}));
    // None of the refusals in this test used up a change.
    EXPECT_EQ(counted(), 0);
}

TEST_F(NotesChangesTest, MovesAndDeletesNotes) {
    const auto moved =
        okAs<NoteChangeResult>("move_note", note(ids.cafe) + "," + inFolder(ids.projects) + "}");
    EXPECT_EQ(moved.folderId, folderId(ids.projects));
    EXPECT_EQ(moved.folderName, "Projects");
    EXPECT_EQ(moved.fromFolderName, "Work");
    EXPECT_EQ(app->storedNote(ids.cafe)->folderId, ids.projects);
    EXPECT_EQ(counted(), 1);

    // Within its folder: nothing moved or counted, even at the cap.
    setPolicies({{"app.one", "WRITE", writable(R"(,"changesPerDay":1)")}});
    // One change is already counted and the cap is one, so this call could not succeed if it were
    // treated as a change.
    const auto stay =
        okAs<NoteChangeResult>("move_note", note(ids.cafe) + "," + inFolder(ids.projects) + "}");
    EXPECT_EQ(stay.fromFolderName, "Projects");
    EXPECT_EQ(stay.folderName, "Projects");
    EXPECT_EQ(counted(), 1);
    // Lifts the cap again; otherwise the delete below would be refused as over the limit.
    setPolicies({{"app.one", "WRITE", writable()}});

    // Across accounts: refused after the target folder's checks.
    EXPECT_EQ(failure("move_note", note(ids.cafe) + "," + inFolder(ids.localNotes) + "}"),
              (ConnectorFailure{ConnectorErrorCode::invalidArgument,
                                "Notes moves notes only between folders of the same account."}));
    EXPECT_EQ(failure("move_note", note(ids.cafe) + "," + inFolder(ids.oldStuff) + "}").code,
              ConnectorErrorCode::changeNotAllowed);

    const auto deleted = okAs<NoteChangeResult>("delete_note", note(ids.cafe) + "}");
    EXPECT_TRUE(deleted.recentlyDeleted);
    // The result names the folder the note was deleted from, while the stored note now sits in
    // Recently Deleted.
    EXPECT_EQ(deleted.folderName, "Projects");
    EXPECT_EQ(app->storedNote(ids.cafe)->folderId, ids.recentlyDeleted);
    EXPECT_EQ(counted(), 2);
    // Forgotten: looked up again, and no longer in any folder the app sees.
    EXPECT_EQ(failure("read_note", note(ids.cafe) + "}").code, ConnectorErrorCode::notFound);
}

TEST_F(NotesChangesTest, CountsChangesPerAppForADay) {
    setPolicies({{"app.one", "WRITE", writable()}, {"app.two", "WRITE", writable()}});
    const Time start = now;
    // The policy sets no changesPerDay, so the default of 50 applies. The changes are stamped from
    // start to start plus 49 ms, one millisecond apart, so they leave the 24-hour window one at a
    // time.
    for (int i = 0; i < 50; ++i) {
        created("n" + std::to_string(i));
        now += milliseconds(1);
    }
    const std::string arguments = "{" + inFolder(ids.cloudNotes) + R"(,"title":"one more"})";
    EXPECT_EQ(failure("create_note", arguments),
              (ConnectorFailure{ConnectorErrorCode::rateLimited,
                                "The person lets this app make 50 changes to notes a day, and it "
                                "reached that."}));
    ok("create_note", arguments, "app.two");  // counted apart
    // Exactly 24 hours after the first change it no longer counts.
    now = start + milliseconds(86'400'000 - 1);
    // One millisecond short of 24 hours the first change still counts, which keeps the total at
    // 50.
    EXPECT_EQ(failure("create_note", arguments).code, ConnectorErrorCode::rateLimited);
    now = start + milliseconds(86'400'000);
    // At exactly 24 hours the first change drops out and leaves 49, so there is room for one more.
    ok("create_note", arguments);
    // The total is 49 older changes plus the new one; had the two refused calls been recorded, it
    // would be higher.
    EXPECT_EQ(counted(), 50);
    EXPECT_EQ(counted("app.two"), 1);

    setPolicies({{"app.one", "WRITE", writable(R"(,"changesPerDay":0)")}});
    // A cap of zero is a real limit that blocks every change, not a sign for unlimited or for the
    // default.
    EXPECT_EQ(failure("update_note", note(ids.groceries) + R"(,"text":"x","mode":"APPEND"})"),
              (ConnectorFailure{ConnectorErrorCode::rateLimited,
                                "The person lets this app make 0 changes to notes a day, and it "
                                "reached that."}));
}

}  // namespace
}  // namespace orvell::notes::testing
