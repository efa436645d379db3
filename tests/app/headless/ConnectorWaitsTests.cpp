/*
 * Checks the sentence waitingLine gives for a connector that is wanted but can't work yet. A table
 * pairs a descriptor and the manifest its agent reported, if it did, with the expected line. The
 * test puts them into the slot of a new fixture, sets the wanted and set-up flags and compares.
 * The result is an optional: no value means there is nothing to say, because the connector is
 * turned off or has what it needs.
 */
#include "app/headless/ConnectorWaits.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/SetupFixture.hpp"

namespace orvell::app {
namespace {

// Both paths are quoted word for word in the expected lines: permission answers belong in the
// second file, shared folders in the first.
const SettingsFiles kFiles{"/cfg/Orvell/defaults.json", "/cfg/Orvell/permissions.json"};

// Leaves the manifest's other fields, such as its state, at their defaults, so rows for one
// connector differ by their permissions.
ConnectorManifest manifest(ConnectorID id, std::vector<ConnectorPermission> permissions) {
    ConnectorManifest m;
    m.id = id;
    m.name = "N";
    m.version = "1";
    m.permissions = std::move(permissions);
    return m;
}

// The target is the app a permission is for and becomes part of the key a person writes:
// "AUTOMATION com.apple.Notes" with one, plain "REMINDERS" without.
ConnectorPermission permission(PermissionKind kind, PermissionStatus status,
                               std::optional<std::string> target = std::nullopt) {
    return ConnectorPermission{kind, std::nullopt, std::move(target), status};
}

TEST(ConnectorWaitsTest, EachConnectorSaysWhatItWaitsForInThisComputersTerms) {
    using enum PermissionStatus;
    using K = PermissionKind;
    // An empty reported stands for an agent that hasn't answered. That is not the same as a
    // manifest with no permissions, which for Files means that no folder is shared yet.
    struct Case {
        ConnectorDescriptor descriptor;
        std::optional<ConnectorManifest> reported;
        bool wanted;
        std::optional<std::string> line;
    };
    // Neighbouring rows change one value to show what decides the line. Full disk access that is
    // unknown asks for a Messages database to be made, while denied asks for one that can be read;
    // photos split the same way between notDetermined and denied. Two unmet needs are joined with
    // "and", yet two browser extension entries give a single line.
    const Case cases[] = {
        {ConnectorDescriptor::notes(), std::nullopt, true,
         "Notes waits for its agent OrvellNotes to answer"},
        {ConnectorDescriptor::notes(),
         manifest(ConnectorID::notes,
                  {permission(K::automation, notDetermined, "com.apple.Notes")}),
         true,
         R"(Notes waits for "AUTOMATION com.apple.Notes": "GRANTED" in /cfg/Orvell/permissions.json)"},
        {ConnectorDescriptor::notes(),
         manifest(ConnectorID::notes,
                  {permission(K::automation, notDetermined, "com.apple.Notes")}),
         false, std::nullopt},
        {ConnectorDescriptor::notes(),
         manifest(ConnectorID::notes, {permission(K::automation, granted, "com.apple.Notes")}),
         true, std::nullopt},
        {ConnectorDescriptor::reminders(),
         manifest(ConnectorID::reminders, {permission(K::reminders, denied)}), true,
         R"(Reminders waits for "REMINDERS": "GRANTED" in /cfg/Orvell/permissions.json)"},
        // Contacts are optional: never waited for.
        {ConnectorDescriptor::messages(),
         manifest(ConnectorID::messages,
                  {permission(K::fullDiskAccess, unknown),
                   permission(K::automation, notDetermined, "com.apple.MobileSMS"),
                   permission(K::contacts, denied)}),
         true,
         "Messages waits for the Messages database (OrvellMessagesStandIn create --sample makes "
         R"(one) and "AUTOMATION com.apple.MobileSMS": "GRANTED" in /cfg/Orvell/permissions.json)"},
        {ConnectorDescriptor::messages(),
         manifest(ConnectorID::messages,
                  {permission(K::fullDiskAccess, denied),
                   permission(K::automation, granted, "com.apple.MobileSMS")}),
         true, "Messages waits for a Messages database it can read"},
        {ConnectorDescriptor::photos(),
         manifest(ConnectorID::photos, {permission(K::photos, notDetermined)}), true,
         "Photos waits for a photo library (OrvellPhotosStandIn create makes one)"},
        {ConnectorDescriptor::photos(),
         manifest(ConnectorID::photos, {permission(K::photos, denied)}), true,
         "Photos waits for a photo library it can read"},
        {ConnectorDescriptor::files(), manifest(ConnectorID::files, {}), true,
         R"(Files waits for a shared folder (list one under "SharedFolders" in /cfg/Orvell/defaults.json))"},
        {ConnectorDescriptor::browser(),
         manifest(ConnectorID::browser,
                  {permission(K::browserExtension, notDetermined, "com.apple.Safari"),
                   permission(K::browserExtension, notDetermined, "com.google.Chrome")}),
         true, "Browser waits for the Orvell extension of a Chromium-family browser to connect"},
    };
    for (const Case& c : cases) {
        testing::SetupFixture f;
        auto slot = f.slot(c.descriptor);
        slot->wantedObservable().set(c.wanted);
        // Set up in every row, so a missing line comes from wanted or from the permissions.
        slot->setUpObservable().set(true);
        testing::SetupFixture::reported(*slot, c.reported);
        EXPECT_EQ(waitingLine(*slot, kFiles), c.line) << c.descriptor.displayName;
    }
}

}  // namespace
}  // namespace orvell::app
