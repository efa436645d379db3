#include "kit/schemas/FilesSchema.hpp"

#include <gtest/gtest.h>

#include "tests/kit/schemas/ToolRecordChecks.hpp"

namespace orvell {
namespace {

using record_checks::expectReadsAndWrites;
using record_checks::expectRefused;
using record_checks::reader;

TEST(FilesToolTest, WireNamesOrderAndWrites) {
    struct Row {
        FilesTool tool;
        std::string_view wire;
        bool writes;
    };
    const Row rows[] = {
        {FilesTool::listFolders, "list_mac_folders", false},
        {FilesTool::listFiles, "list_mac_files", false},
        {FilesTool::searchFiles, "search_mac_files", false},
        {FilesTool::readFile, "read_mac_file", false},
        {FilesTool::writeFile, "write_mac_file", true},
        {FilesTool::editFile, "edit_mac_file", true},
        {FilesTool::moveFile, "move_mac_file", true},
        {FilesTool::trashFile, "trash_mac_file", true},
        {FilesTool::createFolder, "create_mac_folder", true},
    };
    const auto all = allCases<FilesTool>();
    ASSERT_EQ(all.size(), std::size(rows));
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i], rows[i].tool) << i;
        EXPECT_EQ(rawValue(rows[i].tool), rows[i].wire);
        EXPECT_EQ(fromRawValue<FilesTool>(rows[i].wire), rows[i].tool);
        EXPECT_EQ(isWrite(rows[i].tool), rows[i].writes) << rows[i].wire;
    }
    for (const char* text :
         {"LIST_MAC_FILES", "Read_mac_file", "trash_mac_file ", " list_mac_folders", "", "list"}) {
        EXPECT_EQ(fromRawValue<FilesTool>(text), std::nullopt) << text;
    }
}

TEST(FilesEnumerationTest, WireTextsAndTheRulesKindOfAnEntry) {
    EXPECT_EQ(rawValue(FileWriteMode::create), "CREATE");
    EXPECT_EQ(fromRawValue<FileWriteMode>("APPEND"), FileWriteMode::append);
    EXPECT_EQ(fromRawValue<FileWriteMode>("Replace"), std::nullopt);
    EXPECT_EQ(allCases<FileKind>(),
              (std::vector<FileKind>{FileKind::text, FileKind::pdf, FileKind::image,
                                     FileKind::document, FileKind::other}));

    struct Row {
        FileEntryKind kind;
        std::string_view wire;
        std::optional<FileKind> rulesKind;
    };
    const Row rows[] = {
        {FileEntryKind::folder, "FOLDER", std::nullopt},
        {FileEntryKind::text, "TEXT", FileKind::text},
        {FileEntryKind::pdf, "PDF", FileKind::pdf},
        {FileEntryKind::image, "IMAGE", FileKind::image},
        {FileEntryKind::document, "DOCUMENT", FileKind::document},
        {FileEntryKind::package, "PACKAGE", FileKind::other},
        {FileEntryKind::other, "OTHER", FileKind::other},
    };
    ASSERT_EQ(allCases<FileEntryKind>().size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        EXPECT_EQ(allCases<FileEntryKind>()[i], row.kind);
        EXPECT_EQ(rawValue(row.kind), row.wire);
        EXPECT_EQ(fileKind(row.kind), row.rulesKind) << row.wire;
        if (row.rulesKind) {
            // Entry kinds that the rules name travel with the same text.
            EXPECT_EQ(rawValue(*row.rulesKind),
                      row.kind == FileEntryKind::package ? "OTHER" : row.wire);
        }
    }
    EXPECT_EQ(FilesLimits::maximumChangeBytes, 10485760);
}

FileEntry textEntry() {
    return FileEntry{"f1",      "Docs/plan.txt", "plan.txt", FileEntryKind::text,
                     1234,      1700000000000,   true,       true,
                     "the plan"};
}
constexpr std::string_view kTextEntry =
    R"({"canChange":true,"downloaded":true,"folderId":"f1","kind":"TEXT",)"
    R"("modifiedAtMilliseconds":1700000000000,"name":"plan.txt","path":"Docs/plan.txt",)"
    R"("sizeBytes":1234,"snippet":"the plan"})";

FileEntry folderEntry() {
    return FileEntry{"f1", "Docs", "Docs", FileEntryKind::folder, std::nullopt,
                     5,    false,  false,  std::nullopt};
}
constexpr std::string_view kFolderEntry =
    R"({"canChange":false,"downloaded":false,"folderId":"f1","kind":"FOLDER",)"
    R"("modifiedAtMilliseconds":5,"name":"Docs","path":"Docs"})";

std::string withEntry(std::string_view before, std::string_view entry, std::string_view after) {
    return std::string(before) + std::string(entry) + std::string(after);
}

TEST(FilesArgumentsTest, FullAndRequiredOnlyFixtures) {
    expectReadsAndWrites(R"({"folderId":"f1","limit":100,"offset":20,"path":"Docs/Notes"})",
                         ListFilesArguments{"f1", "Docs/Notes", 20, 100});
    expectReadsAndWrites(R"({"folderId":"f1"})",
                         ListFilesArguments{"f1", std::nullopt, std::nullopt, std::nullopt});

    expectReadsAndWrites(
        R"({"folderId":"f1","kind":"PDF","limit":10,"query":"invoice","searchContents":true})",
        SearchFilesArguments{"invoice", "f1", FileKind::pdf, true, 10});
    expectReadsAndWrites(R"({"query":""})", SearchFilesArguments{"", std::nullopt, std::nullopt,
                                                                 std::nullopt, std::nullopt});

    expectReadsAndWrites(R"({"folderId":"f1","offset":200000,"path":"a.txt","startPage":3})",
                         ReadFileArguments{"f1", "a.txt", 200000, 3});
    expectReadsAndWrites(R"({"folderId":"f1","path":"a.txt"})",
                         ReadFileArguments{"f1", "a.txt", std::nullopt, std::nullopt});

    // Both contents and APPEND with data read; refusing them is the connector's work.
    expectReadsAndWrites(
        R"({"data":"aGk=","folderId":"f1","mode":"APPEND","path":"log.txt","text":"hi"})",
        WriteFileArguments{"f1", "log.txt", FileWriteMode::append, "hi", "aGk="});
    expectReadsAndWrites(
        R"({"folderId":"f1","mode":"CREATE","path":"new.md"})",
        WriteFileArguments{"f1", "new.md", FileWriteMode::create, std::nullopt, std::nullopt});

    expectReadsAndWrites(
        R"({"edits":[{"newText":"b","oldText":"a","replaceAll":true},)"
        R"({"newText":"","oldText":"x"}],)"
        R"("folderId":"f1","path":"a.txt"})",
        EditFileArguments{"f1", "a.txt", {{"a", "b", true}, {"x", "", std::nullopt}}});
    expectReadsAndWrites(R"({"edits":[],"folderId":"f1","path":"a.txt"})",
                         EditFileArguments{"f1", "a.txt", {}});

    expectReadsAndWrites(R"({"folderId":"f1","path":"a.txt","toFolderId":"f2","toPath":"b/a.txt"})",
                         MoveFileArguments{"f1", "a.txt", "f2", "b/a.txt"});
    expectReadsAndWrites(R"({"folderId":"f1","path":"a.txt","toPath":"b.txt"})",
                         MoveFileArguments{"f1", "a.txt", std::nullopt, "b.txt"});

    expectReadsAndWrites(R"({"folderId":"f1","path":"Old"})", FilePathArguments{"f1", "Old"});
}

TEST(FilesArgumentsTest, NullsWholeNumbersAndUnknownKeys) {
    // Null reads as not given.
    EXPECT_EQ(decodeJson<ListFilesArguments>(R"({"folderId":"f1","path":null,"limit":null})"),
              (ListFilesArguments{"f1", std::nullopt, std::nullopt, std::nullopt}));
    // A whole number with a zero fraction is an integer.
    EXPECT_EQ(decodeJson<ListFilesArguments>(R"({"folderId":"f1","limit":50.0})").limit, 50);
    EXPECT_EQ(decodeJson<SearchFilesArguments>(R"({"query":"q","limit":2})").limit, 2);
    // Keys a record does not name are ignored.
    EXPECT_EQ(
        decodeJson<FilePathArguments>(R"({"folderId":"f1","path":"a","recursive":true,"x":[1]})"),
        (FilePathArguments{"f1", "a"}));
}

TEST(FilesResultsTest, FullAndRequiredOnlyFixtures) {
    expectReadsAndWrites(
        R"({"folders":[{"allowDelete":false,"canChange":true,"folderId":"f1",)"
        R"("location":"~/Documents/Work","maxChangeMegabytes":10,"name":"Work"}]})",
        ListSharedFoldersResult{{{"f1", "Work", "~/Documents/Work", true, 10, false}}});
    expectReadsAndWrites(R"({"folders":[]})", ListSharedFoldersResult{});
    expectReadsAndWrites(
        R"({"folders":[{"folderId":"f1","location":"~/Documents/Work","name":"Work"}]})",
        SharedFolderChoicesResult{{{"f1", "Work", "~/Documents/Work"}}});

    expectReadsAndWrites(kTextEntry, textEntry());
    // A folder has no size and, outside search, no snippet: neither key is written.
    expectReadsAndWrites(kFolderEntry, folderEntry());

    expectReadsAndWrites(
        withEntry(R"({"entries":[)", kFolderEntry,
                  R"(],"folderName":"Work","hasMore":true,"hiddenCount":2,"path":"Docs"})"),
        ListFilesResult{"Work", "Docs", {folderEntry()}, 2, true});
    expectReadsAndWrites(
        withEntry(R"({"files":[)", kTextEntry, R"(],"hasMore":false,"searchedContents":true})"),
        SearchFilesResult{{textEntry()}, false, true});

    expectReadsAndWrites(
        withEntry(R"({"file":)", kTextEntry,
                  R"(,"folderName":"Work",)"
                  R"("image":{"data":"AAAA","height":2,"mimeType":"image/jpeg","width":3},)"
                  R"("nextOffset":10,"nextPage":4,"offset":0,"pageCount":9,"startPage":2,)"
                  R"("text":"hello","truncated":true})"),
        ReadFileResult{textEntry(), "Work", "hello", 0, true, 10, 9, 2, 4,
                       FileImage{"image/jpeg", "AAAA", 3, 2}});
    // The answer for a picture: none of the text and page keys, and never a null.
    ReadFileResult picture{};
    picture.file = textEntry();
    picture.folderName = "Work";
    picture.image = FileImage{"image/jpeg", "AAAA", 1568, 1000};
    expectReadsAndWrites(
        withEntry(R"({"file":)", kTextEntry,
                  R"(,"folderName":"Work",)"
                  R"("image":{"data":"AAAA","height":1000,"mimeType":"image/jpeg","width":1568},)"
                  R"("truncated":false})"),
        picture);

    expectReadsAndWrites(
        withEntry(R"({"file":)", kTextEntry,
                  R"(,"folderName":"Work","fromFolderName":"Inbox","fromPath":"plan.txt",)"
                  R"("inTrash":false,"previousVersionKept":true,"replacements":3})"),
        FileChangeResult{textEntry(), "Work", "Inbox", "plan.txt", true, false, 3});
    expectReadsAndWrites(
        withEntry(R"({"file":)", kFolderEntry,
                  R"(,"folderName":"Work","inTrash":true,"previousVersionKept":false})"),
        FileChangeResult{folderEntry(), "Work", std::nullopt, std::nullopt, false, true,
                         std::nullopt});
}

TEST(FilesRecordsTest, RefusedInputs) {
    const std::string badEntryKind =
        withEntry(R"({"files":[)",
                  R"({"canChange":true,"downloaded":true,"folderId":"f","kind":"folder",)"
                  R"("modifiedAtMilliseconds":1,"name":"n","path":"p"})",
                  R"(],"hasMore":false,"searchedContents":false})");
    const std::string badImage =
        withEntry(R"({"file":)", kTextEntry,
                  R"(,"folderName":"W","image":{"data":"","mimeType":"image/jpeg","width":1},)"
                  R"("truncated":false})");
    expectRefused({
        {reader<ListFilesArguments>(), "{}", "no folderId"},
        {reader<ListFilesArguments>(), "[]", "not an object"},
        {reader<ListFilesArguments>(), R"({"folderId":null})", "null folderId"},
        {reader<ListFilesArguments>(), R"({"folderId":7})", "number for a text"},
        {reader<ListFilesArguments>(), R"({"folderId":"f","limit":2.5})", "fraction"},
        {reader<ListFilesArguments>(), R"({"folderId":"f","limit":"2"})", "text for an integer"},
        {reader<ListFilesArguments>(), R"({"folderId":"f","offset":true})", "Boolean for integer"},
        {reader<ListFilesArguments>(), R"({"folderId":"f","limit":9223372036854775808})",
         "beyond 64 bits"},
        {reader<SearchFilesArguments>(), R"({"query":"q","kind":"FOLDER"})", "no rules kind"},
        {reader<SearchFilesArguments>(), R"({"query":"q","kind":"pdf"})", "lower case"},
        {reader<SearchFilesArguments>(), R"({"query":"q","searchContents":1})", "number for Bool"},
        {reader<ReadFileArguments>(), R"({"folderId":"f"})", "no path"},
        {reader<WriteFileArguments>(), R"({"folderId":"f","path":"p","mode":"create"})",
         "lower-case mode"},
        {reader<WriteFileArguments>(), R"({"folderId":"f","path":"p","text":"t"})", "no mode"},
        {reader<EditFileArguments>(), R"({"folderId":"f","path":"p"})", "no edits"},
        {reader<EditFileArguments>(), R"({"folderId":"f","path":"p","edits":{"oldText":"a"}})",
         "object for an array"},
        {reader<EditFileArguments>(),
         R"({"folderId":"f","path":"p","edits":[{"oldText":"a","newText":"b"},{"oldText":"c"}]})",
         "one edit without newText"},
        {reader<MoveFileArguments>(), R"({"folderId":"f","path":"p","toFolderId":"g"})",
         "no toPath"},
        {reader<FilePathArguments>(), R"({"path":"p"})", "no folderId"},
        {reader<ListSharedFoldersResult>(),
         R"({"folders":[{"allowDelete":false,"canChange":true,"folderId":"f","location":"l",)"
         R"("maxChangeMegabytes":10.5,"name":"n"}]})",
         "fraction inside one folder"},
        {reader<SharedFolderChoicesResult>(), R"({"folders":[{"folderId":"f","name":"n"}]})",
         "choice without location"},
        {reader<SearchFilesResult>(), badEntryKind, "entry kind in lower case"},
        {reader<FileEntry>(),
         R"({"canChange":true,"folderId":"f","kind":"TEXT","modifiedAtMilliseconds":1,)"
         R"("name":"n","path":"p"})",
         "entry without downloaded"},
        {reader<ReadFileResult>(), withEntry(R"({"file":)", kTextEntry, R"(,"folderName":"W"})"),
         "no truncated"},
        {reader<ReadFileResult>(), badImage, "image without height"},
        {reader<FileChangeResult>(),
         withEntry(R"({"file":)", kTextEntry, R"(,"folderName":"W","previousVersionKept":true})"),
         "no inTrash"},
    });
}

}  // namespace
}  // namespace orvell
