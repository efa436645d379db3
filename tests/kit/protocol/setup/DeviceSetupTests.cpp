/*
 * Checks how the setup document is read and what is answered from it. document() supplies a
 * complete text whose top-level keys a test can swap or remove, and decodeJson turns it into a
 * DeviceSetup or throws JsonReadError. The questions about capabilities and provider labels are
 * then put to the decoded value. Reading ignores unknown keys and capabilities, but a missing or
 * mistyped required part fails the whole document.
 */
#include "kit/protocol/setup/DeviceSetup.hpp"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/JsonFixtures.hpp"

namespace orvell {
namespace {

using Account = DeviceSetup::Account;
using C = AccountCapability;

// A document with every key; `patches` replace (or, with nullptr, remove) top-level keys.
std::string document(const std::map<std::string, const char*>& patches = {}) {
    // Several tests rely on the oddities in this text: an app without agentId, the unknown
    // capability "contacts", a doubled "calendar", two providers with the id "google", a step
    // state in lower case and an unknown top-level key. Changing one means changing the
    // expectations that count on it.
    std::string text =
        R"({"connectorURL":"https://orvell.example/c/abc123",)"
        R"("aiApps":[{"agentId":"a1","name":"Writer"},{"name":"Helper"}],)"
        R"("accounts":[{"provider":"google","label":"ann@example.com","capabilities":["email","contacts","files"],"working":true},)"
        R"({"provider":"microsoft","label":"ann@work.example","capabilities":["calendar","email"],"working":false},)"
        R"({"provider":"google","label":"bob@example.com","capabilities":["calendar","calendar"],"working":true}],)"
        R"("providers":[{"id":"google","label":"Google"},{"id":"google","label":"Other"}],)"
        R"("onboarding":{"current":"CONNECT","steps":[{"id":"mac","title":"Connect your Mac","state":"DONE"},)"
        R"({"id":"app","title":"Link an app","state":"done"}]},)"
        R"("extra":{"ignored":true}})";
    for (const auto& [key, value] : patches) {
        // A patch is raw JSON, so a string brings its own quotes. The text "null" therefore writes
        // a JSON null, which is a different case from nullptr.
        text = withKey(text, key, value ? std::optional<std::string_view>(value) : std::nullopt);
    }
    return text;
}

TEST(DeviceSetupTest, ReadsTheWholeDocument) {
    const auto setup = decodeJson<DeviceSetup>(document());
    EXPECT_EQ(setup.connectorURL, "https://orvell.example/c/abc123");
    EXPECT_EQ(setup.aiApps,
              (std::vector<DeviceSetup::AIApp>{{"a1", "Writer"}, {std::nullopt, "Helper"}}));
    // Asserted, not just expected, because the lines below index into the list and must not run if
    // it is shorter.
    ASSERT_EQ(setup.accounts.size(), 3u);
    // Capabilities this version doesn't know are dropped; duplicates stay.
    EXPECT_EQ(setup.accounts[0].capabilities, (std::vector<C>{C::email, C::files}));
    // Capabilities keep the order of the document, here calendar before email, not the order of
    // the enumeration.
    EXPECT_EQ(setup.accounts[1].capabilities, (std::vector<C>{C::calendar, C::email}));
    EXPECT_EQ(setup.accounts[2].capabilities, (std::vector<C>{C::calendar, C::calendar}));
    EXPECT_FALSE(setup.accounts[1].working);
    ASSERT_TRUE(setup.onboarding);
    EXPECT_EQ(setup.onboarding->current, "CONNECT");
    ASSERT_EQ(setup.onboarding->steps.size(), 2u);
    EXPECT_TRUE(setup.onboarding->steps[0].isDone());
    // Only the exact text "DONE" counts as done. Another state, like "done" here, is still read
    // without an error.
    EXPECT_FALSE(setup.onboarding->steps[1].isDone());

    // Whole documents compare, so a refetch that changed nothing is seen as the same.
    EXPECT_EQ(decodeJson<DeviceSetup>(document()), setup);
    EXPECT_NE(decodeJson<DeviceSetup>(document({{"aiApps", "[]"}})), setup);
}

TEST(DeviceSetupTest, OptionalPartsReadAsNone) {
    // Onboarding may be left out or be null, with the same result. The required keys fail in both
    // cases, as the table in FailsAsAWhole shows for connectorURL.
    EXPECT_EQ(decodeJson<DeviceSetup>(document({{"onboarding", nullptr}})).onboarding,
              std::nullopt);
    EXPECT_EQ(decodeJson<DeviceSetup>(document({{"onboarding", "null"}})).onboarding, std::nullopt);
    const auto empty = decodeJson<DeviceSetup>(
        document({{"aiApps", "[]"}, {"accounts", "[]"}, {"providers", "[]"}}));
    EXPECT_TRUE(empty.aiApps.empty());
    // With no accounts each question still has an answer: the capability is off and the lists are
    // empty.
    EXPECT_FALSE(empty.isOn(C::email));
    EXPECT_TRUE(empty.needsReconnecting(C::email).empty());
    EXPECT_TRUE(empty.accountsSharing(C::files).empty());
    const auto noCapabilities = decodeJson<DeviceSetup>(document(
        {{"accounts", R"([{"provider":"p","label":"l","capabilities":[],"working":true}])"}}));
    EXPECT_TRUE(noCapabilities.accounts[0].capabilities.empty());
    // Accepted as URLs, like any URL reference.
    for (const char* url : {R"("orvell-mac://x")", R"("/relative/path")", R"("http://[::1]:80")"}) {
        EXPECT_NO_THROW(decodeJson<DeviceSetup>(document({{"connectorURL", url}}))) << url;
    }
}

TEST(DeviceSetupTest, FailsAsAWhole) {
    // Each row spoils one key of an otherwise valid document, so the failure can be put down to
    // that key. An unknown capability text is dropped, but an element that isn't text, like the 3,
    // fails the read. Onboarding is optional as a whole, yet once present it needs "current", and
    // each step needs its "state".
    const std::pair<const char*, const char*> patches[] = {
        {"connectorURL", nullptr},
        {"connectorURL", "null"},
        {"connectorURL", "42"},
        {"connectorURL", R"("")"},
        {"connectorURL", R"("not a url")"},
        {"connectorURL", R"("https://exa mple.com")"},
        {"connectorURL", R"("http://[zz]")"},
        {"aiApps", nullptr},
        {"aiApps", R"([{"agentId":"a1"}])"},
        {"aiApps", R"([{"agentId":7,"name":"x"}])"},
        {"accounts", nullptr},
        {"accounts", R"([{"provider":"p","label":"l","working":true}])"},
        {"accounts", R"([{"provider":"p","label":"l","capabilities":"email","working":true}])"},
        {"accounts", R"([{"provider":"p","label":"l","capabilities":["email",3],"working":true}])"},
        {"accounts", R"([{"provider":"p","label":"l","capabilities":[],"working":"yes"}])"},
        {"accounts", R"([{"label":"l","capabilities":[],"working":true}])"},
        {"providers", nullptr},
        {"providers", R"([{"id":"google"}])"},
        {"onboarding", R"({"steps":[]})"},
        {"onboarding", R"({"current":"DONE","steps":[{"id":"a","title":"t"}]})"},
        {"onboarding", "[]"},
    };
    for (const auto& [key, value] : patches) {
        const std::string text = document({{key, value}});
        EXPECT_THROW(decodeJson<DeviceSetup>(text), JsonReadError) << text;
    }
    // The loop checks only that reading throws; this also checks that the error names the key.
    expectReadFails<DeviceSetup>(document({{"connectorURL", R"("not a url")"}}), "connectorURL");
}

TEST(DeviceSetupTest, AnswersPerCapability) {
    const auto setup = decodeJson<DeviceSetup>(document());
    // Reduces accounts to their labels, so that a comparison covers which accounts were returned
    // and in what order.
    const auto labels = [](const std::vector<Account>& accounts) {
        std::vector<std::string> out;
        for (const Account& a : accounts) {
            out.push_back(a.label);
        }
        return out;
    };
    using V = std::vector<std::string>;
    // Email: one working account, one that must be connected again.
    EXPECT_TRUE(setup.isOn(C::email));
    EXPECT_EQ(labels(setup.needsReconnecting(C::email)), V{"ann@work.example"});
    // Calendar: both accounts, the broken one first, in document order.
    EXPECT_TRUE(setup.isOn(C::calendar));
    // Bob's account names calendar twice in the document but is listed once.
    EXPECT_EQ(labels(setup.accountsSharing(C::calendar)),
              (V{"ann@work.example", "bob@example.com"}));
    // Only the first account has files, and it is working, so there is nothing to connect again.
    EXPECT_TRUE(setup.isOn(C::files));
    EXPECT_TRUE(setup.needsReconnecting(C::files).empty());

    // The only email account is not working: email is off and that account is listed.
    const auto broken = decodeJson<DeviceSetup>(document(
        {{"accounts",
          R"([{"provider":"google","label":"a","capabilities":["email"],"working":false}])"}}));
    EXPECT_FALSE(broken.isOn(C::email));
    EXPECT_EQ(labels(broken.needsReconnecting(C::email)), V{"a"});
    // Sharing doesn't depend on the account working: a broken account is still listed although the
    // capability is off.
    EXPECT_EQ(labels(broken.accountsSharing(C::email)), V{"a"});
    EXPECT_FALSE(broken.isOn(C::calendar));
}

TEST(DeviceSetupTest, ProviderLabelFallsBackToTheCapitalisedId) {
    const auto setup = decodeJson<DeviceSetup>(document());
    // The label comes from the first provider with that id. Without one, the id is capitalised
    // word by word and the remaining letters are lowered, so "ICLOUD" becomes "Icloud".
    // "microsoft" takes this path as well, since it has an account in the document but no provider
    // entry. An initial outside ASCII is raised too, and an empty id stays empty.
    const std::pair<const char*, const char*> cases[] = {
        {"google", "Google"},  // the first of two providers with that id
        {"files", "Files"},   {"microsoft", "Microsoft"},
        {"ICLOUD", "Icloud"}, {"proton mail", "Proton Mail"},
        {"élan", "Élan"},     {"", ""},
    };
    for (const auto& [id, label] : cases) {
        EXPECT_EQ(setup.providerLabel(id), label) << id;
    }
}

TEST(AccountCapabilityTest, WireTextsAndNames) {
    // The comparison fixes the order in which the cases are listed, not just which ones exist.
    EXPECT_EQ(allCases<C>(), (std::vector<C>{C::email, C::calendar, C::files}));
    EXPECT_EQ(rawValue(C::files), "files");
    // The name shown is not derived from the wire text: "files" appears as "Drive".
    EXPECT_EQ(displayName(C::files), "Drive");
    EXPECT_EQ(displayName(C::email), "Email");
    EXPECT_EQ(displayName(C::calendar), "Calendar");
    // Wire texts are matched by case, so the display name "Email" can't be read in place of
    // "email".
    EXPECT_EQ(fromRawValue<C>("Email"), std::nullopt);
    EXPECT_EQ(encodeJson(std::vector<C>{C::calendar, C::email}), R"(["calendar","email"])");
}

}  // namespace
}  // namespace orvell
