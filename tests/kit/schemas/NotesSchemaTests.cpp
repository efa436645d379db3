/*
 * Pins the wire form of the Notes tools: names, write flags, limits, update modes, and the JSON
 * keys of the argument and result records. Constants near the top hold valid JSON, some with a
 * matching record, and the case tables use them whole or with one key changed. The tables go from
 * exact round trips through lenient readings to failures with their paths. Two closing tests cover
 * what the tables do not show: a result that copies the folder name out of its note when built,
 * and an arguments record with no keys that reads from any kind of value tried here.
 */
#include "kit/schemas/NotesSchema.hpp"

#include <gtest/gtest.h>

#include "tests/support/JsonFixtures.hpp"

namespace orvell {
namespace {

using Texts = std::vector<std::string_view>;

// The expected names and flags follow the order of the enumeration, so both lists have to change
// together when a tool is added or moved.
TEST(NotesToolTest, NamesInManifestOrderWithTheWritesFlag) {
    EXPECT_EQ(wireTexts<NotesTool>(),
              (Texts{"list_note_folders", "list_notes", "search_notes", "read_note", "create_note",
                     "update_note", "move_note", "delete_note"}));
    // Gathers one flag for each tool, in the order of the names above.
    std::vector<bool> writes;
    for (NotesTool tool : allCases<NotesTool>()) {
        writes.push_back(isWrite(tool));
    }
    // The first four tools look things up and give false. The last four create, update, move or
    // delete a note and give true.
    EXPECT_EQ(writes, (std::vector<bool>{false, false, false, false, true, true, true, true}));

    EXPECT_EQ(fromRawValue<NotesTool>("move_note"), NotesTool::moveNote);
    // None of these may find a tool. Besides letter case and blanks, the list tries list_note,
    // which is the start of two real names, delete_not, which lacks its last letter, and read_note
    // with a line break after it. A lookup that trimmed its input or accepted a beginning would
    // fail here.
    for (const char* text : {"LIST_NOTES", "List_notes", "list_note", "delete_not", " read_note",
                             "read_note\n", "notes", ""}) {
        EXPECT_EQ(fromRawValue<NotesTool>(text), std::nullopt) << text;
    }
}

// The numbers are pinned as constants only. LenientReadings shows that a limit of 0 is read
// without complaint, so the range of a limit is not checked while reading.
TEST(NotesToolTest, LimitsAndUpdateModes) {
    EXPECT_EQ(ListNotesArguments::maximumLimit, 50);
    EXPECT_EQ(SearchNotesArguments::maximumLimit, 25);
    EXPECT_EQ(NotesLimits::maximumTitleCharacters, 200);
    EXPECT_EQ(NotesLimits::maximumTextCharacters, 50000);
    EXPECT_EQ(NotesLimits::maximumReadCharacters, 100000);

    // The order is pinned along with the texts: APPEND comes before REPLACE.
    EXPECT_EQ(wireTexts<NoteUpdateMode>(), (Texts{"APPEND", "REPLACE"}));
    EXPECT_EQ(fromRawValue<NoteUpdateMode>("REPLACE"), NoteUpdateMode::replace);
    // Lower case finds no mode. ReadFailures builds on this: an update with "mode":"replace" is
    // refused and does not fall back to some default mode.
    EXPECT_EQ(fromRawValue<NoteUpdateMode>("append"), std::nullopt);
}

// ---- fixtures ----

const NoteContent kNote{
    .noteId = "note_9f",
    .title = "Groceries",
    .folderId = "folder_1a",
    .folderName = "Home",
    .account = "iCloud",
    .createdAtMilliseconds = 1700000000000,
    .modifiedAtMilliseconds = 1718000000000,
    .shared = true,
    .locked = false,
    .text = "Milk\nEggs",
    .truncated = true,
    .attachments = {"receipt.pdf", "shelf.jpg"},
    .canChange = true,
};
// The JSON for kNote. In a raw string the \n of the text stays a backslash and an n, which is the
// JSON escape, while the record's ordinary string holds a real line break. The round trip thus
// also covers escaping. Several failure cases change one key of this text, so it must stay valid.
const char* kNoteJson =
    R"({"noteId":"note_9f","title":"Groceries","folderId":"folder_1a","folderName":"Home",)"
    R"("account":"iCloud","createdAtMilliseconds":1700000000000,)"
    R"("modifiedAtMilliseconds":1718000000000,"shared":true,"locked":false,"text":"Milk\nEggs",)"
    R"("truncated":true,"attachments":["receipt.pdf","shelf.jpg"],"canChange":true})";

// A locked note: no text, nothing truncated, no attachments, not changeable.
const NoteContent kLockedNote{
    .noteId = "note_77",
    .title = "Codes",
    .folderId = "folder_1a",
    .folderName = "Home",
    .account = "iCloud",
    .createdAtMilliseconds = 1,
    .modifiedAtMilliseconds = 2,
    .shared = false,
    .locked = true,
    .text = std::nullopt,
    .truncated = false,
    .attachments = {},
    .canChange = false,
};
// The JSON for kLockedNote. The unset text has no key, but truncated, attachments and canChange
// are written even though they are false or empty. A reader can therefore tell a note without
// readable text from one whose text is empty.
const char* kLockedNoteJson =
    R"({"noteId":"note_77","title":"Codes","folderId":"folder_1a","folderName":"Home",)"
    R"("account":"iCloud","createdAtMilliseconds":1,"modifiedAtMilliseconds":2,"shared":false,)"
    R"("locked":true,"truncated":false,"attachments":[],"canChange":false})";

// Filled by position: note id, title, folder id, folder name, created and modified times, shared,
// locked, snippet. The two times and the two flags stand side by side with equal types, so a swap
// would compile; their values differ here, which lets the round trip notice it.
const NoteSummary kSummary{"note_9f",     "Groceries", "folder_1a", "Home",          1700000000000,
                           1718000000000, true,        false,       "…buy Milk and…"};
// The JSON for kSummary. A summary has no account key, unlike the full note content, and carries a
// snippet in place of the text.
const char* kSummaryJson =
    R"({"noteId":"note_9f","title":"Groceries","folderId":"folder_1a","folderName":"Home",)"
    R"("createdAtMilliseconds":1700000000000,"modifiedAtMilliseconds":1718000000000,)"
    R"("shared":true,"locked":false,"snippet":"…buy Milk and…"})";
// The smallest summary: the snippet has no key because it is optional. The title is required but
// may be empty, and times of 0 are ordinary values.
const char* kBareSummaryJson =
    R"({"noteId":"n","title":"","folderId":"f","folderName":"Notes",)"
    R"("createdAtMilliseconds":0,"modifiedAtMilliseconds":0,"shared":false,"locked":true})";

// A folder inside another one. The parentFolderId key is present only for such folders; the round
// trip of a folder at the top leaves it out.
const char* kFolderJson =
    R"({"folderId":"folder_2b","name":"Recipes","account":"iCloud","parentFolderId":"folder_1a",)"
    R"("shared":true,"canChange":false})";
// The result for a moved note: folderId and folderName tell where the note is now, and
// fromFolderName where it came from. The deleted note further down has no fromFolderName and sets
// recentlyDeleted.
const char* kChangeJson =
    R"({"noteId":"note_9f","title":"Groceries","folderId":"folder_2b","folderName":"Archive",)"
    R"("fromFolderName":"Home","recentlyDeleted":false})";

// Reads each text into the record beside it and expects the same JSON when that record is written
// again.
TEST(NotesSchemaTest, RecordsReadAndWriteTheirKeys) {
    // Records are filled by position, which need not follow the order of the JSON: the notes
    // result is {{kSummary}, true}, list first, while its text starts with hasMore. An empty pair
    // of braces stands for defaults, so the empty notes result also pins hasMore as false by
    // default. An empty text with APPEND is kept as it is, and an unset text in create_note
    // differs from an empty one because its key is missing. The read_note result is built from
    // kNote alone, through a constructor that supplies the folder name.
    runJsonCases({
        // arguments
        roundTrip<ListNoteFoldersArguments>("list_note_folders", "{}", {}),
        roundTrip<ListNotesArguments>("list_notes full", R"({"folderId":"folder_1a","limit":10})",
                                      {"folder_1a", 10}),
        roundTrip<ListNotesArguments>("list_notes bare", "{}", {}),
        roundTrip<SearchNotesArguments>("search_notes full",
                                        R"({"query":"milk","folderId":"folder_1a","limit":25})",
                                        {"milk", "folder_1a", 25}),
        roundTrip<SearchNotesArguments>("search_notes bare", R"({"query":"milk"})",
                                        {"milk", std::nullopt, std::nullopt}),
        roundTrip<ReadNoteArguments>("read_note", R"({"noteId":"note_9f"})", {"note_9f"}),
        roundTrip<CreateNoteArguments>("create_note full",
                                       R"({"folderId":"folder_1a","title":"Ideas","text":"One"})",
                                       {"folder_1a", "Ideas", "One"}),
        roundTrip<CreateNoteArguments>("create_note bare",
                                       R"({"folderId":"folder_1a","title":"Ideas"})",
                                       {"folder_1a", "Ideas", std::nullopt}),
        roundTrip<UpdateNoteArguments>("update_note",
                                       R"({"noteId":"note_9f","text":"Bread","mode":"REPLACE"})",
                                       {"note_9f", "Bread", NoteUpdateMode::replace}),
        roundTrip<UpdateNoteArguments>("update_note append",
                                       R"({"noteId":"note_9f","text":"","mode":"APPEND"})",
                                       {"note_9f", "", NoteUpdateMode::append}),
        roundTrip<MoveNoteArguments>("move_note", R"({"noteId":"note_9f","folderId":"folder_2b"})",
                                     {"note_9f", "folder_2b"}),
        roundTrip<DeleteNoteArguments>("delete_note", R"({"noteId":"note_9f"})", {"note_9f"}),
        // results
        roundTrip<NoteFolderSummary>("folder summary full", kFolderJson,
                                     {"folder_2b", "Recipes", "iCloud", "folder_1a", true, false}),
        roundTrip<NoteFolderSummary>(
            "folder summary at the top",
            R"({"folderId":"folder_1a","name":"Notes","account":"On My Mac","shared":false,"canChange":true})",
            {"folder_1a", "Notes", "On My Mac", std::nullopt, false, true}),
        roundTrip<ListNoteFoldersResult>(
            "list_note_folders result", std::string(R"({"folders":[)") + kFolderJson + "]}",
            {{{"folder_2b", "Recipes", "iCloud", "folder_1a", true, false}}}),
        roundTrip<ListNoteFoldersResult>("list_note_folders result empty", R"({"folders":[]})", {}),
        roundTrip<NoteFolderChoice>(
            "folder choice full",
            R"({"folderId":"folder_2b","name":"Recipes","account":"iCloud","parentFolderId":"folder_1a","shared":true})",
            {"folder_2b", "Recipes", "iCloud", "folder_1a", true}),
        roundTrip<NoteFolderChoice>(
            "folder choice at the top",
            R"({"folderId":"folder_1a","name":"Notes","account":"iCloud","shared":false})",
            {"folder_1a", "Notes", "iCloud", std::nullopt, false}),
        roundTrip<NoteFolderChoicesResult>(
            "folder choices",
            R"({"folders":[{"folderId":"f","name":"Notes","account":"iCloud","shared":false}]})",
            {{{"f", "Notes", "iCloud", std::nullopt, false}}}),
        roundTrip<NoteFolderChoicesResult>("folder choices empty", R"({"folders":[]})", {}),
        roundTrip<NoteSummary>("note summary full", kSummaryJson, kSummary),
        roundTrip<NoteSummary>("note summary bare", kBareSummaryJson,
                               {"n", "", "f", "Notes", 0, 0, false, true, std::nullopt}),
        roundTrip<NotesResult>("notes result",
                               std::string(R"({"hasMore":true,"notes":[)") + kSummaryJson + "]}",
                               {{kSummary}, true}),
        roundTrip<NotesResult>("notes result empty", R"({"notes":[],"hasMore":false})", {}),
        roundTrip<NoteContent>("note content full", kNoteJson, kNote),
        roundTrip<NoteContent>("note content locked", kLockedNoteJson, kLockedNote),
        roundTrip<ReadNoteResult>("read_note result",
                                  std::string(R"({"folderName":"Home","note":)") + kNoteJson + "}",
                                  ReadNoteResult(kNote)),
        roundTrip<NoteChangeResult>(
            "moved note", kChangeJson,
            {"note_9f", "Groceries", "folder_2b", "Archive", "Home", false}),
        roundTrip<NoteChangeResult>(
            "deleted note",
            R"({"noteId":"note_9f","title":"Groceries","folderId":"folder_1a","folderName":"Home","recentlyDeleted":true})",
            {"note_9f", "Groceries", "folder_1a", "Home", std::nullopt, true}),
    });
}

// What reads but does not write back the same.
TEST(NotesSchemaTest, LenientReadings) {
    // The folder listing has no parameters, so an array, a text or null in place of the object is
    // no error, and neither are keys with odd values. The other records do insist on an object, as
    // ReadFailures shows with "[]". For them an unknown key is passed over, null counts as absent
    // for an optional key, and 10.0 becomes the integer 10.
    runJsonCases({
        // "list_note_folders" reads nothing from its arguments, whatever they are.
        readsAs<ListNoteFoldersArguments>("any keys", R"({"folderId":5,"limit":"x"})", {}),
        readsAs<ListNoteFoldersArguments>("an array", "[1,2]", {}),
        readsAs<ListNoteFoldersArguments>("a text", R"("folders")", {}),
        readsAs<ListNoteFoldersArguments>("null", "null", {}),
        readsAs<ListNotesArguments>("limit 10.0", R"({"limit":10.0})", {std::nullopt, 10}),
        readsAs<ListNotesArguments>("nulls", R"({"folderId":null,"limit":null})", {}),
        readsAs<ListNotesArguments>("limit 0", R"({"limit":0})", {std::nullopt, 0}),
        readsAs<SearchNotesArguments>("unknown key", R"({"query":"q","sort":"NEWEST"})",
                                      {"q", std::nullopt, std::nullopt}),
        readsAs<CreateNoteArguments>("null text", R"({"folderId":"f","title":"t","text":null})",
                                     {"f", "t", std::nullopt}),
        readsAs<NoteContent>("null text", withKey(kLockedNoteJson, "text", "null"), kLockedNote),
        readsAs<NoteChangeResult>(
            "null from folder", withKey(kChangeJson, "fromFolderName", "null"),
            {"note_9f", "Groceries", "folder_2b", "Archive", std::nullopt, false}),
    });
}

// The path given last must lead to the exact spot. A fault inside the note of a read_note result
// is reported as note.account, with the outer key first, and the second entry of a list as
// attachments[1].
TEST(NotesSchemaTest, ReadFailures) {
    // A required key is refused both when absent and when null, and the update mode is among them:
    // a caller has to choose between adding to a note and replacing its text. Modes match in full,
    // so "APPEND " with a blank fails just as the unknown PREPEND does. Integers refuse any real
    // fraction, even 0.5, and are not rounded. The changed fixtures differ from valid JSON in one
    // key, which keeps the cause of a failure plain.
    runJsonCases({
        // wrong kind
        readFails<ListNotesArguments>("arguments not an object", "[]", ""),
        readFails<ListNotesArguments>("limit a text", R"({"limit":"10"})", "limit"),
        readFails<ListNotesArguments>("folder a number", R"({"folderId":3})", "folderId"),
        readFails<CreateNoteArguments>("title a number", R"({"folderId":"f","title":1})", "title"),
        readFails<NoteContent>("attachments a text", withKey(kNoteJson, "attachments", R"("a")"),
                               "attachments"),
        readFails<NoteContent>("bad attachment", withKey(kNoteJson, "attachments", R"(["a",{}])"),
                               "attachments[1]"),
        readFails<NoteSummary>("locked a number", withKey(kSummaryJson, "locked", "0"), "locked"),
        readFails<ReadNoteResult>("note a text", R"({"note":"n","folderName":"Home"})", "note"),
        // missing or null required key
        readFails<SearchNotesArguments>("no query", R"({"folderId":"f","limit":3})", "query"),
        readFails<ReadNoteArguments>("no note", "{}", "noteId"),
        readFails<DeleteNoteArguments>("null note", R"({"noteId":null})", "noteId"),
        readFails<CreateNoteArguments>("no title", R"({"folderId":"f","text":"t"})", "title"),
        readFails<UpdateNoteArguments>("no mode", R"({"noteId":"n","text":"t"})", "mode"),
        readFails<UpdateNoteArguments>("null mode", R"({"noteId":"n","text":"t","mode":null})",
                                       "mode"),
        readFails<MoveNoteArguments>("no folder", R"({"noteId":"n"})", "folderId"),
        readFails<NoteFolderSummary>("no canChange", withoutKey(kFolderJson, "canChange"),
                                     "canChange"),
        readFails<NoteFolderChoicesResult>(
            "choice without account",
            R"({"folders":[{"folderId":"f","name":"Notes","shared":false}]})",
            "folders[0].account"),
        readFails<NotesResult>("no hasMore", R"({"notes":[]})", "hasMore"),
        readFails<NoteContent>("no truncated", withoutKey(kNoteJson, "truncated"), "truncated"),
        readFails<ReadNoteResult>("no folderName", std::string(R"({"note":)") + kNoteJson + "}",
                                  "folderName"),
        readFails<ReadNoteResult>(
            "note without account",
            std::string(R"({"folderName":"Home","note":)") + withoutKey(kNoteJson, "account") + "}",
            "note.account"),
        readFails<NoteChangeResult>("no recentlyDeleted",
                                    withoutKey(kChangeJson, "recentlyDeleted"), "recentlyDeleted"),
        // update mode in another letter case
        readFails<UpdateNoteArguments>("mode replace",
                                       R"({"noteId":"n","text":"t","mode":"replace"})", "mode"),
        readFails<UpdateNoteArguments>("mode Append",
                                       R"({"noteId":"n","text":"t","mode":"Append"})", "mode"),
        readFails<UpdateNoteArguments>("mode with a blank",
                                       R"({"noteId":"n","text":"t","mode":"APPEND "})", "mode"),
        readFails<UpdateNoteArguments>("mode unknown",
                                       R"({"noteId":"n","text":"t","mode":"PREPEND"})", "mode"),
        // a fraction in an integer
        readFails<ListNotesArguments>("limit 10.5", R"({"limit":10.5})", "limit"),
        readFails<SearchNotesArguments>("limit 0.5", R"({"query":"q","limit":0.5})", "limit"),
        readFails<NoteSummary>("created at a fraction",
                               withKey(kSummaryJson, "createdAtMilliseconds", "1.25"),
                               "createdAtMilliseconds"),
        readFails<NoteContent>("modified at a fraction",
                               withKey(kNoteJson, "modifiedAtMilliseconds", "1718000000000.5"),
                               "modifiedAtMilliseconds"),
    });
}

// The folder name appears twice in this result, once beside the note and once in it. Building the
// result from a note makes the two equal; reading it from JSON does not.
TEST(NotesSchemaTest, ReadNoteResultRepeatsTheFolderName) {
    // Works on a copy, as kNote is a constant that other cases compare against. The new name
    // differs from the fixture's "Home", so a value left over from there would show.
    NoteContent work = kNote;
    work.folderName = "Work";
    // Only the note is passed in; the outer folderName must be taken from it.
    const ReadNoteResult built(work);
    EXPECT_EQ(built.folderName, "Work");
    EXPECT_EQ(built.note.folderName, "Work");
    // Both places must also reach the JSON, since a reader needs the outer key as well:
    // ReadFailures refuses a result without folderName.
    const JSONValue written = JSONValue::encoding(built);
    EXPECT_EQ(written.find("folderName")->stringValue(), "Work");
    EXPECT_EQ(written.find("note")->find("folderName")->stringValue(), "Work");

    // Read from JSON, the two names stay as they came.
    const auto read = decodeJson<ReadNoteResult>(std::string(R"({"folderName":"Other","note":)") +
                                                 kNoteJson + "}");
    // The outer key says "Other" while the note inside kNoteJson says "Home", and neither
    // overrides the other. Code that reads such a result cannot assume that the two names agree.
    EXPECT_EQ(read.folderName, "Other");
    EXPECT_EQ(read.note.folderName, "Home");
}

// Checks the record without keys on JSONValue, where values other than objects can be handed over
// directly.
TEST(NotesSchemaTest, ListNoteFoldersArgumentsThroughDynamicValues) {
    // With no members the record must still be written as an empty object and not as null, because
    // a call's arguments are an object.
    EXPECT_EQ(JSONValue::encoding(ListNoteFoldersArguments{}), JSONValue(JSONObject{}));
    // A bare number is accepted, in line with the array, text and null cases in LenientReadings.
    EXPECT_NO_THROW(JSONValue(42).decoded<ListNoteFoldersArguments>());
    // An unknown key inside a proper object is passed over as well.
    EXPECT_NO_THROW(JSONValue(JSONObject{{"x", 1}}).decoded<ListNoteFoldersArguments>());
}

}  // namespace
}  // namespace orvell
