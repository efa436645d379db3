/*
 * Judges disk access by running one real query and sorting whatever it throws, and passes the
 * automation and contacts questions on to two shared access objects, either of which may be null.
 */
#include "connectors/messages/PermissionProbe.hpp"

#include <cerrno>

#include "connectors/messages/SQLiteError.hpp"

namespace orvell::messages {

PermissionProbe::PermissionProbe(std::shared_ptr<AutomationAccess> automation,
                                 std::shared_ptr<ContactsAccess> contacts)
    : automation_(std::move(automation)), contacts_(std::move(contacts)) {}

PermissionStatus PermissionProbe::fullDiskAccess(const MessagesDatabase& database) {
    try {
        // The row id is discarded; only whether the read succeeds matters.
        database.read([](MessagesReader& reader) { return reader.maximumMessageRowID(); });
        return PermissionStatus::granted;
    } catch (const SQLiteError& error) {
        // A missing file counts as unknown only if SQLite's code doesn't signal a refusal: code 23
        // with ENOENT is still denied, as are failed statements and files that aren't databases.
        if (error.kind() == SQLiteError::Kind::cannotOpen && !error.isPermissionDenied() &&
            error.systemErrno() == ENOENT) {
            return PermissionStatus::unknown;
        }
        return PermissionStatus::denied;
    } catch (...) {
        // The file was opened and read; only its layout is not one the connector can use.
        return PermissionStatus::granted;
    }
}

PermissionStatus PermissionProbe::automation(bool ask) const {
    return automation_ ? automation_->automation(ask) : PermissionStatus::unknown;
}

PermissionStatus PermissionProbe::contacts() const {
    return contacts_ ? contacts_->contacts() : PermissionStatus::unknown;
}

PermissionStatus PermissionProbe::requestContacts() const {
    return contacts_ ? contacts_->requestContacts() : PermissionStatus::unknown;
}

}  // namespace orvell::messages
