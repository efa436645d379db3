/*
 * Holds the table of six connector descriptors and the ways to reach them. The constructor derives
 * the service name, property list name and helper path from the names it is given. The table is
 * built on the first call of all() and shared from then on; the named accessors pick entries by
 * position, while descriptor() searches by id and returns a copy.
 */
#include "kit/protocol/xpc/ConnectorDescriptor.hpp"

#include <utility>

#include "kit/protocol/xpc/OrvellIdentity.hpp"

namespace orvell {

// The derived fields read through this-> because the bare names mean the parameters, whose texts
// have already been moved out. Members are initialised in declaration order, so bundleIdentifier
// and helperName must stay declared before the fields built from them.
ConnectorDescriptor::ConnectorDescriptor(ConnectorID id, std::string displayName,
                                         std::string helperName, std::string bundleIdentifier)
    : id(id),
      displayName(std::move(displayName)),
      helperName(std::move(helperName)),
      bundleIdentifier(std::move(bundleIdentifier)),
      machServiceName(this->bundleIdentifier),
      launchAgentPlistName(this->bundleIdentifier + ".plist"),
      helperRelativePath("Contents/Library/LoginItems/" + this->helperName + ".app") {}

const std::array<ConnectorDescriptor, 6>& ConnectorDescriptor::all() {
    // The named accessors index into this table, so moving an entry means changing their indices
    // too.
    static const std::array<ConnectorDescriptor, 6> descriptors{{
        {ConnectorID::messages, "Messages", "Orvell Messages",
         std::string(OrvellIdentity::messagesBundleIdentifier)},
        {ConnectorID::reminders, "Reminders", "Orvell Reminders",
         std::string(OrvellIdentity::remindersBundleIdentifier)},
        {ConnectorID::notes, "Notes", "Orvell Notes",
         std::string(OrvellIdentity::notesBundleIdentifier)},
        {ConnectorID::photos, "Photos", "Orvell Photos",
         std::string(OrvellIdentity::photosBundleIdentifier)},
        {ConnectorID::files, "Files", "Orvell Files",
         std::string(OrvellIdentity::filesBundleIdentifier)},
        {ConnectorID::browser, "Browser", "Orvell Browser",
         std::string(OrvellIdentity::browserBundleIdentifier)},
    }};
    return descriptors;
}

const ConnectorDescriptor& ConnectorDescriptor::messages() {
    return all()[0];
}
const ConnectorDescriptor& ConnectorDescriptor::reminders() {
    return all()[1];
}
const ConnectorDescriptor& ConnectorDescriptor::notes() {
    return all()[2];
}
const ConnectorDescriptor& ConnectorDescriptor::photos() {
    return all()[3];
}
const ConnectorDescriptor& ConnectorDescriptor::files() {
    return all()[4];
}
const ConnectorDescriptor& ConnectorDescriptor::browser() {
    return all()[5];
}

std::optional<ConnectorDescriptor> ConnectorDescriptor::descriptor(ConnectorID id) {
    for (const ConnectorDescriptor& d : all()) {
        if (d.id == id) {
            return d;
        }
    }
    return std::nullopt;
}

}  // namespace orvell
