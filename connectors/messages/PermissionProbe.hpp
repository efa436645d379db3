#pragma once

// The state of each system permission the Messages connector needs: reading the Messages database
// (tried for real), automating the Messages app and reading contacts (asked of the two access
// interfaces the agent provides; without one the answer is UNKNOWN).

#include <memory>

#include "connectors/messages/MessagesDatabase.hpp"
#include "kit/protocol/connector/ConnectorManifest.hpp"

namespace orvell::messages {

class AutomationAccess {
public:
    virtual ~AutomationAccess() = default;
    // With `ask` the system may ask the person now, and the call waits for the answer.
    virtual PermissionStatus automation(bool ask) = 0;
};

class ContactsAccess {
public:
    virtual ~ContactsAccess() = default;
    // The current status, without asking.
    virtual PermissionStatus contacts() = 0;
    // Asks for access, waits for the answer (at most two minutes) and gives the status then.
    virtual PermissionStatus requestContacts() = 0;
};

class PermissionProbe {
public:
    PermissionProbe(std::shared_ptr<AutomationAccess> automation,
                    std::shared_ptr<ContactsAccess> contacts);

    // Opens and reads the database once: GRANTED when that works (a layout it can't use
    // included), DENIED when the system or SQLite refused it or the file isn't a readable
    // database, UNKNOWN when there is no file.
    static PermissionStatus fullDiskAccess(const MessagesDatabase& database);
    PermissionStatus automation(bool ask) const;
    PermissionStatus contacts() const;
    PermissionStatus requestContacts() const;

private:
    std::shared_ptr<AutomationAccess> automation_;
    std::shared_ptr<ContactsAccess> contacts_;
};

}  // namespace orvell::messages
