/*
 * Checks how script answers become folder, note and text records and how failed runs become
 * ConnectorErrors. Tests either preset a scripted host's answers by handler name and call an
 * operation, or pass a ScriptValue straight to a static read function. A bad single value is
 * skipped or replaced by a default, while columns that don't line up refuse the whole answer. The
 * last test goes the other way and reads the host's call log to check the handlers and arguments
 * sent.
 */
#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 takes the Boolean of a ScriptValue built inside an initializer list for uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <chrono>

#include "connectors/notes/AppleEventNotesScripting.hpp"
#include "kit/protocol/connector/ConnectorError.hpp"
#include "tests/support/ScriptedScriptHost.hpp"

namespace orvell::notes {
namespace {

using testing::ScriptedScriptHost;
using List = ScriptValue::List;

// The odd 123 milliseconds would reveal a conversion that rounds to whole seconds.
const ScriptValue::Date kDate = ScriptValue::Date(std::chrono::milliseconds(1'700'000'000'123));
// The default time point, which a record gets when its date can't be read.
const NoteRecord::Time k1970{};

// host must be declared before scripting, because members are initialised in that order and
// scripting is built from it. Tests keep using host afterwards to set answers and read calls.
struct Bridge {
    std::shared_ptr<ScriptedScriptHost> host = std::make_shared<ScriptedScriptHost>();
    AppleEventNotesScripting scripting{host};
};

// The last three parameters are ScriptValues rather than text or Booleans, so that a test can pass
// the wrong type, such as 7 for the account or 1 for shared.
ScriptValue folderRow(const char* id, const char* name, ScriptValue account, ScriptValue parent,
                      ScriptValue shared) {
    return List{id, name, std::move(account), std::move(parent), std::move(shared)};
}

// A row counts only with exactly five items and with text for both id and name. An id may come
// more than once, and the row that knows its parent wins.
TEST(AppleEventNotesScriptingTest, ReadsFolderRows) {
    Bridge bridge;
    bridge.host->answerValue(
        "ovfolders",
        List{
            folderRow("f1", "Notes", "iCloud", "", true),
            List{"f2", "Four", "iCloud", ""},                 // 4 items
            List{"f3", "Six", "iCloud", "", false, "extra"},  // 6 items
            folderRow("f4", "Recently Deleted", "iCloud", "", false),
            folderRow("f5", "Inside deleted", "iCloud", "f4", false),
            folderRow("f6", "Twice", 7, "", 1),  // listed again below
            List{7, "Bad id", "iCloud", "", false},
            List{"f8", 8, "iCloud", "", false},
            folderRow("f9", "Later", "iCloud", "f1", false),
            folderRow("f6", "Twice again", "iCloud", "f1", true),  // gains a parent
            folderRow("f6", "Third", "iCloud", "f9", true),        // already has one: dropped
            folderRow("f1", "No parent again", "iCloud", "", false),
            "not a row",
        });
    // f4 is dropped for its name, yet f5 keeps it as parent. f6 starts without a parent, is
    // replaced whole by the row with parent f1, and then ignores the third row. It keeps its first
    // position, ahead of f9. The later f1 row has no parent and so doesn't replace the first.
    const std::vector<NotesFolderRecord> expected{
        {"f1", "Notes", "iCloud", std::nullopt, true},
        {"f5", "Inside deleted", "iCloud", "f4", false},
        {"f6", "Twice again", "iCloud", "f1", true},
        {"f9", "Later", "iCloud", "f1", false},
    };
    EXPECT_EQ(bridge.scripting.folders(), expected);

    // The account name falls back to "Notes"; anything but a list is no rows at all.
    EXPECT_EQ(AppleEventNotesScripting::readFolders(List{folderRow("f", "F", {}, {}, {})}),
              (std::vector<NotesFolderRecord>{{"f", "F", "Notes", std::nullopt, false}}));
    EXPECT_TRUE(AppleEventNotesScripting::readFolders(ScriptValue("x")).empty());
}

// Row i is put together from entry i of each of the six columns, and the folder id comes from the
// argument rather than from the answer.
TEST(AppleEventNotesScriptingTest, ReadsNoteColumns) {
    const ScriptValue columns =
        List{List{"n1", 5, "n3"},    List{"One", "Two", 3}, List{kDate, kDate, "no date"},
             List{kDate, kDate, {}}, List{true, false, 1},  List{false, true, "yes"}};
    // The second row is gone because its id is a number. The third keeps its good id, and its bad
    // values turn into an empty name, 1970 dates and false flags: neither 1 nor "yes" counts as
    // true.
    const std::vector<NoteRecord> expected{
        {"n1", "F", "One", kDate, kDate, true, false},
        {"n3", "F", "", k1970, k1970, false, false},
    };
    EXPECT_EQ(AppleEventNotesScripting::readNotes(columns, "F"), expected);
    EXPECT_TRUE(AppleEventNotesScripting::readNotes(
                    List{List{}, List{}, List{}, List{}, List{}, List{}}, "F")
                    .empty());
    // A non-list column counts as empty: fine when all are empty.
    EXPECT_TRUE(
        AppleEventNotesScripting::readNotes(List{"x", List{}, List{}, List{}, List{}, 3}, "F")
            .empty());

    // Each shape breaks one rule: five or seven columns instead of six, columns of unequal length,
    // a non-list column that counts as empty beside columns of one, and an answer that isn't a
    // list. Pairing such columns by position could attach one note's title or date to another.
    const ScriptValue shapes[] = {
        List{List{"n1"}, List{"a"}, List{kDate}, List{kDate}, List{true}},  // 5 columns
        List{List{"n1"}, List{"a"}, List{kDate}, List{kDate}, List{true}, List{true}, List{}},
        List{List{"n1", "n2"}, List{"a"}, List{kDate}, List{kDate}, List{true}, List{true}},
        List{List{"n1"}, "a", List{kDate}, List{kDate}, List{true}, List{true}},
        ScriptValue("not a list"),
    };
    for (const ScriptValue& shape : shapes) {
        Bridge bridge;
        bridge.host->answerValue("ovnotes", shape);
        try {
            bridge.scripting.notes("F");
            // Reached only when notes() returns normally. Without it, a shape that was wrongly
            // accepted would pass unnoticed.
            ADD_FAILURE() << "no failure";
        } catch (const ConnectorError& error) {
            EXPECT_EQ(error,
                      ConnectorError::internalError("Notes answered in an unexpected shape."));
        }
    }
}

// Covers the remaining readers. Bulk texts refuse a bad shape with an error, whereas a single
// note, text or list of texts falls back to an absent or empty value.
TEST(AppleEventNotesScriptingTest, ReadsPlainTextsAndSingleAnswers) {
    // The columns are ids, texts and a flag that leaves the note out when true. So b is missing,
    // the numeric id 4 is skipped, and c stays with an empty text because 3 isn't text and "x"
    // isn't true. The id a appears twice and the later text, A2, wins.
    EXPECT_EQ(AppleEventNotesScripting::readPlaintexts(List{List{"a", "b", "c", 4, "a"},
                                                            List{"A", "B", 3, "D", "A2"},
                                                            List{false, true, "x", false, false}}),
              (std::map<std::string, std::string>{{"a", "A2"}, {"c", ""}}));
    EXPECT_THROW(AppleEventNotesScripting::readPlaintexts(List{List{"a"}, List{}, List{false}}),
                 ConnectorError);
    EXPECT_THROW(AppleEventNotesScripting::readPlaintexts(List{List{}, List{}}), ConnectorError);

    // A single note is one flat list of seven items rather than columns, and it carries its own
    // folder id.
    const ScriptValue full = List{"n", "f", "Name", kDate, kDate, true, true};
    EXPECT_EQ(AppleEventNotesScripting::readNote(full),
              (NoteRecord{"n", "f", "Name", kDate, kDate, true, true}));
    // Only the two ids are essential. The name, dates and flags fall back to the same defaults as
    // in the column form.
    EXPECT_EQ(AppleEventNotesScripting::readNote(List{"n", "f", 1, 2, 3, 4, 5}),
              (NoteRecord{"n", "f", "", k1970, k1970, false, false}));
    // An empty list, a folder id that isn't text, six items or a non-list mean no note, not an
    // error.
    for (const ScriptValue& none :
         {ScriptValue(List{}), ScriptValue(List{"n", 2, "", kDate, kDate, true, true}),
          ScriptValue(List{"n", "f", "Name", kDate, kDate, true}), ScriptValue("n")}) {
        EXPECT_EQ(AppleEventNotesScripting::readNote(none), std::nullopt);
    }

    EXPECT_EQ(AppleEventNotesScripting::readText(ScriptValue("<div>x</div>")), "<div>x</div>");
    // A value that isn't text reads as empty here, while a list of texts drops such entries.
    EXPECT_EQ(AppleEventNotesScripting::readText(ScriptValue(true)), "");
    EXPECT_EQ(AppleEventNotesScripting::readTexts(List{"a.pdf", 3, "b.png", List{}}),
              (std::vector<std::string>{"a.pdf", "b.png"}));
    EXPECT_TRUE(AppleEventNotesScripting::readTexts(ScriptValue("a")).empty());

    Bridge bridge;
    bridge.host->answerValue("ovcreate", true);  // Notes may have made it, but did not say
    try {
        bridge.scripting.createNote("F", "<div>x</div>");
        ADD_FAILURE() << "no failure";
    } catch (const ConnectorError& error) {
        EXPECT_EQ(error, ConnectorError::internalError("Notes didn't say which note it made."));
    }
    // The new answer replaces the first one for the same handler, and any text is accepted as the
    // new note's id.
    bridge.host->answerValue("ovcreate", "new-id");
    EXPECT_EQ(bridge.scripting.createNote("F", "<div>x</div>"), "new-id");
}

// Two numbers share the permission error. A failure without a number is reported as error 0, the
// same as a real 0, and a number without its own message is quoted in the text.
TEST(AppleEventNotesScriptingTest, TurnsFailuresIntoConnectorErrors) {
    const std::string permission(AppleEventNotesScripting::permissionText);
    struct Case {
        ScriptRun run;
        ConnectorError error;
    };
    const Case cases[] = {
        {ScriptRun::failed(-1743), ConnectorError::needsPermission(permission)},
        {ScriptRun::failed(-1744), ConnectorError::needsPermission(permission)},
        {ScriptRun::failed(-1728), ConnectorError::notFound("Notes has no such note or folder.")},
        {ScriptRun::failed(-1712), ConnectorError::internalError("Notes didn't answer in time.")},
        {ScriptRun::failed(0),
         ConnectorError::internalError("Notes refused (Apple Event error 0).")},
        {ScriptRun::failed(std::nullopt),
         ConnectorError::internalError("Notes refused (Apple Event error 0).")},
        {ScriptRun::failed(42),
         ConnectorError::internalError("Notes refused (Apple Event error 42).")},
        {ScriptRun::notLoaded(), ConnectorError::internalError("The Notes script didn't load.")},
        {ScriptRun::notCompiled(),
         ConnectorError::internalError("The Notes script didn't compile.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.errorDescription());
        Bridge bridge;
        // The host gives this result for any handler, so one setting serves the three operations
        // below.
        bridge.host->answerEverything(c.run);
        // A list read, an optional read and a change must all translate a failure alike. note() is
        // the delicate one: it has an empty result for an absent note, yet a failed run with -1728
        // has to throw notFound.
        for (int operation = 0; operation < 3; ++operation) {
            try {
                switch (operation) {
                    case 0:
                        bridge.scripting.folders();
                        break;
                    case 1:
                        bridge.scripting.note("n");  // an error, not an absent note
                        break;
                    default:
                        bridge.scripting.deleteNote("n");
                }
                ADD_FAILURE() << "no failure";
            } catch (const ConnectorError& error) {
                EXPECT_EQ(error, c.error);
            }
        }
    }
}

// Makes each call once and compares the host's log with the expected list, in order.
TEST(AppleEventNotesScriptingTest, SendsLowerCaseHandlersWithTextArgumentsInOrder) {
    Bridge bridge;
    // These three handlers need a well-formed answer even though the results are ignored.
    // createNote throws without a text, and the column readers throw unless they get six or three
    // columns.
    bridge.host->answerValue("ovcreate", "id");
    bridge.host->answerValue("ovnotes", List{List{}, List{}, List{}, List{}, List{}, List{}});
    bridge.host->answerValue("ovplaintexts", List{List{}, List{}, List{}});
    bridge.scripting.folders();
    bridge.scripting.notes("F");
    bridge.scripting.plaintexts("F");
    bridge.scripting.note("N");
    bridge.scripting.plaintext("N");
    bridge.scripting.body("N");
    bridge.scripting.attachmentNames("N");
    bridge.scripting.createNote("F", "<div>b</div>");
    bridge.scripting.setBody("N", "<div>c</div>");
    bridge.scripting.moveNote("N", "G");
    bridge.scripting.deleteNote("N");
    using Args = std::vector<std::string>;
    const std::vector<std::pair<std::string, Args>> expected{
        {"ovfolders", {}},
        {"ovnotes", {"F"}},
        {"ovplaintexts", {"F"}},
        {"ovnote", {"N"}},
        {"ovplaintext", {"N"}},
        {"ovbody", {"N"}},
        {"ovattachments", {"N"}},
        {"ovcreate", {"F", "<div>b</div>"}},
        {"ovsetbody", {"N", "<div>c</div>"}},
        {"ovmove", {"N", "G"}},
        {"ovdelete", {"N"}},
    };
    const auto calls = bridge.host->calls();
    // Stops the test on a mismatch, because the loop indexes expected by the number of calls.
    ASSERT_EQ(calls.size(), expected.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // The full library travels with each call as its source; only the handler name and
        // arguments differ.
        EXPECT_EQ(calls[i].source, AppleEventNotesScripting::scriptSource());
        EXPECT_EQ(calls[i].handler, expected[i].first);
        EXPECT_EQ(calls[i].arguments, expected[i].second);
    }
    // The library addresses Notes by its bundle identifier and declares every handler.
    const std::string_view library = AppleEventNotesScripting::scriptSource();
    EXPECT_NE(library.find("tell application id \"com.apple.Notes\""), std::string_view::npos);
    // The declarations use mixed case, while the calls above are lower case; AppleScript ignores
    // case in such names. ovCollect is declared as well, though none of the operations above calls
    // it directly.
    for (const char* handler :
         {"ovCollect", "ovFolders", "ovNotes", "ovPlaintexts", "ovNote", "ovPlaintext", "ovBody",
          "ovAttachments", "ovCreate", "ovSetBody", "ovMove", "ovDelete"}) {
        EXPECT_NE(library.find("on " + std::string(handler) + "("), std::string_view::npos)
            << handler;
    }
    EXPECT_EQ(library.find("with timeout"), std::string_view::npos);
}

}  // namespace
}  // namespace orvell::notes
