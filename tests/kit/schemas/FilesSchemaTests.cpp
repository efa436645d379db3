/*
 * Checks the names, enumerations and JSON records of the file tools, from the arguments a caller
 * sends to the results that come back. Two sample entries, one text file and one folder, exist
 * both as a record and as JSON text, and the result fixtures are put together around them.
 * Accepted records go through exact round trips, with keys in alphabetical order and absent values
 * left out. Looser input is only decoded, and a final table lists inputs that must be refused.
 */
#include "kit/schemas/FilesSchema.hpp"

#include <gtest/gtest.h>

#include "tests/support/JsonFixtures.hpp"

namespace orvell {
namespace {

TEST(FilesToolTest, WireNamesOrderAndWrites) {
    // Each row gives the case, its wire name and whether the tool writes. The five tools that
    // change something come after the four that only look, and creating a folder counts as a
    // write.
    expectWireCases<FilesTool>(
        {
            {FilesTool::listFolders, "list_mac_folders", false},
            {FilesTool::listFiles, "list_mac_files", false},
            {FilesTool::searchFiles, "search_mac_files", false},
            {FilesTool::readFile, "read_mac_file", false},
            {FilesTool::writeFile, "write_mac_file", true},
            {FilesTool::editFile, "edit_mac_file", true},
            {FilesTool::moveFile, "move_mac_file", true},
            {FilesTool::trashFile, "trash_mac_file", true},
            {FilesTool::createFolder, "create_mac_folder", true},
        },
        [](const FilesTool tool) { return isWrite(tool); });
    // Names must match to the last character, so a space before or after, another case or a mere
    // part of a name finds no tool.
    for (const char* text :
         {"LIST_MAC_FILES", "Read_mac_file", "trash_mac_file ", " list_mac_folders", "", "list"}) {
        EXPECT_EQ(fromRawValue<FilesTool>(text), std::nullopt) << text;
    }
}

TEST(FilesEnumerationTest, WireTextsAndTheRulesKindOfAnEntry) {
    EXPECT_EQ(rawValue(FileWriteMode::create), "CREATE");
    EXPECT_EQ(fromRawValue<FileWriteMode>("APPEND"), FileWriteMode::append);
    EXPECT_EQ(fromRawValue<FileWriteMode>("Replace"), std::nullopt);
    // Both the members and their order are fixed here, so a new kind has to be added to this list
    // as well.
    EXPECT_EQ(allCases<FileKind>(),
              (std::vector<FileKind>{FileKind::text, FileKind::pdf, FileKind::image,
                                     FileKind::document, FileKind::other}));

    // Links the kind shown for an entry to the kind that rules work with. The second set is
    // smaller: it has no folder and no package.
    struct Row {
        FileEntryKind kind;
        std::string_view wire;
        std::optional<FileKind> rulesKind;
    };
    // A folder has no rules kind at all, while a package is treated as "other". Code that asks for
    // the rules kind must therefore be ready for an empty answer.
    const Row rows[] = {
        {FileEntryKind::folder, "FOLDER", std::nullopt},
        {FileEntryKind::text, "TEXT", FileKind::text},
        {FileEntryKind::pdf, "PDF", FileKind::pdf},
        {FileEntryKind::image, "IMAGE", FileKind::image},
        {FileEntryKind::document, "DOCUMENT", FileKind::document},
        {FileEntryKind::package, "PACKAGE", FileKind::other},
        {FileEntryKind::other, "OTHER", FileKind::other},
    };
    // Stops on a mismatch, because the loop reads the list of cases by the index of these rows.
    ASSERT_EQ(allCases<FileEntryKind>().size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        EXPECT_EQ(allCases<FileEntryKind>()[i], row.kind);
        EXPECT_EQ(rawValue(row.kind), row.wire);
        EXPECT_EQ(fileKind(row.kind), row.rulesKind) << row.wire;
        // Folders are skipped, since there is no rules kind whose text could be compared. The
        // package is the one exception to equal texts: it travels as PACKAGE but its rules kind is
        // OTHER.
        if (row.rulesKind) {
            // Entry kinds that the rules name travel with the same text.
            EXPECT_EQ(rawValue(*row.rulesKind),
                      row.kind == FileEntryKind::package ? "OTHER" : row.wire);
        }
    }
    // This is 10 * 1024 * 1024 bytes, so a megabyte is counted here as 1048576 bytes.
    EXPECT_EQ(FilesLimits::maximumChangeBytes, 10485760);
}

// Every field is set, including the optional size and snippet. This must stay in step with the
// JSON text below it, because fixtures use the two as one pair.
FileEntry textEntry() {
    return FileEntry{"f1",      "Docs/plan.txt", "plan.txt", FileEntryKind::text,
                     1234,      1700000000000,   true,       true,
                     "the plan"};
}
// The JSON of textEntry(), with keys in alphabetical order so that it can be placed inside an
// expected text unchanged.
constexpr std::string_view kTextEntry =
    R"({"canChange":true,"downloaded":true,"folderId":"f1","kind":"TEXT",)"
    R"("modifiedAtMilliseconds":1700000000000,"name":"plan.txt","path":"Docs/plan.txt",)"
    R"("sizeBytes":1234,"snippet":"the plan"})";

// The counterpart with the optional fields empty and both flags false, so a field that is wrongly
// written or defaulted shows up.
FileEntry folderEntry() {
    return FileEntry{"f1", "Docs", "Docs", FileEntryKind::folder, std::nullopt,
                     5,    false,  false,  std::nullopt};
}
// The JSON of folderEntry(): the size and snippet keys are missing, not null.
constexpr std::string_view kFolderEntry =
    R"({"canChange":false,"downloaded":false,"folderId":"f1","kind":"FOLDER",)"
    R"("modifiedAtMilliseconds":5,"name":"Docs","path":"Docs"})";

// Puts an entry's JSON between two pieces of text. The constants are string views, so they cannot
// be joined by the compiler like neighbouring literals and are copied into a string here.
std::string withEntry(std::string_view before, std::string_view entry, std::string_view after) {
    return std::string(before) + std::string(entry) + std::string(after);
}

TEST(FilesArgumentsTest, FullAndRequiredOnlyFixtures) {
    // Offset and limit are both integers next to each other in the record. The different values 20
    // and 100 reveal a swap, which equal numbers would hide.
    expectExactRoundTrip(R"({"folderId":"f1","limit":100,"offset":20,"path":"Docs/Notes"})",
                         ListFilesArguments{"f1", "Docs/Notes", 20, 100});
    expectExactRoundTrip(R"({"folderId":"f1"})",
                         ListFilesArguments{"f1", std::nullopt, std::nullopt, std::nullopt});

    // The rules kind PDF is used as the filter, and the folder is optional here, unlike in the
    // other file arguments.
    expectExactRoundTrip(
        R"({"folderId":"f1","kind":"PDF","limit":10,"query":"invoice","searchContents":true})",
        SearchFilesArguments{"invoice", "f1", FileKind::pdf, true, 10});
    // An empty query is present and therefore valid for decoding. Only a missing one would be
    // refused.
    expectExactRoundTrip(R"({"query":""})", SearchFilesArguments{"", std::nullopt, std::nullopt,
                                                                 std::nullopt, std::nullopt});

    // Text offset and start page are separate fields and may both be given; decoding does not
    // choose between them.
    expectExactRoundTrip(R"({"folderId":"f1","offset":200000,"path":"a.txt","startPage":3})",
                         ReadFileArguments{"f1", "a.txt", 200000, 3});
    expectExactRoundTrip(R"({"folderId":"f1","path":"a.txt"})",
                         ReadFileArguments{"f1", "a.txt", std::nullopt, std::nullopt});

    // Both contents and APPEND with data read; refusing them is the connector's work.
    expectExactRoundTrip(
        R"({"data":"aGk=","folderId":"f1","mode":"APPEND","path":"log.txt","text":"hi"})",
        WriteFileArguments{"f1", "log.txt", FileWriteMode::append, "hi", "aGk="});
    // A write with neither text nor data also decodes, so the code that handles it must expect
    // both to be absent.
    expectExactRoundTrip(
        R"({"folderId":"f1","mode":"CREATE","path":"new.md"})",
        WriteFileArguments{"f1", "new.md", FileWriteMode::create, std::nullopt, std::nullopt});

    // The first edit states replaceAll and the second leaves it out, which stays absent and does
    // not become false. An empty newText is allowed, and the edits keep their order in the array.
    expectExactRoundTrip(
        R"({"edits":[{"newText":"b","oldText":"a","replaceAll":true},)"
        R"({"newText":"","oldText":"x"}],)"
        R"("folderId":"f1","path":"a.txt"})",
        EditFileArguments{"f1", "a.txt", {{"a", "b", true}, {"x", "", std::nullopt}}});
    // An empty list of edits reads without an error, while a missing "edits" key is refused in the
    // last test.
    expectExactRoundTrip(R"({"edits":[],"folderId":"f1","path":"a.txt"})",
                         EditFileArguments{"f1", "a.txt", {}});

    expectExactRoundTrip(R"({"folderId":"f1","path":"a.txt","toFolderId":"f2","toPath":"b/a.txt"})",
                         MoveFileArguments{"f1", "a.txt", "f2", "b/a.txt"});
    // Without toFolderId the key is left out; the target folder is not filled in with the source
    // folder during decoding.
    expectExactRoundTrip(R"({"folderId":"f1","path":"a.txt","toPath":"b.txt"})",
                         MoveFileArguments{"f1", "a.txt", std::nullopt, "b.txt"});

    expectExactRoundTrip(R"({"folderId":"f1","path":"Old"})", FilePathArguments{"f1", "Old"});
}

TEST(FilesArgumentsTest, NullsWholeNumbersAndUnknownKeys) {
    // Null reads as not given.
    EXPECT_EQ(decodeJson<ListFilesArguments>(R"({"folderId":"f1","path":null,"limit":null})"),
              (ListFilesArguments{"f1", std::nullopt, std::nullopt, std::nullopt}));
    // A whole number with a zero fraction is an integer.
    EXPECT_EQ(decodeJson<ListFilesArguments>(R"({"folderId":"f1","limit":50.0})").limit, 50);
    // A plain integer without a fraction, next to the 50.0 above, must give the same kind of
    // value.
    EXPECT_EQ(decodeJson<SearchFilesArguments>(R"({"query":"q","limit":2})").limit, 2);
    // Keys a record does not name are ignored.
    EXPECT_EQ(
        decodeJson<FilePathArguments>(R"({"folderId":"f1","path":"a","recursive":true,"x":[1]})"),
        (FilePathArguments{"f1", "a"}));
}

TEST(FilesResultsTest, FullAndRequiredOnlyFixtures) {
    // Here the record's order is canChange, limit in megabytes, allowDelete. The two Booleans have
    // opposite values, so exchanging them would fail.
    expectExactRoundTrip(
        R"({"folders":[{"allowDelete":false,"canChange":true,"folderId":"f1",)"
        R"("location":"~/Documents/Work","maxChangeMegabytes":10,"name":"Work"}]})",
        ListSharedFoldersResult{{{"f1", "Work", "~/Documents/Work", true, 10, false}}});
    expectExactRoundTrip(R"({"folders":[]})", ListSharedFoldersResult{});
    // The shorter form of a shared folder has only id, name and location, without the permissions
    // and the size limit.
    expectExactRoundTrip(
        R"({"folders":[{"folderId":"f1","location":"~/Documents/Work","name":"Work"}]})",
        SharedFolderChoicesResult{{{"f1", "Work", "~/Documents/Work"}}});

    expectExactRoundTrip(kTextEntry, textEntry());
    // A folder has no size and, outside search, no snippet: neither key is written.
    expectExactRoundTrip(kFolderEntry, folderEntry());

    // The folder's own path and the paths of its entries are separate: both are "Docs" here only
    // because the same sample entry is used again.
    expectExactRoundTrip(
        withEntry(R"({"entries":[)", kFolderEntry,
                  R"(],"folderName":"Work","hasMore":true,"hiddenCount":2,"path":"Docs"})"),
        ListFilesResult{"Work", "Docs", {folderEntry()}, 2, true});
    // The list is called "files" in a search and "entries" in a listing, so the two results cannot
    // be read as each other even though they hold the same kind of record.
    expectExactRoundTrip(
        withEntry(R"({"files":[)", kTextEntry, R"(],"hasMore":false,"searchedContents":true})"),
        SearchFilesResult{{textEntry()}, false, true});

    // All optional keys are set at once, which makes the fixture complete but not a typical
    // answer. The numbers differ from one another so that a swap shows: offset 0, next offset 10,
    // page count 9, start page 2, next page 4, and an image 3 wide and 2 high.
    expectExactRoundTrip(
        withEntry(R"({"file":)", kTextEntry,
                  R"(,"folderName":"Work",)"
                  R"("image":{"data":"AAAA","height":2,"mimeType":"image/jpeg","width":3},)"
                  R"("nextOffset":10,"nextPage":4,"offset":0,"pageCount":9,"startPage":2,)"
                  R"("text":"hello","truncated":true})"),
        ReadFileResult{textEntry(), "Work", "hello", 0, true, 10, 9, 2, 4,
                       FileImage{"image/jpeg", "AAAA", 3, 2}});
    // The answer for a picture: none of the text and page keys, and never a null.
    ReadFileResult picture{};
    // The fields are set by name, so everything not mentioned keeps its default. The expected text
    // has "truncated":false, which shows that this flag is always written, while unset optional
    // fields are not.
    picture.file = textEntry();
    picture.folderName = "Work";
    picture.image = FileImage{"image/jpeg", "AAAA", 1568, 1000};
    expectExactRoundTrip(
        withEntry(R"({"file":)", kTextEntry,
                  R"(,"folderName":"Work",)"
                  R"("image":{"data":"AAAA","height":1000,"mimeType":"image/jpeg","width":1568},)"
                  R"("truncated":false})"),
        picture);

    // A change that also moved the file: the old folder and path are given next to the new entry.
    // The flags for a kept version and for the trash are opposite, so they cannot be exchanged
    // unnoticed.
    expectExactRoundTrip(
        withEntry(R"({"file":)", kTextEntry,
                  R"(,"folderName":"Work","fromFolderName":"Inbox","fromPath":"plan.txt",)"
                  R"("inTrash":false,"previousVersionKept":true,"replacements":3})"),
        FileChangeResult{textEntry(), "Work", "Inbox", "plan.txt", true, false, 3});
    // The other extreme, with a folder in the trash and all three optional fields absent. Both
    // flags are still written, because a reader needs them in every answer.
    expectExactRoundTrip(
        withEntry(R"({"file":)", kFolderEntry,
                  R"(,"folderName":"Work","inTrash":true,"previousVersionKept":false})"),
        FileChangeResult{folderEntry(), "Work", std::nullopt, std::nullopt, false, true,
                         std::nullopt});
}

TEST(FilesRecordsTest, RefusedInputs) {
    // All required keys are there, so the only reason to refuse it is the kind "folder" in lower
    // case. The error lies two levels down, inside an entry of the list, and must fail the whole
    // result.
    const std::string badEntryKind =
        withEntry(R"({"files":[)",
                  R"({"canChange":true,"downloaded":true,"folderId":"f","kind":"folder",)"
                  R"("modifiedAtMilliseconds":1,"name":"n","path":"p"})",
                  R"(],"hasMore":false,"searchedContents":false})");
    // The image lacks only its height. An optional image may be absent, but once given it must be
    // complete.
    const std::string badImage =
        withEntry(R"({"file":)", kTextEntry,
                  R"(,"folderName":"W","image":{"data":"","mimeType":"image/jpeg","width":1},)"
                  R"("truncated":false})");
    // Each input breaks one rule, named by its label. The limit 9223372036854775808 is 2^63, one
    // more than a signed 64-bit integer holds, and must be refused, not wrapped or rounded.
    // "FOLDER" is a valid entry kind but no rules kind, so it cannot be a search filter. Errors
    // inside nested records, such as the second of two edits, refuse the whole record and do not
    // drop the faulty element.
    runJsonCases({
        readFails<ListFilesArguments>("no folderId", "{}"),
        readFails<ListFilesArguments>("not an object", "[]"),
        readFails<ListFilesArguments>("null folderId", R"({"folderId":null})"),
        readFails<ListFilesArguments>("number for a text", R"({"folderId":7})"),
        readFails<ListFilesArguments>("fraction", R"({"folderId":"f","limit":2.5})"),
        readFails<ListFilesArguments>("text for an integer", R"({"folderId":"f","limit":"2"})"),
        readFails<ListFilesArguments>("Boolean for integer", R"({"folderId":"f","offset":true})"),
        readFails<ListFilesArguments>("beyond 64 bits",
                                      R"({"folderId":"f","limit":9223372036854775808})"),
        readFails<SearchFilesArguments>("no rules kind", R"({"query":"q","kind":"FOLDER"})"),
        readFails<SearchFilesArguments>("lower case", R"({"query":"q","kind":"pdf"})"),
        readFails<SearchFilesArguments>("number for Bool", R"({"query":"q","searchContents":1})"),
        readFails<ReadFileArguments>("no path", R"({"folderId":"f"})"),
        readFails<WriteFileArguments>("lower-case mode",
                                      R"({"folderId":"f","path":"p","mode":"create"})"),
        readFails<WriteFileArguments>("no mode", R"({"folderId":"f","path":"p","text":"t"})"),
        readFails<EditFileArguments>("no edits", R"({"folderId":"f","path":"p"})"),
        readFails<EditFileArguments>("object for an array",
                                     R"({"folderId":"f","path":"p","edits":{"oldText":"a"}})"),
        readFails<EditFileArguments>(
            "one edit without newText",
            R"({"folderId":"f","path":"p","edits":[{"oldText":"a","newText":"b"},{"oldText":"c"}]})"),
        readFails<MoveFileArguments>("no toPath",
                                     R"({"folderId":"f","path":"p","toFolderId":"g"})"),
        readFails<FilePathArguments>("no folderId", R"({"path":"p"})"),
        readFails<ListSharedFoldersResult>(
            "fraction inside one folder",
            R"({"folders":[{"allowDelete":false,"canChange":true,"folderId":"f","location":"l",)"
            R"("maxChangeMegabytes":10.5,"name":"n"}]})"),
        readFails<SharedFolderChoicesResult>("choice without location",
                                             R"({"folders":[{"folderId":"f","name":"n"}]})"),
        readFails<SearchFilesResult>("entry kind in lower case", badEntryKind),
        readFails<FileEntry>(
            "entry without downloaded",
            R"({"canChange":true,"folderId":"f","kind":"TEXT","modifiedAtMilliseconds":1,)"
            R"("name":"n","path":"p"})"),
        readFails<ReadFileResult>("no truncated",
                                  withEntry(R"({"file":)", kTextEntry, R"(,"folderName":"W"})")),
        readFails<ReadFileResult>("image without height", badImage),
        readFails<FileChangeResult>("no inTrash",
                                    withEntry(R"({"file":)", kTextEntry,
                                              R"(,"folderName":"W","previousVersionKept":true})")),
    });
}

}  // namespace
}  // namespace orvell
