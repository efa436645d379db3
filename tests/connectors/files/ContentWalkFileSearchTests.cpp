#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "connectors/files/ContentWalkFileSearch.hpp"
#include "connectors/files/NameWalkFileSearch.hpp"
#include "connectors/files/TextFolding.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::files {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, std::string_view bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// A: a.txt "The Résumé draft"   b.md "presumed"   c.pdf "resume"   d.txt (FIFO)
//    e.txt (over 1 MiB, "resume" at the start)   f.txt (UTF-16 "resume")   RESUME folder/
//    .hidden.txt "resume"   Pages.app/inner.txt "resume"   link.txt -> a.txt
//    star.txt "a *b"   sub/z.txt "under_resume; x-resume"
// B: g.txt "resume"
class ContentWalkFileSearchTest : public ::testing::Test {
protected:
    ContentWalkFileSearchTest() {
        a = fs::canonical(temp.path()) / "A";
        b = fs::canonical(temp.path()) / "B";
        write(a / "a.txt", "The R\xC3\xA9sum\xC3\xA9 draft");
        write(a / "b.md", "presumed");
        write(a / "c.pdf", "resume");
        ::mkfifo((a / "d.txt").c_str(), 0600);
        write(a / "e.txt", "resume " + std::string(1024 * 1024, 'x'));
        write(a / "f.txt", std::string("\xFF\xFEr\0e\0s\0u\0m\0e\0", 14));
        fs::create_directories(a / "RESUME folder");
        write(a / ".hidden.txt", "resume");
        write(a / "Pages.app/inner.txt", "resume");
        fs::create_symlink("a.txt", a / "link.txt");
        write(a / "star.txt", "a *b");
        write(a / "sub/z.txt", "under_resume; x-resume");
        write(b / "g.txt", "resume");
    }

    std::vector<std::string> found(FileSearching& engine, const std::string& query, bool contents,
                                   std::int64_t limit = 50, std::vector<fs::path> folders = {}) {
        if (folders.empty()) {
            folders = {a, b};
        }
        std::vector<std::string> out;
        const std::vector<fs::path> hits = engine.search(query, folders, contents, limit).value();
        for (const fs::path& hit : hits) {
            out.push_back(hit.lexically_relative(temp.path()).native());
        }
        return out;
    }

    orvell::testing::TemporaryFolder temp;
    fs::path a;
    fs::path b;
};

TEST_F(ContentWalkFileSearchTest, FindsNamesAndWordsInSmallTextFilesInWalkOrder) {
    ContentWalkFileSearch engine;
    struct Case {
        std::string query;
        bool contents;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        // Names in walk order, folders too; the text of a FIFO, a PDF, a big file, a file in a
        // package or behind a link is never read; "presumed" has no word starting "resum".
        {"resum", true, {"A/RESUME folder", "A/a.txt", "A/f.txt", "A/sub/z.txt", "B/g.txt"}},
        {"RESUM", false, {"A/RESUME folder"}},
        {"résumé", true, {"A/RESUME folder", "A/a.txt", "A/f.txt", "A/sub/z.txt", "B/g.txt"}},
        {"*", true, {"A/star.txt"}},
        {"*b", true, {"A/star.txt"}},
        {"a*", true, {}},
        {"draft", true, {"A/a.txt"}},
        {"link", true, {"A/link.txt"}},
        {"inner", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(found(engine, c.query, c.contents), c.expected);
    }
}

TEST_F(ContentWalkFileSearchTest, StopsAtTheLimitTheEntryBudgetAndTheReadBudget) {
    const std::vector<std::string> all{"A/RESUME folder", "A/a.txt", "A/f.txt", "A/sub/z.txt",
                                       "B/g.txt"};
    ContentWalkFileSearch unbounded;
    EXPECT_EQ(found(unbounded, "resum", true, 2),
              std::vector<std::string>(all.begin(), all.begin() + 2));
    // A's walk in byte order: Pages.app, RESUME folder, a.txt, b.md, c.pdf, d.txt, e.txt, f.txt…
    ContentWalkFileSearch fewEntries(8);
    EXPECT_EQ(found(fewEntries, "resum", true),
              std::vector<std::string>(all.begin(), all.begin() + 3));
    // A budget of 30 bytes: a.txt (18), b.md (8) and star.txt (3) are read, larger files are not.
    ContentWalkFileSearch fewBytes(1'000'000, 30);
    EXPECT_EQ(found(fewBytes, "resum", true),
              std::vector<std::string>(all.begin(), all.begin() + 2));
}

TEST(ContentWords, AMatchMustStartAWord) {
    struct Case {
        std::string text;
        std::string query;
        bool expected;
    };
    const std::vector<Case> cases{
        {"resume", "res", true},          {"presume", "sume", false},
        {"a resume", "res", true},        {"x-resume", "res", true},
        {"_resume", "res", false},        {"9resume", "res", false},
        {"\xC3\xA9resume", "res", false}, {"\xE2\x80\x94resume", "res", true},
        {"presume resume", "res", true},  {"", "a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.query);
        EXPECT_EQ(ContentWalkFileSearch::hasWordStartingWith(foldedForMatching(c.text),
                                                             foldedForMatching(c.query)),
                  c.expected);
    }
}

}  // namespace
}  // namespace orvell::files
