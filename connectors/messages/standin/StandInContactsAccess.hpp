#pragma once

// StandInContactsAccess: the person's answer on reading contacts, kept in the stand-in
// permissions store under "CONTACTS" (NOT_DETERMINED until asked; asking records the configured
// answer at once, so it never waits).

#include <memory>
#include <utility>

#include "connectors/messages/PermissionProbe.hpp"
#include "platform/permissions/StandInPermissions.hpp"

namespace orvell::messages {

class StandInContactsAccess final : public ContactsAccess {
public:
    explicit StandInContactsAccess(std::shared_ptr<StandInPermissions> permissions)
        : permissions_(std::move(permissions)) {}

    PermissionStatus contacts() override { return permissions_->status(key()); }
    PermissionStatus requestContacts() override { return permissions_->request(key()); }

private:
    static std::string key() { return StandInPermissions::key(PermissionKind::contacts); }

    std::shared_ptr<StandInPermissions> permissions_;
};

}  // namespace orvell::messages
