#include "connectors/files/ContentExtractor.hpp"

#include <fcntl.h>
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
#include "tests/support/media/TestMedia.hpp"

namespace orvell::files {
namespace {

using Kind = ExtractionRequest::Kind;

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(ORVELL_FILES_FIXTURES) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ContentExtractionTest, ReadsPDFPagesInProcess) {
    const std::string pdf = testing::pdfOf({"first page", "second page", "third page"});
    const ExtractionAnswer fromTwo = extractContent({.kind = Kind::pdf, .startPage = 2}, pdf);
    ASSERT_FALSE(fromTwo.error) << *fromTwo.error;
    EXPECT_EQ(fromTwo.pageCount, 3);
    EXPECT_EQ(fromTwo.nextPage, std::nullopt);
    ASSERT_TRUE(fromTwo.text);
    const std::string& text = *fromTwo.text;
    EXPECT_EQ(text.rfind("\n\n--- Page 2 ---\n\nsecond page", 0), 0u) << text;
    EXPECT_NE(text.find("\n\n--- Page 3 ---\n\nthird page"), std::string::npos) << text;
    EXPECT_EQ(text.find("first"), std::string::npos);

    const ExtractionAnswer slice =
        extractContent({.kind = Kind::document, .offset = 2},
                       testing::docxOf("<w:p><w:r><w:t>Hello</w:t></w:r></w:p>"));
    EXPECT_EQ(slice.text, "llo\n");
    EXPECT_EQ(slice.truncated, false);
    EXPECT_EQ(slice.nextOffset, std::nullopt);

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
        EXPECT_FALSE(orvell::testing::jpegHasMetadata(bytes));
        const orvell::testing::SampledPicture picture = orvell::testing::samplePicture(bytes);
        EXPECT_EQ(picture.width, c.width);
        EXPECT_TRUE(orvell::testing::near(picture.at(2, 2), c.topLeft));
        EXPECT_TRUE(orvell::testing::near(picture.at(picture.width - 3, picture.height - 3),
                                          c.bottomRight));
    }
    // Formats outside the allowed loaders, and no picture at all.
    for (const std::string& bytes : {std::string("BM\x36\0\0\0", 6), std::string("text")}) {
        EXPECT_EQ(extractContent({.kind = Kind::image, .maximumPixels = 1568}, bytes).error,
                  std::string(ExtractionAnswer::unreadable));
    }
}

TEST(ContentExtractionTest, NamesWhyAFileGivesNothing) {
    const std::string locked = fixture("locked.pdf");
    ASSERT_FALSE(locked.empty());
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
    const ExtractionRequest pdf{.kind = Kind::pdf, .startPage = 2};
    const ExtractionRequest image{.kind = Kind::image, .maximumPixels = 100};
    const std::string jpeg =
        R"("image":{"data":"AA==","height":50,"mimeType":"image/jpeg","width":100})";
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

class ContentExtractorProcessTest : public ::testing::Test {
protected:
    // A file in the temporary folder, opened for reading.
    int openFile(const std::string& bytes) {
        const std::filesystem::path path = temp_ / ("file" + std::to_string(files_++));
        std::ofstream(path, std::ios::binary) << bytes;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        fds_.push_back(fd);
        return fd;
    }

    // A program that does what `script` says instead of extracting.
    std::filesystem::path program(const std::string& script) {
        const std::filesystem::path path = temp_ / ("program" + std::to_string(files_++));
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

TEST_F(ContentExtractorProcessTest, RunsTheExtractionProgram) {
    const ContentExtractor extractor(orvell::testing::programFolder() / "OrvellFilesExtract");
    const ExtractionAnswer document =
        extractor.extract(openFile(testing::docxOf("<w:p><w:r><w:t>Hello</w:t></w:r></w:p>")),
                          {.kind = Kind::document});
    EXPECT_EQ(document.error, std::nullopt);
    EXPECT_EQ(document.text, "Hello\n");

    const ExtractionAnswer pdf = extractor.extract(openFile(testing::pdfOf({"one", "two"})),
                                                   {.kind = Kind::pdf, .startPage = 1});
    EXPECT_EQ(pdf.error, std::nullopt);
    EXPECT_EQ(pdf.pageCount, 2);

    const ExtractionAnswer locked =
        extractor.extract(openFile(fixture("locked.pdf")), {.kind = Kind::pdf, .startPage = 1});
    EXPECT_EQ(locked.error, std::string(ExtractionAnswer::locked));
}

TEST_F(ContentExtractorProcessTest, AChildThatMisbehavesGivesUnreadable) {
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

    const ContentExtractor missing(temp_ / "no such program");
    EXPECT_EQ(missing.extract(openFile("x"), {.kind = Kind::document}).error,
              std::string(ExtractionAnswer::unreadable));
}

TEST_F(ContentExtractorProcessTest, TheChildLimitsItselfBeforeReading) {
    const int other = openFile("other");
    ASSERT_GE(other, 3);
    const std::filesystem::path written = temp_ / "written";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!limitExtractionProcess()) {
            ::_exit(10);
        }
        if (::fcntl(other, F_GETFD) != -1 || errno != EBADF) {
            ::_exit(11);  // a descriptor beyond the standard three is still open
        }
        const int file = ::open(written.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (file >= 0 && ::write(file, "x", 1) != -1) {
            ::_exit(12);  // a file could grow
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace orvell::files
