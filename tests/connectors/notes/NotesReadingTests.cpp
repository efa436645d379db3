#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 takes the Boolean of a ScriptValue built inside an initializer list for uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "kit/protocol/connector/ConnectorError.hpp"
#include "tests/connectors/notes/NotesConnectorTesting.hpp"
#include "tests/support/ScriptedScriptHost.hpp"

namespace orvell::notes::testing {
namespace {

using NotesReadingTest = NotesConnectorTest;
using std::chrono::minutes;

// One time serves as both creation and modification, so the caller fixes where the note sorts.
// Without a time both fields stay unset.
StandInNote noteOf(std::string html, std::optional<Time> time = std::nullopt) {
    StandInNote note;
    note.html = std::move(html);
    note.createdAt = time;
    note.modifiedAt = time;
    return note;
}

// Counts pieces, not bytes: repeating the two-byte "é" 300 times gives 300 characters but 600
// bytes. Zero times gives an empty string.
std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// Three rule sets are applied in turn to the same app. The expected folders follow the app's own
// order, not the order in which the rule names them: the local folder is chosen last and listed
// first.
TEST_F(NotesReadingTest, ListsTheFoldersTheAppMaySee) {
    // Work hidden: Projects inside it is listed without a parent.
    setPolicies({{"app.one", "READ", chosen({ids.projects, ids.family, ids.localNotes})}});
    const auto folders = okAs<ListNoteFoldersResult>("list_note_folders").folders;
    const std::vector<NoteFolderSummary> expected{
        {folderId(ids.localNotes), "Notes", "On this computer", std::nullopt, false, false},
        {folderId(ids.projects), "Projects", "iCloud", std::nullopt, false, false},
        {folderId(ids.family), "Family", "iCloud", std::nullopt, true, false},
    };
    EXPECT_EQ(folders, expected);

    // Write access alone changes nothing: Work is visible but absent from changeFolderIds, so only
    // Projects reports canChange. With Work visible again, Projects gets its parent back.
    setPolicies({{"app.one", "WRITE",
                  chosen({ids.work, ids.projects},
                         R"(,"changeFolderIds":[")" + folderId(ids.projects) + R"("])")}});
    const auto writable = okAs<ListNoteFoldersResult>("list_note_folders").folders;
    ASSERT_EQ(writable.size(), 2u);
    EXPECT_FALSE(writable[0].canChange);
    EXPECT_TRUE(writable[1].canChange);
    EXPECT_EQ(writable[1].parentFolderId, folderId(ids.work));

    // The rules are checked before the arguments. A limit of 0 and a blank query would otherwise
    // fail as invalidArgument, which would tell a shut-out app something about its call. The run
    // log is cleared first, so its being empty at the end proves that these calls never reached
    // Notes.
    setPolicies({{"app.one", "OFF", allFolders()}});
    app->clearRuns();
    for (const char* tool : {"list_note_folders", "list_notes"}) {
        EXPECT_EQ(
            failure(tool, R"({"limit":0})"),
            (ConnectorFailure{ConnectorErrorCode::hiddenByRules, "This app may not read Notes."}));
    }
    EXPECT_EQ(failure("search_notes", R"({"query":" "})").code, ConnectorErrorCode::hiddenByRules);
    EXPECT_TRUE(app->runs().empty());
}

// Sixty matching notes exceed both tools' largest page, so each case below must report hasMore.
TEST_F(NotesReadingTest, ListsNotesNewestFirstUnderTheLimits) {
    std::vector<StandInNote> many;
    // Each note is a minute older than the one before, which gives 60 distinct times and makes the
    // newest-first check meaningful.
    for (int i = 0; i < 60; ++i) {
        many.push_back({"<div>Note " + std::to_string(i) + "</div>",
                        kBase - minutes(600 + i),
                        kBase - minutes(600 + i),
                        false,
                        false,
                        {}});
    }
    app->addNotes(ids.cloudNotes, many);
    struct Case {
        const char* tool;
        std::string arguments;
        std::size_t count;
    };
    // Without a limit, listing gives 20 notes and searching 10. A limit that is too large is
    // lowered to 50 or 25 rather than refused.
    const Case cases[] = {
        {"list_notes", "{}", 20},
        {"list_notes", R"({"limit":1000})", 50},
        {"list_notes", R"({"limit":3})", 3},
        {"search_notes", R"({"query":"note"})", 10},
        {"search_notes", R"({"query":"note","limit":1000})", 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const auto result = okAs<NotesResult>(c.tool, c.arguments);
        EXPECT_EQ(result.notes.size(), c.count);
        EXPECT_TRUE(result.hasMore);
        for (std::size_t i = 1; i < result.notes.size(); ++i) {
            EXPECT_GE(result.notes[i - 1].modifiedAtMilliseconds,
                      result.notes[i].modifiedAtMilliseconds);
        }
    }
    // Limits below 1 are refused, unlike those that are too large.
    for (const char* limit : {"0", "-3"}) {
        EXPECT_EQ(
            failure("list_notes", std::string(R"({"limit":)") + limit + "}"),
            (ConnectorFailure{ConnectorErrorCode::invalidArgument, "limit must be at least 1."}));
        EXPECT_EQ(
            failure("search_notes", std::string(R"({"query":"a","limit":)") + limit + "}").message,
            "limit must be at least 1.");
    }
    // 20 and 21 notes without a limit.
    for (const std::size_t count : {std::size_t{20}, std::size_t{21}}) {
        const std::string folder =
            app->addFolder(ids.cloudAccount, "Holding " + std::to_string(count));
        app->addNotes(folder, std::vector<StandInNote>(count, noteOf("<div>Same</div>", kBase)));
        const auto result =
            okAs<NotesResult>("list_notes", R"({"folderId":")" + folderId(folder) + R"("})");
        EXPECT_EQ(result.notes.size(), 20u);
        EXPECT_EQ(result.hasMore, count == 21);
    }

    // The 41 notes just added share the groceries note's modification time. Groceries still comes
    // first because its folder, the local one, is listed before the cloud folders.
    const auto all = okAs<NotesResult>("list_notes", R"({"limit":50})");
    EXPECT_EQ(all.notes[0].noteId, noteId(ids.groceries));
    EXPECT_EQ(all.notes[0].folderName, "Notes");
    EXPECT_EQ(all.notes[0].createdAtMilliseconds,
              NotesConnector::milliseconds(kBase - std::chrono::hours(48)));
    EXPECT_EQ(all.notes[0].snippet, std::nullopt);

    EXPECT_EQ(
        failure("list_notes", R"({"folderId":"folder_00"})"),
        (ConnectorFailure{ConnectorErrorCode::notFound, "There's no Notes folder with that id."}));
    // A folder that exists but isn't chosen is refused as hidden, while the made-up id above is
    // simply not found. The query plays no part in either answer.
    setPolicies({{"app.one", "READ", chosen({ids.work})}});
    EXPECT_EQ(
        failure("search_notes",
                R"({"query":"x","folderId":")" + folderId(ids.cloudNotes) + R"("})"),
        (ConnectorFailure{ConnectorErrorCode::hiddenByRules, "This app may not see that folder."}));
}

// The notes are added in the reverse of folder order, so insertion order can't produce the
// expected result by accident. Equal times fall back to the folder order: local Notes, Work, then
// the cloud Notes folder. Within the local folder the newly added note stands before groceries.
TEST_F(NotesReadingTest, NotesOfOneMillisecondKeepFolderOrder) {
    const std::string a = app->addNote(ids.cloudNotes, noteOf("<div>Later folder</div>", kBase));
    const std::string b = app->addNote(ids.work, noteOf("<div>Earlier folder</div>", kBase));
    const std::string c = app->addNote(ids.localNotes, noteOf("<div>First folder</div>", kBase));
    const auto notes = okAs<NotesResult>("list_notes", R"({"limit":4})").notes;
    ASSERT_EQ(notes.size(), 4u);
    EXPECT_EQ(notes[0].noteId, noteId(c));
    EXPECT_EQ(notes[1].noteId, noteId(ids.groceries));
    EXPECT_EQ(notes[2].noteId, noteId(b));
    EXPECT_EQ(notes[3].noteId, noteId(a));
}

// Covers where a hit may be found, in the text or the title, and how the snippet is cut around it.
// Each added note holds a word that the others lack, so a query can be expected to find one note.
TEST_F(NotesReadingTest, SearchesTextsThenTitles) {
    const std::string base = repeated("abcdefghij", 200);  // 2,000 characters
    // Each replacement swaps five letters for five, so both texts stay 2,000 characters long and
    // the offsets used below hold.
    std::string early = base;
    early.replace(10, 5, "ZEBRA");
    std::string late = base;
    late.replace(500, 5, "OKAPI");
    const std::string earlyId = app->addNote(ids.cloudNotes, noteOf("<div>" + early + "</div>"));
    const std::string lateId = app->addNote(ids.cloudNotes, noteOf("<div>" + late + "</div>"));
    const std::string decomposed =
        app->addNote(ids.cloudNotes,
                     noteOf("<div>Line one</div><div>Cre\u0301me BRU\u0302LE\u0301E here</div>"));
    const std::string titleOnly =
        app->addNote(ids.cloudNotes, noteOf("<div>Quokka</div><div>second line</div>"));

    // The query is pasted into the JSON unescaped, so callers must pass JSON escapes themselves:
    // "okapi\\n" arrives as a newline, which the tool trims. EXPECT_EQ doesn't stop the test,
    // hence the guard against reading the first of no notes.
    const auto snippetFor = [&](const std::string& query) {
        const auto result = okAs<NotesResult>("search_notes", R"({"query":")" + query + R"("})");
        EXPECT_EQ(result.notes.size(), 1u) << query;
        return result.notes.empty() ? std::optional<std::string>() : result.notes[0].snippet;
    };
    // The match at 10 is too near the start to cut anything before it. The window is the first 200
    // characters, 10 + 5 + 185, with an ellipsis only at the end.
    EXPECT_EQ(snippetFor("zebra"), base.substr(0, 10) + "ZEBRA" + base.substr(15, 185) + "\u2026");
    // The match at 500 gets 50 characters of lead, so the window runs from 450 to 650 and both
    // ends carry an ellipsis.
    EXPECT_EQ(snippetFor("  okapi\\n"), "\u2026" + late.substr(450, 200) + "\u2026");
    // Plain letters find accents, precomposed and decomposed alike; the snippet keeps the note's
    // own letters, its lines joined.
    EXPECT_EQ(snippetFor("creme brulee here"), "Line one Cre\u0301me BRU\u0302LE\u0301E here");
    // Only the title matches: the text's start, no ellipsis.
    EXPECT_EQ(snippetFor("quokka"), "Quokka second line");

    const auto cafe = okAs<NotesResult>("search_notes", R"({"query":"cafe"})").notes;
    ASSERT_EQ(cafe.size(), 1u);
    EXPECT_EQ(cafe[0].noteId, noteId(ids.cafe));
    EXPECT_EQ(cafe[0].snippet,
              "Caf\u00e9 cr\u00e8me Cr\u00e8me br\u00fbl\u00e9e at the "
              "na\u00efve caf\u00e9");

    // A locked note is found by its title and never carries a snippet.
    const auto diary = okAs<NotesResult>("search_notes", R"({"query":"diary"})").notes;
    ASSERT_EQ(diary.size(), 1u);
    EXPECT_TRUE(diary[0].locked);
    EXPECT_EQ(diary[0].snippet, std::nullopt);

    EXPECT_EQ(failure("search_notes", R"({"query":" \n\t "})"),
              (ConnectorFailure{ConnectorErrorCode::invalidArgument, "query can't be empty."}));
    EXPECT_TRUE(okAs<NotesResult>("search_notes", R"({"query":"nothing like it"})").notes.empty());
    (void)earlyId;
    (void)lateId;
    (void)decomposed;
    (void)titleOnly;
}

// Separates a note whose text is missing from one whose text is empty. Both match by title.
// Scripted answers are needed to leave n1 out of the texts although it is listed as a note.
TEST_F(NotesReadingTest, TitleMatchesWithoutAText) {
    auto host = std::make_shared<orvell::testing::ScriptedScriptHost>();
    using List = ScriptValue::List;
    host->answerValue("ovfolders", List{ScriptValue(List{"f", "F", "A", "", false})});
    // Six parallel columns, one entry per note. The date entries are empty for both notes, so
    // neither is newer and they keep the answered order that the checks below index by.
    host->answerValue(
        "ovnotes",
        List{List{"n1", "n2"}, List{"Kiwi one", "Kiwi two"}, List{ScriptValue(), ScriptValue()},
             List{ScriptValue(), ScriptValue()}, List{false, false}, List{false, false}});
    host->answerValue("ovplaintexts", List{List{"n2"}, List{""}, List{false}});
    // The new connector keeps the fixture's store, and so its rules. The permission callback
    // always answers granted, which lets the search reach the scripted host.
    connector = std::make_shared<NotesConnector>(std::make_shared<AppleEventNotesScripting>(host),
                                                 store, [] { return PermissionStatus::granted; });
    const auto notes = okAs<NotesResult>("search_notes", R"({"query":"kiwi"})").notes;
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].snippet, std::nullopt);  // no text came back
    EXPECT_EQ(notes[1].snippet, "");            // an empty text
}

// start and end are the bounds of the match. When they can't be used, the snippet falls back to
// the start of the text instead of failing.
TEST_F(NotesReadingTest, SnippetsStayInsideTheText) {
    struct Case {
        std::string text;
        std::size_t start;
        std::size_t end;
        std::string snippet;
    };
    // Line breaks of any kind shown here become one space, even "\r\n" or two in a row. The length
    // counts characters, not bytes: the last case keeps 2 + 198 = 200 characters, which are 398
    // bytes, before its ellipsis.
    const Case cases[] = {
        {"", 0, 0, ""},
        {"short", 0, 5, "short"},
        {"a\r\nb\u2028c\n\nd", 0, 1, "a b c d"},
        {"x\ny", 0, 3, "x y"},  // the match crossed a line: the text's start
        {"abc", 7, 9, "abc"},   // out of range: the text's start
        {"ab" + repeated("\u00e9", 300), 2, 3, "ab" + repeated("\u00e9", 198) + "\u2026"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(NotesConnector::snippet(c.text, c.start, c.end), c.snippet);
    }
}

// Reads one note in full and then probes the length limit. canChange needs both the WRITE rule and
// the note's folder in changeFolderIds, which is why Projects is named there.
TEST_F(NotesReadingTest, ReadsANote) {
    setPolicies({{"app.one", "WRITE",
                  allFolders(R"(,"changeFolderIds":[")" + folderId(ids.projects) + R"("])")}});
    const auto plans =
        okAs<ReadNoteResult>("read_note", R"({"noteId":")" + noteId(ids.plans) + R"("})");
    EXPECT_EQ(plans.folderName, "Projects");
    EXPECT_EQ(plans.note.noteId, noteId(ids.plans));
    EXPECT_EQ(plans.note.title, "Plans");
    EXPECT_EQ(plans.note.folderId, folderId(ids.projects));
    EXPECT_EQ(plans.note.account, "iCloud");
    EXPECT_EQ(plans.note.text, "Plans\nDrawings attached");
    EXPECT_FALSE(plans.note.truncated);
    EXPECT_EQ(plans.note.attachments, (std::vector<std::string>{"floor.pdf", "sketch.png"}));
    EXPECT_TRUE(plans.note.canChange);

    // One length sits on the limit and one just past it. The limit counts characters, since
    // 100,000 of the two-byte "é" come back whole, and truncated is set only when something was
    // really dropped.
    for (const std::size_t length : {std::size_t{100'000}, std::size_t{100'001}}) {
        const std::string id =
            app->addNote(ids.cloudNotes, noteOf("<div>" + repeated("\u00e9", length) + "</div>"));
        const auto read =
            okAs<ReadNoteResult>("read_note", R"({"noteId":")" + noteId(id) + R"("})");
        EXPECT_EQ(read.note.text, repeated("\u00e9", 100'000));
        EXPECT_EQ(read.note.truncated, length > 100'000);
    }
}

}  // namespace
}  // namespace orvell::notes::testing
