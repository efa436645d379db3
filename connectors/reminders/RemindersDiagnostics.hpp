#pragma once

// RemindersDiagnostics: the Reminders connector's lines in the diagnostics window: the running
// system, full access, whether the lists read and how many can be changed, and how long reading
// the first list takes. Store failures become a failed "lists" line; it never fails itself.

#include <vector>

#include "connectors/reminders/RemindersStore.hpp"
#include "kit/protocol/xpc/DiagnosticCheck.hpp"
#include "platform/system/SystemVersion.hpp"

namespace orvell::reminders::RemindersDiagnostics {

std::vector<DiagnosticCheck> run(RemindersStore& store,
                                 const SystemVersion& system = SystemVersion::current());

}  // namespace orvell::reminders::RemindersDiagnostics
