/*
 * Checks the fixed identity strings of the Orvell programs and the values built from them. The
 * tests start with the team and bundle identifiers, then compare the connector descriptors with a
 * table in slot order, and end with the code-signing requirements that combine an identifier with
 * the team. Expected texts that contain the team are built through one helper, while bundle
 * identifiers are spelled out as literals, so a changed constant shows up as a mismatch.
 * Requirements are checked both as text and in structured form, and the two must agree.
 */
#include "kit/protocol/xpc/OrvellIdentity.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "kit/protocol/xpc/CodeSigningIdentity.hpp"
#include "kit/protocol/xpc/CodeSigningRequirement.hpp"
#include "kit/protocol/xpc/ConnectorDescriptor.hpp"

namespace orvell {
namespace {

// Makes an owning string of the constant, because the tests join it to literals with + and a
// string view has no such operator in the standard versions before C++26.
std::string team() {
    return std::string(OrvellIdentity::teamIdentifier);
}

// The group and service names must begin with the same team text as teamIdentifier, so a change of
// team has to reach all three constants together.
TEST(OrvellIdentityTest, TeamIdentifierIsTenUpperCaseLettersAndDigits) {
    ASSERT_EQ(OrvellIdentity::teamIdentifier.size(), 10u);
    // The ranges are compared directly instead of through the character functions of the C
    // library, so the result does not depend on the locale. The failing character is printed.
    for (char c : OrvellIdentity::teamIdentifier) {
        EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) << c;
    }
    EXPECT_EQ(OrvellIdentity::browserAppGroup, team() + ".app.orvell");
    EXPECT_EQ(OrvellIdentity::browserBridgeServiceName, team() + ".app.orvell.browser-bridge");
    // macOS lets sandboxed members of an app group reach a Mach service when its name starts with
    // the group's identifier. A service name outside that prefix would break the bridge for them.
    EXPECT_TRUE(
        OrvellIdentity::browserBridgeServiceName.starts_with(OrvellIdentity::browserAppGroup));
    // The service is registered under the bundle identifier itself, so the two constants must
    // change together.
    EXPECT_EQ(OrvellIdentity::messagesMachServiceName, OrvellIdentity::messagesBundleIdentifier);
    EXPECT_EQ(OrvellIdentity::chromeNativeHostName, "app.orvell.browser");
    // Nothing signs the programs here, so the running program names no team.
    EXPECT_EQ(CodeSigningIdentity::currentTeamIdentifier(), std::nullopt);
}

TEST(OrvellIdentityTest, EveryBundleIdentifierNamesItsProgram) {
    const std::vector<std::pair<std::string_view, std::string_view>> expected{
        {"com.quillon.Orvell.Mac", "OrvellMac"},
        {"com.quillon.Orvell.Mac.Messages", "OrvellMessages"},
        {"com.quillon.Orvell.Mac.Reminders", "OrvellReminders"},
        {"com.quillon.Orvell.Mac.Notes", "OrvellNotes"},
        {"com.quillon.Orvell.Mac.Photos", "OrvellPhotos"},
        {"com.quillon.Orvell.Mac.Browser", "OrvellBrowser"},
        {"com.quillon.Orvell.Mac.Files", "OrvellFiles"},
        {"com.quillon.Orvell.Mac.SafariExtension", "OrvellSafariExtension"},
    };
    // The lookup gives an optional. An identifier that is not found compares unequal to the
    // program name and fails here without being dereferenced.
    for (const auto& [identifier, program] : expected) {
        EXPECT_EQ(OrvellIdentity::programName(identifier), program) << identifier;
    }
    // The match is on the whole identifier and its exact case: the bare prefix without ".Mac" and
    // the spelling "messages" in lower case both find nothing.
    for (std::string_view other :
         {"", "com.quillon.Orvell", "com.quillon.Orvell.Mac.messages", "app.orvell.browser"}) {
        EXPECT_EQ(OrvellIdentity::programName(other), std::nullopt) << other;
    }
}

// The position in the list is part of what is checked, so adding or moving a connector means
// changing this table at the same slot.
TEST(ConnectorDescriptorTest, TheSixInSlotOrder) {
    struct Row {
        ConnectorID id;
        std::string displayName;
        std::string helperName;
        std::string bundleIdentifier;
    };
    const std::vector<Row> rows{
        {ConnectorID::messages, "Messages", "Orvell Messages", "com.quillon.Orvell.Mac.Messages"},
        {ConnectorID::reminders, "Reminders", "Orvell Reminders",
         "com.quillon.Orvell.Mac.Reminders"},
        {ConnectorID::notes, "Notes", "Orvell Notes", "com.quillon.Orvell.Mac.Notes"},
        {ConnectorID::photos, "Photos", "Orvell Photos", "com.quillon.Orvell.Mac.Photos"},
        {ConnectorID::files, "Files", "Orvell Files", "com.quillon.Orvell.Mac.Files"},
        {ConnectorID::browser, "Browser", "Orvell Browser", "com.quillon.Orvell.Mac.Browser"},
    };
    const auto& all = ConnectorDescriptor::all();
    // This must stop the test on a mismatch, because the loop indexes the descriptor list by the
    // row count.
    ASSERT_EQ(all.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ConnectorDescriptor& d = all[i];
        SCOPED_TRACE(rows[i].displayName);
        EXPECT_EQ(d.id, rows[i].id);
        EXPECT_EQ(d.displayName, rows[i].displayName);
        EXPECT_EQ(d.helperName, rows[i].helperName);
        EXPECT_EQ(d.bundleIdentifier, rows[i].bundleIdentifier);
        // Both the service name and the plist name come from the bundle identifier. For Notes they
        // are "com.quillon.Orvell.Mac.Notes" and the same text with ".plist" added.
        EXPECT_EQ(d.machServiceName, d.bundleIdentifier);
        EXPECT_EQ(d.launchAgentPlistName, rows[i].bundleIdentifier + ".plist");
        EXPECT_EQ(d.helperRelativePath,
                  "Contents/Library/LoginItems/" + rows[i].helperName + ".app");
        // Looking a descriptor up by its id must lead back to an equal one, which also fails if
        // two entries share an id.
        EXPECT_EQ(ConnectorDescriptor::descriptor(d.id), d);
        EXPECT_TRUE(OrvellIdentity::programName(d.bundleIdentifier).has_value());
    }
    // Index 4 is the fifth slot, so files stands before browser.
    EXPECT_EQ(all[4].id, ConnectorID::files);
    // Compares addresses, not values: the named accessor must return a reference into the shared
    // list and not a copy of the entry.
    EXPECT_EQ(&ConnectorDescriptor::messages(), &all[0]);
    EXPECT_EQ(ConnectorDescriptor::reminders().id, ConnectorID::reminders);
    EXPECT_EQ(ConnectorDescriptor::notes().id, ConnectorID::notes);
    EXPECT_EQ(ConnectorDescriptor::photos().id, ConnectorID::photos);
    EXPECT_EQ(ConnectorDescriptor::browser().id, ConnectorID::browser);
    EXPECT_EQ(ConnectorDescriptor::files().id, ConnectorID::files);
}

TEST(ConnectorDescriptorTest, DerivedFieldsAreFixedAtConstruction) {
    // Uses a bundle identifier outside the real family to show that the derived strings come from
    // the constructor's arguments and not from a table.
    ConnectorDescriptor d(ConnectorID::notes, "Notes", "Orvell Notes", "x.y.Notes");
    EXPECT_EQ(d.helperRelativePath, "Contents/Library/LoginItems/Orvell Notes.app");
    EXPECT_EQ(d.machServiceName, "x.y.Notes");
    EXPECT_EQ(d.launchAgentPlistName, "x.y.Notes.plist");
    // The derived strings are stored, not computed on reading. Changing the bundle identifier or
    // helper name of a copy leaves its service name, plist name and path as they were, so code
    // that needs matching values must construct a new descriptor.
    ConnectorDescriptor changed = d;
    changed.bundleIdentifier = "other";
    changed.helperName = "Other";
    EXPECT_EQ(changed.machServiceName, "x.y.Notes");
    EXPECT_EQ(changed.helperRelativePath, "Contents/Library/LoginItems/Orvell Notes.app");
    EXPECT_NE(changed, d);
}

TEST(CodeSigningRequirementTest, TextsOfBothForms) {
    // The Apple anchor alone accepts any developer's certificate that Apple issued. The clause on
    // the leaf's organizational unit, which holds the team identifier, narrows the match to this
    // team.
    const std::string teamClause = " and certificate leaf[subject.OU] = \"" + team() + "\"";
    EXPECT_EQ(CodeSigningRequirement::peer(OrvellIdentity::appBundleIdentifier),
              "anchor apple generic and identifier \"com.quillon.Orvell.Mac\"" + teamClause);
    // The parentheses matter because "and" binds tighter than "or" in the requirement language.
    // Without them the first identifier would match with no team clause applied to it.
    EXPECT_EQ(CodeSigningRequirement::peerAnyOf(
                  {std::string(OrvellIdentity::browserBundleIdentifier),
                   std::string(OrvellIdentity::safariExtensionBundleIdentifier)}),
              "anchor apple generic and (identifier \"com.quillon.Orvell.Mac.Browser\" or "
              "identifier \"com.quillon.Orvell.Mac.SafariExtension\")" +
                  teamClause);
    // A list of one keeps its parentheses, so its text differs from what peer() gives for the same
    // identifier.
    EXPECT_EQ(CodeSigningRequirement::peerAnyOf({"a.b"}),
              "anchor apple generic and (identifier \"a.b\")" + teamClause);
    // An empty list does not throw; the group is written with nothing between its parentheses.
    EXPECT_EQ(CodeSigningRequirement::peerAnyOf({}), "anchor apple generic and ()" + teamClause);
}

TEST(CodeSigningRequirementTest, StructuredFormMatchesTheText) {
    const PeerRequirement one = CodeSigningRequirement::peerRequirement("com.quillon.Orvell.Mac");
    // The structured form can be compared field by field, and its text must equal what the text
    // builder gives, or two users of the same requirement would accept different peers.
    EXPECT_EQ(one.text(), CodeSigningRequirement::peer("com.quillon.Orvell.Mac"));
    EXPECT_EQ(one.teamIdentifier, team());
    EXPECT_TRUE(one.allows("com.quillon.Orvell.Mac"));
    // Identifiers are compared whole. The allowed one is a prefix of this one, and that is not
    // enough.
    EXPECT_FALSE(one.allows("com.quillon.Orvell.Mac.Browser"));

    const PeerRequirement bridge = CodeSigningRequirement::peerRequirementAnyOf(
        {"com.quillon.Orvell.Mac.Browser", "com.quillon.Orvell.Mac.SafariExtension"});
    EXPECT_EQ(bridge.text(),
              CodeSigningRequirement::peerAnyOf(
                  {"com.quillon.Orvell.Mac.Browser", "com.quillon.Orvell.Mac.SafariExtension"}));
    EXPECT_TRUE(bridge.allows("com.quillon.Orvell.Mac.SafariExtension"));
    // The list allows its members only; the main app's identifier is not implied by the two longer
    // ones.
    EXPECT_FALSE(bridge.allows("com.quillon.Orvell.Mac"));
}

TEST(CodeSigningRequirementTest, OnlyPlainIdentifiersGoIntoTexts) {
    for (std::string_view plain :
         {"a", "com.quillon.Orvell.Mac", "Q4ZT7WMX3K.app.orvell.browser-bridge"}) {
        EXPECT_TRUE(CodeSigningRequirement::isPlainIdentifier(plain)) << plain;
        EXPECT_NO_THROW(CodeSigningRequirement::peer(plain));
    }
    // A quote would end the identifier's clause and let the rest rewrite the requirement.
    for (std::string_view bad :
         {"", "a\" or anchor apple", "a b", "a/b", "a\nb", "caf\xc3\xa9", "a\\b", "a_b"}) {
        // The accepted samples hold letters, digits, dots and hyphens. Underscore, slash,
        // backslash, space, newline and bytes beyond ASCII are refused, and so is the empty text.
        EXPECT_FALSE(CodeSigningRequirement::isPlainIdentifier(bad)) << bad;
        EXPECT_THROW(CodeSigningRequirement::peer(bad), std::invalid_argument) << bad;
        // The bad identifier comes second, after a good one, so a check of the first member alone
        // would not pass.
        EXPECT_THROW(CodeSigningRequirement::peerAnyOf({"ok", std::string(bad)}),
                     std::invalid_argument)
            << bad;
    }
}

}  // namespace
}  // namespace orvell
