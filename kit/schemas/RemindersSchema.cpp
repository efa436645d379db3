/*
 * Classifies reminder tools as reading or writing, converts priorities to and from store numbers,
 * and tests for absent due input, all without shared state.
 */
#include "kit/schemas/RemindersSchema.hpp"

namespace orvell {

bool isWrite(RemindersTool tool) {
    switch (tool) {
        case RemindersTool::listReminderLists:
        case RemindersTool::listReminders:
            return false;
        case RemindersTool::createReminder:
        case RemindersTool::updateReminder:
        case RemindersTool::completeReminder:
        case RemindersTool::deleteReminder:
            return true;
    }
    // Reached only by a value outside the enumerators; a new tool without a case would count as
    // reading.
    return false;
}

std::int64_t eventKitValue(ReminderPriority priority) {
    switch (priority) {
        case ReminderPriority::none:
            return 0;
        case ReminderPriority::high:
            return 1;
        case ReminderPriority::medium:
            return 5;
        case ReminderPriority::low:
            return 9;
    }
    return 0;
}

ReminderPriority reminderPriorityFromEventKitValue(std::int64_t eventKitValue) {
    // Ranges collapse here: 3 becomes high, which eventKitValue turns into 1.
    if (eventKitValue >= 1 && eventKitValue <= 4) {
        return ReminderPriority::high;
    }
    if (eventKitValue == 5) {
        return ReminderPriority::medium;
    }
    if (eventKitValue >= 6 && eventKitValue <= 9) {
        return ReminderPriority::low;
    }
    return ReminderPriority::none;
}

bool ReminderDueInput::isEmpty() const {
    // Tests presence, not value, so dueAtMilliseconds of 0 counts as given.
    return !dueDate && !dueTime && !dueAtMilliseconds;
}

}  // namespace orvell
