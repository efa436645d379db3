/*
 * Drives the connector's changing tools (write, edit, move, trash, make folder) from JSON call to
 * result, and checks the files on disk, the previous versions and the count of changes. The
 * fixture builds the connector with a virtual clock, its own backups and Trash, and a hook that
 * runs after a path is resolved, which lets a test act as another program at that moment.
 * success() and failureOf() unpack the result. Refusals are mostly tables run between two
 * snapshots, so a refused call has to leave the folder as it was. Rules can be set again during a
 * test, but only once the folders have their ids.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "connectors/files/FilesBackups.hpp"
#include "connectors/files/FilesConnector.hpp"
#include "connectors/files/FreedesktopTrash.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "platform/runtime/ManualLoop.hpp"
#include "tests/connectors/files/FilesTesting.hpp"

namespace orvell::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Truncates a file that exists and writes it in place, so the tests also use it to play another
// program changing a file.
void write(const fs::path& file, std::string_view bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

std::string contents(const fs::path& file) {
    std::ifstream stream(file, std::ios::binary);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

// Every entry beneath `folder` (links not followed) with its contents, for "nothing changed".
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string key = entry.path().lexically_relative(folder).native();
        // Links are tested first because is_regular_file follows them: link.txt would otherwise be
        // recorded as "notes" instead of "-> Docs/n.txt". Folders get "/", so a file turned into a
        // folder shows up as a difference too.
        out[key] = entry.is_symlink()        ? "-> " + fs::read_symlink(entry.path()).native()
                   : entry.is_regular_file() ? contents(entry.path())
                                             : "/";
    }
    return out;
}

// Makes a JSON string by escaping quotes and backslashes only: a"b becomes "a\"b". Control
// characters pass through unescaped, so the paths given here must not have them.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// Two shared folders "Shared" and "Other" (and "Outside", not shared) in a temporary home; the
// app may see and change both; the clock is virtual, previous versions are kept in UTC.
//
//   Shared/ a.txt "hello"  two.txt "x and x"  Docs/n.txt "notes"  report.pdf  Tools.app/
//           link.txt -> Docs/n.txt
//   Outside/ secret.txt "secret"
class FilesChangesTest : public ::testing::Test {
protected:
    // The umask comes first because it decides the modes of files made later: 0666 less 022 gives
    // the 0644 that the test of new files expects. It applies to the whole process, not just to
    // this fixture.
    FilesChangesTest() {
        ::umask(022);
        shared = place.folder("Shared");
        other = place.folder("Other");
        outside = place.folder("Outside");
        write(shared / "a.txt", "hello");
        write(shared / "two.txt", "x and x");
        write(shared / "Docs/n.txt", "notes");
        write(shared / "report.pdf", "%PDF-1.4");
        fs::create_directories(shared / "Tools.app/Contents");
        // The target is relative, so it is read from the folder the link lies in.
        fs::create_symlink("Docs/n.txt", shared / "link.txt");
        write(outside / "secret.txt", "secret");

        FilesConnectorParts parts;
        parts.home = place.home();
        parts.now = [this] { return loop.wallNow(); };
        // Waiting moves the virtual clock forward instead of blocking, so waits inside the
        // connector take no real time.
        parts.sleep = [this](std::chrono::milliseconds wait) { loop.advance(wait); };
        parts.backups = std::make_shared<FilesBackups>(
            versions(), [this] { return loop.wallNow(); }, TimeZone::utc());
        // Reads trashFails at each call, so a test can switch the Trash off and on after the
        // connector is built. The place the file went to is kept in trashedTo, since the name in
        // the Trash can differ from the original one.
        parts.trash = [this](int folder, const std::string& name, const fs::path& original) {
            if (trashFails) {
                throw std::runtime_error("no Trash");
            }
            trashedTo =
                FreedesktopTrash(
                    homeTrash(), ::getuid(), [this] { return loop.wallNow(); }, TimeZone::utc())
                    .trash(folder, name, original);
        };
        // The hook is looked up at each call and may be empty; calling an empty std::function
        // would throw, hence the check.
        parts.afterResolving = [this] {
            if (hook) {
                hook();
            }
        };
        connector = std::make_unique<FilesConnector>(std::move(parts));
        // Both folders are added before the rules are set, because the rules name them by the ids
        // they get here.
        sharedId = add(shared);
        otherId = add(other);
        setRules(R"("changeFolderIds":[")" + sharedId + R"(",")" + otherId +
                 R"("],"allowDelete":true)");
    }

    // Shares a folder through the same settings action a person's choice would send, then finds
    // its new id in the store by path. An empty id means the folder didn't get into the list.
    std::string add(const fs::path& folder) {
        connector->localSettings(
            {SharedFolderAction::add, std::nullopt, std::nullopt, folder.native()});
        for (const SharedFolderRecord& record : connector->store().state().folders) {
            if (record.path == folder.native()) {
                return record.folderId;
            }
        }
        return {};
    }

    // Sends rules in which the app can see both folders; `members` is raw JSON put after
    // folderIds, without a leading comma. What a call leaves out is not carried over from the one
    // before: the Trash test takes the right to delete away by not naming allowDelete.
    void setRules(const std::string& members) {
        connector->setPolicies(decodeJson<ConnectorPoliciesFrame<FilesRules>>(
            R"({"connector":"files","agents":[{"agentId":"app","name":"App","access":"WRITE",)"
            R"("rules":{"folderIds":[")" +
            sharedId + R"(",")" + otherId + "\"]" + (members.empty() ? "" : "," + members) +
            "}}]}"));
    }

    fs::path versions() const { return place.home() / "Data/Orvell Files/Previous Versions"; }
    fs::path homeTrash() const { return place.home() / "Data/Trash"; }

    // `arguments` is raw JSON without braces and can't be empty, because a comma is always put
    // before it. An empty folderId means "Shared".
    ResultFrame call(const std::string& tool, const std::string& arguments,
                     const std::string& folderId = "") {
        return connector->handle(decodeJson<CallFrame>(
            R"({"id":"c1","connector":"files","tool":")" + tool + R"(","arguments":{"folderId":")" +
            (folderId.empty() ? sharedId : folderId) + "\"," + arguments +
            R"(},"agent":{"agentId":"app","name":"App"},"deadlineMilliseconds":1000})"));
    }

    // `content` is a whole JSON member such as "text":"x", not just the value, so that a test can
    // send text, data, both or neither.
    ResultFrame writeFile(const std::string& path, const std::string& mode,
                          const std::string& content) {
        return call("write_mac_file",
                    R"("path":)" + quoted(path) + R"(,"mode":")" + mode + "\"," + content);
    }

    ResultFrame edit(const std::string& path, const std::string& edits) {
        return call("edit_mac_file", R"("path":)" + quoted(path) + R"(,"edits":)" + edits);
    }

    // Counts as of the connector's own clock, so moving the virtual clock forward can lower the
    // result.
    std::int64_t changesCounted() const {
        return connector->store().state().changes.count("app", connector->nowMilliseconds());
    }

    // The previous versions kept, by their contents.
    std::vector<std::string> keptContents() const {
        std::vector<std::string> out;
        if (fs::exists(versions())) {
            for (const auto& entry : fs::recursive_directory_iterator(versions())) {
                if (entry.is_regular_file()) {
                    out.push_back(contents(entry.path()));
                }
            }
        }
        // The order of a directory iteration is unspecified and the copies have random digits in
        // their names, so sorting makes the list comparable.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Returns a copy, so the object outlives the frame, which is usually a temporary; a const
    // reference bound to the result keeps it alive to the end of the test. A failure is reported
    // with its own message.
    static JSONObject success(const ResultFrame& frame) {
        if (const ConnectorFailure* failure = frame.outcome.ifFailure()) {
            ADD_FAILURE() << failure->message;
            return {};
        }
        return *frame.outcome.ifSuccess();
    }

    // A call that unexpectedly succeeded gives a default failure, so the comparisons that follow
    // can run without a null pointer.
    static ConnectorFailure failureOf(const ResultFrame& frame) {
        const ConnectorFailure* failure = frame.outcome.ifFailure();
        return failure != nullptr ? *failure : ConnectorFailure{};
    }

    static std::string text(const JSONObject& object, std::string_view key) {
        const JSONValue* value = object.find(key);
        return value != nullptr && value->ifString() != nullptr ? *value->ifString() : "<none>";
    }

    // The reference points into `result`, which has to outlive it and must hold an object under
    // "file".
    static const JSONObject& file(const JSONObject& result) {
        return *result.find("file")->ifObject();
    }

    testing::FilesTestHome place;
    ManualLoop loop;
    fs::path shared;
    fs::path other;
    fs::path outside;
    std::string sharedId;
    std::string otherId;
    bool trashFails = false;
    fs::path trashedTo;
    std::function<void()> hook;
    // Declared last and so destroyed first: the functions given to it capture this fixture and use
    // the clock, the hook and the Trash fields above.
    std::unique_ptr<FilesConnector> connector;
};

// One call that must be refused, with the exact code and message. The call is stored as a
// function, so building the table changes nothing and the snapshot can be taken before any of them
// runs.
struct Refusal {
    const char* name;
    std::function<ResultFrame()> call;
    ConnectorErrorCode code;
    std::string message;
};

TEST_F(FilesChangesTest, WritesNewFilesNeverOverAnExistingOne) {
    const JSONObject& made = success(writeFile("Docs/new.md", "CREATE", R"("text":"# hi")"));
    EXPECT_EQ(contents(shared / "Docs/new.md"), "# hi");
    EXPECT_EQ(text(file(made), "path"), "Docs/new.md");
    EXPECT_EQ(text(file(made), "kind"), "TEXT");
    EXPECT_EQ(text(made, "folderName"), "Shared");
    // Nothing was there before, so there is no previous version to keep.
    EXPECT_EQ(*made.find("previousVersionKept")->boolValue(), false);
    EXPECT_EQ(fs::status(shared / "Docs/new.md").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    // Data for any name, line breaks in the Base64 skipped.
    success(writeFile("scan.pdf", "CREATE", R"("data":"JVBE\nRi0x")"));
    // The raw string holds a JSON \n escape, which decodes to a line break in the middle of the
    // Base64; without it, JVBERi0x is "%PDF-1".
    EXPECT_EQ(contents(shared / "scan.pdf"), "%PDF-1");
    EXPECT_EQ(changesCounted(), 2);
    EXPECT_TRUE(keptContents().empty());

    const std::map<std::string, std::string> before = snapshot(shared);
    const std::vector<Refusal> refusals{
        {"an existing name", [&] { return writeFile("a.txt", "CREATE", R"("text":"x")"); },
         ConnectorErrorCode::invalidArgument, "There's already something at \u201Ca.txt\u201D."},
        {"text for a PDF", [&] { return writeFile("new.pdf", "CREATE", R"("text":"x")"); },
         ConnectorErrorCode::invalidArgument,
         "Text goes in text files (.txt, .md, .csv, .json\u2026). Send other files as data."},
        {"both", [&] { return writeFile("b.txt", "CREATE", R"("text":"x","data":"eA==")"); },
         ConnectorErrorCode::invalidArgument, "Give either text or data."},
        {"neither", [&] { return writeFile("b.txt", "CREATE", R"("text":null)"); },
         ConnectorErrorCode::invalidArgument, "Give either text or data."},
        {"not base64", [&] { return writeFile("b.bin", "CREATE", R"("data":"abc")"); },
         ConnectorErrorCode::invalidArgument, "data isn't base64."},
        {"a missing folder", [&] { return writeFile("x/y/b.txt", "CREATE", R"("text":"x")"); },
         ConnectorErrorCode::notFound,
         "The folder \u201Cx/y\u201D isn't there. Make it with create_mac_folder first."},
        {"no name", [&] { return writeFile("", "CREATE", R"("text":"x")"); },
         ConnectorErrorCode::invalidArgument, "Name the new file inside the folder."},
        {"text one character too long",
         [&] {
             // One more than 10,485,760 (10 * 1024 * 1024), the most characters allowed.
             return writeFile("big.txt", "CREATE",
                              R"("text":")" + std::string(10'485'761, 'a') + "\"");
         },
         ConnectorErrorCode::invalidArgument, "text can be at most 10485760 characters."},
        {"the most characters, in too many bytes",
         [&] {
             std::string text;
             for (int i = 0; i < 10'485'760; ++i) {
                 // Each é is one character but two bytes, so the text has exactly 10,485,760
                 // characters and passes that limit, yet comes to 20,971,520 bytes. The refusal is
                 // then the one about file size, with another error code.
                 text += "\xC3\xA9";
             }
             return writeFile("big.txt", "CREATE", R"("text":")" + text + "\"");
         },
         ConnectorErrorCode::changeNotAllowed,
         "The new file is over 10 MB, the largest file Orvell lets an AI app change. It can "
         "still read it."},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        const ConnectorFailure failure = failureOf(refusal.call());
        EXPECT_EQ(failure.code, refusal.code);
        EXPECT_EQ(failure.message, refusal.message);
    }
    // The refused calls left no file or folder behind and, as the count below shows, used up none
    // of the day's changes.
    EXPECT_EQ(snapshot(shared), before);
    EXPECT_EQ(changesCounted(), 2);

    // A name that appears after the checks is not written over.
    hook = [&] { write(shared / "late.txt", "theirs"); };
    const ConnectorFailure late = failureOf(writeFile("late.txt", "CREATE", R"("text":"mine")"));
    // The general message, not "There's already something at", shows that the check of the name
    // had passed and that making the file itself refused to overwrite.
    EXPECT_EQ(late.message, "Orvell couldn't make that file.");
    EXPECT_EQ(contents(shared / "late.txt"), "theirs");
    // Otherwise the hook would write late.txt again during any later call.
    hook = nullptr;
    EXPECT_EQ(changesCounted(), 2);
    // The failed attempt must not leave a temporary file either; the snapshot lists hidden entries
    // too.
    for (const auto& [name, _] : snapshot(shared)) {
        EXPECT_FALSE(name.find(".orvell") != std::string::npos || name.starts_with(".late"))
            << name;
    }
}

TEST_F(FilesChangesTest, ReplacesAndAppendsKeepingThePreviousVersion) {
    // The text "new" is 3 bytes long, which is the size expected in the result, so the result
    // describes the file after the change.
    const JSONObject& replaced = success(writeFile("a.txt", "REPLACE", R"("text":"new")"));
    EXPECT_EQ(contents(shared / "a.txt"), "new");
    EXPECT_EQ(*replaced.find("previousVersionKept")->boolValue(), true);
    EXPECT_EQ(*file(replaced).find("sizeBytes")->numberValue(), 3);
    success(writeFile("a.txt", "APPEND", R"("text":"er")"));
    EXPECT_EQ(contents(shared / "a.txt"), "newer");
    success(writeFile("report.pdf", "REPLACE", R"("data":"JVBERi0y")"));
    EXPECT_EQ(contents(shared / "report.pdf"), "%PDF-2");
    // Through a link: the file it leads to changes, and the link stays a link.
    success(writeFile("link.txt", "APPEND", R"("text":"!")"));
    EXPECT_EQ(contents(shared / "Docs/n.txt"), "notes!");
    EXPECT_TRUE(fs::is_symlink(shared / "link.txt"));
    // One copy per change, each with the contents just before it: "hello" before the replace,
    // "new" before the append, then the PDF and the file behind the link. The copy for the link is
    // of "notes", not of the link.
    EXPECT_EQ(keptContents(), (std::vector<std::string>{"%PDF-1.4", "hello", "new", "notes"}));
    EXPECT_EQ(changesCounted(), 4);

    // The mode stays.
    fs::permissions(shared / "two.txt", fs::perms::owner_read | fs::perms::owner_write);
    success(writeFile("two.txt", "REPLACE", R"("text":"y")"));
    // A file newly made under the umask of 022 would be 0644, so 0600 here means the mode was
    // carried over from the old file.
    EXPECT_EQ(fs::status(shared / "two.txt").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);

    // The length is given because the bytes contain NULs; without it the string would end after
    // the "h".
    write(shared / "utf16.txt", std::string("\xFF\xFEh\0i\0", 6));
    write(shared / "big.txt", "");
    // One byte over the limit, made by resizing so that nothing has to be written; limit.txt below
    // is exactly at it.
    fs::resize_file(shared / "big.txt", 10'485'761);
    write(shared / "limit.txt", std::string(10'485'760, 'a'));
    const std::map<std::string, std::string> before = snapshot(shared);
    // The order of checks matters in the case over the limit: APPEND with data is refused by
    // itself, as the first case shows, but for big.txt the answer is about size. The case at the
    // limit adds one byte to 10,485,760, so there it is the result that is too large, not the file
    // as it is.
    const std::vector<Refusal> refusals{
        {"APPEND with data", [&] { return writeFile("a.txt", "APPEND", R"("data":"eA==")"); },
         ConnectorErrorCode::invalidArgument, "APPEND adds text; send text."},
        {"text for a PDF", [&] { return writeFile("report.pdf", "REPLACE", R"("text":"x")"); },
         ConnectorErrorCode::invalidArgument,
         "Only text files take text. Send other files as data."},
        {"APPEND to UTF-16", [&] { return writeFile("utf16.txt", "APPEND", R"("text":"x")"); },
         ConnectorErrorCode::invalidArgument,
         "That file isn't UTF-8 text, so Orvell won't add to it."},
        {"a folder", [&] { return writeFile("Docs", "REPLACE", R"("text":"x")"); },
         ConnectorErrorCode::changeNotAllowed, "Orvell changes files, not whole folders."},
        {"a package", [&] { return writeFile("Tools.app", "REPLACE", R"("data":"eA==")"); },
         ConnectorErrorCode::changeNotAllowed,
         "Orvell doesn't change packages (apps, or documents made of many files)."},
        {"the shared folder", [&] { return writeFile("", "REPLACE", R"("text":"x")"); },
         ConnectorErrorCode::invalidArgument, "Name a file inside the folder."},
        {"missing", [&] { return writeFile("none.txt", "REPLACE", R"("text":"x")"); },
         ConnectorErrorCode::notFound, "There's no \u201Cnone.txt\u201D in \u201CShared\u201D."},
        {"a file over the limit, before any look at the text",
         [&] { return writeFile("big.txt", "APPEND", R"("data":"eA==")"); },
         ConnectorErrorCode::changeNotAllowed,
         "That file is over 10 MB, the largest file Orvell lets an AI app change. It can still "
         "read it."},
        {"a file at the limit that would grow over it",
         [&] { return writeFile("limit.txt", "APPEND", R"("text":"x")"); },
         ConnectorErrorCode::changeNotAllowed,
         "The changed file is over 10 MB, the largest file Orvell lets an AI app change. It can "
         "still read it."},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        const ConnectorFailure failure = failureOf(refusal.call());
        EXPECT_EQ(failure.code, refusal.code);
        EXPECT_EQ(failure.message, refusal.message);
    }
    EXPECT_EQ(snapshot(shared), before);
    // Four changes from the start of the test and the replacement in two.txt.
    EXPECT_EQ(changesCounted(), 5);
    // A file of exactly the limit can be replaced.
    success(writeFile("limit.txt", "REPLACE", R"("text":"small")"));
    // The limit is inclusive for the file being replaced, and the new contents are only 5 bytes.
    EXPECT_EQ(contents(shared / "limit.txt"), "small");
}

TEST_F(FilesChangesTest, LeavesAFileAloneWhenItsVersionCantBeKeptOrItChangedMeanwhile) {
    // A file where today's folder of previous versions should be.
    write(versions() / "2025-01-01", "blocker");
    // The virtual clock stands at 2025-01-01 in this test, so the blocker has the name of the day
    // folder that the copy needs.
    const ConnectorFailure blocked = failureOf(writeFile("a.txt", "REPLACE", R"("text":"x")"));
    EXPECT_EQ(blocked.code, ConnectorErrorCode::internalError);
    EXPECT_EQ(blocked.message,
              "Orvell couldn't keep a copy of the file as it was, so it didn't change it.");
    EXPECT_EQ(contents(shared / "a.txt"), "hello");
    EXPECT_EQ(contents(versions() / "2025-01-01"), "blocker");
    // With the blocker gone a copy can be kept again, so the failures below come from the other
    // program's write and not from the backup.
    fs::remove(versions() / "2025-01-01");

    // Another program writes between the read and the swap: its write stays.
    for (const char* tool : {"append", "edit"}) {
        SCOPED_TRACE(tool);
        // Each round starts from "hello" again, because the round before left "theirs" in the
        // file.
        write(shared / "a.txt", "hello");
        hook = [&] { write(shared / "a.txt", "theirs"); };
        const ResultFrame frame = std::string(tool) == "append"
                                      ? writeFile("a.txt", "APPEND", R"("text":"!")")
                                      : edit("a.txt", R"([{"oldText":"hello","newText":"bye"}])");
        const ConnectorFailure failure = failureOf(frame);
        EXPECT_EQ(failure.code, ConnectorErrorCode::internalError);
        // Only the start is compared, as the message goes on after it.
        EXPECT_TRUE(failure.message.starts_with("The file changed while Orvell was changing it"))
            << failure.message;
        EXPECT_EQ(contents(shared / "a.txt"), "theirs");
    }
    // Neither a copy that couldn't be kept nor a lost race counts as a change.
    EXPECT_EQ(changesCounted(), 0);
}

TEST_F(FilesChangesTest, EditsReplaceExactTextOnCharacterBoundaries) {
    struct Case {
        const char* name;
        std::string before;
        std::string edits;
        std::string after;
        std::int64_t replacements;
    };
    // Occurrences are counted without overlap: in "aaa", "aa" matches at 0 and only one "a" is
    // left, so there is one match and no doubt about which is meant. Edits run in order on the
    // result so far: "one" becomes "two", then "tw" becomes "thr", giving "thro". In the last case
    // the first "cafe" is followed by a combining accent, so its final letter is another character
    // and only the second word matches.
    const std::vector<Case> cases{
        {"one of an overlapping run", "aaa", R"([{"oldText":"aa","newText":"b"}])", "ba", 1},
        {"one occurrence, replaceAll set", "x y",
         R"([{"oldText":"x","newText":"z","replaceAll":true}])", "z y", 1},
        {"all occurrences", "x and x", R"([{"oldText":"x","newText":"y","replaceAll":true}])",
         "y and y", 2},
        {"a later edit matches an earlier one's text", "one",
         R"([{"oldText":"one","newText":"two"},{"oldText":"tw","newText":"thr"}])", "thro", 2},
        {"the byte-order mark stays", "\xEF\xBB\xBFhi there",
         R"([{"oldText":"hi","newText":"ho"}])", "\xEF\xBB\xBFho there", 1},
        {"only the whole character matches", "cafe\xCC\x81 cafe",
         R"([{"oldText":"cafe","newText":"bar"}])", "cafe\xCC\x81 bar", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(shared / "e.txt", c.before);
        const JSONObject& result = success(edit("e.txt", c.edits));
        EXPECT_EQ(contents(shared / "e.txt"), c.after);
        EXPECT_EQ(*result.find("replacements")->numberValue(), c.replacements);
        EXPECT_EQ(*result.find("previousVersionKept")->boolValue(), true);
    }
    // A call counts once, however much it replaces: six cases make six changes, though their
    // replacements add up to eight.
    EXPECT_EQ(changesCounted(), static_cast<std::int64_t>(cases.size()));

    write(shared / "e.txt", "x and x");
    write(shared / "utf16.txt", std::string("\xFF\xFEh\0i\0", 6));
    // One edit more than the 20 allowed. The edits would be refused for other reasons too, since
    // "x" appears twice in the file, so the expected message also shows that the number is checked
    // first.
    std::string twentyOne = "[";
    for (int i = 0; i < 21; ++i) {
        twentyOne += std::string(i ? "," : "") + R"({"oldText":"x","newText":"y"})";
    }
    twentyOne += "]";
    const std::map<std::string, std::string> before = snapshot(shared);
    // The stale edit is the case to keep in mind: its first edit matches and could be made, but
    // the second doesn't, so the whole call has to leave the file alone. Edits are numbered from 1
    // in the messages.
    const std::vector<Refusal> refusals{
        {"no edits", [&] { return edit("e.txt", "[]"); }, ConnectorErrorCode::invalidArgument,
         "Send 1 to 20 edits."},
        {"21 edits", [&] { return edit("e.txt", twentyOne); }, ConnectorErrorCode::invalidArgument,
         "Send 1 to 20 edits."},
        {"two occurrences", [&] { return edit("e.txt", R"([{"oldText":"x","newText":"y"}])"); },
         ConnectorErrorCode::invalidArgument,
         "Edit 1: oldText appears 2 times. Include more of the text around it, or set "
         "replaceAll. Nothing was changed."},
        {"a stale edit",
         [&] {
             return edit("e.txt",
                         R"([{"oldText":"and","newText":"or"},{"oldText":"gone","newText":""}])");
         },
         ConnectorErrorCode::invalidArgument,
         "Edit 2: oldText isn't in the file. Read it again and copy the text exactly. Nothing "
         "was changed."},
        {"an empty oldText", [&] { return edit("e.txt", R"([{"oldText":"","newText":"y"}])"); },
         ConnectorErrorCode::invalidArgument, "Edit 1: oldText can't be empty."},
        {"not UTF-8", [&] { return edit("utf16.txt", R"([{"oldText":"h","newText":"y"}])"); },
         ConnectorErrorCode::invalidArgument,
         "That file isn't UTF-8 text, so Orvell won't edit it."},
        {"not text", [&] { return edit("report.pdf", R"([{"oldText":"P","newText":"y"}])"); },
         ConnectorErrorCode::invalidArgument,
         "Only text files can be edited. Replace other files with write_mac_file."},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        const ConnectorFailure failure = failureOf(refusal.call());
        EXPECT_EQ(failure.code, refusal.code);
        EXPECT_EQ(failure.message, refusal.message);
    }
    // Covers the stale edit as well: "and" was not replaced by "or".
    EXPECT_EQ(snapshot(shared), before);
    EXPECT_EQ(changesCounted(), static_cast<std::int64_t>(cases.size()));
}

TEST_F(FilesChangesTest, MovesEntriesWithoutOverwriting) {
    // Without toFolderId the file stays in the folder it came from.
    const JSONObject& moved =
        success(call("move_mac_file", R"("path":"a.txt","toPath":"Docs/b.txt")"));
    EXPECT_FALSE(fs::exists(shared / "a.txt"));
    EXPECT_EQ(contents(shared / "Docs/b.txt"), "hello");
    EXPECT_EQ(text(file(moved), "path"), "Docs/b.txt");
    EXPECT_EQ(text(moved, "fromPath"), "a.txt");
    EXPECT_EQ(text(moved, "fromFolderName"), "Shared");
    EXPECT_EQ(text(moved, "folderName"), "Shared");

    // The result describes the file at its new place, while fromFolderName and fromPath tell where
    // it was.
    const JSONObject& across =
        success(call("move_mac_file",
                     R"("path":"Docs/b.txt","toFolderId":")" + otherId + R"(","toPath":"c.txt")"));
    EXPECT_EQ(contents(other / "c.txt"), "hello");
    EXPECT_EQ(text(file(across), "folderId"), otherId);
    EXPECT_EQ(text(across, "folderName"), "Other");
    EXPECT_EQ(text(across, "fromFolderName"), "Shared");
    EXPECT_EQ(text(across, "fromPath"), "Docs/b.txt");

    // A link moves as a link; what it leads to stays.
    success(call("move_mac_file", R"("path":"link.txt","toPath":"link2.txt")"));
    // is_symlink looks at the entry itself, so this fails if the move put a copy of the target
    // here instead.
    EXPECT_TRUE(fs::is_symlink(shared / "link2.txt"));
    EXPECT_EQ(contents(shared / "Docs/n.txt"), "notes");
    EXPECT_EQ(changesCounted(), 3);
    // A move doesn't alter the contents, so it keeps no previous version, though it does count as
    // a change.
    EXPECT_TRUE(keptContents().empty());

    const std::map<std::string, std::string> before = snapshot(shared);
    // Moving a file onto itself gets the same answer as any taken name; it isn't treated as a move
    // with nothing to do.
    const std::vector<Refusal> refusals{
        {"onto itself",
         [&] { return call("move_mac_file", R"("path":"two.txt","toPath":"two.txt")"); },
         ConnectorErrorCode::invalidArgument, "There's already something at \u201Ctwo.txt\u201D."},
        {"a folder", [&] { return call("move_mac_file", R"("path":"Docs","toPath":"D2")"); },
         ConnectorErrorCode::changeNotAllowed, "Orvell changes files, not whole folders."},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        const ConnectorFailure failure = failureOf(refusal.call());
        EXPECT_EQ(failure.code, refusal.code);
        EXPECT_EQ(failure.message, refusal.message);
    }
    // A target that appears after the checks is never replaced.
    hook = [&] { write(shared / "late.txt", "theirs"); };
    // As with new files, the general message shows that the target was still free when it was
    // checked, and that the move itself won't overwrite.
    EXPECT_EQ(failureOf(call("move_mac_file", R"("path":"two.txt","toPath":"late.txt")")).message,
              "Orvell couldn't move that file.");
    hook = nullptr;
    EXPECT_EQ(contents(shared / "late.txt"), "theirs");
    // The hook's own file has to go before the folder can be compared with the earlier snapshot.
    fs::remove(shared / "late.txt");
    EXPECT_EQ(snapshot(shared), before);

    // Change rights are needed in both folders.
    setRules(R"("changeFolderIds":[")" + sharedId + R"("])");
    // "Other" is still among the folders the app can see, so the refusal is about changing it, not
    // about finding it. The source folder does allow changes.
    const ConnectorFailure refused = failureOf(call(
        "move_mac_file", R"("path":"two.txt","toFolderId":")" + otherId + R"(","toPath":"t.txt")"));
    EXPECT_EQ(refused.code, ConnectorErrorCode::changeNotAllowed);
    EXPECT_EQ(refused.message, "This app may not change files in \u201COther\u201D.");
    EXPECT_EQ(snapshot(shared), before);
    EXPECT_EQ(changesCounted(), 3);
}

TEST_F(FilesChangesTest, PutsFilesInTheTrashAndNeverDeletes) {
    loop.setWallNow(std::chrono::system_clock::time_point(1'772'719'629s));  // 2026-03-05T14:07:09Z
    const JSONObject& trashed = success(call("trash_mac_file", R"("path":"a.txt")"));
    EXPECT_EQ(*trashed.find("inTrash")->boolValue(), true);
    EXPECT_EQ(text(file(trashed), "path"), "a.txt");
    // The size of "hello": the result still describes the file although it has left the folder.
    EXPECT_EQ(*file(trashed).find("sizeBytes")->numberValue(), 5);
    EXPECT_FALSE(fs::exists(shared / "a.txt"));
    EXPECT_EQ(contents(homeTrash() / "files/a.txt"), "hello");
    // In the home Trash, Path is the absolute path with escapes. DeletionDate has no zone and is
    // the local time, which is UTC here because the fixture passes that zone.
    EXPECT_EQ(contents(homeTrash() / "info/a.txt.trashinfo"),
              "[Trash Info]\nPath=" + FreedesktopTrash::escapedPath((shared / "a.txt").native()) +
                  "\nDeletionDate=2026-03-05T14:07:09\n");

    // A second a.txt gets the next free name; a link goes itself, not what it leads to.
    write(shared / "a.txt", "again");
    success(call("trash_mac_file", R"("path":"a.txt")"));
    // The suffix goes after the whole name, and the info file takes the same new name, so the pair
    // stays together.
    EXPECT_EQ(contents(homeTrash() / "files/a.txt.2"), "again");
    EXPECT_TRUE(fs::exists(homeTrash() / "info/a.txt.2.trashinfo"));
    success(call("trash_mac_file", R"("path":"link.txt")"));
    // The link's relative target doesn't exist when read from the Trash, so fs::exists would say
    // false here; is_symlink doesn't follow it.
    EXPECT_TRUE(fs::is_symlink(homeTrash() / "files/link.txt"));
    EXPECT_EQ(contents(shared / "Docs/n.txt"), "notes");
    EXPECT_EQ(changesCounted(), 3);

    const std::map<std::string, std::string> before = snapshot(shared);
    trashFails = true;
    // When the Trash refuses, the file must stay: there is no falling back to deleting it.
    const ConnectorFailure failed = failureOf(call("trash_mac_file", R"("path":"two.txt")"));
    EXPECT_EQ(failed.code, ConnectorErrorCode::changeNotAllowed);
    EXPECT_EQ(failed.message,
              "That file can't go in the Trash here, and Orvell never deletes for good.");
    trashFails = false;
    setRules(R"("changeFolderIds":[")" + sharedId + R"("])");
    // none.txt doesn't exist, yet the answer is about the missing right. The right is checked
    // before the file is looked up, so the app learns nothing about which names exist.
    const ConnectorFailure noDelete = failureOf(call("trash_mac_file", R"("path":"none.txt")"));
    EXPECT_EQ(noDelete.code, ConnectorErrorCode::changeNotAllowed);
    EXPECT_EQ(noDelete.message, "This app may not put files in the Trash.");
    EXPECT_EQ(snapshot(shared), before);
    EXPECT_EQ(changesCounted(), 3);
}

TEST_F(FilesChangesTest, MakesFolders) {
    const JSONObject& made = success(call("create_mac_folder", R"("path":"Docs/New")"));
    EXPECT_TRUE(fs::is_directory(shared / "Docs/New"));
    EXPECT_EQ(text(file(made), "kind"), "FOLDER");
    // Folders have no size in the result; the member is left out rather than set to 0.
    EXPECT_EQ(file(made).find("sizeBytes"), nullptr);
    EXPECT_EQ(failureOf(call("create_mac_folder", R"("path":"Docs/New")")).message,
              "There's already something at \u201CDocs/New\u201D.");
    // Parents are not made along the way, and the message names the missing parent "a", not the
    // path asked for.
    EXPECT_EQ(failureOf(call("create_mac_folder", R"("path":"a/b")")).message,
              "The folder \u201Ca\u201D isn't there. Make it with create_mac_folder first.");
    // The two refused calls are not counted.
    EXPECT_EQ(changesCounted(), 1);
}

TEST_F(FilesChangesTest, CountsChangesOverARollingDay) {
    setRules(R"("changeFolderIds":[")" + sharedId + R"("],"changesPerDay":3)");
    for (const char* name : {"f1", "f2", "f3"}) {
        success(call("create_mac_folder", R"("path":")" + std::string(name) + "\""));
    }
    // One millisecond short of 24 hours (86,400,000 ms) after the three changes, so they all still
    // count. A limit that started afresh at midnight would have let the next call through by now.
    loop.advance(86'399'999ms);
    const ConnectorFailure capped = failureOf(call("create_mac_folder", R"("path":"f4")"));
    EXPECT_EQ(capped.code, ConnectorErrorCode::rateLimited);
    EXPECT_EQ(capped.message,
              "The person lets this app make 3 changes to files a day, and it reached that.");
    EXPECT_FALSE(fs::exists(shared / "f4"));
    // At exactly 24 hours the changes drop out of the count.
    loop.advance(1ms);
    success(call("create_mac_folder", R"("path":"f4")"));
}

// Between resolving a path and using it, Docs is renamed and a link to the unshared folder takes
// its place. Code that walked the path by name again would land outside.
TEST_F(FilesChangesTest, AFolderSwappedForALinkOutsideLeadsNowhereOutside) {
    const std::map<std::string, std::string> outsideBefore = snapshot(outside);
    struct Case {
        const char* name;
        std::function<ResultFrame()> call;
    };
    // Each way of changing files goes through Docs as source, target or parent. secret.txt also
    // exists outside, so a create that followed the link would meet a real file there.
    const std::vector<Case> cases{
        {"replace", [&] { return writeFile("Docs/n.txt", "REPLACE", R"("text":"x")"); }},
        {"append", [&] { return writeFile("Docs/n.txt", "APPEND", R"("text":"x")"); }},
        {"create", [&] { return writeFile("Docs/secret.txt", "CREATE", R"("text":"x")"); }},
        {"edit", [&] { return edit("Docs/n.txt", R"([{"oldText":"notes","newText":"x"}])"); }},
        {"move", [&] { return call("move_mac_file", R"("path":"Docs/n.txt","toPath":"m.txt")"); }},
        {"move in",
         [&] { return call("move_mac_file", R"("path":"two.txt","toPath":"Docs/secret2.txt")"); }},
        {"trash", [&] { return call("trash_mac_file", R"("path":"Docs/n.txt")"); }},
        {"folder", [&] { return call("create_mac_folder", R"("path":"Docs/new")"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A round may have changed or moved these entries, and Docs.moved has to be gone for the
        // next rename; both folders and files are therefore made anew.
        fs::remove_all(shared / "Docs");
        fs::remove_all(shared / "Docs.moved");
        write(shared / "Docs/n.txt", "notes");
        write(shared / "two.txt", "x and x");
        hook = [&] {
            fs::rename(shared / "Docs", shared / "Docs.moved");
            fs::create_directory_symlink(outside, shared / "Docs");
        };
        // The result is ignored on purpose: whether the call fails or works on the folder that was
        // moved away, only the outside folder must stay untouched.
        c.call();
        hook = nullptr;
        EXPECT_EQ(snapshot(outside), outsideBefore);
        // Removes the link itself, not the folder it leads to.
        fs::remove(shared / "Docs");
    }
}

// The move to another file system: a shared folder in /dev/shm (a tmpfs), when it is one.
TEST_F(FilesChangesTest, MovesAndTrashesAcrossFileSystems) {
    struct stat shm {};
    struct stat home {};
    // Different device numbers matter because a rename between file systems fails, which forces
    // the connector to copy and then remove. Where /dev/shm is missing, not writable or on the
    // same device, that path can't be tested.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(shared.c_str(), &home) != 0 ||
        shm.st_dev == home.st_dev || ::access("/dev/shm", W_OK) != 0) {
        GTEST_SKIP() << "no second file system";
    }
    // An array rather than a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's.
    char pattern[] = "/dev/shm/orvell-files-XXXXXX";
    const fs::path far = ::mkdtemp(pattern);
    // A destructor does the cleaning so that it also happens when an ASSERT leaves the test early.
    struct Cleanup {
        fs::path path;
        ~Cleanup() { fs::remove_all(path); }
    } cleanup{far};
    // Folders outside the home folder can't be picked; this one is put in the list directly.
    SharedFolderRecord record;
    // The record needs an id of its own, since both the rules and the calls below name the folder
    // by it.
    record.folderId = SharedFolderRecord::newId();
    record.name = "Far";
    record.path = far.native();
    record.wanted = true;
    record.status = PermissionStatus::granted;
    connector->store().update([&](FilesConnectorState& state) { state.folders.push_back(record); });
    const std::string farId = record.folderId;
    // setRules() lists only the two folders of the fixture, so the rules that include the far
    // folder are written out here.
    connector->setPolicies(decodeJson<ConnectorPoliciesFrame<FilesRules>>(
        R"({"connector":"files","agents":[{"agentId":"app","name":"App","access":"WRITE",)"
        R"("rules":{"folderIds":[")" +
        sharedId + R"(",")" + farId + R"("],"changeFolderIds":[")" + sharedId + R"(",")" + farId +
        R"("],"allowDelete":true}}]})"));
    // 0600 differs from what the umask gives a new file, so a copy that didn't carry the mode over
    // would be noticed. The time is read before the move for the same reason.
    fs::permissions(shared / "a.txt", fs::perms::owner_read | fs::perms::owner_write);
    const auto modified = fs::last_write_time(shared / "a.txt");

    success(call("move_mac_file",
                 R"("path":"a.txt","toFolderId":")" + farId + R"(","toPath":"a.txt")"));
    // A move by copying has to end with the source removed, or the file would be in both places.
    EXPECT_FALSE(fs::exists(shared / "a.txt"));
    EXPECT_EQ(contents(far / "a.txt"), "hello");
    EXPECT_EQ(fs::status(far / "a.txt").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::last_write_time(far / "a.txt"), modified);

    // A link can't be copied across: it stays where it was.
    fs::create_symlink("a.txt", far / "l.txt");
    // The link starts in the far folder, hence the folder id as the last argument.
    EXPECT_EQ(
        failureOf(call("move_mac_file",
                       R"("path":"l.txt","toFolderId":")" + sharedId + R"(","toPath":"l.txt")",
                       farId))
            .message,
        "Orvell couldn't move that file.");
    EXPECT_TRUE(fs::is_symlink(far / "l.txt"));
    // No half-made entry is left at the target.
    EXPECT_FALSE(fs::exists(shared / "l.txt"));

    // The Trash of the file's own file system: the volume's ".Trash-<uid>".
    success(call("trash_mac_file", R"("path":"a.txt")", farId));
    EXPECT_FALSE(fs::exists(far / "a.txt"));
    // Three levels up from the trashed file (files, the Trash folder, its volume) is the mount
    // point. This is an ASSERT because the lines below read and remove files at paths made from
    // trashedTo.
    ASSERT_EQ(trashedTo.parent_path().parent_path().parent_path(), fs::path("/dev/shm"));
    EXPECT_EQ(contents(trashedTo), "hello");
    // The name is taken from trashedTo because the volume's Trash may already hold an a.txt, in
    // which case this one got another name.
    const fs::path info = trashedTo.parent_path().parent_path() / "info" /
                          (trashedTo.filename().native() + ".trashinfo");
    // In a volume's Trash, Path is relative to the top of the volume, unlike the absolute path in
    // the home Trash.
    EXPECT_NE(
        contents(info).find("Path=" + FreedesktopTrash::escapedPath(
                                          (far / "a.txt").lexically_relative("/dev/shm").native())),
        std::string::npos);
    // The volume's Trash lies outside the folder that Cleanup removes. Just this test's two files
    // are taken out, since the Trash may hold others.
    fs::remove(trashedTo);
    fs::remove(info);
}

}  // namespace
}  // namespace orvell::files
