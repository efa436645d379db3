// Hands arbitrary bytes to the task folder store as an item file: it is read, edited, written
// and read back. Nothing may crash, every text read must be valid UTF-8, an edit either is
// refused or keeps the task's UID, and splitting the item for a move or a delete never fails
// on a text that was edited. Nor may one file take long: an input that runs for 10 seconds
// fails (a time-out given on the command line still wins).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "connectors/reminders/VdirItem.hpp"
#include "fuzz/FuzzChecks.hpp"
#include "kit/protocol/json/JsonText.hpp"

namespace {

using namespace orvell;
using namespace orvell::reminders;

const TimeZone& zone() {
    static const TimeZone berlin = TimeZone::named("Europe/Berlin").value_or(TimeZone::utc());
    return berlin;
}

void requireValid(const std::optional<std::string>& text) {
    if (text && !isValidUtf8(*text)) {
        std::abort();
    }
}

void requireValidTexts(const vdir::ParsedItem& item) {
    requireValid(item.uid);
    requireValid(item.record.title);
    requireValid(item.record.notes);
    requireValid(item.record.url);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static char timeout[] = "-timeout=10";
    static std::vector<char*> arguments;
    arguments.assign(*argv, *argv + *argc);
    // After the program's name and before every other flag, so a later one overrides it.
    arguments.insert(arguments.begin() + (arguments.empty() ? 0 : 1), timeout);
    arguments.push_back(nullptr);
    *argc += 1;
    *argv = arguments.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzzing::inputText(data, size);
    const vdir::ParsedItem item = vdir::parseItem(text, zone());
    requireValidTexts(item);
    if (!item.isReminder) {
        return 0;
    }
    ReminderEdit edit;
    edit.title = "Fuzzed";
    edit.notes = FieldChange<std::string>::set("line one\nline two; with, commas");
    edit.due = FieldChange<DateComponents>::set({2027, 2, 3, 4, 5});
    edit.alertAtDue = size % 2 == 0;
    edit.recurrence = FieldChange<ReminderRepeat>::set({ReminderRepeatFrequency::weekly, 2});
    edit.completed = size % 3 == 0;
    std::string edited;
    try {
        edited = vdir::editItem(text, edit, Date(std::chrono::seconds(1'800'000'000)));
    } catch (const RemindersStoreError& error) {
        if (error.kind() != RemindersStoreError::Kind::saveFailed) {
            std::abort();
        }
        return 0;
    }
    const vdir::ParsedItem back = vdir::parseItem(edited, zone());
    requireValidTexts(back);
    if (!back.isReminder || back.uid != item.uid) {
        std::abort();
    }
    try {
        vdir::splitItem(edited);
    } catch (const RemindersStoreError&) {
        std::abort();
    }
    return 0;
}
