/*
 * Runs the Reminders connector against a fake store and checks its manifest, its failures, its
 * policies and what it lists. A typical test fills the store, puts policies in force with
 * setPolicies, calls a tool by name with JSON arguments for an app, and compares the typed result
 * or the failure. Connector, store and saved state belong to the fixture, so a test can change the
 * store's access between two calls or read the state a call left behind. Call counters on the
 * store show whether it was asked at all, which the results alone can't tell.
 */
#include <gtest/gtest.h>

#include "platform/logging/Logger.hpp"
#include "tests/connectors/reminders/RemindersConnectorTesting.hpp"

namespace orvell::reminders::testing {
namespace {

// Access can change while the connector lives, so the manifest must not reuse an earlier answer.
// Write-only access counts as denied, because the connector also has to read.
TEST_F(RemindersConnectorTest, TheManifestAsksTheStoreEachTime) {
    struct Case {
        FakeRemindersStore::Access access;
        ConnectorState state;
        PermissionStatus status;
    };
    const Case cases[] = {
        {FakeRemindersStore::Access::fullAccess, ConnectorState::ready, PermissionStatus::granted},
        {FakeRemindersStore::Access::denied, ConnectorState::needsPermission,
         PermissionStatus::denied},
        {FakeRemindersStore::Access::writeOnly, ConnectorState::needsPermission,
         PermissionStatus::denied},
        {FakeRemindersStore::Access::notDetermined, ConnectorState::needsPermission,
         PermissionStatus::notDetermined},
    };
    // The counter is read first because setting up may already have asked. From there each
    // manifest() call must add exactly one: a start at 2 gives 3, 4, 5 and 6 over the four cases.
    int asked = store->calls.authorization;
    for (const Case& c : cases) {
        store->access = c.access;
        const ConnectorManifest manifest = connector->manifest();
        EXPECT_EQ(store->calls.authorization, ++asked);
        EXPECT_EQ(manifest.id, ConnectorID::reminders);
        EXPECT_EQ(manifest.name, "Reminders");
        EXPECT_EQ(manifest.version, "1");
        EXPECT_EQ(manifest.state, c.state);
        EXPECT_EQ(manifest.permissions,
                  (std::vector<ConnectorPermission>{
                      {PermissionKind::reminders, std::nullopt, std::nullopt, c.status}}));
        EXPECT_EQ(manifest.tools, (std::vector<std::string>{
                                      "list_reminder_lists", "list_reminders", "create_reminder",
                                      "update_reminder", "complete_reminder", "delete_reminder"}));
        EXPECT_EQ(manifest.events, (std::vector<std::string>{"reminder.changed"}));
    }
    EXPECT_TRUE(connector->localStatus().sendingPaused.empty());
}

// The cases pin the order of the checks as well as their messages: tool name, app, rights,
// arguments, and last the reminder id. When a call breaks two rules, the earlier check decides the
// answer.
TEST_F(RemindersConnectorTest, CallsThatFailBeforeTheToolRuns) {
    // All three apps carry the same rules, so only the access level tells them apart. app.unknown
    // is left out on purpose and stands for an app without a policy.
    setPolicies({{"app.one", "WRITE", allWrite()},
                 {"app.off", "OFF", allWrite()},
                 {"app.reader", "READ", allWrite()}});
    // A missing policy and access that is switched off read the same to the app. Only the code
    // differs: hiddenByRules for reading tools, changeNotAllowed for changing ones.
    const std::string noRules = "The user hasn't let this app use Reminders on this Mac.";
    struct Case {
        const char* name;
        const char* tool;
        const char* arguments;
        std::optional<std::string> agent;
        ConnectorErrorCode code;
        std::string message;
    };
    // In "rights before arguments" the title is a number and the reminderId is missing, yet
    // app.off gets changeNotAllowed and learns nothing about its arguments. Tool names match by
    // exact case, so LIST_REMINDERS is unknown.
    const Case cases[] = {
        {"unknown tool without an app", "list_notes", "{}", std::nullopt,
         ConnectorErrorCode::invalidArgument, "Reminders has no tool named list_notes."},
        {"unknown tool from an app", "LIST_REMINDERS", "{}", "app.one",
         ConnectorErrorCode::invalidArgument, "Reminders has no tool named LIST_REMINDERS."},
        {"listing without an app", "list_reminders", "{}", std::nullopt,
         ConnectorErrorCode::invalidArgument, "list_reminders needs an app."},
        {"a change without an app", "delete_reminder", R"({"reminderId":"x"})", std::nullopt,
         ConnectorErrorCode::invalidArgument, "delete_reminder needs an app."},
        {"no policy, reading", "list_reminder_lists", "{}", "app.unknown",
         ConnectorErrorCode::hiddenByRules, noRules},
        {"no policy, changing", "create_reminder", R"({"listId":"l","title":"t"})", "app.unknown",
         ConnectorErrorCode::changeNotAllowed, noRules},
        {"access off, reading", "list_reminders", "{}", "app.off",
         ConnectorErrorCode::hiddenByRules, noRules},
        {"access off, changing", "complete_reminder", R"({"reminderId":"x"})", "app.off",
         ConnectorErrorCode::changeNotAllowed, noRules},
        {"rights before arguments", "update_reminder", R"({"title":5})", "app.off",
         ConnectorErrorCode::changeNotAllowed, noRules},
        {"arguments of the wrong kind", "list_reminders", R"({"limit":"ten"})", "app.one",
         ConnectorErrorCode::invalidArgument, "The arguments don't match list_reminders."},
        {"a required argument missing", "create_reminder", R"({"title":"t"})", "app.one",
         ConnectorErrorCode::invalidArgument, "The arguments don't match create_reminder."},
        {"an unknown clear entry", "update_reminder", R"({"reminderId":"x","clear":["title"]})",
         "app.one", ConnectorErrorCode::invalidArgument,
         "The arguments don't match update_reminder."},
        {"a reminder id of another install", "complete_reminder",
         R"({"reminderId":"rem_00112233445566778899aabbccddeeff"})", "app.one",
         ConnectorErrorCode::notFound, "No reminder with that id in the lists this app may see."},
        {"a reader changing", "create_reminder", R"({"listId":"l","title":"t"})", "app.reader",
         ConnectorErrorCode::changeNotAllowed,
         "The user lets this app read reminders, not change them."},
    };
    // With a reminder in the store, the notFound case fails because of its id and not because
    // there is nothing to find.
    addReminder(home, "Milk");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ConnectorFailure failed = failure(c.tool, c.arguments, c.agent);
        EXPECT_EQ(failed.code, c.code);
        EXPECT_EQ(failed.message, c.message);
    }
    // None of the refused calls may have reached a write in the store.
    EXPECT_EQ(store->calls.creates + store->calls.updates + store->calls.removes, 0);
}

// A lack of system access and a failed save must reach the caller as different codes, so that only
// the first one sends the user to System Settings.
TEST_F(RemindersConnectorTest, StoreFailuresKeepTheirMeaning) {
    const std::string milk = addReminder(home, "Milk");
    store->access = FakeRemindersStore::Access::denied;
    for (const char* tool : {"list_reminder_lists", "list_reminders"}) {
        const ConnectorFailure failed = failure(tool);
        EXPECT_EQ(failed.code, ConnectorErrorCode::needsPermission);
        EXPECT_EQ(failed.message,
                  "Orvell Reminders needs full access to Reminders (System Settings \u203A "
                  "Privacy & Security \u203A Reminders).");
    }
    // Listing without an app skips the app's rules but still needs the store's permission.
    EXPECT_EQ(failure("list_reminder_lists", "{}", std::nullopt).code,
              ConnectorErrorCode::needsPermission);

    store->access = FakeRemindersStore::Access::fullAccess;
    store->failSaves = true;
    // The reminder exists and access is back, so the save is the only step left that can fail. The
    // store's own reason ends up behind the connector's prefix.
    const ConnectorFailure failed =
        failure("complete_reminder", R"({"reminderId":")" + reminderId(milk) + "\"}");
    EXPECT_EQ(failed.code, ConnectorErrorCode::internalError);
    EXPECT_EQ(failed.message, "Reminders couldn't save the change: The disk is full.");
    // The change counted before the store refused it.
    EXPECT_EQ(state->state().changeTimes.at("app.one").size(), 1u);
}

// A call without an app serves whoever edits the rules, so it must work before any policy exists.
// Open counts and change rights stay empty, since both are answers for a particular app.
TEST_F(RemindersConnectorTest, TheRulesEditorSeesEveryListWithoutCountsOrRights) {
    addReminder(home, "Milk");
    setPolicies({});
    const auto result = okAs<ListReminderListsResult>("list_reminder_lists", "{}", std::nullopt);
    EXPECT_EQ(result.timeZone, "Europe/Berlin");
    EXPECT_EQ(result.lists,
              (std::vector<ReminderListSummary>{
                  {listId(home), "Home", "Reminders", std::nullopt, std::nullopt},
                  {listId(work), "Work", "iCloud", std::nullopt, std::nullopt},
                  {listId(shared), "Shared", "Reminders", std::nullopt, std::nullopt}}));
    // Counting open reminders is what needs a fetch, so a listing without counts must not cause
    // one.
    EXPECT_EQ(store->calls.fetches, 0);
}

// If a policies frame can't be read, the connector falls back to no rules at all instead of
// keeping the previous ones, which might show more than the user now allows.
TEST_F(RemindersConnectorTest, PoliciesThatDoNotReadDropTheRulesInForce) {
    auto delegate = std::make_shared<RecordingDelegate>();
    connector->setDelegate(delegate);
    ScopedLogCapture logs;

    setPolicies({{"app.one", "WRITE", allWrite()}});
    EXPECT_EQ(delegate->changes, 1);
    EXPECT_EQ(state->state().policies.records.size(), 1u);
    EXPECT_TRUE(ok("list_reminder_lists").contains("lists"));
    EXPECT_TRUE(logs.messages().empty());

    // Three ways to fail: a value of the wrong type, an unknown mode, and JSON that is valid but
    // not an object.
    for (const char* rules :
         {R"({"changesPerHour":"many"})", R"({"lists":{"mode":"SOME"}})", R"([1])"}) {
        SCOPED_TRACE(rules);
        // Good rules go back in force first, because the previous round left none and there would
        // be nothing to drop. This also notifies the delegate, so the count is read only
        // afterwards.
        setPolicies({{"app.one", "WRITE", allWrite()}});
        logs.sink().clear();
        const int told = delegate->changes;
        // Only app.two's rules are broken, but app.one loses its valid ones too: a frame counts as
        // a whole or not at all.
        setPolicies({{"app.one", "WRITE", allWrite()}, {"app.two", "READ", rules}});
        EXPECT_EQ(delegate->changes, told + 1);
        EXPECT_TRUE(state->state().policies.empty());
        // With the rules gone, app.one is treated like an app that never had a policy.
        EXPECT_EQ(failure("list_reminder_lists").code, ConnectorErrorCode::hiddenByRules);
        ASSERT_EQ(logs.sink().entries().size(), 1u);
        EXPECT_EQ(logs.sink().entries()[0].level, LogLevel::error);
        EXPECT_EQ(logs.sink().entries()[0].message,
                  "A policies frame didn't decode; dropped the rules in force");
    }
}

TEST_F(RemindersConnectorTest, PoliciesSurviveInTheSavedState) {
    // Absent keys take their defaults; the saved book holds what was read.
    setPolicies({{"app.one", "READ",
                  R"({"lists":{"mode":"CHOSEN","listIds":[")" + listId(work) + "\"]}}"}});
    const auto policy = state->state().policies.effective("app.one");
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->access, AccessLevel::read);
    ASSERT_EQ(policy->ruleSets.size(), 1u);
    // The rules above don't name changesPerHour, so this is the default filled in while reading.
    EXPECT_EQ(policy->ruleSets[0].changesPerHour, 30);
    EXPECT_EQ(policy->ruleSets[0].lists.listIds, std::vector<std::string>{listId(work)});

    // Another connector over the same state serves the same rules.
    connector = makeConnector("UTC");
    // No setPolicies call follows the new connector, so a result with only Work in it can come
    // from nowhere but the saved state.
    const auto result = okAs<ListReminderListsResult>("list_reminder_lists");
    ASSERT_EQ(result.lists.size(), 1u);
    EXPECT_EQ(result.lists[0].name, "Work");
}

// Visibility and the right to change are separate. A list can be changed only if the app sees it,
// has WRITE access, is given it by its rules, and the store itself allows changes to it.
TEST_F(RemindersConnectorTest, WhichListsAnAppSeesAndChanges) {
    addReminder(home, "Milk");
    ReminderRecord done;
    done.isCompleted = true;
    addReminder(home, "Bread", done);
    addReminder(work, "Report");
    struct Case {
        const char* name;
        std::string access;
        std::string rules;
        std::vector<std::string> names;
        std::vector<bool> canChange;
    };
    // The text closes the lists object but leaves the outer one open, so that a case can append
    // more keys. Each user has to add the final brace.
    const std::string chosenHomeAndWork = R"({"lists":{"mode":"CHOSEN","listIds":[")" +
                                          listId(home) + R"(",")" + listId(work) + "\"]}";
    // Shared stays unchangeable even under allWrite(), because the store doesn't allow it. In the
    // hidden case Home is chosen, hidden and changeable at once: it disappears, and Work remains
    // without the right to change. The last case uses Home's store identifier and Work's title,
    // and neither matches a list.
    const Case cases[] = {
        {"every list, writing",
         "WRITE",
         allWrite(),
         {"Home", "Work", "Shared"},
         {true, true, false}},
        {"every list, reading",
         "READ",
         allWrite(),
         {"Home", "Work", "Shared"},
         {false, false, false}},
        {"chosen lists, changing one",
         "WRITE",
         chosenHomeAndWork + R"(,"changeListIds":[")" + listId(work) + "\"]}",
         {"Home", "Work"},
         {false, true}},
        {"hidden wins over chosen",
         "WRITE",
         chosenHomeAndWork + R"(,"hiddenListIds":[")" + listId(home) + R"("],"changeListIds":[")" +
             listId(home) + "\"]}",
         {"Work"},
         {false}},
        {"rules name lists by their opaque ids only",
         "WRITE",
         R"({"lists":{"mode":"CHOSEN","listIds":[")" + home + R"(","Work"]}})",
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setPolicies({{"app.one", c.access, c.rules}});
        const auto result = okAs<ListReminderListsResult>("list_reminder_lists");
        std::vector<std::string> names;
        std::vector<bool> canChange;
        for (const ReminderListSummary& list : result.lists) {
            names.push_back(list.name);
            EXPECT_TRUE(list.openCount.has_value());
            // A missing value reads as true, so it would show up as a mismatch wherever false is
            // expected.
            canChange.push_back(list.canChange.value_or(true));
        }
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(canChange, c.canChange);
    }
    setPolicies({{"app.one", "WRITE", allWrite()}});
    // The cases above have fetched already, so only the difference counts.
    const int fetches = store->calls.fetches;
    const auto result = okAs<ListReminderListsResult>("list_reminder_lists");
    EXPECT_EQ(store->calls.fetches, fetches + 1);  // one fetch for every list
    ASSERT_EQ(result.lists.size(), 3u);
    EXPECT_EQ(result.lists[0].openCount, 1);  // the completed one is left out
    EXPECT_EQ(result.lists[1].openCount, 1);
    // An empty list reports 0, not a missing count.
    EXPECT_EQ(result.lists[2].openCount, 0);
}

}  // namespace
}  // namespace orvell::reminders::testing
