/*
 * Sends read_mac_file calls through FilesConnector::handle against real files on disk and checks
 * the text, pages, picture or error that comes back. The fixture fills a shared folder, then
 * builds a connector, shares the folder with it, looks up the id it was given and sets rules that
 * name that id. That order matters, because both the rules and the calls use folderId. Tests that
 * need a special clock, cloud, hook or extractor build another connector and repeat the same
 * steps. Calls are put together as JSON text, so the decoding of frames is exercised too.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "connectors/files/ContentExtractor.hpp"
#include "connectors/files/FilesConnector.hpp"
#include "platform/runtime/ManualLoop.hpp"
#include "tests/connectors/files/DocumentFixtures.hpp"
#include "tests/connectors/files/FilesTesting.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/Unprivileged.hpp"
#include "tests/support/media/TestMedia.hpp"

namespace orvell::files {
namespace {

namespace fs = std::filesystem;
using testing::FilesTestHome;

// Parent folders are made first because an ofstream does not create them. An existing file is
// replaced, and the view carries its own length, so NUL bytes are written like the others.
void write(const fs::path& file, std::string_view bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// Binary mode keeps the bytes exact. A file that can't be opened gives an empty string here, so
// the trouble shows up in the test that uses the bytes.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(ORVELL_FILES_FIXTURES) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One chosen shared folder "Shared" holding a file of every kind:
//
//   Shared/ notes.txt  binary.txt  data.bin  Docs/{letter.docx, broken.docx, story.odt}
//           report.pdf (3 pages)  locked.pdf  Tools.app/  photo.jpg  .secret.txt
class FilesReadingTest : public ::testing::Test {
protected:
    FilesReadingTest() {
        shared = place.folder("Shared");
        write(shared / "notes.txt", "hello\r\nworld");
        // The length of 6 is needed: built from the bare literal, the string would end at the
        // first NUL, after one byte. The name says text while the bytes do not, since 0x80 can't
        // begin a UTF-8 character.
        write(shared / "binary.txt", std::string("\x80\x00\x81\x00\x00\x00", 6));
        write(shared / "data.bin", "data");
        write(shared / "Docs/letter.docx",
              testing::docxOf("<w:p><w:r><w:t>Dear reader</w:t></w:r></w:p>"));
        // The extension makes this a document by name, so the read gets as far as the content and
        // fails there, not on the kind of file.
        write(shared / "Docs/broken.docx", "not a document");
        write(shared / "Docs/story.odt", testing::odtOf("<text:p>Once upon a time</text:p>"));
        write(shared / "report.pdf", testing::pdfOf({"alpha", "beta", "gamma"}));
        write(shared / "locked.pdf", fixture("locked.pdf"));
        write(shared / "photo.jpg", "not really a photo");
        write(shared / ".secret.txt", "hidden");
        fs::create_directories(shared / "Tools.app/Contents");
        makeConnector(orvell::testing::programFolder() / ContentExtractor::programName);
    }

    // Replaces the current connector with one that uses the given extractor program. The store
    // gets no state file, and the folder id belongs to the new store, so it has to be looked up
    // and put into the rules again.
    void makeConnector(const fs::path& extractProgram) {
        FilesConnectorParts parts;
        parts.store = std::make_shared<FilesStateStore>(std::nullopt, place.home());
        parts.home = place.home();
        parts.extractor = std::make_shared<ContentExtractor>(extractProgram);
        connector = std::make_unique<FilesConnector>(std::move(parts));
        // The folder has to be added before sharedId() runs, which searches the store's records
        // for it.
        connector->localSettings(
            {SharedFolderAction::add, std::nullopt, std::nullopt, shared.native()});
        folderId = sharedId();
        setRules(R"({"folderIds":[")" + folderId + R"("]})");
    }

    // Searches by name because a new store already holds suggested folders, so the position of the
    // added one is not relied on. ADD_FAILURE is used since ASSERT macros can't appear in a
    // function that returns a value.
    std::string sharedId() const {
        for (const SharedFolderRecord& record : connector->store().state().folders) {
            if (record.name == "Shared") {
                return record.folderId;
            }
        }
        ADD_FAILURE() << "no shared folder";
        return {};
    }

    // Takes the whole rules object as JSON, so a test that changes one rule must give folderIds
    // again. The agentId "app" is the one read() calls with; the two must stay equal for the rules
    // to apply.
    void setRules(const std::string& rules) {
        connector->setPolicies(decodeJson<ConnectorPoliciesFrame<FilesRules>>(
            R"({"connector":"files","agents":[{"agentId":"app","name":"App","access":"READ",)"
            R"("rules":)" +
            rules + "}]}"));
    }

    // read_mac_file through handle, with extra arguments (a JSON object's members).
    ResultFrame read(const std::string& path, const std::string& extra = "") {
        // Path and extra are pasted in unescaped, so they must already be valid inside JSON. With
        // extra `"offset":6` the arguments end in `"path":"notes.txt","offset":6}`; an empty extra
        // adds no comma, which would otherwise break the JSON.
        return connector->handle(decodeJson<CallFrame>(
            R"({"id":"c1","connector":"files","tool":"read_mac_file","arguments":{"folderId":")" +
            folderId + R"(","path":")" + path + "\"" + (extra.empty() ? "" : "," + extra) +
            R"(},"agent":{"agentId":"app","name":"App"},"deadlineMilliseconds":1000})"));
    }

    // Unwraps a success. If the call failed, the test is marked failed with the connector's
    // message and an empty result is returned, so the caller's further checks still run.
    static ReadFileResult result(const ResultFrame& frame) {
        const JSONObject* value = frame.outcome.ifSuccess();
        if (value == nullptr) {
            ADD_FAILURE() << frame.outcome.ifFailure()->message;
            return {};
        }
        return JSONValue(*value).decoded<ReadFileResult>();
    }

    // The reverse of result(): a success is what fails the test here. Code and message come back
    // as a pair so that one comparison can cover both.
    static std::pair<ConnectorErrorCode, std::string> failure(const ResultFrame& frame) {
        const auto* failed = frame.outcome.ifFailure();
        if (failed == nullptr) {
            ADD_FAILURE() << "succeeded";
            return {};
        }
        return {failed->code, failed->message};
    }

    // Members are destroyed in reverse order, so the connector goes before the home whose paths it
    // was given.
    FilesTestHome place;
    fs::path shared;
    std::unique_ptr<FilesConnector> connector;
    std::string folderId;
};

TEST_F(FilesReadingTest, ReadsASliceOfText) {
    // No offset, zero and a negative offset must all read from the start.
    for (const char* offset : {"", R"("offset":0)", R"("offset":-1)"}) {
        SCOPED_TRACE(offset);
        // The local variable hides the member function of the same name, even in its own
        // initialiser, hence this->.
        const ReadFileResult read = result(this->read("notes.txt", offset));
        EXPECT_EQ(read.text, "hello\r\nworld");
        EXPECT_EQ(read.offset, 0);
        EXPECT_FALSE(read.truncated);
        EXPECT_EQ(read.nextOffset, std::nullopt);
        EXPECT_EQ(read.folderName, "Shared");
        EXPECT_EQ(read.file.path, "notes.txt");
        EXPECT_EQ(read.file.kind, FileEntryKind::text);
        // Size counts bytes: 5 for "hello", 2 for CR LF and 5 for "world".
        EXPECT_EQ(read.file.sizeBytes, 12);
    }
    // CR LF is one character.
    EXPECT_EQ(result(read("notes.txt", R"("offset":6)")).text, "world");
    // The text has 11 characters, so 100 lies past its end. That is a success with empty text, not
    // an error.
    EXPECT_EQ(result(read("notes.txt", R"("offset":100)")).text, "");
}

TEST_F(FilesReadingTest, ReadsDocumentsPDFsAndPictures) {
    EXPECT_EQ(result(read("Docs/letter.docx")).text, "Dear reader\n");
    // Offset counts in the extracted text, not in the file's bytes: skipping the 5 characters of
    // "Once " leaves the rest. The paragraph's end adds the newline.
    EXPECT_EQ(result(read("Docs/story.odt", R"("offset":5)")).text, "upon a time\n");

    // As with text offsets, a missing or zero start means the beginning, but pages count from 1.
    for (const char* start : {"", R"("startPage":0)", R"("startPage":1)"}) {
        SCOPED_TRACE(start);
        const ReadFileResult pdf = result(read("report.pdf", start));
        EXPECT_EQ(pdf.startPage, 1);
        EXPECT_EQ(pdf.pageCount, 3);
        EXPECT_EQ(pdf.nextPage, std::nullopt);
        EXPECT_FALSE(pdf.truncated);
        // A PDF is continued by page, so it reports startPage and nextPage and leaves the
        // character offset empty.
        EXPECT_EQ(pdf.offset, std::nullopt);
        ASSERT_TRUE(pdf.text);
        // rfind with position 0 can match only at the very start, so this checks a prefix: the
        // page marker has to come before the first page's text.
        EXPECT_EQ(pdf.text->rfind("\n\n--- Page 1 ---\n\nalpha", 0), 0u) << *pdf.text;
    }
    // Written after the connector was built, so the read has to find the file on disk at the time
    // of the call.
    write(shared / "picture.png",
          orvell::testing::makePicture(
              {".png", 100, 50, orvell::testing::PictureRecipe::Fill::transparent}));
    const ReadFileResult picture = result(read("picture.png"));
    ASSERT_TRUE(picture.image);
    EXPECT_EQ(std::make_pair(picture.image->width, picture.image->height),
              std::make_pair(std::int64_t{100}, std::int64_t{50}));

    // Starting at page 3 must leave out page 2's "beta" and still return "gamma". The page
    // reported is the one asked for, not a count restarted at 1.
    const ReadFileResult last = result(read("report.pdf", R"("startPage":3)"));
    EXPECT_EQ(last.startPage, 3);
    EXPECT_EQ(last.text->find("beta"), std::string::npos);
    EXPECT_NE(last.text->find("gamma"), std::string::npos);
}

TEST_F(FilesReadingTest, RefusesWhatItCannotRead) {
    // Hidden files have to be ruled out here for .secret.txt to be refused by the rules; the other
    // cases don't depend on it.
    setRules(R"({"folderIds":[")" + folderId + R"("],"includeHidden":false})");
    // Some answers follow from the path or the kind of entry (an empty path, a folder, a package,
    // data.bin), others only from the content: binary.txt, locked.pdf, broken.docx and photo.jpg
    // all have names of readable kinds.
    const std::vector<std::tuple<std::string, ConnectorErrorCode, std::string>> cases{
        {"", ConnectorErrorCode::invalidArgument, "Name a file inside the folder."},
        {"Docs", ConnectorErrorCode::invalidArgument,
         "That's a folder. List it with list_mac_files."},
        {"Tools.app", ConnectorErrorCode::invalidArgument,
         "That's a package (an app or a document made of many files), which Orvell doesn't "
         "open."},
        {"data.bin", ConnectorErrorCode::invalidArgument,
         "Orvell can't read this kind of file. It can list, move or rename it."},
        {"binary.txt", ConnectorErrorCode::invalidArgument,
         "That file isn't text Orvell can read."},
        {"locked.pdf", ConnectorErrorCode::invalidArgument, "That PDF is locked with a password."},
        {"Docs/broken.docx", ConnectorErrorCode::invalidArgument,
         "Orvell couldn't read that file."},
        {"photo.jpg", ConnectorErrorCode::invalidArgument, "Orvell couldn't read that file."},
        {"missing.txt", ConnectorErrorCode::notFound,
         "There's no \u201Cmissing.txt\u201D in \u201CShared\u201D."},
        {".secret.txt", ConnectorErrorCode::hiddenByRules,
         "This app may not see hidden files or folders."},
    };
    for (const auto& [path, code, message] : cases) {
        SCOPED_TRACE(path);
        const auto [gotCode, gotMessage] = failure(read(path));
        EXPECT_EQ(gotCode, code);
        EXPECT_EQ(gotMessage, message);
    }
}

TEST_F(FilesReadingTest, KindsTheRulesDoNotAllowAreHidden) {
    // Only PDFs are allowed. Tools.app must then get the rules' answer and not the one about
    // packages, so a refused app doesn't learn what the entry is.
    setRules(R"({"folderIds":[")" + folderId + R"("],"fileKinds":["PDF"]})");
    for (const std::string path : {"notes.txt", "Tools.app", "Docs/letter.docx"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(failure(read(path)), std::make_pair(ConnectorErrorCode::hiddenByRules,
                                                      std::string("This app may not see that "
                                                                  "kind of file.")));
    }
    EXPECT_EQ(result(read("report.pdf")).pageCount, 3);
    // A folder is a folder whatever kinds the rules list.
    EXPECT_EQ(failure(read("Docs")).second, "That's a folder. List it with list_mac_files.");
}

TEST_F(FilesReadingTest, ReadsUpToFiftyMegabytes) {
    // Sparse files: NUL bytes, which are no text, so a file that was read says so.
    const auto sized = [&](const std::string& name, off_t size) {
        // The file must exist before truncate can lengthen it. Growing it this way sets the size
        // without writing 50 MB. The ASSERT leaves only this lambda, not the test.
        write(shared / name, "");
        ASSERT_EQ(::truncate((shared / name).c_str(), size), 0);
    };
    sized("limit.txt", FilesLimits::maximumReadBytes);
    sized("over.txt", FilesLimits::maximumReadBytes + 1);
    sized("over.pdf", FilesLimits::maximumReadBytes + 1);
    // The limit is inclusive: a file of exactly maximumReadBytes is read and judged by its
    // content, while one byte more is refused for its size.
    EXPECT_EQ(failure(read("limit.txt")).second, "That file isn't text Orvell can read.");
    const std::string tooBig =
        "That file is over 50 MB, too big to read. Search inside the folder instead.";
    EXPECT_EQ(failure(read("over.txt")).second, tooBig);
    EXPECT_EQ(failure(read("over.pdf")).second, tooBig);
}

TEST_F(FilesReadingTest, AFileThatGrewAfterItWasFoundIsTooBig) {
    FilesConnectorParts parts;
    parts.store = std::make_shared<FilesStateStore>(std::nullopt, place.home());
    parts.home = place.home();
    // Grows the file from 12 bytes to one past the limit once the path has been resolved. A size
    // check made only when the file was found would let it through, so the size must be checked
    // again for the read.
    parts.afterResolving = [&] {
        ASSERT_EQ(::truncate((shared / "notes.txt").c_str(), FilesLimits::maximumReadBytes + 1), 0);
    };
    // The hook has to be in parts before they are moved into the connector. The new connector has
    // its own store, so sharing, id and rules are done again.
    connector = std::make_unique<FilesConnector>(std::move(parts));
    connector->localSettings(
        {SharedFolderAction::add, std::nullopt, std::nullopt, shared.native()});
    folderId = sharedId();
    setRules(R"({"folderIds":[")" + folderId + R"("]})");
    EXPECT_EQ(failure(read("notes.txt")).second,
              "That file is over 50 MB, too big to read. Search inside the folder instead.");
}

TEST_F(FilesReadingTest, AnImageComesBackAsItsPictureAlone) {
    const fs::path program = place.temp() / "answers-a-picture";
    // Stands in for the extractor: a script that prints one fixed JSON answer whatever it is
    // asked. The temporary stream closes at the end of the statement, so the script is complete
    // before it can be run.
    std::ofstream(program) << "#!/bin/sh\necho '{\"image\":{\"data\":\"AA==\",\"height\":1176,"
                              "\"mimeType\":\"image/jpeg\",\"width\":1568}}'\n";
    ::chmod(program.c_str(), 0755);
    makeConnector(program);
    // The bytes of photo.jpg are no picture and the usual extractor refuses them, so the image and
    // its size can only come from the script's answer.
    const ReadFileResult read = result(this->read("photo.jpg"));
    ASSERT_TRUE(read.image);
    EXPECT_EQ(read.image->width, 1568);
    EXPECT_EQ(read.image->height, 1176);
    EXPECT_FALSE(read.truncated);
    // With a picture, the text and its offset stay absent, rather than being an empty string and
    // zero.
    EXPECT_EQ(read.text, std::nullopt);
    EXPECT_EQ(read.offset, std::nullopt);
    EXPECT_EQ(read.file.kind, FileEntryKind::image);
}

// A file only in the cloud that arrives at the first look after its fetch was asked for, or
// never.
class ArrivingCloudItems : public CloudItems {
public:
    // Every file but notes.txt counts as present. For notes.txt with arrives true, the first look
    // gives false, startDownloading sets started, and the next look gives true; with arrives false
    // it stays false.
    std::optional<bool> isDownloaded(const fs::path& url) override {
        return url.filename() != "notes.txt" || (arrives && started);
    }
    void startDownloading(const fs::path&) override { started = true; }
    bool arrives = true;
    bool started = false;
};

TEST_F(FilesReadingTest, ACloudOnlyFileIsReadOnceItArrives) {
    for (const bool arrives : {true, false}) {
        SCOPED_TRACE(arrives);
        ManualLoop loop;
        auto cloud = std::make_shared<ArrivingCloudItems>();
        cloud->arrives = arrives;
        FilesConnectorParts parts;
        parts.store = std::make_shared<FilesStateStore>(std::nullopt, place.home());
        parts.home = place.home();
        // The clock and the sleep share one ManualLoop: each sleep moves forward the time that now
        // reports. Waiting therefore takes no real time, and a wait for a file that never arrives
        // can still run out.
        parts.now = [&] { return loop.wallNow(); };
        parts.sleep = [&](std::chrono::milliseconds wait) { loop.advance(wait); };
        parts.cloudItems = cloud;
        connector = std::make_unique<FilesConnector>(std::move(parts));
        connector->localSettings(
            {SharedFolderAction::add, std::nullopt, std::nullopt, shared.native()});
        folderId = sharedId();
        setRules(R"({"folderIds":[")" + folderId + R"("]})");
        const ResultFrame frame = read("notes.txt");
        if (arrives) {
            const ReadFileResult read = result(frame);
            EXPECT_EQ(read.text, "hello\r\nworld");
            EXPECT_FALSE(read.file.downloaded);  // as it was found
        } else {
            EXPECT_EQ(failure(frame), std::make_pair(ConnectorErrorCode::notDownloaded,
                                                     std::string("That is only in iCloud, not on "
                                                                 "the Mac.")));
        }
    }
}

TEST_F(FilesReadingTest, AFileTheSystemWillNotOpenNeedsPermission) {
    // Another user must be able to pass through each of these folders, or the refusal could come
    // from a folder instead of from notes.txt.
    for (const fs::path& folder : {place.temp(), place.home(), shared}) {
        fs::permissions(folder, fs::perms(0755));
    }
    // Removing every permission bit is not enough by itself, because root may open a file whatever
    // its mode. That is why the read runs unprivileged.
    fs::permissions(shared / "notes.txt", fs::perms::none);
    // The verdict is returned as a number: 0 when both code and message match, otherwise 1.
    const auto answer = orvell::testing::runUnprivileged([&] {
        const auto [code, message] = failure(read("notes.txt"));
        return code == ConnectorErrorCode::needsPermission &&
                       message == "macOS doesn't let Orvell Files open that file."
                   ? 0
                   : 1;
    });
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, 0);
}

}  // namespace
}  // namespace orvell::files
