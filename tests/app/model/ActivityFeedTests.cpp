/*
 * Checks how the activity feed turns finished tool calls into one-line sentences and how it keeps
 * them. A table pairs a connector, tool, arguments and result with the exact text that must follow
 * the agent's name, and each row runs against a fresh feed so that it can't lean on an earlier
 * one. Failures have their own table, because their text follows from the error code and not from
 * the tool. The remaining tests cover the list itself: calls without an agent leave no trace, the
 * twenty newest entries stay with the newest first, and entries added directly share the list with
 * recorded calls.
 */
#include "app/model/ActivityFeed.hpp"

#include <gtest/gtest.h>

#include <set>

namespace orvell::app {
namespace {

using std::chrono::system_clock;
using C = ConnectorID;

// Builds the frame handed to record(). The id and deadline are fixed because no expectation here
// depends on them. The default agent is named Pal, which is why the expected sentences start with
// that name; pass std::nullopt to get a call that no agent made.
CallFrame call(ConnectorID connector, std::string tool, JSONObject arguments = {},
               std::optional<CallAgent> agent = CallAgent{"agent-1", "Pal"}) {
    return CallFrame{
        .id = "call-1",
        .connector = connector,
        .tool = std::move(tool),
        .arguments = std::move(arguments),
        .agent = std::move(agent),
        .deadlineMilliseconds = 30000,
    };
}

// One call and the sentence it must give. Wording draws on both sides of the call: for
// send_message the character count comes from the arguments, while the chat's name comes from the
// result.
struct SentenceCase {
    ConnectorID connector;
    // Compared exactly, case included: "List_chats" is not "list_chats" and falls through to the
    // wording for an unknown tool.
    const char* tool;
    // What the agent asked for. The "text" here gives the character count, where a missing text
    // counts as 0 and an emoji with its skin tone counts as one, so the waving hand followed by "
    // ok" makes 4. For write_mac_file only "mode" in the arguments counts, and only as the exact
    // text "CREATE"; the same key in the result changes nothing.
    JSONObject arguments;
    // What the connector answered. A value of the wrong type reads like a missing one: a chatName
    // of 5 or null becomes "a chat", and "reminders" holding 1 instead of an array gives 0
    // reminders. Numbers are cut toward zero, so "added" of 2.9 gives 2 and -1.5 gives -1, while
    // 1e300, too large for an integer, and the text "3" both give 0.
    JSONObject result;
    // Begins with its own space, because the test joins it straight onto the name. Where an
    // album's name is missing the sentence ends in a space, and that space is part of the match.
    const char* expected;  // after "Pal"
};

// U+00E9 written as e and a combining acute accent: five characters, seven bytes.
const char* const kHello = "he\u0301llo";

// Rows are grouped by connector, and each group ends with a tool the connector doesn't know. Those
// read " used " and the tool's name, except for Reminders, which says " used a Reminders tool"
// without naming it. Flags need a JSON true: "newChat" as the text "true" reads as an ordinary
// message. "leftAllowedSites" adds its warning to open_page, navigate and click, but not to
// read_page. Photos and reminders are singular for exactly 1, so 0 and -1 take the plural. When
// changing a sentence, change its fallback rows too.
const SentenceCase kSentences[] = {
    // Messages
    {C::messages, "list_chats", {}, {}, " listed chats"},
    {C::messages, "read_chat", {}, {{"chatName", "Ann"}}, " read the chat with Ann"},
    {C::messages, "read_chat", {}, {{"chatName", nullptr}}, " read a chat"},
    {C::messages, "read_chat", {}, {{"chatName", 5}}, " read a chat"},
    {C::messages, "search_messages", {}, {}, " searched messages"},
    {C::messages, "read_messages", {}, {}, " read new messages"},
    {C::messages,
     "send_message",
     {{"text", "Hi!"}},
     {{"chatName", "Ann"}},
     " sent 1 message to Ann (3 characters)"},
    {C::messages, "send_message", {{"text", "x"}}, {}, " sent 1 message to a chat (1 characters)"},
    {C::messages, "send_message", {}, {}, " sent 1 message to a chat (0 characters)"},
    {C::messages,
     "send_message",
     {{"text", "\U0001F44B\U0001F3FD ok"}},
     {{"chatName", "Ann"}},
     " sent 1 message to Ann (4 characters)"},
    {C::messages,
     "start_chat",
     {{"text", "Hello"}},
     {{"chatName", "Bo"}, {"newChat", true}},
     " texted someone new, Bo (5 characters)"},
    {C::messages,
     "start_chat",
     {{"text", "Hello"}},
     {{"newChat", true}},
     " texted someone new, a chat (5 characters)"},
    {C::messages,
     "start_chat",
     {{"text", "Hello"}},
     {{"chatName", "Bo"}, {"newChat", false}},
     " sent 1 message to Bo (5 characters)"},
    {C::messages,
     "start_chat",
     {{"text", "Hello"}},
     {{"chatName", "Bo"}, {"newChat", "true"}},
     " sent 1 message to Bo (5 characters)"},
    {C::messages,
     "start_chat",
     {{"text", "Hello"}},
     {{"chatName", "Bo"}},
     " sent 1 message to Bo (5 characters)"},
    {C::messages,
     "view_message_photos",
     {},
     {{"photos", JSONArray{1}}},
     " looked at 1 photo in Messages"},
    {C::messages,
     "view_message_photos",
     {},
     {{"photos", JSONArray{1, 2}}},
     " looked at 2 photos in Messages"},
    {C::messages, "view_message_photos", {}, {}, " looked at 0 photos in Messages"},
    {C::messages, "List_chats", {}, {}, " used List_chats"},
    {C::messages, "delete_chat", {}, {}, " used delete_chat"},
    // Reminders
    {C::reminders, "list_reminder_lists", {}, {}, " listed reminders lists"},
    {C::reminders, "list_reminders", {}, {{"reminders", JSONArray{1}}}, " looked at 1 reminder"},
    {C::reminders,
     "list_reminders",
     {},
     {{"reminders", JSONArray{1, 2, 3}}},
     " looked at 3 reminders"},
    {C::reminders, "list_reminders", {}, {{"reminders", 1}}, " looked at 0 reminders"},
    {C::reminders, "create_reminder", {}, {{"listName", "Home"}}, " added a reminder in Home"},
    {C::reminders, "create_reminder", {}, {}, " added a reminder"},
    {C::reminders, "update_reminder", {}, {{"listName", "Home"}}, " changed a reminder in Home"},
    {C::reminders,
     "complete_reminder",
     {},
     {{"listName", "Home"}},
     " checked off a reminder in Home"},
    {C::reminders, "complete_reminder", {}, {}, " checked off a reminder"},
    {C::reminders, "delete_reminder", {}, {{"listName", "Home"}}, " deleted a reminder in Home"},
    {C::reminders, "snooze_reminder", {}, {}, " used a Reminders tool"},
    // Notes
    {C::notes, "list_note_folders", {}, {}, " listed Notes folders"},
    {C::notes, "list_notes", {}, {}, " listed notes"},
    {C::notes, "search_notes", {}, {}, " searched notes"},
    {C::notes,
     "read_note",
     {},
     {{"note", JSONObject{{"title", "Plan"}}}, {"folderName", "Work"}},
     " read \u201CPlan\u201D in \u201CWork\u201D"},
    {C::notes,
     "read_note",
     {},
     {{"note", JSONObject{}}, {"title", "Plan"}},
     " read a note in a folder"},
    {C::notes, "read_note", {}, {{"note", JSONObject{{"body", "x"}}}}, " read a note in a folder"},
    {C::notes, "read_note", {}, {{"note", "Plan"}}, " read a note in a folder"},
    {C::notes,
     "create_note",
     {},
     {{"title", "Plan"}, {"folderName", "Work"}},
     " added \u201CPlan\u201D to \u201CWork\u201D"},
    {C::notes,
     "update_note",
     {},
     {{"title", "Plan"}, {"folderName", "Work"}},
     " changed \u201CPlan\u201D in \u201CWork\u201D"},
    {C::notes, "update_note", {}, {}, " changed a note in a folder"},
    {C::notes,
     "move_note",
     {},
     {{"title", "Plan"}, {"folderName", "Old"}},
     " moved \u201CPlan\u201D to \u201COld\u201D"},
    {C::notes,
     "delete_note",
     {},
     {{"title", "Plan"}, {"folderName", "Work"}},
     " deleted \u201CPlan\u201D from \u201CWork\u201D (it's in Recently Deleted)"},
    {C::notes, "delete_note", {}, {}, " deleted a note from a folder (it's in Recently Deleted)"},
    {C::notes, "pin_note", {}, {}, " used pin_note"},
    // Photos
    {C::photos, "list_albums", {}, {}, " listed albums"},
    {C::photos, "search_photos", {}, {{"photos", JSONArray{1, 2}}}, " searched photos (2 photos)"},
    {C::photos, "search_photos", {}, {{"photos", JSONArray{}}}, " searched photos (0 photos)"},
    {C::photos, "view_photos", {}, {{"photos", JSONArray{1}}}, " looked at 1 photo"},
    {C::photos, "view_photos", {}, {}, " looked at 0 photos"},
    {C::photos, "view_photos", {}, {{"photos", JSONObject{{"a", 1}}}}, " looked at 0 photos"},
    {C::photos, "get_photos", {}, {{"photos", JSONArray{1, 2, 3}}}, " viewed 3 photos"},
    {C::photos, "get_photo_details", {}, {{"photos", JSONArray{1}}}, " read details of 1 photo"},
    {C::photos, "view_video", {}, {}, " looked at a video"},
    {C::photos,
     "read_new_photos",
     {},
     {{"photos", JSONArray{1}}},
     " checked for new photos (1 photo)"},
    {C::photos, "create_album", {}, {{"albumName", "Trip"}}, " made the album Trip"},
    {C::photos, "create_album", {}, {}, " made the album "},
    {C::photos,
     "add_to_album",
     {},
     {{"added", 1}, {"albumName", "Trip"}},
     " added 1 photo to Trip"},
    {C::photos, "add_to_album", {}, {{"added", 0}}, " added 0 photos to an album"},
    {C::photos,
     "add_to_album",
     {},
     {{"added", 2.9}, {"albumName", "Trip"}},
     " added 2 photos to Trip"},
    {C::photos, "add_to_album", {}, {{"added", -1.5}}, " added -1 photos to an album"},
    {C::photos, "add_to_album", {}, {{"added", 1e300}}, " added 0 photos to an album"},
    {C::photos, "add_to_album", {}, {{"added", "3"}}, " added 0 photos to an album"},
    {C::photos,
     "remove_from_album",
     {},
     {{"changed", 4}, {"albumName", "Trip"}},
     " took 4 photos out of Trip"},
    {C::photos, "remove_from_album", {}, {{"changed", 1}}, " took 1 photo out of an album"},
    {C::photos, "rename_album", {}, {{"albumName", "Trip"}}, " renamed an album to Trip"},
    {C::photos, "rename_album", {}, {}, " renamed an album to "},
    {C::photos, "delete_album", {}, {{"albumName", "Trip"}}, " deleted the album Trip"},
    {C::photos, "set_favorite", {}, {{"changed", 2}}, " changed favorites on 2 photos"},
    {C::photos, "hide_photos", {}, {{"changed", 1}}, " hid or unhid 1 photo"},
    {C::photos, "set_photo_info", {}, {}, " changed when or where a photo was taken"},
    {C::photos, "save_image", {}, {}, " saved a new image to Photos"},
    {C::photos, "edit_photo", {}, {}, " edited a photo"},
    {C::photos, "delete_photos", {}, {{"changed", 3}}, " deleted 3 photos (to Recently Deleted)"},
    {C::photos, "share_photos", {}, {}, " used share_photos"},
    // Browser
    {C::browser, "list_tabs", {}, {}, " listed tabs"},
    {C::browser, "open_page", {}, {{"host", "news.test"}}, " opened a page on news.test"},
    {C::browser,
     "open_page",
     {},
     {{"host", "news.test"}, {"leftAllowedSites", true}},
     " opened a page on news.test, and the tab left its allowed sites"},
    {C::browser, "open_page", {}, {}, " opened a page"},
    {C::browser,
     "navigate",
     {},
     {{"host", "a.test"}, {"leftAllowedSites", false}},
     " went to a page on a.test"},
    {C::browser,
     "navigate",
     {},
     {{"leftAllowedSites", true}},
     " went to a page, and the tab left its allowed sites"},
    {C::browser,
     "read_page",
     {},
     {{"host", "a.test"}, {"leftAllowedSites", true}},
     " read a page on a.test"},
    {C::browser, "screenshot_tab", {}, {{"host", "a.test"}}, " took a picture of a page on a.test"},
    {C::browser,
     "click",
     {},
     {{"host", "a.test"}, {"leftAllowedSites", true}},
     " clicked on a.test, and the tab left its allowed sites"},
    {C::browser, "click", {}, {}, " clicked"},
    {C::browser,
     "type_text",
     {{"text", kHello}},
     {{"host", "a.test"}},
     " typed 5 characters on a.test"},
    {C::browser, "type_text", {}, {}, " typed 0 characters"},
    {C::browser, "close_tab", {}, {{"host", "a.test"}}, " closed a tab it opened"},
    {C::browser, "go_back", {}, {}, " used go_back"},
    // Files
    {C::files, "list_mac_folders", {}, {}, " listed shared folders"},
    {C::files, "list_mac_files", {}, {{"folderName", "Work"}}, " looked in \u201CWork\u201D"},
    {C::files, "list_mac_files", {}, {}, " looked in a folder"},
    {C::files,
     "search_mac_files",
     {},
     {{"files", JSONArray{1, 2}}},
     " searched files \u00B7 2 found"},
    {C::files, "search_mac_files", {}, {}, " searched files \u00B7 0 found"},
    {C::files,
     "read_mac_file",
     {},
     {{"file", JSONObject{{"name", "a.txt"}}}, {"folderName", "W"}},
     " read \u201Ca.txt\u201D in \u201CW\u201D"},
    {C::files,
     "read_mac_file",
     {},
     {{"file", JSONObject{{"path", "a.txt"}}}},
     " read a file in a folder"},
    {C::files, "read_mac_file", {}, {{"file", "a.txt"}}, " read a file in a folder"},
    {C::files,
     "write_mac_file",
     {{"mode", "CREATE"}},
     {{"file", JSONObject{{"name", "a.txt"}}}, {"folderName", "W"}},
     " made \u201Ca.txt\u201D in \u201CW\u201D"},
    {C::files,
     "write_mac_file",
     {{"mode", "create"}},
     {{"file", JSONObject{{"name", "a.txt"}}}, {"folderName", "W"}},
     " changed \u201Ca.txt\u201D in \u201CW\u201D"},
    {C::files, "write_mac_file", {{"mode", "OVERWRITE"}}, {}, " changed a file in a folder"},
    {C::files, "write_mac_file", {}, {{"mode", "CREATE"}}, " changed a file in a folder"},
    {C::files,
     "edit_mac_file",
     {},
     {{"file", JSONObject{{"name", "a.txt"}}}, {"folderName", "W"}},
     " edited \u201Ca.txt\u201D in \u201CW\u201D"},
    {C::files,
     "move_mac_file",
     {},
     {{"file", JSONObject{{"name", "a.txt"}}}, {"folderName", "X"}},
     " moved \u201Ca.txt\u201D to \u201CX\u201D"},
    {C::files,
     "trash_mac_file",
     {},
     {{"file", JSONObject{{"name", "a.txt"}}}, {"folderName", "W"}},
     " put \u201Ca.txt\u201D from \u201CW\u201D in the Trash"},
    {C::files,
     "create_mac_folder",
     {},
     {{"file", JSONObject{{"name", "New"}}}, {"folderName", "W"}},
     " made the folder \u201CNew\u201D in \u201CW\u201D"},
    {C::files, "copy_mac_file", {}, {}, " used copy_mac_file"},
};

TEST(ActivityFeedTest, ASuccessReadsAsTheAppsNameAndWhatItDid) {
    // The loop goes on after a wrong sentence, so one run lists every row that differs.
    for (const SentenceCase& c : kSentences) {
        ActivityFeed feed;
        feed.record(call(c.connector, c.tool, c.arguments), CallOutcome::success(c.result));
        // This has to be an ASSERT: the lines below index the first entry, which would be out of
        // range in an empty list.
        ASSERT_EQ(feed.entries().size(), 1u) << c.tool;
        // The connector is printed with the tool because a tool's name alone doesn't say which
        // group of rows failed.
        EXPECT_EQ(feed.entries()[0].text, std::string("Pal") + c.expected)
            << rawValue(c.connector) << " " << c.tool;
        EXPECT_FALSE(feed.entries()[0].isRefusal) << c.tool;
    }
}

// Each code is tried with every connector while the tool stays send_message, even for connectors
// that have no such tool. The phrase must come out the same each time, which shows that neither
// the connector nor the tool takes part in it.
TEST(ActivityFeedTest, AFailureReadsAsTheAppsNameAndTheCodesPhrase) {
    using E = ConnectorErrorCode;
    // Written by hand, so a new error code is not covered until it gets a row here. Unlike the
    // sentences for successes, these hold the whole text, with a colon after the name.
    const std::pair<ConnectorErrorCode, const char*> cases[] = {
        {E::needsPermission, "Pal: refused, a Orvell helper needs a permission"},
        {E::paused, "Pal: refused, Orvell is paused"},
        {E::hiddenByRules, "Pal: refused by your rules"},
        {E::sendNotAllowed, "Pal: send refused by your rules"},
        {E::changeNotAllowed, "Pal: change refused by your rules"},
        {E::rateLimited, "Pal: refused, limit reached"},
        {E::notFound, "Pal: asked for something that isn't there"},
        {E::notDownloaded, "Pal: asked for something only in iCloud"},
        {E::sendUnconfirmed, "Pal: sent a message that never showed up in Messages"},
        {E::invalidArgument, "Pal: made a call that didn't fit"},
        {E::internalError, "Pal: a call failed"},
    };
    for (const auto& [code, expected] : cases) {
        // Walks the enum's own list of cases, so no connector has to be named here.
        for (const ConnectorID connector : allCases<ConnectorID>()) {
            ActivityFeed feed;
            // The failure's message appears in none of the expected phrases, so the comparison
            // below fails if it ever reaches the feed.
            feed.record(call(connector, "send_message", {{"text", "hi"}}),
                        CallOutcome::failure({code, "The app's own sentence."}));
            ASSERT_EQ(feed.entries().size(), 1u);
            EXPECT_EQ(feed.entries()[0].text, expected);
            // The flag marks any failed call, also where the phrase doesn't speak of a refusal, as
            // with notFound and internalError.
            EXPECT_TRUE(feed.entries()[0].isRefusal);
        }
    }
}

// Both a success and a failure are recorded, since a missing agent has to silence either outcome.
TEST(ActivityFeedTest, ACallWithoutAnAgentIsNotRecorded) {
    ActivityFeed feed;
    int notified = 0;
    // Held in a named variable to the end of the test, so a notice from either record() call below
    // would be counted.
    const Observation watch = feed.observe([&](const auto&) { ++notified; });
    feed.record(call(C::messages, "list_chats", {}, std::nullopt), CallOutcome::success({}));
    feed.record(call(C::files, "list_mac_files", {}, std::nullopt),
                CallOutcome::failure({ConnectorErrorCode::paused, "Paused."}));
    EXPECT_TRUE(feed.entries().empty());
    // A dropped call must not wake observers either, as they would be handed an unchanged list.
    EXPECT_EQ(notified, 0);
}

// Adds 45 entries under a hand-moved clock and checks the whole list after each one, so both the
// filling and the dropping of old entries are seen at every step.
TEST(ActivityFeedTest, KeepsTheTwentyNewestNewestFirst) {
    // Declared before the feed because the feed's clock reads this variable by reference; moving
    // it forward moves the feed's time.
    auto now = system_clock::time_point(std::chrono::seconds(1700000000));
    ActivityFeed feed([&] { return now; });
    std::vector<std::size_t> sizesSeen;
    const Observation watch = feed.observe(
        [&](const std::vector<ActivityEntry>& entries) { sizesSeen.push_back(entries.size()); });

    for (int i = 1; i <= 45; ++i) {
        // Moved before the entry is added, so entry i is dated i seconds after the start and no
        // two entries share a date.
        now += std::chrono::seconds(1);
        // Even-numbered entries are refusals. The alternation lets the checks below notice a flag
        // that ended up beside the wrong text.
        feed.add("entry " + std::to_string(i), i % 2 == 0);
        const auto& entries = feed.entries();
        // Grows from 1 to 20 and then stays there: after entry 45 the list holds entries 45 down
        // to 26.
        ASSERT_EQ(entries.size(), std::min<std::size_t>(i, 20));
        // k counts back from the newest entry. With i at 23 and k at 2 the text must be "entry
        // 21", the flag false because 21 is odd, and the date two seconds before now.
        for (std::size_t k = 0; k < entries.size(); ++k) {
            EXPECT_EQ(entries[k].text, "entry " + std::to_string(i - static_cast<int>(k)));
            EXPECT_EQ(entries[k].isRefusal, (i - static_cast<int>(k)) % 2 == 0);
            EXPECT_EQ(entries[k].date, now - std::chrono::seconds(k));
        }
    }
    // Once the list is full, each addition also pushes out an old entry, yet that still makes a
    // single notice: 45 additions, 45 notices.
    EXPECT_EQ(sizesSeen.size(), 45u) << "one notice per entry";
    // Observers must not see the list above its limit, so the oldest entry has to be gone before
    // the notice is sent.
    for (const std::size_t size : sizesSeen) {
        EXPECT_LE(size, 20u);
    }
    // A set folds equal ids together, so twenty remain only if all twenty entries differ.
    std::set<UUID> ids;
    for (const ActivityEntry& entry : feed.entries()) {
        ids.insert(entry.id);
    }
    EXPECT_EQ(ids.size(), 20u) << "every entry has its own id";
}

// The two sources are interleaved, which shows that order follows the time of adding and not the
// kind of entry. Texts given to add() come back as they were, with no agent's name in front.
TEST(ActivityFeedTest, RecordedCallsAndOwnEntriesShareOneList) {
    ActivityFeed feed;
    // Taken before the first entry is made, so it is a lower bound for that entry's date. This
    // feed is built without a clock of its own.
    const auto before = system_clock::now();
    feed.add("You turned Notes on", false);
    feed.record(call(C::notes, "list_notes"), CallOutcome::success({}));
    feed.add("A send waited too long for you and wasn't sent", true);
    ASSERT_EQ(feed.entries().size(), 3u);
    EXPECT_EQ(feed.entries()[0].text, "A send waited too long for you and wasn't sent");
    EXPECT_EQ(feed.entries()[1].text, "Pal listed notes");
    EXPECT_EQ(feed.entries()[2].text, "You turned Notes on");
    EXPECT_GE(feed.entries()[2].date, before) << "dated by the system clock by default";
}

}  // namespace
}  // namespace orvell::app
