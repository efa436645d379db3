/*
 * Checks how log messages are formatted and how finished lines travel to a sink. The first test
 * calls the formatter directly with format strings and argument lists, and pins down that a value
 * is shown only when marked public. The other two go through Logger: ScopedLogCapture replaces the
 * current sink for as long as it lives, collects the entries, and gives the former sink back when
 * its scope ends.
 */
#include "platform/logging/Logger.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace orvell {
namespace {

TEST(LoggerTest, FormatsTheSystemsLogFormats) {
    const std::string name = "Orvell Messages";
    struct Case {
        std::string written;
        const char* expected;
    };
    // The texts are formatted while the table is built. With public set, 255 under x gives ff, 0.5
    // gives 0.500000, and a bool flag turns 1 into true. When private and public are both given,
    // private wins, and a flag with spaces around it doesn't count as public. A missing argument
    // shows as (missing), unknown conversions stay as written, and percent signs inside an
    // argument are not formatted again.
    const Case cases[] = {
        {formatLogMessage("%{public}s restarted", {name}), "Orvell Messages restarted"},
        {formatLogMessage("%{public}s refused: %{public}s", {"list_chats", "RATE_LIMITED"}),
         "list_chats refused: RATE_LIMITED"},
        {formatLogMessage("Replayed %{public}ld events", {std::int64_t{12}}), "Replayed 12 events"},
        {formatLogMessage("Orvell Messages is serving (relaxed signing check: %{bool,public}d)",
                          {false}),
         "Orvell Messages is serving (relaxed signing check: false)"},
        {formatLogMessage("%{bool,public}d %{public}d %{public}u %{public}zu",
                          {1, -3, 7u, std::size_t{9}}),
         "true -3 7 9"},
        {formatLogMessage("%{private}s and %{public}s", {"token", "shown"}), "<private> and shown"},
        {formatLogMessage("100%% in %{public}x", {255}), "100% in ff"},
        {formatLogMessage("%{public}f and %{public}@", {0.5, true}), "0.500000 and true"},
        // Without "public" nothing shows: texts, numbers, Booleans alike.
        {formatLogMessage("%s %d %u %zu %x %f %@ %{bool}d",
                          {"text", -3, 7u, std::size_t{9}, 255, 0.5, "object", true}),
         "<private> <private> <private> <private> <private> <private> <private> <private>"},
        {formatLogMessage("%{private,public}s", {"both"}), "<private>"},
        {formatLogMessage("%{ public }s", {"unknown flag"}), "<private>"},
        {formatLogMessage("%{public}s and %{public}s", {"one"}), "one and (missing)"},
        {formatLogMessage("%{public}s", {"%s %{public}s"}), "%s %{public}s"},
        {formatLogMessage("unknown %q kept, trailing %", {}), "unknown %q kept, trailing %"},
        {formatLogMessage("%{public}s", {std::string("owned")}), "owned"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.written, c.expected);
    }
}

TEST(LoggerTest, LinesCarryTheBundleIdentifierCategoryAndLevel) {
    // Has to exist before the first line is logged, since lines go to whichever sink is current at
    // that moment.
    ScopedLogCapture capture;
    const Logger logger("com.quillon.Orvell.Mac", "connector");
    logger.info("%{public}s connection invalidated", "Orvell Notes");
    logger.error("XPC error: %{public}s", "Connection refused");
    Logger("com.quillon.Orvell.Mac.Messages", "xpc").debug("plain");

    // A copy of the list, so the `clear` further down doesn't touch it.
    const std::vector<LogEntry> entries = capture.sink().entries();
    // Stops the test when lines are absent, as the checks below index up to 2.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].bundleIdentifier, "com.quillon.Orvell.Mac");
    EXPECT_EQ(entries[0].category, "connector");
    EXPECT_EQ(entries[0].level, LogLevel::info);
    EXPECT_EQ(entries[0].message, "Orvell Notes connection invalidated");
    EXPECT_EQ(entries[1].level, LogLevel::error);
    EXPECT_EQ(entries[2].bundleIdentifier, "com.quillon.Orvell.Mac.Messages");
    EXPECT_EQ(entries[2].category, "xpc");
    // Searches the finished text, with the public argument already filled in.
    EXPECT_TRUE(capture.contains("XPC error: Connection refused"));
    capture.sink().clear();
    EXPECT_TRUE(capture.messages().empty());
}

TEST(LoggerTest, TheJournalSinkComesBackAfterACapture) {
    const std::shared_ptr<LogSink> before = LogSink::current();
    ASSERT_NE(before, nullptr);
    {
        ScopedLogCapture capture;
        // The capture counts as the current sink only inside this block; its end must bring back
        // the very same object, not an equal one.
        EXPECT_NE(LogSink::current(), before);
    }
    EXPECT_EQ(LogSink::current(), before);
    // Goes to the journal (or standard error); only checks that writing works from several
    // identifiers.
    Logger("com.quillon.Orvell.Mac.tests", "tests").debug("platform test line %d", 1);
    // A second identifier in the same process; neither line marks its number public, so the
    // formatter hides it.
    Logger("com.quillon.Orvell.Mac.tests.other", "tests").debug("platform test line %d", 2);
}

}  // namespace
}  // namespace orvell
