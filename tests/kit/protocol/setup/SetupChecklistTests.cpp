/*
 * Builds a setup checklist for a connector from its manifest, the helper's approval state and the
 * default browser, and checks the items and summary answers that come out. A table of cases drives
 * one loop, in which every row makes a fresh setup and compares all its results, so rows share no
 * state. Further tests cover lookup by task, equality of whole setups, hashing of tasks and the
 * one-line text for the menu. A missing manifest stands for a connector that isn't answering,
 * which differs from an empty manifest.
 */
#include "kit/protocol/setup/SetupChecklist.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace orvell {
namespace {

using S = PermissionStatus;
using K = PermissionKind;
using T = SetupTask;
constexpr SetupNeed req = SetupNeed::required;
// In the table only contacts carries this need. An optional item holds up neither completion nor
// attention: with contacts denied and the two required Messages items granted, isComplete is true
// and needsYou is false.
constexpr SetupNeed opt = SetupNeed::optional;

// Leaves the second member empty and the target absent unless one is given. An absent target is
// itself a case: automation without one falls back to the connector's default app name, while a
// browser extension without one matches no browser and leaves the item unknown, even when its
// status is granted.
ConnectorPermission permission(K kind, S status, std::optional<std::string> target = {}) {
    return {kind, std::nullopt, std::move(target), status};
}

// Returns an optional so that a row can hold either a manifest or nullopt in the same column. An
// empty permission list still gives an engaged optional, which means the connector answers but
// reports nothing.
std::optional<ConnectorManifest> manifest(ConnectorID id,
                                          std::vector<ConnectorPermission> permissions) {
    ConnectorManifest m;
    m.id = id;
    m.name = "Test";
    m.version = "1";
    m.permissions = std::move(permissions);
    return m;
}

// One row: a name, then the five constructor arguments in their order, then the expected results.
// Rows are filled by position, so the order of members is part of the table. isComplete and
// needsYou are neighbouring bools, and swapping them would still compile in every row.
struct ChecklistCase {
    const char* name;
    ConnectorID connector;
    std::optional<ConnectorManifest> manifest;
    // When true, a required allowInBackground item with status notDetermined comes first in the
    // list, ahead of the connector's own items. That alone makes needsYou true, even for a
    // connector that isn't answering.
    bool helperNeedsApproval;
    BrowserKind defaultBrowser;
    // Lifts a denied extension to granted, but only while a manifest is present. Chrome denied
    // with this set gives granted and a complete setup; with no manifest the same flag leaves the
    // item unknown.
    bool browserConnectedBefore;
    std::vector<SetupItem> items;
    // True only when every required item is granted. Unknown counts as not done, so a connector
    // that isn't answering is never complete in this table.
    bool isComplete;
    // True when a required item is denied or notDetermined. Unknown doesn't count, because the
    // user has nothing to act on yet: photos without an answer gives false here and false for
    // isComplete as well.
    bool needsYou;
    // The permission kind when one system prompt is all that is left. Reminders, notes and photos
    // yield it for notDetermined and also for unknown while answering. It is empty once the
    // permission is granted or denied, when there is no manifest, and while background approval is
    // pending. Messages, browser and files rows expect none; Messages stays empty even with
    // automation as its only undetermined item.
    std::optional<PermissionKind> onlyPrompt;
    // Defaults to false so that rows can leave it out. The one row that sets it has Safari as
    // default browser, undetermined, and Chrome granted: the item still follows Safari, and Chrome
    // shows up only through this flag.
    bool otherBrowserConnected = false;
};

TEST(ConnectorSetupTest, ChecklistPerConnectorAndState) {
    using ID = ConnectorID;
    constexpr auto safari = BrowserKind::safari;
    constexpr auto chrome = BrowserKind::chrome;
    // Extension permissions are matched to a browser by these bundle identifiers in their target,
    // so each must belong to the BrowserKind that the row expects in its item.
    const std::string chromeId = "com.google.Chrome";
    const std::string safariId = "com.apple.Safari";
    // Where several permissions share a kind, the rule depends on the connector. For automation
    // and for one browser's extension the first entry decides: granted then denied for Safari
    // gives granted. Folders are combined instead: one granted folder is enough, otherwise one
    // undetermined folder gives notDetermined, and denied needs all of them denied. No folders at
    // all reads as notDetermined, while other permissions missing from a manifest read as unknown.
    // A known automation target renames the item, so "com.apple.Notes" under Messages gives
    // control("Notes").
    const ChecklistCase cases[] = {
        {"messages, all granted",
         ID::messages,
         manifest(ID::messages, {permission(K::fullDiskAccess, S::granted),
                                 permission(K::automation, S::granted, "com.apple.MobileSMS"),
                                 permission(K::contacts, S::granted)}),
         false,
         safari,
         false,
         {{T::fullDiskAccess(), S::granted, req},
          {T::control("Messages"), S::granted, req},
          {T::contacts(), S::granted, opt}},
         true,
         false,
         std::nullopt},
        {"messages, contacts denied is optional",
         ID::messages,
         manifest(ID::messages,
                  {permission(K::fullDiskAccess, S::granted), permission(K::automation, S::granted),
                   permission(K::contacts, S::denied)}),
         false,
         safari,
         false,
         {{T::fullDiskAccess(), S::granted, req},
          {T::control("Messages"), S::granted, req},
          {T::contacts(), S::denied, opt}},
         true,
         false,
         std::nullopt},
        {"messages, only automation undetermined has no single prompt",
         ID::messages,
         manifest(ID::messages, {permission(K::fullDiskAccess, S::granted),
                                 permission(K::automation, S::notDetermined, "com.apple.Notes")}),
         false,
         safari,
         false,
         {{T::fullDiskAccess(), S::granted, req},
          {T::control("Notes"), S::notDetermined, req},
          {T::contacts(), S::unknown, opt}},
         false,
         true,
         std::nullopt},
        {"messages, not answering",
         ID::messages,
         std::nullopt,
         false,
         safari,
         false,
         {{T::fullDiskAccess(), S::unknown, req},
          {T::control("Messages"), S::unknown, req},
          {T::contacts(), S::unknown, opt}},
         false,
         false,
         std::nullopt},
        {"messages, not answering and approval pending",
         ID::messages,
         std::nullopt,
         true,
         safari,
         false,
         {{T::allowInBackground(), S::notDetermined, req},
          {T::fullDiskAccess(), S::unknown, req},
          {T::control("Messages"), S::unknown, req},
          {T::contacts(), S::unknown, opt}},
         false,
         true,
         std::nullopt},
        {"reminders, undetermined",
         ID::reminders,
         manifest(ID::reminders, {permission(K::reminders, S::notDetermined)}),
         false,
         safari,
         false,
         {{T::reminders(), S::notDetermined, req}},
         false,
         true,
         K::reminders},
        {"reminders, granted",
         ID::reminders,
         manifest(ID::reminders, {permission(K::reminders, S::granted)}),
         false,
         safari,
         false,
         {{T::reminders(), S::granted, req}},
         true,
         false,
         std::nullopt},
        {"notes, automation of Notes",
         ID::notes,
         manifest(ID::notes, {permission(K::automation, S::denied, "com.apple.Notes")}),
         false,
         safari,
         false,
         {{T::control("Notes"), S::denied, req}},
         false,
         true,
         std::nullopt},
        {"notes, target outside the table keeps the default name",
         ID::notes,
         manifest(ID::notes, {permission(K::automation, S::notDetermined, "com.example.Other")}),
         false,
         safari,
         false,
         {{T::control("Notes"), S::notDetermined, req}},
         false,
         true,
         K::automation},
        {"notes, only the first automation permission names the app",
         ID::notes,
         manifest(ID::notes, {permission(K::automation, S::unknown),
                              permission(K::automation, S::granted, "com.apple.Photos")}),
         false,
         safari,
         false,
         {{T::control("Notes"), S::unknown, req}},
         false,
         false,
         K::automation},
        {"photos, undetermined",
         ID::photos,
         manifest(ID::photos, {permission(K::photos, S::notDetermined)}),
         false,
         safari,
         false,
         {{T::photos(), S::notDetermined, req}},
         false,
         true,
         K::photos},
        {"photos, not answering",
         ID::photos,
         std::nullopt,
         false,
         safari,
         false,
         {{T::photos(), S::unknown, req}},
         false,
         false,
         std::nullopt},
        {"photos, approval pending",
         ID::photos,
         manifest(ID::photos, {permission(K::photos, S::notDetermined)}),
         true,
         safari,
         false,
         {{T::allowInBackground(), S::notDetermined, req}, {T::photos(), S::notDetermined, req}},
         false,
         true,
         std::nullopt},
        {"photos, answering without the permission",
         ID::photos,
         manifest(ID::photos, {}),
         false,
         safari,
         false,
         {{T::photos(), S::unknown, req}},
         false,
         false,
         K::photos},
        {"photos, denied has no prompt",
         ID::photos,
         manifest(ID::photos, {permission(K::photos, S::denied)}),
         false,
         safari,
         false,
         {{T::photos(), S::denied, req}},
         false,
         true,
         std::nullopt},
        {"browser, chrome denied but connected before",
         ID::browser,
         manifest(ID::browser, {permission(K::browserExtension, S::denied, chromeId)}),
         false,
         chrome,
         true,
         {{T::browserExtension(chrome), S::granted, req}},
         true,
         false,
         std::nullopt},
        {"browser, chrome denied",
         ID::browser,
         manifest(ID::browser, {permission(K::browserExtension, S::denied, chromeId)}),
         false,
         chrome,
         false,
         {{T::browserExtension(chrome), S::denied, req}},
         false,
         true,
         std::nullopt},
        {"browser, connected before counts only while answering",
         ID::browser,
         std::nullopt,
         false,
         chrome,
         true,
         {{T::browserExtension(chrome), S::unknown, req}},
         false,
         false,
         std::nullopt},
        {"browser, safari undetermined and chrome connected",
         ID::browser,
         manifest(ID::browser, {permission(K::browserExtension, S::notDetermined, safariId),
                                permission(K::browserExtension, S::granted, chromeId)}),
         false,
         safari,
         false,
         {{T::browserExtension(safari), S::notDetermined, req}},
         false,
         true,
         std::nullopt,
         true},
        {"browser, extension without target",
         ID::browser,
         manifest(ID::browser, {permission(K::browserExtension, S::granted)}),
         false,
         safari,
         false,
         {{T::browserExtension(safari), S::unknown, req}},
         false,
         false,
         std::nullopt},
        {"browser, the first permission for the browser decides",
         ID::browser,
         manifest(ID::browser, {permission(K::browserExtension, S::granted, safariId),
                                permission(K::browserExtension, S::denied, safariId)}),
         false,
         safari,
         false,
         {{T::browserExtension(safari), S::granted, req}},
         true,
         false,
         std::nullopt},
        {"files, one granted one denied",
         ID::files,
         manifest(ID::files, {permission(K::filesAndFolders, S::granted),
                              permission(K::filesAndFolders, S::denied)}),
         false,
         safari,
         false,
         {{T::folders(), S::granted, req}},
         true,
         false,
         std::nullopt},
        {"files, all denied",
         ID::files,
         manifest(ID::files, {permission(K::filesAndFolders, S::denied),
                              permission(K::filesAndFolders, S::denied)}),
         false,
         safari,
         false,
         {{T::folders(), S::denied, req}},
         false,
         true,
         std::nullopt},
        {"files, denied and undetermined",
         ID::files,
         manifest(ID::files, {permission(K::filesAndFolders, S::denied),
                              permission(K::filesAndFolders, S::notDetermined)}),
         false,
         safari,
         false,
         {{T::folders(), S::notDetermined, req}},
         false,
         true,
         std::nullopt},
        {"files, no folders",
         ID::files,
         manifest(ID::files, {}),
         false,
         safari,
         false,
         {{T::folders(), S::notDetermined, req}},
         false,
         true,
         std::nullopt},
        {"files, not answering",
         ID::files,
         std::nullopt,
         false,
         safari,
         false,
         {{T::folders(), S::unknown, req}},
         false,
         false,
         std::nullopt},
    };
    for (const auto& c : cases) {
        // All rows run through the same assertions, so without the name a failure wouldn't tell
        // which row it came from.
        SCOPED_TRACE(c.name);
        const ConnectorSetup setup(c.connector, c.manifest, c.helperNeedsApproval, c.defaultBrowser,
                                   c.browserConnectedBefore);
        EXPECT_EQ(setup.connector(), c.connector);
        // Depends on the manifest being present, not on its content: the files row with an empty
        // list answers, and its item is notDetermined rather than unknown.
        EXPECT_EQ(setup.isAnswering(), c.manifest.has_value());
        // Compares the whole vector, so order, status and need all count, and an extra item fails
        // the row too.
        EXPECT_EQ(setup.items(), c.items);
        EXPECT_EQ(setup.isComplete(), c.isComplete);
        EXPECT_EQ(setup.needsYou(), c.needsYou);
        EXPECT_EQ(setup.onlyPrompt(), c.onlyPrompt);
        EXPECT_EQ(setup.otherBrowserConnected(), c.otherBrowserConnected);
    }
}

// Mixes three sources in one setup: a pending approval, a reported permission and two permissions
// the manifest leaves out.
TEST(ConnectorSetupTest, ItemLookupAndRequiredItems) {
    const ConnectorSetup setup(
        ConnectorID::messages,
        manifest(ConnectorID::messages, {permission(K::contacts, S::denied)}), true,
        BrowserKind::safari, false);
    EXPECT_EQ(setup.item(T::contacts()), (SetupItem{T::contacts(), S::denied, opt}));
    // The manifest has no automation entry, so the item exists under its default name with status
    // unknown. The arrow needs the item to be found, since an empty optional must not be
    // dereferenced.
    EXPECT_EQ(setup.item(T::control("Messages"))->status, S::unknown);
    // Lookup compares the app name as well as the kind of task: the list holds
    // control("Messages"), which doesn't answer for "Notes".
    EXPECT_EQ(setup.item(T::control("Notes")), std::nullopt);
    EXPECT_EQ(setup.item(T::photos()), std::nullopt);
    const auto required = setup.requiredItems();
    // Four items less the optional contacts leave three. An assertion that stops the test is
    // needed here because the lines below index up to 2.
    ASSERT_EQ(required.size(), 3u);
    EXPECT_EQ(required[0].id(), T::allowInBackground());
    EXPECT_EQ(required[2].id(), T::control("Messages"));
    EXPECT_FALSE(required[0].isDone());
    EXPECT_TRUE(ConnectorSetup::messagesRequiresSending);

    // Only the other connectors ever report another browser as connected.
    const ConnectorSetup files(
        ConnectorID::files,
        manifest(ConnectorID::files,
                 {permission(K::browserExtension, S::granted, "com.google.Chrome")}),
        false, BrowserKind::safari, true);
    // A granted Chrome extension beside a Safari default gives true for the browser connector in
    // the table, but false here because the connector is files.
    EXPECT_FALSE(files.otherBrowserConnected());
    // Two setups built apart from equal arguments compare equal, so equality rests on values and
    // not on identity.
    EXPECT_EQ(
        files,
        ConnectorSetup(ConnectorID::files,
                       manifest(ConnectorID::files,
                                {permission(K::browserExtension, S::granted, "com.google.Chrome")}),
                       false, BrowserKind::safari, true));
    // Without a manifest isAnswering differs, which is enough to make the two unequal.
    EXPECT_NE(files,
              ConnectorSetup(ConnectorID::files, std::nullopt, false, BrowserKind::safari, true));
}

// The list holds each task once, with two entries for control and two for browserExtension that
// differ only in app name or browser.
TEST(SetupTaskTest, EqualityAndHashFollowThePayload) {
    const std::vector<T> tasks{
        T::allowInBackground(),
        T::fullDiskAccess(),
        T::control("Messages"),
        T::control("Notes"),
        T::contacts(),
        T::reminders(),
        T::photos(),
        T::browserExtension(BrowserKind::safari),
        T::browserExtension(BrowserKind::chrome),
        T::folders(),
    };
    // The set drops duplicates by equality, so keeping all ten shows that no two tasks compare
    // equal. A hash collision wouldn't change the size.
    std::unordered_set<T> set(tasks.begin(), tasks.end());
    EXPECT_EQ(set.size(), tasks.size());
    // Looks up a newly made task, which is found only if equal payloads also give equal hashes.
    EXPECT_TRUE(set.count(T::control("Notes")));
    EXPECT_FALSE(set.count(T::control("Reminders")));
    EXPECT_EQ(T::browserExtension(BrowserKind::chrome).browser(), BrowserKind::chrome);
    // Tasks that have no browser return an empty optional rather than a default kind.
    EXPECT_EQ(T::photos().browser(), std::nullopt);
    EXPECT_EQ(T::control("Notes").app(), "Notes");
}

// The text has three forms: nothing for an empty list, the name itself for one entry, and a count
// from two upwards.
TEST(SetupAttentionTest, OneLineForTheMenu) {
    using V = std::vector<std::string>;
    EXPECT_EQ(SetupAttention::line(V{}), std::nullopt);
    EXPECT_EQ(SetupAttention::line(V{"Photos"}), "Photos needs your OK");
    EXPECT_EQ(SetupAttention::line(V{"Photos", "Notes"}), "2 apps need your OK");
    // Builds twelve equal names and still expects 12, so the count is the length of the list and
    // not the number of distinct names.
    EXPECT_EQ(SetupAttention::line(V(12, "x")), "12 apps need your OK");
}

}  // namespace
}  // namespace orvell
