/*
 * Checks which items in a shared folder an app can reach, and how listing and search present them.
 * The fixture builds a real folder tree with links, hidden items and a neighbouring folder, shares
 * it with a real FilesConnector and gives the agent "app" its rules. Tests then either call
 * resolve and resolveNew directly, or send JSON calls through handle and read the result frames.
 * Search answers come from a fake engine or, when that has none, from the name walk. Two plain
 * tests at the end cover the name walk and the matching of paths to roots on their own.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "connectors/files/FilesConnector.hpp"
#include "connectors/files/NameWalkFileSearch.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "tests/connectors/files/FilesTesting.hpp"

namespace orvell::files {
namespace {

using testing::FilesTestHome;
namespace fs = std::filesystem;

// Makes missing parent folders too, so one call can create a folder with a file in it. The stream
// is a temporary and closes at the end of the statement, so the text is on disk when write
// returns.
void write(const fs::path& file, std::string_view text = "x") {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// A search engine that answers what a test tells it, and remembers what it was asked.
class FakeSearch : public FileSearching {
public:
    std::optional<std::vector<fs::path>> search(const std::string& query,
                                                const std::vector<fs::path>& folders, bool contents,
                                                std::int64_t limit) override {
        asked.push_back({query, folders, contents, limit});
        return answer;
    }
    struct Question {
        std::string query;
        std::vector<fs::path> folders;
        bool contents = false;
        std::int64_t limit = 0;
    };
    std::optional<std::vector<fs::path>> answer;
    std::vector<Question> asked;
};

// One chosen shared folder "Shared" in a temporary home, with a folder "Outside" beside it:
//
//   Shared/ Docs/{report.pdf, notes.md}  a.txt  .dot.txt  listed.txt (in .hidden)  .ssh/config
//           Tools.app/  link-in -> Docs  link-abs -> <abs>/Shared/Docs  link-out -> ../Outside
//           link-back -> ../Shared/Docs  link-dangling -> nowhere  link-file-out -> ../Outside/s
//   Outside/ secret.txt  back -> ../Shared
class FilesListingTest : public ::testing::Test {
protected:
    // The tree is complete before the folder is shared. Relative link targets are read from the
    // folder that holds the link, so "Docs" means Shared/Docs and "../Shared/Docs" leaves the
    // shared folder and comes back.
    FilesListingTest() {
        shared = place.folder("Shared");
        outside = place.folder("Outside");
        write(shared / "Docs/report.pdf");
        write(shared / "Docs/notes.md", "notes");
        write(shared / "a.txt", "hello");
        write(shared / ".dot.txt");
        write(shared / "listed.txt");
        // A .hidden file names items to hide in its own folder, so listed.txt is hidden without a
        // leading dot.
        write(shared / ".hidden", "listed.txt\n");
        write(shared / ".ssh/config");
        fs::create_directories(shared / "Tools.app/Contents");
        fs::create_directory_symlink("Docs", shared / "link-in");
        fs::create_directory_symlink(shared / "Docs", shared / "link-abs");
        fs::create_directory_symlink("../Outside", shared / "link-out");
        fs::create_directory_symlink("../Shared/Docs", shared / "link-back");
        fs::create_symlink("nowhere", shared / "link-dangling");
        write(outside / "secret.txt", "secret");
        fs::create_symlink("../Outside/secret.txt", shared / "link-file-out");
        fs::create_directory_symlink("../Shared", outside / "back");

        FilesConnectorParts parts;
        parts.store = std::make_shared<FilesStateStore>(std::nullopt, place.home());
        parts.home = place.home();
        parts.search = engine;
        parts.fallbackSearch = std::make_shared<NameWalkFileSearch>();
        // Looks at hook on each call, so a test can set or clear it after the connector has been
        // built.
        parts.afterResolving = [this] {
            if (hook) {
                hook();
            }
        };
        connector = std::make_unique<FilesConnector>(std::move(parts));
        connector->localSettings(
            {SharedFolderAction::add, std::nullopt, std::nullopt, shared.native()});
        // The new folder's id isn't known here, so it is found by name; setRules needs it for the
        // rules that follow.
        for (const SharedFolderRecord& record : connector->store().state().folders) {
            if (record.name == "Shared") {
                folderId = record.folderId;
            }
        }
        setRules(R"({"folderIds":[")" + folderId + R"("]})");
    }

    // Takes the rules as the text of a JSON object and replaces the policy of "app". The fixture's
    // policy is a copy, so it is fetched again here; without that, direct calls to resolve would
    // go on using the old rules.
    void setRules(const std::string& rules) {
        connector->setPolicies(decodeJson<ConnectorPoliciesFrame<FilesRules>>(
            R"({"connector":"files","agents":[{"agentId":"app","name":"App","access":"WRITE",)"
            R"("rules":)" +
            rules + "}]}"));
        policy = connector->store().state().policies.effective("app").value();
    }

    // list_mac_files through handle, with extra arguments (a JSON object's members).
    ResultFrame list(const std::string& extra = "") {
        return call("list_mac_files",
                    R"("folderId":")" + folderId + "\"" + (extra.empty() ? "" : "," + extra));
    }

    // Sends the call as agent "app", the one setRules writes rules for. The arguments are the
    // members of a JSON object without its braces.
    ResultFrame call(const std::string& tool, const std::string& arguments) {
        return connector->handle(decodeJson<CallFrame>(
            R"({"id":"c1","connector":"files","tool":")" + tool + R"(","arguments":{)" + arguments +
            R"(},"agent":{"agentId":"app","name":"App"},"deadlineMilliseconds":1000})"));
    }

    // The paths of a search's files, and its two flags.
    static std::tuple<std::vector<std::string>, bool, bool> found(const ResultFrame& frame) {
        std::vector<std::string> paths;
        const JSONObject* value = frame.outcome.ifSuccess();
        if (value == nullptr) {
            ADD_FAILURE() << frame.outcome.ifFailure()->message;
            // Empty paths and two false flags, so the caller's comparison can still run after the
            // failure is recorded.
            return {};
        }
        for (const JSONValue& entry : *value->find("files")->ifArray()) {
            paths.push_back(*entry.find("path")->ifString());
        }
        return {paths, *value->find("hasMore")->boolValue(),
                *value->find("searchedContents")->boolValue()};
    }

    static std::vector<std::string> names(const ResultFrame& frame) {
        std::vector<std::string> out;
        const JSONObject* value = frame.outcome.ifSuccess();
        if (value == nullptr) {
            ADD_FAILURE() << frame.outcome.ifFailure()->message;
            return out;
        }
        for (const JSONValue& entry : *value->find("entries")->ifArray()) {
            out.push_back(*entry.find("name")->ifString());
        }
        return out;
    }

    // Needs a successful frame that has the key; neither is checked first.
    static std::int64_t number(const ResultFrame& frame, std::string_view key) {
        return static_cast<std::int64_t>(*frame.outcome.ifSuccess()->find(key)->numberValue());
    }

    // A success gives an empty failure, so a test that expected a refusal fails in its comparison
    // instead of reading a null pointer.
    static ConnectorFailure failureOf(const ResultFrame& frame) {
        const ConnectorFailure* failure = frame.outcome.ifFailure();
        return failure != nullptr ? *failure : ConnectorFailure{};
    }

    // Looked up with the policy of the moment, so call it after setRules.
    FilesConnector::Root root() { return connector->visibleRoot(folderId, policy); }

    FilesTestHome place;
    fs::path shared;
    fs::path outside;
    std::string folderId;
    FilesPolicy policy;
    std::function<void()> hook;
    // Has no answer until a test sets one, so searches go on to the name walk.
    std::shared_ptr<FakeSearch> engine = std::make_shared<FakeSearch>();
    std::unique_ptr<FilesConnector> connector;
};

TEST_F(FilesListingTest, ResolvesOnlyItemsBeneathTheSharedFolder) {
    // This is the connector's Root and hides the fixture's path of the same name for the rest of
    // the test.
    const FilesConnector::Root shared = root();
    const RootDirectory directory = RootDirectory::open(shared.url).value();
    // Passes when resolve throws exactly the expected error. It captures by reference, so calls
    // made after setRules use the new policy.
    const auto resolveFails = [&](const std::string& path, const ConnectorError& expected,
                                  bool mustExist = true) {
        SCOPED_TRACE(path);
        try {
            connector->resolve(path, shared, directory, policy, mustExist);
            ADD_FAILURE() << "resolved";
        } catch (const ConnectorError& error) {
            EXPECT_EQ(error, expected);
        }
    };
    // Links that end inside are followed, however they get there.
    for (const std::string path :
         {"link-in/report.pdf", "link-abs/report.pdf", "link-back/report.pdf", "Docs/report.pdf"}) {
        SCOPED_TRACE(path);
        const auto resolved = connector->resolve(path, shared, directory, policy, true);
        ASSERT_TRUE(resolved.item);
        // The file holds only "x", so the kind comes from its name.
        EXPECT_EQ(resolved.item->kind, FileEntryKind::pdf);
        // The url keeps the path that was asked for, link included, not the place the link leads
        // to.
        EXPECT_EQ(resolved.url, shared.url / path);
    }
    const ConnectorError outsideError =
        ConnectorError::notFound("That leads outside \u201CShared\u201D.");
    // Going out through one link and back through another is refused, though a.txt itself lies
    // inside. link-back differs because its single target ends inside. A dangling link gets the
    // same answer as one leading out.
    for (const std::string path : {"link-out", "link-out/secret.txt", "link-out/back/a.txt",
                                   "link-file-out", "link-dangling"}) {
        resolveFails(path, outsideError);
    }
    // Outside exists, so this is refused for the form of the path and gets a different error from
    // a link that leads out.
    resolveFails("../Outside", ConnectorError::invalidArgument(
                                   "A path can't contain \u201C..\u201D, \u201C.\u201D or "
                                   "\u201C//\u201D."));
    // The file exists, but the answer is the one for nothing there, while ordinary hidden files
    // are said to be hidden by rules.
    resolveFails(".ssh/config",
                 ConnectorError::notFound("There's nothing there that this app may see."));
    const ConnectorError hidden =
        ConnectorError::hiddenByRules("This app may not see hidden files or folders.");
    resolveFails(".dot.txt", hidden);
    resolveFails("listed.txt", hidden);
    // The error names the part that stopped the walk, not the whole path. Tools.app below is a
    // folder on disk but is closed to the walk as a file would be.
    resolveFails(
        "Docs/report.pdf/x",
        ConnectorError::notFound("\u201CDocs/report.pdf\u201D isn't a folder Orvell can open."));
    resolveFails("Tools.app/Contents",
                 ConnectorError::notFound("\u201CTools.app\u201D isn't a folder Orvell can open."));
    resolveFails("missing/x.txt",
                 ConnectorError::notFound("There's no \u201Cmissing\u201D in \u201CShared\u201D."));
    // Passing false forgives a missing last part only; a missing folder on the way fails just the
    // same.
    resolveFails("missing/x.txt",
                 ConnectorError::notFound("There's no \u201Cmissing\u201D in \u201CShared\u201D."),
                 false);
    // Nothing is there yet, so item and fd stay empty, but the url is still worked out.
    const auto missing = connector->resolve("Docs/new.txt", shared, directory, policy, false);
    EXPECT_FALSE(missing.item);
    EXPECT_FALSE(missing.fd);
    EXPECT_EQ(missing.url, shared.url / "Docs/new.txt");

    setRules(R"({"folderIds":[")" + folderId + R"("],"includeHidden":true})");
    EXPECT_TRUE(connector->resolve(".dot.txt", shared, directory, policy, true).item);
    EXPECT_TRUE(connector->resolve("listed.txt", shared, directory, policy, true).item);
    // includeHidden opens .dot.txt and listed.txt but not .ssh.
    resolveFails(".ssh/config",
                 ConnectorError::notFound("There's nothing there that this app may see."));
}

// Only PDF is allowed here, so the same kind of name can be tried as a file and as a folder. A new
// item needs a name, a free place, a parent that exists and, if it is a file, an allowed kind.
TEST_F(FilesListingTest, ResolvesNewItemsInFoldersThatExist) {
    setRules(R"({"folderIds":[")" + folderId + R"("],"fileKinds":["PDF"]})");
    const FilesConnector::Root shared = root();
    const RootDirectory directory = RootDirectory::open(shared.url).value();
    const auto fails = [&](const std::string& path, bool isFolder, const ConnectorError& expected) {
        SCOPED_TRACE(path);
        try {
            connector->resolveNew(path, shared, directory, policy, isFolder);
            ADD_FAILURE() << "resolved";
        } catch (const ConnectorError& error) {
            EXPECT_EQ(error, expected);
        }
    };
    fails("", false, ConnectorError::invalidArgument("Name the new file inside the folder."));
    fails("Docs", true,
          ConnectorError::invalidArgument("There's already something at \u201CDocs\u201D."));
    fails("a/b/new.pdf", false,
          ConnectorError::notFound("The folder \u201Ca/b\u201D isn't there. Make it with "
                                   "create_mac_folder first."));
    fails("notes.md", false,
          ConnectorError::changeNotAllowed("This app may not make that kind of file."));
    const ConnectorError badName =
        ConnectorError::invalidArgument("That name is too long or has a \u201C:\u201D.");
    fails("a:b.pdf", false, badName);
    // 252 + 4 characters make 256 and are refused; 251 + 4 make 255 and pass, so 255 is the
    // longest name accepted.
    fails(std::string(252, 'n') + ".pdf", false, badName);
    EXPECT_EQ(
        connector->resolveNew(std::string(251, 'n') + ".pdf", shared, directory, policy, false)
            .components.size(),
        1u);
    // The ending .md is no obstacle for a folder: kinds are checked for files, as the refusal of
    // notes.md above shows.
    EXPECT_EQ(connector->resolveNew("Docs/notes2.md", shared, directory, policy, true).url,
              shared.url / "Docs/notes2.md");
    EXPECT_TRUE(connector->resolveNew("new.pdf", shared, directory, policy, false).parent);
}

TEST_F(FilesListingTest, ListsAFolderInFinderOrderAndCountsWhatIsHidden) {
    write(shared / "file10.txt");
    write(shared / "file9.txt");
    write(shared / "Zeta/x.txt");
    const ResultFrame all = list();
    // Folders come first, links to folders among them, then everything else with Tools.app counted
    // as a file. Case is ignored, so link-in precedes Zeta, and digits compare as numbers, so
    // file9 precedes file10.
    EXPECT_EQ(names(all),
              (std::vector<std::string>{"Docs", "link-abs", "link-back", "link-in", "Zeta", "a.txt",
                                        "file9.txt", "file10.txt", "Tools.app"}));
    // .dot.txt, .hidden, listed.txt, link-out, link-file-out; never .ssh; link-dangling unreadable.
    EXPECT_EQ(number(all, "hiddenCount"), 5);
    EXPECT_EQ(*all.outcome.ifSuccess()->find("folderName"), JSONValue("Shared"));
    EXPECT_EQ(*all.outcome.ifSuccess()->find("path"), JSONValue(""));
    const JSONValue& first = (*all.outcome.ifSuccess()->find("entries")->ifArray())[0];
    EXPECT_EQ(*first.find("kind"), JSONValue("FOLDER"));
    EXPECT_EQ(*first.find("path"), JSONValue("Docs"));
    EXPECT_EQ(first.find("sizeBytes"), nullptr);
    // Entries 0 to 4 are the folders Docs to Zeta, so 5 is a.txt, whose "hello" is 5 bytes long.
    const JSONValue& text = (*all.outcome.ifSuccess()->find("entries")->ifArray())[5];
    EXPECT_EQ(*text.find("sizeBytes"), JSONValue(5));
    EXPECT_EQ(*text.find("canChange"), JSONValue(false)) << "the rules name no change folder";

    // Rules without TEXT: text files are counted as hidden; folders stay.
    setRules(R"({"folderIds":[")" + folderId + R"("],"fileKinds":["PDF"]})");
    const ResultFrame pdfOnly = list(R"("path":"Docs")");
    EXPECT_EQ(names(pdfOnly), std::vector<std::string>{"report.pdf"});
    // notes.md is the one left out: it is text, and the rules now name PDF alone.
    EXPECT_EQ(number(pdfOnly, "hiddenCount"), 1);
    EXPECT_EQ(*pdfOnly.outcome.ifSuccess()->find("path"), JSONValue("Docs"));
}

TEST_F(FilesListingTest, PagesWithLimitAndOffset) {
    // Naming the folder under changeFolderIds is what makes canChange true at the end of this
    // test.
    setRules(R"({"folderIds":[")" + folderId + R"("],"changeFolderIds":[")" + folderId + R"("]})");
    struct Case {
        std::string arguments;
        std::vector<std::string> names;
        bool hasMore;
    };
    // Docs holds two entries in the order notes.md, report.pdf. A negative offset starts at the
    // beginning, and one past the end gives an empty page. The last case would overflow if offset
    // and limit were simply added, and must also give an empty page with hasMore false.
    const std::vector<Case> cases{
        {R"("path":"Docs","limit":1)", {"notes.md"}, true},
        {R"("path":"Docs","limit":1,"offset":1)", {"report.pdf"}, false},
        {R"("path":"Docs","offset":-3)", {"notes.md", "report.pdf"}, false},
        {R"("path":"Docs","limit":9999)", {"notes.md", "report.pdf"}, false},
        {R"("path":"Docs","offset":5)", {}, false},
        {R"("path":"Docs","offset":9223372036854775807,"limit":500)", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const ResultFrame page = list(c.arguments);
        EXPECT_EQ(names(page), c.names);
        EXPECT_EQ(*page.outcome.ifSuccess()->find("hasMore"), JSONValue(c.hasMore));
    }
    // Unlike a negative offset, a limit of 0 is refused instead of adjusted.
    EXPECT_EQ(failureOf(list(R"("limit":0)")),
              (ConnectorFailure{ConnectorErrorCode::invalidArgument, "limit must be at least 1."}));
    EXPECT_EQ(failureOf(list(R"("path":"a.txt")")),
              (ConnectorFailure{ConnectorErrorCode::invalidArgument,
                                "That's a file, not a folder. Read it with read_mac_file."}));
    EXPECT_EQ(
        failureOf(list(R"("path":"link-out")")),
        (ConnectorFailure{ConnectorErrorCode::notFound, "That leads outside \u201CShared\u201D."}));
    const ResultFrame docs = list(R"("path":"Docs")");
    const JSONValue& note = (*docs.outcome.ifSuccess()->find("entries")->ifArray())[0];
    EXPECT_EQ(*note.find("canChange"), JSONValue(true));
}

TEST_F(FilesListingTest, AFolderSwappedForALinkAfterResolvingListsNothingOutside) {
    // Runs between resolving and reading: the real Docs moves away and a link to Outside takes its
    // name. Reading by path again would list secret.txt, so the listing has to go through the
    // folder it opened while resolving.
    hook = [&] {
        fs::rename(shared / "Docs", place.home() / "Docs-moved");
        fs::create_directory_symlink("../Outside", shared / "Docs");
    };
    const ResultFrame page = list(R"("path":"Docs")");
    EXPECT_EQ(names(page), (std::vector<std::string>{"notes.md", "report.pdf"}))
        << "the folder that was resolved, wherever it went";
    // The link now stands there before the call starts, so this time resolving itself refuses it.
    hook = nullptr;
    EXPECT_EQ(failureOf(list(R"("path":"Docs")")).message,
              "That leads outside \u201CShared\u201D.");
}

TEST_F(FilesListingTest, SearchChecksItsQueryAndFallsBackToTheNameWalk) {
    const auto failure = [&](const std::string& arguments) {
        return failureOf(call("search_mac_files", arguments));
    };
    const ConnectorFailure badQuery{ConnectorErrorCode::invalidArgument,
                                    "query must be 1 to 200 characters."};
    // The query is trimmed before it is measured, so three spaces count as empty. 200 characters
    // pass and 201 don't.
    EXPECT_EQ(failure(R"("query":"   ")"), badQuery);
    EXPECT_EQ(failure(R"("query":")" + std::string(201, 'q') + "\""), badQuery);
    EXPECT_EQ(failure(R"("query":"x","limit":0)"),
              (ConnectorFailure{ConnectorErrorCode::invalidArgument, "limit must be at least 1."}));
    EXPECT_EQ(failure(R"("query":"x","folderId":"folder_none")").code,
              ConnectorErrorCode::notFound);
    EXPECT_TRUE(call("search_mac_files", R"("query":")" + std::string(200, 'q') + "\"")
                    .outcome.isSuccess());

    // The main engine gives no answer: the name walk answers, names only.
    engine->asked.clear();
    const auto [paths, hasMore, contents] = found(call("search_mac_files", R"("query":" NOTES ")"));
    EXPECT_EQ(paths, std::vector<std::string>{"Docs/notes.md"});
    EXPECT_FALSE(hasMore);
    // The engine was asked for contents, but the flag tells what the answering search did, and the
    // name walk looks at names only.
    EXPECT_FALSE(contents);
    ASSERT_EQ(engine->asked.size(), 1u);
    EXPECT_EQ(engine->asked[0].query, "NOTES");
    EXPECT_TRUE(engine->asked[0].contents);
    // The call names no limit and no folder, so the engine gets 200 and the one folder the app may
    // see.
    EXPECT_EQ(engine->asked[0].limit, 200);
    EXPECT_EQ(engine->asked[0].folders, std::vector<fs::path>{shared});

    // Its answer, even an empty one, is taken as it is.
    engine->answer = std::vector<fs::path>{};
    EXPECT_EQ(found(call("search_mac_files", R"("query":"notes")")),
              std::tuple(std::vector<std::string>{}, false, true));
    EXPECT_EQ(std::get<2>(found(call("search_mac_files", R"("query":"n","searchContents":false)"))),
              false);
}

TEST_F(FilesListingTest, SearchKeepsOnlyHitsTheRulesShow) {
    write(shared / "Docs/older.pdf");
    fs::last_write_time(shared / "Docs/older.pdf",
                        fs::file_time_type::clock::now() - std::chrono::hours(48));
    fs::last_write_time(shared / "Docs/report.pdf",
                        fs::file_time_type::clock::now() - std::chrono::hours(1));
    // Set after older.pdf was written, since adding a file to Docs changes the folder's own time.
    fs::last_write_time(shared / "Docs",
                        fs::file_time_type::clock::now() - std::chrono::minutes(10));
    fs::last_write_time(shared / "Tools.app",
                        fs::file_time_type::clock::now() - std::chrono::minutes(20));
    // Of these 13 hits 5 remain. The repeated report.pdf, the hidden and .ssh items, both ways to
    // secret.txt, the shared folder itself and the missing gone.pdf drop out.
    engine->answer = std::vector<fs::path>{
        shared / "Docs/older.pdf",
        shared / "Docs/report.pdf",
        shared / "Docs/report.pdf",
        shared / ".dot.txt",
        shared / "listed.txt",
        shared / ".ssh/config",
        shared / "link-out/secret.txt",
        outside / "secret.txt",
        shared / "Tools.app",
        shared / "Docs",
        shared,
        shared / "Docs/gone.pdf",
        shared / "link-in/report.pdf",
    };
    EXPECT_EQ(found(call("search_mac_files", R"("query":"r")")),
              std::tuple(std::vector<std::string>{"Docs", "Tools.app", "Docs/report.pdf",
                                                  "link-in/report.pdf", "Docs/older.pdf"},
                         false, true))
        << "newest first; the same item through a link inside counts as its own path";
    EXPECT_EQ(
        std::get<0>(found(call("search_mac_files", R"("query":"r","kind":"PDF")"))),
        (std::vector<std::string>{"Docs/report.pdf", "link-in/report.pdf", "Docs/older.pdf"}));
    // Tools.app is a folder on disk but has the kind OTHER.
    EXPECT_EQ(std::get<0>(found(call("search_mac_files", R"("query":"r","kind":"OTHER")"))),
              std::vector<std::string>{"Tools.app"});
    // The limit applies in the engine's order, before sorting: older.pdf and report.pdf are the
    // first two visible hits, and only those are put newest first. Docs and Tools.app are newer
    // but come later in the answer, which is why hasMore is true.
    EXPECT_EQ(
        found(call("search_mac_files", R"("query":"r","limit":2)")),
        std::tuple(std::vector<std::string>{"Docs/report.pdf", "Docs/older.pdf"}, true, true));
}

TEST_F(FilesListingTest, TextHitsCarryASnippetOfTheirText) {
    // Two mebibytes of "h", so "HELLO" is nowhere in it although the engine reports the file as a
    // hit.
    write(shared / "big.txt", std::string(2 * 1024 * 1024, 'h'));
    engine->answer = std::vector<fs::path>{shared / "a.txt", shared / "Docs/notes.md",
                                           shared / "big.txt", shared / "Docs/report.pdf"};
    const ResultFrame frame = call("search_mac_files", R"("query":"HELLO")");
    // An empty optional stands for a file without a snippet member, which differs from an empty
    // snippet.
    std::map<std::string, std::optional<std::string>> snippets;
    for (const JSONValue& file : *frame.outcome.ifSuccess()->find("files")->ifArray()) {
        const JSONValue* snippet = file.find("snippet");
        snippets[*file.find("path")->ifString()] =
            snippet ? std::optional<std::string>(*snippet->ifString()) : std::nullopt;
    }
    // Case is ignored in matching, but the snippet keeps the file's own "hello". Hits without a
    // snippet stay in the result.
    EXPECT_EQ(snippets, (std::map<std::string, std::optional<std::string>>{
                            {"a.txt", "hello"},
                            {"Docs/notes.md", std::nullopt},
                            {"big.txt", std::nullopt},
                            {"Docs/report.pdf", std::nullopt}}));
}

TEST(NameWalkFileSearchTest, WalksNamesInOrderWithinItsBudget) {
    orvell::testing::TemporaryFolder temp;
    const fs::path one = temp / "one";
    const fs::path two = temp / "two";
    for (const char* name : {"m1", "m2", "m3", "m4"}) {
        write(one / name);
        write(two / name);
    }
    write(one / ".m-hidden");
    write(one / "m1.app/m-inside");
    write(one / "sub/m*?.txt");
    write(one / "sub/R\u00E9sum\u00E9.txt");
    fs::create_directory_symlink(two, one / "sub/m-link");
    NameWalkFileSearch walk(100);
    // Hidden names are skipped, and neither the app folder nor the link is entered: m-inside and
    // the files of two are missing, while m1.app and m-link themselves match. Names sort by their
    // bytes, unlike in a listing, so the capital R comes before m. Asking for contents changes
    // nothing.
    EXPECT_EQ(walk.search("m", {one}, true, 100).value(),
              (std::vector<fs::path>{one / "m1", one / "m1.app", one / "m2", one / "m3", one / "m4",
                                     one / "sub/R\u00E9sum\u00E9.txt", one / "sub/m*?.txt",
                                     one / "sub/m-link"}));
    // Case is ignored, and the limit of 3 is used up within the first folder.
    EXPECT_EQ(walk.search("M", {one, two}, false, 3).value(),
              (std::vector<fs::path>{one / "m1", one / "m1.app", one / "m2"}));
    // The characters * and ? are matched as they stand, not as wildcards.
    EXPECT_EQ(walk.search("*?", {one}, false, 10).value(),
              std::vector<fs::path>{one / "sub/m*?.txt"});
    // Accents are ignored as well as case.
    EXPECT_EQ(walk.search("resume", {one}, false, 10).value(),
              std::vector<fs::path>{one / "sub/R\u00E9sum\u00E9.txt"});
    EXPECT_TRUE(walk.search("m", {}, false, 10).value().empty());

    // Removes m-link itself but not its target, so two keeps its four files. Refilling one with
    // just m1 to m4 makes the budget easy to count.
    fs::remove_all(one);
    for (const char* name : {"m1", "m2", "m3", "m4"}) {
        write(one / name);
    }
    // The budget covers the whole search, not each folder: four entries in one leave a single
    // entry for two. The limit of 100 plays no part.
    EXPECT_EQ(NameWalkFileSearch(5).search("m", {one, two}, false, 100).value(),
              (std::vector<fs::path>{one / "m1", one / "m2", one / "m3", one / "m4", two / "m1"}));
}

TEST(FilesRootContainingTest, TheLongestRootWins) {
    const auto root = [](const char* id, const char* path) {
        return FilesConnector::Root{
            SharedFolderRecord{id, id, SharedFolderOrigin::chosen, path, std::nullopt, true,
                               PermissionStatus::granted},
            path};
    };
    const std::vector<FilesConnector::Root> roots{root("a", "/U/a"), root("b", "/U/a/b")};
    // The path lies beneath both roots; the longer /U/a/b is chosen, and what remains is c.txt.
    const auto found = FilesConnector::rootContaining("/U/a/b/c.txt", roots);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first.record.folderId, "b");
    EXPECT_EQ(found->second, std::vector<std::string>{"c.txt"});
    // "/U/ab" starts with the text "/U/a" but isn't beneath it, so whole path parts have to match.
    EXPECT_FALSE(FilesConnector::rootContaining("/U/ab/c.txt", roots).has_value());
    // Doubled and trailing slashes leave no empty parts behind.
    EXPECT_EQ(FilesConnector::rootContaining("/U/a/x//y/", roots)->second,
              (std::vector<std::string>{"x", "y"}));
}

}  // namespace
}  // namespace orvell::files
