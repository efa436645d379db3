/*
 * Checks step by step whether reminders can be read, and returns the results in the order they
 * were made, each with a pass flag and a text. The steps build on each other: lists are read only
 * with full access, and reminders only when there is a list. An exception thrown while reading
 * lists or reminders becomes a failed check, and the results gathered before it are kept.
 */
#include "connectors/reminders/RemindersDiagnostics.hpp"

#include <algorithm>
#include <chrono>

#include "kit/protocol/json/JsonEnum.hpp"

namespace orvell::reminders {

std::vector<DiagnosticCheck> RemindersDiagnostics::run(RemindersStore& store,
                                                       const SystemVersion& system) {
    std::vector<DiagnosticCheck> checks;
    // Nothing here depends on the system's version: the check names the system and passes.
    checks.push_back({"macos", "macOS version", true, system.description()});

    const PermissionStatus access = store.authorization();
    checks.push_back({"reminders-access", "Full access to Reminders",
                      access == PermissionStatus::granted, std::string(rawValue(access))});
    if (access != PermissionStatus::granted) {
        return checks;
    }
    try {
        const std::vector<ReminderListRecord> lists = store.lists();
        const auto changeable =
            std::count_if(lists.begin(), lists.end(),
                          [](const ReminderListRecord& list) { return list.allowsModifications; });
        // Having no lists at all fails both checks. With three lists of which one accepts changes,
        // the texts are "3 lists" and "1 of 3".
        checks.push_back(
            {"lists", "Read the lists", !lists.empty(), std::to_string(lists.size()) + " lists"});
        checks.push_back({"changeable", "Lists that can be changed", changeable > 0,
                          std::to_string(changeable) + " of " + std::to_string(lists.size())});
        if (!lists.empty()) {
            // The steady clock is used because a change of the system time during the read cannot
            // distort the duration. Only the first list is read, and the time is reported without
            // affecting the pass flag.
            const auto start = std::chrono::steady_clock::now();
            const std::size_t read = store.reminders({lists.front().identifier}).size();
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            checks.push_back({"fetch", "Read reminders in one list", true,
                              std::to_string(read) + " reminders in " +
                                  std::to_string(elapsed.count()) + " ms"});
        }
    } catch (const std::exception& error) {
        checks.push_back({"lists", "Read the lists", false, std::string(error.what())});
    }
    return checks;
}

}  // namespace orvell::reminders
