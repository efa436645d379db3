/*
 * Checks a message log kept as one JSON object per line, working on real files in a temporary
 * folder that belongs to each test. Lines go in through append or, for damaged content, as raw
 * bytes, and come back through load, newest line first. Several tests also compare the raw file,
 * because load skips what it can't read and would hide a badly written line. The umask, the file
 * size limit and a signal handler are shared by the whole process, so the tests that change them
 * put them back before they end.
 */
#include "app/model/SentMessageLog.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <system_error>

#include "kit/protocol/json/JsonErrors.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::app {
namespace {

using testing::permissionsOf;
using testing::readFile;
using testing::ScopedEnvironment;
using testing::TemporaryFolder;

// Varies just the time, the text and the identifier, so a test can compare whole records with ==.
// The default text matters too: the failure test searches the error message for "On my way" to see
// that no message text leaks into it.
SentMessageRecord record(std::int64_t sentAt, std::string text = "On my way",
                         std::optional<std::string> messageId = "m-1") {
    return SentMessageRecord{
        .messageId = std::move(messageId),
        .agentId = "agent-1",
        .agentName = "Pal",
        .chatId = "chat:0a1b",
        .chatName = "Ann",
        .text = std::move(text),
        .sentAtMilliseconds = sentAt,
        .outcome = "SENT",
    };
}

// Replaces the whole content. Binary mode keeps bytes such as "\r\n" and "\xff" as given, and the
// unnamed stream closes at the end of the statement, so the text is in the file before the
// function returns.
void writeText(const std::filesystem::path& file, std::string_view text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// The umask belongs to the process, not to a scope, so the destructor restores the earlier one
// even when an append throws. Without that, files made by later tests would get the wrong mode.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }

private:
    mode_t previous_;
};

TEST(SentMessageLogTest, LivesInTheApplicationsFolderUnderApplicationSupport) {
    TemporaryFolder temp;
    // Has to be set before the log is made, since the default constructor works out its path from
    // this variable.
    ScopedEnvironment data("XDG_DATA_HOME", (temp / "data").string());
    const SentMessageLog log;
    EXPECT_EQ(log.url, temp / "data" / "Orvell" / "sent-messages.jsonl");
    EXPECT_FALSE(std::filesystem::exists(temp / "data")) << "making the value touches nothing";
    EXPECT_EQ(log, SentMessageLog(temp / "data" / "Orvell" / "sent-messages.jsonl"));
    EXPECT_TRUE(log.load().empty());
}

TEST(SentMessageLogTest, FirstAppendMakesAPrivateFolderAndFileWhateverTheUmask) {
    // With 0277 even the owner's write bit goes: a folder asked for as 0700 would come out as 0500
    // and a file asked for as 0600 as 0400. The expected modes therefore need more than the mode
    // passed at creation. A failure prints the mask in decimal, so 077 shows as 63.
    for (const mode_t mask : {00, 022, 077, 0277}) {
        TemporaryFolder temp;
        const SentMessageLog log(temp / "data" / "Orvell" / "sent-messages.jsonl");
        {
            // The mask covers the append alone; the temporary folder was made before it and the
            // checks run after it.
            ScopedUmask umask(mask);
            log.append(record(1));
        }
        EXPECT_EQ(permissionsOf(temp / "data"), 0700u) << mask;
        EXPECT_EQ(permissionsOf(log.url.parent_path()), 0700u) << mask;
        EXPECT_EQ(permissionsOf(log.url), 0600u) << mask;
        EXPECT_EQ(log.load(), std::vector{record(1)}) << mask;
    }
}

TEST(SentMessageLogTest, AnExistingFolderIsMadePrivateAndAnExistingFileKeepsItsLinesAndMode) {
    TemporaryFolder temp;
    const auto folder = temp / "Orvell";
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    const SentMessageLog log(folder / "sent-messages.jsonl");
    const std::string earlier =
        R"({"agentId":"a","agentName":"b","chatId":"c","chatName":"d","outcome":"SENT","sentAtMilliseconds":5,"text":"e"})"
        "\n";
    writeText(log.url, earlier);
    ::chmod(log.url.c_str(), 0640);

    // Tightens the folder from 0755 to 0700 but leaves the file at 0640, because the file was
    // there before the log first wrote to it.
    log.append(record(6));
    EXPECT_EQ(permissionsOf(folder), 0700u);
    EXPECT_EQ(permissionsOf(log.url), 0640u);
    const std::string content = readFile(log.url).value();
    // Compares bytes, not records: the append has to add after the earlier line, without writing
    // that line again in another form.
    EXPECT_EQ(content.substr(0, earlier.size()), earlier);
    EXPECT_EQ(log.load().size(), 2u);
}

TEST(SentMessageLogTest, WritesOneSortedLinePerRecordWithSlashesAsTheyAre) {
    struct Case {
        SentMessageRecord record;
        const char* line;
    };
    // Keys come in alphabetical order, and a missing messageId leaves its key out instead of
    // writing null. The line feed inside the third text must become \n in the JSON, or one record
    // would span two lines, while the accented letter and the emoji stay as plain UTF-8.
    const Case cases[] = {
        {record(1700000000000, "see https://x.test/a/b"),
         R"({"agentId":"agent-1","agentName":"Pal","chatId":"chat:0a1b","chatName":"Ann",)"
         R"("messageId":"m-1","outcome":"SENT","sentAtMilliseconds":1700000000000,)"
         R"("text":"see https://x.test/a/b"})"},
        {record(-1, "no id", std::nullopt),
         R"({"agentId":"agent-1","agentName":"Pal","chatId":"chat:0a1b","chatName":"Ann",)"
         R"("outcome":"SENT","sentAtMilliseconds":-1,"text":"no id"})"},
        {record(2, "two\nlines \"quoted\" \u00e9\U0001F600"),
         R"({"agentId":"agent-1","agentName":"Pal","chatId":"chat:0a1b","chatName":"Ann",)"
         R"("messageId":"m-1","outcome":"SENT","sentAtMilliseconds":2,)"
         "\"text\":\"two\\nlines \\\"quoted\\\" \u00e9\U0001F600\"}"},
    };
    for (const Case& c : cases) {
        TemporaryFolder temp;
        const SentMessageLog log(temp / "sent-messages.jsonl");
        log.append(c.record);
        EXPECT_EQ(readFile(log.url), std::string(c.line) + "\n");
        EXPECT_EQ(log.load(), std::vector{c.record});
    }
}

// The times fall as the lines are added: 300, 200, 100. Sorting by time would give first, second,
// third; the expected order is the reverse, which shows that position in the file decides.
TEST(SentMessageLogTest, LoadsNewestLineFirstWhateverTheTimes) {
    TemporaryFolder temp;
    const SentMessageLog log(temp / "Orvell" / "sent-messages.jsonl");
    log.append(record(300, "first"));
    log.append(record(200, "second", std::nullopt));
    log.append(record(100, "third"));
    EXPECT_EQ(log.load(), (std::vector{record(100, "third"), record(200, "second", std::nullopt),
                                       record(300, "first")}));
    // A second value on the same file sees the same.
    EXPECT_EQ(SentMessageLog(log.url).load(), log.load());
}

TEST(SentMessageLogTest, LoadingSkipsBlankAndUnreadableLines) {
    TemporaryFolder temp;
    const SentMessageLog log(temp / "sent-messages.jsonl");
    const std::string good1 = R"({"agentId":"a","agentName":"P","chatId":"c","chatName":"A",)"
                              R"("outcome":"SENT","sentAtMilliseconds":1,"text":"one"})";
    // Has a key that records don't use, and gets "\r\n" as its line end below. Neither may cost
    // the record.
    const std::string good2 = R"({"agentId":"a","agentName":"P","chatId":"c","chatName":"A",)"
                              R"("extra":[1],"messageId":"m2","outcome":"DELIVERED",)"
                              R"("sentAtMilliseconds":2,"text":"two"})";
    const std::string good3 = R"({"agentId":"a","agentName":"P","chatId":"c","chatName":"A",)"
                              R"("outcome":"SENT","sentAtMilliseconds":3,"text":"three"})";
    // Three of these entries hold a usable record. The others must be dropped one by one, without
    // an exception and without losing the good lines after them.
    const std::string lines[] = {
        "\n",
        good1 + "\n",
        "\n",
        "   \n",
        good1.substr(0, 40) + "\n",  // cut short
        R"({"unrelated":true})"
        "\n",       // no record's keys
        "[1,2]\n",  // not an object
        R"({"agentId":"a","agentName":"P","chatId":"c","chatName":"A","outcome":"SENT",)"
        R"("sentAtMilliseconds":1.5,"text":"x"})"
        "\n",  // a fraction of a millisecond
        R"({"agentId":"a","agentName":"P","chatId":"c","chatName":"A","outcome":"SENT",)"
        "\"sentAtMilliseconds\":1,\"text\":\"\xff\"}\n",  // not UTF-8
        good2 + "\r\n",
        "\n\n",
        good3,  // the last line without its line feed
    };
    std::string content;
    for (const std::string& line : lines) {
        // Nothing is put between the entries, so each brings its own line feed, and good3 ends the
        // file without one.
        content += line;
    }
    writeText(log.url, content);

    const auto loaded = log.load();
    // Stops the test here on a wrong count, since the lines below index into the result. The order
    // is that of the file reversed, so good3 comes first.
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded[0].text, "three");
    EXPECT_EQ(loaded[1].text, "two");
    EXPECT_EQ(loaded[1].messageId, "m2");
    EXPECT_EQ(loaded[2].text, "one");
    EXPECT_EQ(loaded[2].messageId, std::nullopt);
}

// A missing parent folder, a folder in place of the file and an empty file all give an empty list;
// none of them may throw.
TEST(SentMessageLogTest, UnreadableFilesLoadAsNothing) {
    TemporaryFolder temp;
    EXPECT_TRUE(SentMessageLog(temp / "missing" / "sent-messages.jsonl").load().empty());
    EXPECT_TRUE(SentMessageLog(temp.path()).load().empty()) << "a folder";
    writeText(temp / "empty.jsonl", "");
    EXPECT_TRUE(SentMessageLog(temp / "empty.jsonl").load().empty());
}

TEST(SentMessageLogTest, AnAppendAfterALineCutShortStartsOnItsOwnLine) {
    TemporaryFolder temp;
    const SentMessageLog log(temp / "sent-messages.jsonl");
    log.append(record(1, "kept"));
    const std::string whole = readFile(log.url).value();
    // Leaves the file as an interrupted write would: half a record and no line feed. If the next
    // append didn't first end that line, its record would be glued to the fragment and both would
    // be unreadable.
    writeText(log.url, whole + R"({"agentId":"a","agent)");
    log.append(record(2, "after"));
    EXPECT_EQ(log.load(), (std::vector{record(2, "after"), record(1, "kept")}));
    EXPECT_EQ(readFile(log.url).value().back(), '\n');
}

TEST(SentMessageLogTest, FailuresAreReportedAndChangeNothing) {
    TemporaryFolder temp;
    // A plain file where the folder should be.
    writeText(temp / "Orvell", "not a folder");
    const SentMessageLog blocked(temp / "Orvell" / "sent-messages.jsonl");
    try {
        blocked.append(record(1));
        ADD_FAILURE() << "appended under a plain file";
    } catch (const std::system_error& error) {
        EXPECT_NE(std::string(error.what()).find("Couldn't create the folder"), std::string::npos)
            << error.what();
        // The error names the step that failed but must not repeat the text of the message.
        EXPECT_EQ(std::string(error.what()).find("On my way"), std::string::npos);
    }
    EXPECT_EQ(readFile(temp / "Orvell"), "not a folder");

    // A folder where the file should be.
    std::filesystem::create_directories(temp / "data" / "sent-messages.jsonl");
    EXPECT_THROW(SentMessageLog(temp / "data" / "sent-messages.jsonl").append(record(1)),
                 std::system_error);

    // A record with no JSON form: nothing is created.
    const SentMessageLog log(temp / "fresh" / "sent-messages.jsonl");
    // The byte \xc3 opens a two-byte UTF-8 sequence that never ends, so the text can't become
    // JSON. The conversion has to fail before the file is made.
    EXPECT_THROW(log.append(record(1, "broken \xc3")), JsonWriteError);
    EXPECT_FALSE(std::filesystem::exists(log.url));
}

// A write that the disk cuts short leaves no half line behind.
TEST(SentMessageLogTest, AWriteCutShortIsUndone) {
    TemporaryFolder temp;
    const SentMessageLog existing(temp / "existing" / "sent-messages.jsonl");
    existing.append(record(1));
    const std::string before = readFile(existing.url).value();
    const SentMessageLog fresh(temp / "fresh" / "sent-messages.jsonl");
    std::filesystem::create_directory(fresh.url.parent_path());

    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &original), 0);
    // By default this signal ends the process when a write passes the size limit. Ignored, it lets
    // the write fail with an error that append can report.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = original;
    // Lowers the soft limit alone, so it can be raised again. The new line is 191 bytes longer
    // than the first, with 200 characters of text instead of 9. With room for 20 more than the
    // first line's size, it fits neither after that line nor in the empty file.
    limited.rlim_cur = before.size() + 20;  // room for part of one more line
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // EXPECT and not ASSERT, because a return from here would leave the limit and the signal
    // handler changed for the tests that follow.
    EXPECT_THROW(existing.append(record(2, std::string(200, 'x'))), std::system_error);
    EXPECT_THROW(fresh.append(record(2, std::string(200, 'x'))), std::system_error);
    ::setrlimit(RLIMIT_FSIZE, &original);
    std::signal(SIGXFSZ, previousHandler);

    // A file that existed goes back to its earlier length, and one that this append created is
    // removed.
    EXPECT_EQ(readFile(existing.url), before);
    EXPECT_FALSE(std::filesystem::exists(fresh.url));
}

}  // namespace
}  // namespace orvell::app
