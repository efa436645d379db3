/*
 * Fixes the JSON form of a connector's manifest and of the enums and permissions inside it. The
 * enum texts come first, then a single permission with its optional keys, then a whole manifest
 * read, written, damaged one key at a time and searched for a permission. The manifest tests start
 * from the same constant text, which is already in written form, so it serves as both input and
 * expected output.
 */
#include "kit/protocol/connector/ConnectorManifest.hpp"

#include <gtest/gtest.h>

#include "kit/protocol/connector/BrowserKind.hpp"
#include "tests/support/JsonFixtures.hpp"

namespace orvell {
namespace {

TEST(ConnectorIdentityTest, WireTextsAndOrder) {
    using V = std::vector<std::string_view>;
    // wireTexts is compared as an ordered list, so reordering the enum fails here just as renaming
    // a text does.
    EXPECT_EQ(wireTexts<ConnectorID>(),
              (V{"messages", "reminders", "notes", "photos", "browser", "files"}));
    EXPECT_EQ(wireTexts<ConnectorState>(), (V{"READY", "NEEDS_PERMISSION", "PAUSED"}));
    EXPECT_EQ(wireTexts<PermissionKind>(),
              (V{"FULL_DISK_ACCESS", "AUTOMATION", "CONTACTS", "REMINDERS", "PHOTOS",
                 "BROWSER_EXTENSION", "FILES_AND_FOLDERS"}));
    EXPECT_EQ(wireTexts<PermissionStatus>(), (V{"GRANTED", "DENIED", "NOT_DETERMINED", "UNKNOWN"}));
    EXPECT_EQ(wireTexts<BrowserKind>(), (V{"SAFARI", "CHROME"}));

    // Connector ids are lower case on the wire while states and browser kinds are upper case; the
    // other case is rejected in each instance, not folded.
    EXPECT_EQ(fromRawValue<ConnectorID>("Messages"), std::nullopt);
    EXPECT_EQ(fromRawValue<ConnectorID>(""), std::nullopt);
    EXPECT_EQ(fromRawValue<ConnectorState>("ready"), std::nullopt);
    EXPECT_EQ(fromRawValue<ConnectorState>("READY"), ConnectorState::ready);
    EXPECT_EQ(fromRawValue<BrowserKind>("CHROME"), BrowserKind::chrome);
    EXPECT_EQ(fromRawValue<BrowserKind>("chrome"), std::nullopt);
    // The display name is separate from the wire text: "Safari" is shown to people, but reading it
    // as a BrowserKind throws, since the wire text is "SAFARI".
    EXPECT_EQ(displayName(BrowserKind::safari), "Safari");
    EXPECT_EQ(bundleIdentifier(BrowserKind::chrome), "com.google.Chrome");
    EXPECT_THROW(decodeJson<BrowserKind>("\"Safari\""), JsonReadError);
}

TEST(ConnectorPermissionTest, ScopeAndTargetAreLeftOutWhenNone) {
    const ConnectorPermission contacts{PermissionKind::contacts, std::nullopt, std::nullopt,
                                       PermissionStatus::granted};
    // An absent scope or target is left out of the text, not written as null.
    EXPECT_EQ(encodeJson(contacts), R"({"kind":"CONTACTS","status":"GRANTED"})");
    // Reading is more lenient than writing: a null scope gives the same permission as a missing
    // one.
    EXPECT_EQ(
        decodeJson<ConnectorPermission>(R"({"kind":"CONTACTS","scope":null,"status":"GRANTED"})"),
        contacts);
    const ConnectorPermission disk{PermissionKind::fullDiskAccess, "~/Library/Messages",
                                   std::nullopt, PermissionStatus::denied};
    EXPECT_EQ(encodeJson(disk),
              R"({"kind":"FULL_DISK_ACCESS","scope":"~/Library/Messages","status":"DENIED"})");
    EXPECT_EQ(decodeJson<ConnectorPermission>(encodeJson(disk)), disk);
}

// Keys are in sorted order without spaces because the encoded manifest is compared with this text
// byte for byte. The two AUTOMATION entries, GRANTED before DENIED, are there for the lookup test
// below.
const char* kManifest =
    R"({"events":["message.received"],"id":"messages","name":"Messages",)"
    R"("permissions":[{"kind":"AUTOMATION","status":"GRANTED","target":"com.apple.MobileSMS"},)"
    R"({"kind":"AUTOMATION","status":"DENIED"}],"state":"READY","tools":["list_chats","send_message"],"version":"1"})";

TEST(ConnectorManifestTest, ReadsAndWritesEveryKey) {
    const auto m = decodeJson<ConnectorManifest>(kManifest);
    EXPECT_EQ(m.id, ConnectorID::messages);
    EXPECT_EQ(m.tools, (std::vector<std::string>{"list_chats", "send_message"}));
    EXPECT_EQ(encodeJson(m), kManifest);
    // Empty lists are valid values, unlike a missing or null list, which the next test expects to
    // fail.
    EXPECT_EQ(
        decodeJson<ConnectorManifest>(
            R"({"events":[],"id":"files","name":"Files","permissions":[],"state":"PAUSED","tools":[],"version":"1"})")
            .events.size(),
        0u);
}

TEST(ConnectorManifestTest, FailsAsAWhole) {
    // Each replaces one key of the manifest, or removes it.
    const std::pair<const char*, std::optional<std::string_view>> patches[] = {
        {"events", std::nullopt},
        {"events", "null"},
        {"state", R"("paused")"},
        {"id", R"("Files")"},
        {"permissions", R"([{"kind":"CONTACTS","status":"MAYBE"}])"},
        {"permissions", R"([{"kind":"CAMERA","status":"GRANTED"}])"},
        {"permissions", R"([{"status":"GRANTED"}])"},
        {"tools", R"("list_chats")"},
        {"version", "1"},
    };
    // The values are raw JSON, so a string brings its own quotes: the version patch puts the
    // number 1 where the text "1" is required. A fault deep inside one permission fails the whole
    // manifest, just like a missing top-level key.
    for (const auto& [key, value] : patches) {
        const JSONValue patched = readJson(withKey(kManifest, key, value));
        EXPECT_THROW(fromJson<ConnectorManifest>(patched), JsonReadError) << key;
    }
}

TEST(ConnectorManifestTest, PermissionLookupAndEquality) {
    const auto m = decodeJson<ConnectorManifest>(kManifest);
    ASSERT_TRUE(m.permission(PermissionKind::automation).has_value());
    // With two AUTOMATION entries the lookup returns the first, hence GRANTED and not DENIED.
    EXPECT_EQ(m.permission(PermissionKind::automation)->status, PermissionStatus::granted);
    EXPECT_FALSE(m.permission(PermissionKind::contacts).has_value());
    auto reordered = m;
    // The same tools in another order make a different manifest, so equality must not treat the
    // list as a set.
    std::swap(reordered.tools[0], reordered.tools[1]);
    EXPECT_FALSE(reordered == m);
}

}  // namespace
}  // namespace orvell
