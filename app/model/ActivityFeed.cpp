/*
 * Turns each relayed call and its outcome into one short sentence and keeps the newest ones in a
 * bounded list. record() picks the path: a failure becomes the app's name and a refusal phrase,
 * anything else goes through sentence(), which chooses a function by connector, and that one
 * chooses the words by tool name. These functions read the call and its result through Values, so
 * a missing value changes the wording but never stops the entry. Both paths end in add(), which
 * replaces the observed list as a whole.
 */
#include "app/model/ActivityFeed.hpp"

#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include "kit/schemas/CharacterCount.hpp"

namespace orvell::app {

namespace {

// Reads the values a sentence is made of: keys of the result, or of the call's arguments where a
// sentence says so. A key that is missing or of another kind reads as its default.
class Values {
public:
    // Keeps references only, so the arguments and the result must outlive this object. sentence()
    // meets that by building it on the stack for the length of one call.
    Values(const JSONObject& arguments, const JSONObject& result)
        : arguments_(arguments), result_(result) {}

    std::optional<std::string> text(std::string_view key) const { return textIn(result_, key); }
    std::optional<std::string> argumentText(std::string_view key) const {
        return textIn(arguments_, key);
    }
    // The length of an array in the result, not a number stored there; use number() for counts the
    // result states itself. A missing key or another kind of value counts as 0.
    std::int64_t count(std::string_view key) const {
        const JSONValue* value = result_.find(key);
        const JSONArray* array = value ? value->ifArray() : nullptr;
        return array ? static_cast<std::int64_t>(array->size()) : 0;
    }
    // The number truncated toward zero; 0 for anything else and for a number no 64-bit whole
    // number can hold.
    std::int64_t number(std::string_view key) const {
        const JSONValue* value = result_.find(key);
        const JSONNumber* number = value ? value->ifNumber() : nullptr;
        if (number == nullptr) {
            return 0;
        }
        // The exact integer is taken as it is, because a double can't hold every whole number
        // above 2^53.
        if (number->hasExactInteger()) {
            return number->exact;
        }
        const double truncated = std::trunc(number->value);
        // The bounds differ on purpose. -2^63 is itself a valid 64-bit value, so only numbers
        // below it are turned away, while 2^63 is one more than the largest, so it is turned away
        // too. Converting a number outside this range, or one that isn't finite, would be
        // undefined behaviour.
        if (!std::isfinite(truncated) || truncated < -9223372036854775808.0 ||
            truncated >= 9223372036854775808.0) {
            return 0;
        }
        return static_cast<std::int64_t>(truncated);
    }
    bool flag(std::string_view key) const {
        const JSONValue* value = result_.find(key);
        return value != nullptr && value->boolValue() == true;
    }
    // A text inside an object of the result, when that object is a non-empty JSON object.
    std::optional<std::string> nestedText(std::string_view object, std::string_view key) const {
        const JSONValue* value = result_.find(object);
        const JSONObject* inner = value ? value->ifObject() : nullptr;
        if (inner == nullptr || inner->empty()) {
            return std::nullopt;
        }
        return textIn(*inner, key);
    }
    // Measures a text the agent passed in, so an entry can tell its length without showing its
    // content. A missing argument gives 0.
    std::size_t argumentCharacters(std::string_view key) const {
        const auto value = argumentText(key);
        return value ? characterCount(*value) : 0;
    }

private:
    static std::optional<std::string> textIn(const JSONObject& object, std::string_view key) {
        const JSONValue* value = object.find(key);
        return value ? value->stringValue() : std::nullopt;
    }

    const JSONObject& arguments_;
    const JSONObject& result_;
};

// Only exactly 1 takes the singular: 0 gives "0 photos".
std::string photos(std::int64_t n) {
    return n == 1 ? std::string("1 photo") : std::to_string(n) + " photos";
}

std::string quoted(const std::string& text) {
    return "\u201C" + text + "\u201D";
}

std::string orElse(const std::optional<std::string>& text, std::string_view fallback) {
    return text ? *text : std::string(fallback);
}

// Only a real name gets the quotation marks. The fallback stays bare, so a reader can tell "a
// note" from a note with that title.
std::string quotedOr(const std::optional<std::string>& text, std::string_view fallback) {
    return text ? quoted(*text) : std::string(fallback);
}

// As in the other sentence functions, each result starts with a space, because record() puts it
// straight after the app's name. With the app "Pal", the chat "Family" and the text "Hello",
// send_message reads "Pal sent 1 message to Family (5 characters)". The message's own words stay
// out of the entry.
std::string messagesSentence(std::string_view tool, const Values& v) {
    const std::string chat = orElse(v.text("chatName"), "a chat");
    const std::string characters =
        " (" + std::to_string(v.argumentCharacters("text")) + " characters)";
    if (tool == "list_chats") {
        return " listed chats";
    }
    if (tool == "read_chat") {
        // Read again without the fallback of chat, as this sentence is worded differently when no
        // name is known: "read a chat" rather than "read the chat with a chat".
        const auto chatName = v.text("chatName");
        return chatName ? " read the chat with " + *chatName : " read a chat";
    }
    if (tool == "search_messages") {
        return " searched messages";
    }
    if (tool == "read_messages") {
        return " read new messages";
    }
    // Has to come before the next test, which also matches start_chat and would report a first
    // message to someone new as an ordinary one.
    if (tool == "start_chat" && v.flag("newChat")) {
        return " texted someone new, " + chat + characters;
    }
    if (tool == "send_message" || tool == "start_chat") {
        return " sent 1 message to " + chat + characters;
    }
    if (tool == "view_message_photos") {
        return " looked at " + photos(v.count("photos")) + " in Messages";
    }
    // A tool with no sentence of its own still leaves an entry, under its raw name.
    return " used " + std::string(tool);
}

// Unlike the other connectors' functions, this one ends in a fixed phrase for a tool it doesn't
// know, so the tool's name isn't shown.
std::string remindersSentence(std::string_view tool, const Values& v) {
    const auto listName = v.text("listName");
    // Holds its own leading space and is empty without a list name, so it can be appended as it
    // is: " added a reminder in Home" or just " added a reminder".
    const std::string inList = listName ? " in " + *listName : std::string();
    if (tool == "list_reminder_lists") {
        return " listed reminders lists";
    }
    if (tool == "list_reminders") {
        const std::int64_t n = v.count("reminders");
        return " looked at " + std::to_string(n) + (n == 1 ? " reminder" : " reminders");
    }
    if (tool == "create_reminder") {
        return " added a reminder" + inList;
    }
    if (tool == "update_reminder") {
        return " changed a reminder" + inList;
    }
    if (tool == "complete_reminder") {
        return " checked off a reminder" + inList;
    }
    if (tool == "delete_reminder") {
        return " deleted a reminder" + inList;
    }
    return " used a Reminders tool";
}

// The folder is worded by what the tool did: the place a note was read in or added to, the
// destination of a move, the origin of a deletion. All of them read the same folderName key of the
// result.
std::string notesSentence(std::string_view tool, const Values& v) {
    const std::string title = quotedOr(v.text("title"), "a note");
    const std::string folder = quotedOr(v.text("folderName"), "a folder");
    if (tool == "list_note_folders") {
        return " listed Notes folders";
    }
    if (tool == "list_notes") {
        return " listed notes";
    }
    if (tool == "search_notes") {
        return " searched notes";
    }
    if (tool == "read_note") {
        // Here the title sits inside the result's note object, while the other sentences take it
        // from the top level, so the title read above doesn't serve.
        return " read " + quotedOr(v.nestedText("note", "title"), "a note") + " in " + folder;
    }
    if (tool == "create_note") {
        return " added " + title + " to " + folder;
    }
    if (tool == "update_note") {
        return " changed " + title + " in " + folder;
    }
    if (tool == "move_note") {
        return " moved " + title + " to " + folder;
    }
    if (tool == "delete_note") {
        return " deleted " + title + " from " + folder + " (it's in Recently Deleted)";
    }
    return " used " + std::string(tool);
}

std::string photosSentence(std::string_view tool, const Values& v) {
    // The same key with two fallbacks: empty where the sentence already says "the album" or "an
    // album", and "an album" where the name stands alone after "to" or "out of".
    const std::string albumName = orElse(v.text("albumName"), "");
    const std::string album = orElse(v.text("albumName"), "an album");
    if (tool == "list_albums") {
        return " listed albums";
    }
    if (tool == "search_photos") {
        return " searched photos (" + photos(v.count("photos")) + ")";
    }
    if (tool == "view_photos") {
        return " looked at " + photos(v.count("photos"));
    }
    if (tool == "get_photos") {
        return " viewed " + photos(v.count("photos"));
    }
    if (tool == "get_photo_details") {
        return " read details of " + photos(v.count("photos"));
    }
    if (tool == "view_video") {
        return " looked at a video";
    }
    if (tool == "read_new_photos") {
        return " checked for new photos (" + photos(v.count("photos")) + ")";
    }
    if (tool == "create_album") {
        return " made the album " + albumName;
    }
    if (tool == "add_to_album") {
        // The tools that change photos report how many as a number, under "added" here and
        // "changed" elsewhere, while those that find or show photos return an array that is
        // counted. With added at 3 and the album "Trips" this reads " added 3 photos to Trips";
        // using count() on the number would give 0.
        return " added " + photos(v.number("added")) + " to " + album;
    }
    if (tool == "remove_from_album") {
        return " took " + photos(v.number("changed")) + " out of " + album;
    }
    if (tool == "rename_album") {
        return " renamed an album to " + albumName;
    }
    if (tool == "delete_album") {
        return " deleted the album " + albumName;
    }
    if (tool == "set_favorite") {
        return " changed favorites on " + photos(v.number("changed"));
    }
    if (tool == "hide_photos") {
        return " hid or unhid " + photos(v.number("changed"));
    }
    if (tool == "set_photo_info") {
        return " changed when or where a photo was taken";
    }
    if (tool == "save_image") {
        return " saved a new image to Photos";
    }
    if (tool == "edit_photo") {
        return " edited a photo";
    }
    if (tool == "delete_photos") {
        return " deleted " + photos(v.number("changed")) + " (to Recently Deleted)";
    }
    return " used " + std::string(tool);
}

// Builds the sentence from a verb and two optional endings, each empty when it doesn't apply. The
// note about leaving the allowed sites follows only opening, navigating, clicking and typing; the
// other sentences leave the flag out even when the result sets it.
std::string browserSentence(std::string_view tool, const Values& v) {
    const auto host = v.text("host");
    const std::string onHost = host ? " on " + *host : std::string();
    const std::string left =
        v.flag("leftAllowedSites") ? ", and the tab left its allowed sites" : std::string();
    if (tool == "list_tabs") {
        return " listed tabs";
    }
    if (tool == "open_page") {
        return " opened a page" + onHost + left;
    }
    if (tool == "navigate") {
        return " went to a page" + onHost + left;
    }
    if (tool == "read_page") {
        return " read a page" + onHost;
    }
    if (tool == "screenshot_tab") {
        return " took a picture of a page" + onHost;
    }
    if (tool == "click") {
        return " clicked" + onHost + left;
    }
    if (tool == "type_text") {
        // Only the number of typed characters is told, not the text.
        return " typed " + std::to_string(v.argumentCharacters("text")) + " characters" + onHost +
               left;
    }
    if (tool == "close_tab") {
        return " closed a tab it opened";
    }
    return " used " + std::string(tool);
}

// The file's name comes from the result's file object, the folder's from the top level. A result
// without them still reads as a full sentence, such as " read a file in a folder".
std::string filesSentence(std::string_view tool, const Values& v) {
    const std::string file = quotedOr(v.nestedText("file", "name"), "a file");
    const std::string folder = quotedOr(v.text("folderName"), "a folder");
    if (tool == "list_mac_folders") {
        return " listed shared folders";
    }
    if (tool == "list_mac_files") {
        return " looked in " + folder;
    }
    if (tool == "search_mac_files") {
        return " searched files \u00B7 " + std::to_string(v.count("files")) + " found";
    }
    if (tool == "read_mac_file") {
        return " read " + file + " in " + folder;
    }
    if (tool == "write_mac_file") {
        // Taken from the call's arguments, not the result. The match is exact, so a missing mode
        // or any other spelling reads as " changed ".
        const bool created = v.argumentText("mode") == "CREATE";
        return (created ? " made " : " changed ") + file + " in " + folder;
    }
    if (tool == "edit_mac_file") {
        return " edited " + file + " in " + folder;
    }
    if (tool == "move_mac_file") {
        return " moved " + file + " to " + folder;
    }
    if (tool == "trash_mac_file") {
        return " put " + file + " from " + folder + " in the Trash";
    }
    if (tool == "create_mac_folder") {
        // The new folder's name also arrives in the result's file object, which is why file
        // appears here.
        return " made the folder " + file + " in " + folder;
    }
    return " used " + std::string(tool);
}

// The tool's name is looked up only within its connector, so the same name may mean different
// things in two of them. A connector value that matches no case falls through to the plain
// sentence at the end.
std::string sentence(const CallFrame& call, const JSONObject& result) {
    const Values values(call.arguments, result);
    switch (call.connector) {
        case ConnectorID::messages:
            return messagesSentence(call.tool, values);
        case ConnectorID::reminders:
            return remindersSentence(call.tool, values);
        case ConnectorID::notes:
            return notesSentence(call.tool, values);
        case ConnectorID::photos:
            return photosSentence(call.tool, values);
        case ConnectorID::browser:
            return browserSentence(call.tool, values);
        case ConnectorID::files:
            return filesSentence(call.tool, values);
    }
    return " used " + call.tool;
}

}  // namespace

// Phrases have no capital or full stop, since they follow the app's name and a colon. The views
// point at string literals, so they stay valid for the whole run. A code outside the cases reads
// the same as an internal error.
std::string_view refusalPhrase(ConnectorErrorCode code) {
    switch (code) {
        case ConnectorErrorCode::needsPermission:
            return "refused, a Orvell helper needs a permission";
        case ConnectorErrorCode::paused:
            return "refused, Orvell is paused";
        case ConnectorErrorCode::hiddenByRules:
            return "refused by your rules";
        case ConnectorErrorCode::sendNotAllowed:
            return "send refused by your rules";
        case ConnectorErrorCode::changeNotAllowed:
            return "change refused by your rules";
        case ConnectorErrorCode::rateLimited:
            return "refused, limit reached";
        case ConnectorErrorCode::notFound:
            return "asked for something that isn't there";
        case ConnectorErrorCode::notDownloaded:
            return "asked for something only in iCloud";
        case ConnectorErrorCode::sendUnconfirmed:
            return "sent a message that never showed up in Messages";
        case ConnectorErrorCode::invalidArgument:
            return "made a call that didn't fit";
        case ConnectorErrorCode::internalError:
            return "a call failed";
    }
    return "a call failed";
}

ActivityFeed::ActivityFeed(WallClock clock) : clock_(std::move(clock)) {
    // An empty function would throw when add() called it, so the default is put in place once
    // here.
    if (!clock_) {
        clock_ = [] { return std::chrono::system_clock::now(); };
    }
}

void ActivityFeed::add(std::string text, bool isRefusal) {
    std::vector<ActivityEntry> entries;
    // Refers to the list still held by entries_, so it must be read to the end before set()
    // replaces that list.
    const std::vector<ActivityEntry>& current = entries_.get();
    entries.reserve(std::min(current.size() + 1, kCapacity));
    entries.push_back(ActivityEntry{UUID::random(), clock_(), std::move(text), isRefusal});
    for (const ActivityEntry& entry : current) {
        // Checked before each copy, so the new entry always has its place. With 20 entries held,
        // the new one and the first 19 old ones fill the list, and the oldest is left out.
        if (entries.size() == kCapacity) {
            break;
        }
        entries.push_back(entry);
    }
    entries_.set(std::move(entries));
}

void ActivityFeed::record(const CallFrame& call, const CallOutcome& outcome) {
    if (!call.agent) {
        return;
    }
    const std::string& name = call.agent->name;
    if (const ConnectorFailure* failure = outcome.ifFailure()) {
        add(name + ": " + std::string(refusalPhrase(failure->code)), true);
        return;
    }
    // Stands in when the outcome carries no result object. It is static because Values keeps a
    // reference to it, and being empty it makes each lookup take its default.
    static const JSONObject kNoResult;
    const JSONObject* result = outcome.ifSuccess();
    add(name + sentence(call, result ? *result : kNoResult), false);
}

}  // namespace orvell::app
