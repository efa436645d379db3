#pragma once

// MessagesDiagnostics: the seven checks that say whether the Messages connector can work here and,
// if not, why: the system, reading the database, its write-ahead log, one attachment, the
// database's layout, automation of the Messages app and contacts. Always all seven, in that
// order; every failure is a check that did not pass. Blocks its caller while it reads; holds no
// state.

#include <vector>

#include "connectors/messages/MessagesDatabase.hpp"
#include "connectors/messages/PermissionProbe.hpp"
#include "kit/protocol/xpc/DiagnosticCheck.hpp"
#include "platform/system/SystemVersion.hpp"

namespace orvell::messages {

struct MessagesDiagnostics {
    static std::vector<DiagnosticCheck> run(const MessagesDatabase& database,
                                            const PermissionProbe& permissions,
                                            const SystemVersion& system);

    // The single checks, for the caller that wants one.
    static DiagnosticCheck systemCheck(const SystemVersion& system);
    static DiagnosticCheck fullDiskAccessCheck(const MessagesDatabase& database);
    static DiagnosticCheck writeAheadLogCheck(const MessagesDatabase& database);
    static DiagnosticCheck attachmentCheck(const MessagesDatabase& database);
    static DiagnosticCheck schemaCheck(const MessagesDatabase& database);
    static DiagnosticCheck automationCheck(PermissionStatus status);
    static DiagnosticCheck contactsCheck(PermissionStatus status);
};

}  // namespace orvell::messages
