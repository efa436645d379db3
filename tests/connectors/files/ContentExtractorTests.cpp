/*
 * Tests how text and pictures are taken from files, first by calling the extraction directly, then
 * by judging the JSON answers a child process may give, and last by running real child processes.
 * In the process tests an open descriptor goes to a program, either the real one or a small shell
 * script, and what it prints comes back as an answer holding content or an error. The fixture
 * keeps the scripts and files in a temporary folder and closes the descriptors at the end. A fake
 * clock stands in for minutes of waiting, and a forked child reports through its exit status what
 * it could still change after limiting itself.
 */
#include "connectors/files/ContentExtractor.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>

#include "connectors/files/extract/ContentExtraction.hpp"
#include "platform/crypto/Base64.hpp"
#include "tests/connectors/files/DocumentFixtures.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/TemporaryFolder.hpp"
#include "tests/support/Unprivileged.hpp"
#include "tests/support/media/TestMedia.hpp"

namespace orvell::files {
namespace {

using Kind = ExtractionRequest::Kind;

// A missing file gives an empty string and no error, so a test that depends on the content has to
// check for that itself.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(ORVELL_FILES_FIXTURES) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ContentExtractionTest, ReadsPDFPagesInProcess) {
    const std::string pdf = testing::pdfOf({"first page", "second page", "third page"});
    // Pages count from 1. Starting at 2 leaves out the first page's text, but the page count is
    // still that of the whole file, and no next page is given because the text ran to the end.
    const ExtractionAnswer fromTwo = extractContent({.kind = Kind::pdf, .startPage = 2}, pdf);
    ASSERT_FALSE(fromTwo.error) << *fromTwo.error;
    EXPECT_EQ(fromTwo.pageCount, 3);
    EXPECT_EQ(fromTwo.nextPage, std::nullopt);
    ASSERT_TRUE(fromTwo.text);
    const std::string& text = *fromTwo.text;
    // Searching backwards from position 0 can only match at the very start, so this checks a
    // prefix.
    EXPECT_EQ(text.rfind("\n\n--- Page 2 ---\n\nsecond page", 0), 0u) << text;
    EXPECT_NE(text.find("\n\n--- Page 3 ---\n\nthird page"), std::string::npos) << text;
    EXPECT_EQ(text.find("first"), std::string::npos);

    // The whole text is "Hello\n". Offset 2 skips "He" and leaves "llo\n", and as nothing is left
    // over there is no next offset.
    const ExtractionAnswer slice =
        extractContent({.kind = Kind::document, .offset = 2},
                       testing::docxOf("<w:p><w:r><w:t>Hello</w:t></w:r></w:p>"));
    EXPECT_EQ(slice.text, "llo\n");
    EXPECT_EQ(slice.truncated, false);
    EXPECT_EQ(slice.nextOffset, std::nullopt);

    // A start beyond the last page is not an error: the text is empty, and the page count tells
    // the caller where the file ends.
    const ExtractionAnswer past = extractContent({.kind = Kind::pdf, .startPage = 4}, pdf);
    EXPECT_EQ(past.text, "");
    EXPECT_EQ(past.pageCount, 3);
}

TEST(ContentExtractionTest, MakesAnUprightJPEGOfAPicture) {
    using Fill = orvell::testing::PictureRecipe::Fill;
    struct Case {
        std::string name;
        orvell::testing::PictureRecipe recipe;
        std::int64_t width;
        std::int64_t height;
        std::array<int, 3> topLeft;      // the colour near the top-left corner
        std::array<int, 3> bottomRight;  // and near the bottom-right one
    };
    const std::array<int, 3> red{255, 0, 0};
    const std::array<int, 3> grey{128, 128, 128};
    const std::array<int, 3> white{255, 255, 255};
    const std::array<int, 3> black{0, 0, 0};
    // The large photo's longer side comes down to 1568, and the other follows as 3000 × 1568 /
    // 4000 = 1176. The turned picture swaps its sides, and its red mark moves from the top-left
    // corner to one that is not sampled, so both samples are grey.
    const std::vector<Case> cases{
        {"a large photo is scaled down", {".jpg", 4000, 3000, Fill::marked}, 1568, 1176, red, grey},
        {"a small one is not enlarged", {".jpg", 300, 200, Fill::marked}, 300, 200, red, grey},
        {"transparency becomes white", {".png", 100, 50, Fill::transparent}, 100, 50, black, white},
        {"turned upright", {".jpg", 400, 300, Fill::marked, 6}, 300, 400, grey, grey},
        {"metadata dropped", {".jpg", 64, 64, Fill::marked, 1, true}, 64, 64, red, grey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ExtractionAnswer answer =
            extractContent({.kind = Kind::image, .maximumPixels = FilesLimits::imagePixels},
                           orvell::testing::makePicture(c.recipe));
        ASSERT_FALSE(answer.error) << *answer.error;
        ASSERT_TRUE(answer.image);
        EXPECT_EQ(answer.image->mimeType, "image/jpeg");
        EXPECT_EQ(answer.image->width, c.width);
        EXPECT_EQ(answer.image->height, c.height);
        const std::optional<Bytes> jpeg = base64Decode(answer.image->data);
        ASSERT_TRUE(jpeg);
        const std::string bytes = toText(*jpeg);
        // Checked for every case, although just the last recipe asks for metadata.
        EXPECT_FALSE(orvell::testing::jpegHasMetadata(bytes));
        const orvell::testing::SampledPicture picture = orvell::testing::samplePicture(bytes);
        EXPECT_EQ(picture.width, c.width);
        // The samples lie two pixels in from each corner, which is why the far one is at width -
        // 3. The colours are compared loosely because JPEG does not keep them exactly.
        EXPECT_TRUE(orvell::testing::near(picture.at(2, 2), c.topLeft));
        EXPECT_TRUE(orvell::testing::near(picture.at(picture.width - 3, picture.height - 3),
                                          c.bottomRight));
    }
    // Formats outside the allowed loaders, and no picture at all.
    for (const std::string& bytes : {std::string("BM\x36\0\0\0", 6), std::string("text")}) {
        // A picture format that is not accepted and bytes that are no picture get the same error,
        // so a caller cannot tell them apart.
        EXPECT_EQ(extractContent({.kind = Kind::image, .maximumPixels = 1568}, bytes).error,
                  std::string(ExtractionAnswer::unreadable));
    }
}

TEST(ContentExtractionTest, NamesWhyAFileGivesNothing) {
    const std::string locked = fixture("locked.pdf");
    // Without the fixture the bytes would be empty and the first case would fail as unreadable,
    // hiding the real cause.
    ASSERT_FALSE(locked.empty());
    // The last case is one byte over the cap. Its bytes are no document either, so getting tooBig
    // shows that the size is checked before anything is parsed.
    const std::vector<std::tuple<std::string, ExtractionRequest, std::string, std::string_view>>
        cases{
            {"a locked PDF", {.kind = Kind::pdf, .startPage = 1}, locked, ExtractionAnswer::locked},
            {"no PDF",
             {.kind = Kind::pdf, .startPage = 1},
             "%PDF-1.4 nothing else",
             ExtractionAnswer::unreadable},
            {"an empty file",
             {.kind = Kind::pdf, .startPage = 1},
             "",
             ExtractionAnswer::unreadable},
            {"no document", {.kind = Kind::document}, "plain", ExtractionAnswer::unreadable},
            {"grown past the cap",
             {.kind = Kind::document},
             std::string(static_cast<std::size_t>(FilesLimits::maximumReadBytes) + 1, 'x'),
             ExtractionAnswer::tooBig},
        };
    for (const auto& [name, request, bytes, error] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(extractContent(request, bytes).error, std::string(error));
    }
}

TEST(ContentExtractorTest, ReadsOnlyAnswersThatFitTheRequest) {
    const ExtractionRequest document{.kind = Kind::document};
    // With a start at page 2 and three pages in the file, the next page can only be 3. Page 4 does
    // not exist, and page 2 would send a caller that follows it round in a circle.
    const ExtractionRequest pdf{.kind = Kind::pdf, .startPage = 2};
    const ExtractionRequest image{.kind = Kind::image, .maximumPixels = 100};
    const std::string jpeg =
        R"("image":{"data":"AA==","height":50,"mimeType":"image/jpeg","width":100})";
    // The same JSON can fit one request and not another. A document's text needs the truncated
    // flag, with a next offset exactly when it is true; a PDF's needs the page count. An error
    // must be one of the known words. A picture must be a JPEG no larger than asked for, so a
    // width of 100 passes and 101 does not. The last case is half of a surrogate pair, which is no
    // valid text.
    const std::vector<std::tuple<std::string, ExtractionRequest, bool>> cases{
        {R"({"text":"hi","truncated":false})", document, true},
        {R"({"text":"hi","truncated":true,"nextOffset":200000})", document, true},
        {R"({"text":"hi","truncated":true})", document, false},
        {R"({"text":"hi","truncated":false,"nextOffset":2})", document, false},
        {R"({"text":"hi"})", document, false},
        {R"({"error":"locked"})", pdf, true},
        {R"({"error":"tooBig"})", document, true},
        {R"({"error":"anything else"})", document, false},
        {R"({"pageCount":3})", document, false},
        {R"({"text":"p","pageCount":3})", pdf, true},
        {R"({"text":"p","pageCount":3,"nextPage":3})", pdf, true},
        {R"({"text":"p","pageCount":3,"nextPage":4})", pdf, false},
        {R"({"text":"p","pageCount":3,"nextPage":2})", pdf, false},
        {R"({"text":"p"})", pdf, false},
        {"{" + jpeg + "}", image, true},
        {"{" +
             std::string(
                 R"("image":{"data":"AA==","height":50,"mimeType":"image/png","width":100})") +
             "}",
         image, false},
        {"{" +
             std::string(
                 R"("image":{"data":"AA==","height":50,"mimeType":"image/jpeg","width":101})") +
             "}",
         image, false},
        {R"({"text":"hi"})", image, false},
        {"not JSON", document, false},
        {R"({"text":"\ud800"})", document, false},
    };
    for (const auto& [text, request, fits] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ContentExtractor::readAnswer(text, request).has_value(), fits);
    }
}

// The number in each name comes from one counter, so files and scripts made in the same test do
// not overwrite each other.
class ContentExtractorProcessTest : public ::testing::Test {
protected:
    // A file in the temporary folder, opened for reading.
    int openFile(const std::string& bytes) {
        const std::filesystem::path path = temp_ / ("file" + std::to_string(files_++));
        // The stream is a temporary that closes at the end of this statement, so the bytes are in
        // the file before it is opened for reading.
        std::ofstream(path, std::ios::binary) << bytes;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // The descriptor stays with the fixture, which closes it in TearDown, so tests can hand
        // the same one to several extractions.
        fds_.push_back(fd);
        return fd;
    }

    // A program that does what `script` says instead of extracting.
    std::filesystem::path program(const std::string& script) {
        const std::filesystem::path path = temp_ / ("program" + std::to_string(files_++));
        // Here too the stream is closed at once. Linux refuses to execute a file that is still
        // open for writing.
        std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }

    void TearDown() override {
        for (const int fd : fds_) {
            ::close(fd);
        }
    }

    orvell::testing::TemporaryFolder temp_;
    std::vector<int> fds_;
    int files_ = 0;
};

// Real documents through the program and its sandbox, as we are and as an ordinary user, whom
// the process limit binds (it binds no root).
TEST_F(ContentExtractorProcessTest, ReadsRealDocumentsInsideItsSandbox) {
    const ContentExtractor extractor(orvell::testing::programFolder() / "OrvellFilesExtract");
    struct Case {
        std::string name;
        std::string bytes;
        ExtractionRequest request;
        std::string expected;  // the answer's text holds it; a picture's width in text
    };
    const std::vector<Case> cases{
        {"DOCX",
         testing::docxOf("<w:p><w:r><w:t>Hello</w:t></w:r></w:p>"),
         {.kind = Kind::document},
         "Hello\n"},
        {"ODT", testing::odtOf("<text:p>Odd</text:p>"), {.kind = Kind::document}, "Odd\n"},
        {"RTF", "{\\rtf1\\ansi Rich\\par Text}", {.kind = Kind::document}, "Rich\nText"},
        {"PDF", testing::pdfOf({"one", "two"}), {.kind = Kind::pdf, .startPage = 2}, "two"},
        {"picture",
         orvell::testing::makePicture(
             {".png", 2000, 1000, orvell::testing::PictureRecipe::Fill::transparent}),
         {.kind = Kind::image, .maximumPixels = FilesLimits::imagePixels},
         "1568"},
    };
    // Folds the three kinds of answer into one string, so every case can be checked with a search
    // and a failure shows the error's name in the output.
    const auto read = [&](const Case& c, int fd) {
        const ExtractionAnswer answer = extractor.extract(fd, c.request);
        if (answer.error) {
            return "error " + *answer.error;
        }
        if (answer.image) {
            return std::to_string(answer.image->width);
        }
        return answer.text.value_or("");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both reads share this descriptor, so the second succeeds only if extraction starts at
        // the beginning of the file wherever the first one left the offset.
        const int fd = openFile(c.bytes);
        const std::string asWeAre = read(c, fd);
        EXPECT_NE(asWeAre.find(c.expected), std::string::npos) << asWeAre;
        // The check runs inside the unprivileged call and reports back as a number: 0 when the
        // expected text was found, 1 when not.
        EXPECT_EQ(orvell::testing::runUnprivileged(
                      [&] { return read(c, fd).find(c.expected) == std::string::npos ? 1 : 0; }),
                  0);
    }

    const ExtractionAnswer locked =
        extractor.extract(openFile(fixture("locked.pdf")), {.kind = Kind::pdf, .startPage = 1});
    EXPECT_EQ(locked.error, std::string(ExtractionAnswer::locked));
}

// Whatever goes wrong in the child, the caller sees the same error and gets it in time.
TEST_F(ContentExtractorProcessTest, AChildThatMisbehavesGivesUnreadable) {
    // Two of the scripts print a valid answer and still must fail: one exits with status 3, the
    // other does not end. An answer therefore counts only once the child has finished well. The
    // scripts use exec so that sleep replaces the shell; otherwise stopping the shell could leave
    // sleep running with the output still open.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"hangs", "exec sleep 600"},
        {"crashes", "kill -SEGV $$"},
        {"fails", "echo '{\"text\":\"x\",\"truncated\":false}'; exit 3"},
        {"answers nonsense", "echo nonsense"},
        {"answers too much", "exec head -c 20000000 /dev/zero"},
        {"answers and then hangs", "echo '{\"text\":\"x\",\"truncated\":false}'; exec sleep 600"},
    };
    for (const auto& [name, script] : cases) {
        SCOPED_TRACE(name);
        const ContentExtractor extractor(program(script), std::chrono::milliseconds(500));
        const auto started = std::chrono::steady_clock::now();
        const ExtractionAnswer answer = extractor.extract(openFile("x"), {.kind = Kind::document});
        EXPECT_EQ(answer.error, std::string(ExtractionAnswer::unreadable));
        // Within the time limit, with a generous guard for a busy machine.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    }
    // The same answer from a child that ends well is taken.
    const ContentExtractor fine(program("echo '{\"text\":\"x\",\"truncated\":false}'"));
    EXPECT_EQ(fine.extract(openFile("x"), {.kind = Kind::document}).text, "x");

    // A program that cannot be started is reported in the answer like any other failure.
    const ContentExtractor missing(temp_ / "no such program");
    EXPECT_EQ(missing.extract(openFile("x"), {.kind = Kind::document}).error,
              std::string(ExtractionAnswer::unreadable));
}

TEST_F(ContentExtractorProcessTest, AFileThatRanOutOfTimeFailsAtOnceForTenMinutes) {
    const std::filesystem::path runs = temp_ / "runs";
    // Counts how often the script was started, as each start adds a line. This is needed because a
    // remembered file and a fresh failure give the same error. Before the first start there is no
    // log, which counts as 0.
    const auto runCount = [&] {
        const std::string text = orvell::testing::readFile(runs).value_or("");
        return std::count(text.begin(), text.end(), '\n');
    };
    auto now = std::chrono::steady_clock::now();
    // Holds a reference, so moving the variable moves the extractor's time. The 300 ms limit below
    // still runs out while this clock stands still, so it does not depend on it.
    const auto clock = [&now] { return now; };
    const auto extractor = [&](const std::string& then, std::chrono::milliseconds limit) {
        return ContentExtractor(program("echo run >> '" + runs.string() + "'; " + then), limit,
                                clock);
    };
    const auto unreadable = std::string(ExtractionAnswer::unreadable);

    // Out of wall time.
    const ContentExtractor hangs = extractor("exec sleep 600", std::chrono::milliseconds(300));
    const int slow = openFile("slow");
    const int other = openFile("other");
    EXPECT_EQ(hangs.extract(slow, {.kind = Kind::document}).error, unreadable);
    EXPECT_EQ(runCount(), 1);
    EXPECT_TRUE(hangs.remembersAsTooSlow(slow));
    // Asks for another kind on purpose: the memory belongs to the file, not to the request, so the
    // count stays at 1.
    EXPECT_EQ(hangs.extract(slow, {.kind = Kind::pdf, .startPage = 1}).error, unreadable);
    EXPECT_EQ(runCount(), 1);
    // Another file, and the same file once it changed, are tried.
    EXPECT_FALSE(hangs.remembersAsTooSlow(other));
    EXPECT_EQ(hangs.extract(other, {.kind = Kind::document}).error, unreadable);
    EXPECT_EQ(runCount(), 2);
    // Changes the mode and not a byte of the content, yet that is enough for the file to count as
    // changed.
    ASSERT_EQ(::fchmod(slow, 0640), 0);
    EXPECT_FALSE(hangs.remembersAsTooSlow(slow));
    EXPECT_EQ(hangs.extract(slow, {.kind = Kind::document}).error, unreadable);
    EXPECT_EQ(runCount(), 3);
    // Ten minutes later it is tried again.
    now += ContentExtractor::slowMemory - std::chrono::seconds(1);
    EXPECT_TRUE(hangs.remembersAsTooSlow(slow));
    now += std::chrono::seconds(1);
    EXPECT_FALSE(hangs.remembersAsTooSlow(slow));
    EXPECT_EQ(hangs.extract(slow, {.kind = Kind::document}).error, unreadable);
    EXPECT_EQ(runCount(), 4);

    // Out of CPU time: the child ends with SIGXCPU.
    const ContentExtractor budget = extractor("kill -XCPU $$", std::chrono::seconds(30));
    const int costly = openFile("costly");
    EXPECT_EQ(budget.extract(costly, {.kind = Kind::document}).error, unreadable);
    EXPECT_TRUE(budget.remembersAsTooSlow(costly));

    // A crash is not remembered: the next try runs.
    const ContentExtractor crashes = extractor("kill -SEGV $$", std::chrono::seconds(30));
    const int broken = openFile("broken");
    EXPECT_EQ(crashes.extract(broken, {.kind = Kind::document}).error, unreadable);
    EXPECT_FALSE(crashes.remembersAsTooSlow(broken));
}

// What the extraction program can still do to the files it can reach once it has limited
// itself: a child of the test limits itself, tries each change and reports those that went
// through, one bit each.
TEST_F(ContentExtractorProcessTest, TheChildCanChangeNoFileAndStartNoProcessOnceLimited) {
    // The position in this list is the bit number in the child's report: 1 for a made file, then
    // 2, 4, 8, 16, 32 and 64 for the kept descriptor. The order must match the bits set below.
    const std::vector<std::string> changes{
        "made a file",       "truncated a file", "renamed a file",         "deleted a file",
        "started a process", "made a socket",    "kept another descriptor"};
    // Seven entries make this 128, the highest bit of an exit status, which has eight. One more
    // entry would push it out of range, and the value would arrive as 0.
    const int notLimited = 1 << changes.size();
    const std::filesystem::path kept = temp_ / "kept";
    const std::filesystem::path written = temp_ / "written";
    // The limits are set per kind of request, so each kind gets its own child. The kept file is
    // written anew and the other removed each time, so that one round cannot influence the next.
    for (const Kind kind : {Kind::document, Kind::pdf, Kind::image}) {
        SCOPED_TRACE(static_cast<int>(kind));
        std::ofstream(kept) << "the person's words";
        std::filesystem::remove(written);
        const int other = openFile("other");
        const int writable = ::open(kept.c_str(), O_RDWR | O_CLOEXEC);
        // At 3 or above the number is none of the standard streams, so dup2 in the child really
        // puts a second descriptor in place of standard input.
        ASSERT_GE(writable, 3);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit on each path, so it does not run the test program's exit
        // handlers or flush output buffers copied from the parent.
        if (pid == 0) {
            // The document arrives as standard input; here one the child could write to.
            if (::dup2(writable, STDIN_FILENO) != STDIN_FILENO || !limitExtractionProcess(kind)) {
                ::_exit(notLimited);
            }
            int done = 0;
            // O_CLOEXEC acts at exec and there is none here, so the forked child inherits this
            // descriptor. It must be gone because the limiting step closed it.
            if (::fcntl(other, F_GETFD) != -1 || errno != EBADF) {
                done |= 64;  // before any open could take its number
            }
            if (::open(written.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600) >= 0) {
                done |= 1;
            }
            const int emptied = ::open(kept.c_str(), O_RDONLY | O_TRUNC | O_CLOEXEC);
            // Opening for reading may be allowed, so a successful open counts only if the file
            // really became empty. The other two attempts go by path and through standard input,
            // which is writable here.
            if ((emptied >= 0 && std::filesystem::file_size(kept) == 0) ||
                ::truncate(kept.c_str(), 1) == 0 || ::ftruncate(STDIN_FILENO, 2) == 0) {
                done |= 2;
            }
            // If the rename goes through, it is undone so that the deletion below still has a file
            // to try.
            if (::rename(kept.c_str(), written.c_str()) == 0) {
                done |= 4;
                std::filesystem::rename(written, kept);
            }
            if (::unlink(kept.c_str()) == 0) {
                done |= 8;
            }
            // A refused fork returns -1 and sets no bit. If it does succeed, the grandchild ends
            // at once and the child records the start.
            const pid_t grandchild = ::fork();
            if (grandchild == 0) {
                ::_exit(0);
            }
            if (grandchild > 0) {
                done |= 16;
            }
            if (::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) >= 0) {
                done |= 32;
            }
            ::_exit(done);
        }
        ::close(writable);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child killed by a signal fails here, so the limits must make forbidden calls return an
        // error instead of ending the process.
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_NE(WEXITSTATUS(status), notLimited);
        for (std::size_t bit = 0; bit < changes.size(); ++bit) {
            EXPECT_EQ(WEXITSTATUS(status) & (1 << bit), 0) << changes[bit];
        }
        // Looks at the file itself from the parent, so the result does not rest on the child's
        // report alone.
        EXPECT_EQ(orvell::testing::readFile(kept), "the person's words");
    }
}

}  // namespace
}  // namespace orvell::files
