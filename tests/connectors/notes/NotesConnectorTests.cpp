#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 takes the Boolean of a ScriptValue built inside an initializer list for uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <limits>

#include "kit/protocol/connector/ConnectorError.hpp"
#include "tests/connectors/notes/NotesConnectorTesting.hpp"
#include "tests/support/ScriptedScriptHost.hpp"

namespace orvell::notes::testing {
namespace {

// The ends of the range, for windows whose arithmetic would overflow.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Folders are open and deleting is allowed, so a test sees the effect of just the limits it passes
// or later turns off.
NotesRules rulesWith(std::optional<std::int64_t> windowDays, std::int64_t cap, bool hideShared,
                     bool hideLocked) {
    NotesRules rules;
    rules.folders.mode = NotesFoldersMode::all;
    rules.windowDays = windowDays;
    rules.changesPerDay = cap;
    rules.hideShared = hideShared;
    rules.hideLocked = hideLocked;
    rules.allowDelete = true;
    return rules;
}

TEST(NotesRuleViewTest, CombinesEveryRuleSet) {
    const std::int64_t now = 1'700'000'000'000;
    NotesPolicy two{"a",
                    "a",
                    AccessLevel::write,
                    {rulesWith(30, 50, false, false), rulesWith(7, 20, true, false)}};
    // The stricter value wins for each rule separately. Of 30 and 7 days the shorter window
    // counts, giving a start of 1,699,395,200,000; of 50 and 20 changes the lower cap counts; and
    // shared notes are hidden as soon as one set hides them.
    EXPECT_EQ(windowStartMilliseconds(two, now), now - 7 * 86'400'000);
    EXPECT_EQ(changesPerDay(two), 20);
    EXPECT_TRUE(hidesShared(two));
    EXPECT_FALSE(hidesLocked(two));
    EXPECT_TRUE(allowsDelete(two));
    // Deleting needs the consent of both sets, so one refusal is enough.
    two.ruleSets[1].allowDelete = false;
    EXPECT_FALSE(allowsDelete(two));

    // Without rule sets there is nothing to set a window or hide shared notes, so those two report
    // no limit. What keeps such an app out is canSee, which is false, and a cap of zero changes,
    // even with write access.
    const NotesPolicy none{"a", "a", AccessLevel::write, {}};
    EXPECT_FALSE(canSee(none, "folder_x", false));
    EXPECT_EQ(changesPerDay(none), 0);
    EXPECT_EQ(windowStartMilliseconds(none, now), std::nullopt);
    EXPECT_FALSE(hidesShared(none));

    NotesRules chosen;
    chosen.folders = {NotesFoldersMode::chosen, {"folder_a"}};
    // The same rules are tried under three access levels: being listed for changes is not enough
    // with read access, and with access off even a chosen folder is not visible.
    chosen.changeFolderIds = {"folder_a"};
    const NotesPolicy reader{"a", "a", AccessLevel::read, {chosen}};
    EXPECT_TRUE(canSee(reader, "folder_a", false));
    EXPECT_FALSE(canSee(reader, "folder_b", false));
    EXPECT_FALSE(canChange(reader, "folder_a", false));
    const NotesPolicy writer{"a", "a", AccessLevel::write, {chosen}};
    EXPECT_TRUE(canChange(writer, "folder_a", false));
    const NotesPolicy off{"a", "a", AccessLevel::off, {chosen}};
    EXPECT_FALSE(canSee(off, "folder_a", false));

    // Windows whose span or start does not fit: a huge window shows everything, a huge
    // negative one nothing.
    struct Case {
        std::int64_t days;
        std::int64_t now;
        std::int64_t start;
    };
    // The start is now minus days times 86,400,000, held at the ends of the range. Signed overflow
    // is undefined in C++, so both the product and the subtraction need a bound. 106,751,991,167
    // days make 9,223,372,036,828,800,000 ms, which still fits, but taking that from kMin + 5 does
    // not, so the start is kMin. The negative counterpart ends at kMax in the same way.
    const Case cases[] = {
        {0, now, now},
        {-1, now, now + 86'400'000},
        {kMax, now, kMin},
        {kMin, now, kMax},
        {106'751'991'167, kMin + 5, kMin},  // fits as a span, not as a start
        {-106'751'991'167, kMax - 5, kMax},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.days);
        const NotesPolicy policy{"a", "a", AccessLevel::read, {rulesWith(c.days, 1, false, false)}};
        EXPECT_EQ(windowStartMilliseconds(policy, c.now), c.start);
    }
}

using NotesDispatchTest = NotesConnectorTest;

TEST_F(NotesDispatchTest, ChecksTheToolTheAppAndItsRulesFirst) {
    struct Case {
        const char* tool;
        const char* arguments;
        std::optional<std::string> agent;
        ConnectorID connector;
        ConnectorErrorCode code;
        std::string message;
    };
    // One text serves two codes: a reading tool answers hiddenByRules and a deleting tool
    // changeNotAllowed.
    const std::string noRules(NotesConnector::noRulesMessage);
    // The cases also fix the order of the checks. The calls from app.other have no noteId, yet the
    // answer is about the missing rules, so arguments are looked at after rules. Likewise
    // search_notes without an app and without a query is told about the app.
    const Case cases[] = {
        {"list_notes", "{}", "app.one", ConnectorID::reminders, ConnectorErrorCode::invalidArgument,
         "Notes has no tool named list_notes."},
        {"list_lists", "{}", "app.one", ConnectorID::notes, ConnectorErrorCode::invalidArgument,
         "Notes has no tool named list_lists."},
        {"search_notes", "{}", std::nullopt, ConnectorID::notes,
         ConnectorErrorCode::invalidArgument, "search_notes needs an app."},
        {"read_note", R"({"x":1})", "app.other", ConnectorID::notes,
         ConnectorErrorCode::hiddenByRules, noRules},
        {"delete_note", "{}", "app.other", ConnectorID::notes, ConnectorErrorCode::changeNotAllowed,
         noRules},
        {"read_note", R"({"noteId":5})", "app.one", ConnectorID::notes,
         ConnectorErrorCode::invalidArgument, "The arguments don't match read_note."},
        {"list_notes", R"({"limit":"many"})", "app.one", ConnectorID::notes,
         ConnectorErrorCode::invalidArgument, "The arguments don't match list_notes."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        // Cleared for each case, so an empty list afterwards speaks for this call alone.
        app->clearRuns();
        const ResultFrame result = call(c.tool, c.arguments, c.agent, c.connector);
        const ConnectorFailure* failure = result.outcome.ifFailure();
        // Stops the test here, since the pointer is dereferenced next.
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code, c.code);
        EXPECT_EQ(failure->message, c.message);
        EXPECT_TRUE(app->runs().empty());  // Notes is not asked
    }
    // list_note_folders reads no arguments at all.
    EXPECT_EQ(
        okAs<ListNoteFoldersResult>("list_note_folders", R"({"limit":"x","y":[1]})").folders.size(),
        6u);
}

TEST_F(NotesDispatchTest, ListsEveryFolderForTheRulesEditorWithoutRules) {
    setPolicies({});
    const auto choices = okAs<NoteFolderChoicesResult>("list_note_folders", "{}", std::nullopt);
    // Comparing whole lists fixes the order and the parents too. Projects is the one entry with a
    // parent, given as the id of Work, and the two folders called Notes are told apart by id and
    // account.
    std::vector<NoteFolderChoice> expected{
        {folderId(ids.localNotes), "Notes", "On this computer", std::nullopt, false},
        {folderId(ids.work), "Work", "iCloud", std::nullopt, false},
        {folderId(ids.projects), "Projects", "iCloud", folderId(ids.work), false},
        {folderId(ids.family), "Family", "iCloud", std::nullopt, true},
        {folderId(ids.cloudNotes), "Notes", "iCloud", std::nullopt, false},
        // Inside "Recently Deleted", which is never listed: its parent is unknown.
        {folderId(ids.oldStuff), "Old Stuff", "iCloud", std::nullopt, false},
    };
    EXPECT_EQ(choices.folders, expected);
}

TEST_F(NotesDispatchTest, ManifestFollowsTheAutomationStatus) {
    // Unknown counts as ready, because it means the system could not say, not that the user
    // refused. Just denied and notDetermined call for the user to act.
    const std::pair<PermissionStatus, ConnectorState> cases[] = {
        {PermissionStatus::granted, ConnectorState::ready},
        {PermissionStatus::unknown, ConnectorState::ready},
        {PermissionStatus::denied, ConnectorState::needsPermission},
        {PermissionStatus::notDetermined, ConnectorState::needsPermission},
    };
    for (const auto& [status, state] : cases) {
        // The assignment is enough: the connector asks for the status again when it builds the
        // manifest.
        automation = status;
        const ConnectorManifest manifest = connector->manifest();
        EXPECT_EQ(manifest.id, ConnectorID::notes);
        EXPECT_EQ(manifest.name, "Notes");
        EXPECT_EQ(manifest.version, "1");
        EXPECT_EQ(manifest.state, state);
        EXPECT_EQ(manifest.permissions,
                  (std::vector<ConnectorPermission>{
                      {PermissionKind::automation, std::nullopt, "com.apple.Notes", status}}));
        EXPECT_EQ(manifest.tools,
                  (std::vector<std::string>{"list_note_folders", "list_notes", "search_notes",
                                            "read_note", "create_note", "update_note", "move_note",
                                            "delete_note"}));
        EXPECT_TRUE(manifest.events.empty());
    }
    EXPECT_EQ(connector->localStatus(), ConnectorLocalStatus{});
}

TEST_F(NotesDispatchTest, PoliciesOfOtherConnectorsAreIgnored) {
    auto delegate = std::make_shared<RecordingDelegate>();
    connector->setDelegate(delegate);
    const auto before = store->state().policies;
    // This frame has no agents, so taking it for Notes would wipe the rules set by the fixture.
    connector->setPolicies(ConnectorPoliciesFrame<JSONValue>{ConnectorID::reminders, {}});
    EXPECT_EQ(store->state().policies, before);
    EXPECT_EQ(delegate->changes, 0);

    connector->setPolicies(ConnectorPoliciesFrame<JSONValue>{ConnectorID::notes, {}});
    EXPECT_TRUE(store->state().policies.records.empty());
    EXPECT_EQ(delegate->changes, 1);

    // Rules that do not read drop every app's rules.
    setPolicies({{"app.one", "WRITE", allFolders()}});
    // Valid JSON of the wrong form. Dropping the rules leaves the app without access, where
    // keeping the previous ones would leave it with access that the new frame may have meant to
    // take away.
    setPolicies({{"app.one", "WRITE", R"({"folders":7})"}});
    EXPECT_TRUE(store->state().policies.records.empty());
    // One for the empty frame and one for each of the two calls above; the frame that did not read
    // counts, since it changed the rules as well.
    EXPECT_EQ(delegate->changes, 3);
}

// ---- lookup ----

using NotesLookupTest = NotesConnectorTest;

TEST_F(NotesLookupTest, FindsAnUnseenNoteByScanningVisibleFoldersInOrder) {
    // The store has no entry for this note yet, so its folder has to be found by listing.
    const auto content =
        okAs<ReadNoteResult>("read_note", R"({"noteId":")" + noteId(ids.cafe) + R"("})");
    EXPECT_EQ(content.note.title, "Caf\u00e9 cr\u00e8me");
    std::vector<std::string> asked;
    for (const StandInNotesRun& run : takeRuns()) {
        // Keeps the handler and its first argument, which is the folder or note asked about;
        // ovfolders has none.
        asked.push_back(run.handler + (run.arguments.empty() ? "" : " " + run.arguments[0]));
    }
    // The scan stops at Work, where the note is, and the visible folders after it are not listed.
    // Three more runs then read the note, its text and its attachments.
    EXPECT_EQ(asked,
              (std::vector<std::string>{"ovfolders", "ovnotes " + ids.localNotes,
                                        "ovnotes " + ids.work, "ovnote " + ids.cafe,
                                        "ovplaintext " + ids.cafe, "ovattachments " + ids.cafe}));
    // Remembered now: no scan.
    ok("read_note", R"({"noteId":")" + noteId(ids.cafe) + R"("})");
    // The six runs less the two ovnotes. The folders are still read, since the note's folder must
    // be checked against what is visible now.
    EXPECT_EQ(takeRuns().size(), 4u);

    // Not of the note form: no lookup at all.
    const std::string notFound =
        "There's no note with that id that this app may see. It may have been deleted.";
    for (const std::string& id : {folderId(ids.work), std::string("nonsense")}) {
        const ConnectorFailure refused = failure("read_note", R"({"noteId":")" + id + R"("})");
        EXPECT_EQ(refused, (ConnectorFailure{ConnectorErrorCode::notFound, notFound}));
        const auto runs = takeRuns();
        // Stops the test before runs[0] is read from an empty list.
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].handler, "ovfolders");
    }
    // An id that starts like a note's but names none gets the same text, so the answer does not
    // tell a malformed id from an unknown one.
    EXPECT_EQ(failure("read_note", R"({"noteId":"note_0123"})").message, notFound);
}

TEST_F(NotesLookupTest, TellsHiddenFromUnknownNotes) {
    const std::string plans = R"({"noteId":")" + noteId(ids.plans) + R"("})";
    const std::string groceries = R"({"noteId":")" + noteId(ids.groceries) + R"("})";
    // Never seen, in a folder now hidden: as if it did not exist.
    setPolicies({{"app.one", "READ", chosen({ids.localNotes})}});
    // The scan covers visible folders only, and answering hiddenByRules here would tell the app
    // that the note exists.
    EXPECT_EQ(failure("read_note", plans).code, ConnectorErrorCode::notFound);
    // Seen while the folder was visible: hidden.
    setPolicies({{"app.one", "READ", allFolders()}});
    // This read makes the store remember the note, which is what changes the answer once the
    // folder is hidden again.
    ok("read_note", plans);
    setPolicies({{"app.one", "READ", chosen({ids.localNotes})}});
    EXPECT_EQ(failure("read_note", plans), (ConnectorFailure{ConnectorErrorCode::hiddenByRules,
                                                             "This app may not see that note."}));

    // A remembered note whose folder the Notes app no longer lists.
    ok("read_note", groceries);
    // Deleted through a separate scripting object, so the connector does not learn of it and its
    // store still knows the note.
    AppleEventNotesScripting(app).deleteNote(ids.groceries);
    // The text leaves out what the app may see, because the note was visible to it before.
    EXPECT_EQ(failure("read_note", groceries),
              (ConnectorFailure{ConnectorErrorCode::notFound,
                                "There's no note with that id. It may have been deleted."}));

    setPolicies({{"app.one", "OFF", allFolders()}});
    // With access off the answer is about the app and not the note, even though it has read this
    // note before.
    EXPECT_EQ(failure("read_note", plans), (ConnectorFailure{ConnectorErrorCode::hiddenByRules,
                                                             "This app may not read Notes."}));
}

TEST_F(NotesLookupTest, AppliesTheNoteRules) {
    const std::string diary = R"({"noteId":")" + noteId(ids.diary) + R"("})";
    const std::string trip = R"({"noteId":")" + noteId(ids.trip) + R"("})";
    const ConnectorFailure hidden{ConnectorErrorCode::hiddenByRules,
                                  "This app may not see that note."};
    // Read first because hiding shared items also hides the folder this note is in, and a note
    // never seen in a hidden folder would answer notFound.
    ok("read_note", trip);  // remembered while visible
    setPolicies({{"app.one", "WRITE", allFolders(R"(,"hideLocked":true)")}});
    // The diary has not been read before, yet the answer is not notFound: its folder is visible,
    // so the note is found and then refused by a note rule.
    EXPECT_EQ(failure("read_note", diary), hidden);
    setPolicies({{"app.one", "WRITE", allFolders(R"(,"hideShared":true)")}});
    EXPECT_EQ(failure("read_note", trip), hidden);  // its folder is shared too
    setPolicies({{"app.one", "WRITE", allFolders()}});
    const auto locked = okAs<ReadNoteResult>("read_note", diary);
    EXPECT_TRUE(locked.note.locked);
    // A locked note shows its details but has no text at all, which differs from an empty one, and
    // it cannot be changed even with write access.
    EXPECT_EQ(locked.note.text, std::nullopt);
    EXPECT_FALSE(locked.note.canChange);
    EXPECT_TRUE(locked.note.attachments.empty());

    // A 7-day window: a note modified exactly at its start is visible, 1 ms before is not.
    const std::string plans = R"({"noteId":")" + noteId(ids.plans) + R"("})";
    setPolicies({{"app.one", "READ", allFolders(R"(,"windowDays":7)")}});
    const auto modified = kBase - std::chrono::hours(4);
    // Puts the window's start exactly on the modification time, as now minus 7 days equals
    // modified. The next millisecond moves the start past it.
    now = modified + std::chrono::days(7);
    ok("read_note", plans);
    now += std::chrono::milliseconds(1);
    EXPECT_EQ(failure("read_note", plans), hidden);
    // Listing leaves such notes out and succeeds with an empty list, where reading one by id
    // fails.
    EXPECT_EQ(okAs<NotesResult>("list_notes", R"({"folderId":")" + folderId(ids.projects) + "\"}")
                  .notes.size(),
              0u);
}

TEST_F(NotesLookupTest, ScriptingErrorsReachTheAppUnchanged) {
    const std::string permission(AppleEventNotesScripting::permissionText);
    const std::pair<std::int64_t, ConnectorFailure> cases[] = {
        {-1743, {ConnectorErrorCode::needsPermission, permission}},
        {-1728, {ConnectorErrorCode::notFound, "Notes has no such note or folder."}},
        {-1712, {ConnectorErrorCode::internalError, "Notes didn't answer in time."}},
    };
    const std::string cafe = R"({"noteId":")" + noteId(ids.cafe) + R"("})";
    for (const auto& [number, expected] : cases) {
        SCOPED_TRACE(number);
        for (const char* tool : {"list_note_folders", "list_notes", "search_notes", "read_note"}) {
            SCOPED_TRACE(tool);
            // One queued failure hits the first script of the call, so each tool is checked
            // failing at its first step.
            app->failNextRuns({number});
            const std::string name(tool);
            // search_notes and read_note need arguments that read, or they would be refused before
            // any script ran and the queued failure would stay for the next tool.
            EXPECT_EQ(failure(tool, name == "search_notes" ? R"({"query":"a"})"
                                    : name == "read_note"  ? cafe
                                                           : "{}"),
                      expected);
        }
        // Failing after the folders and the notes were read: still nothing is returned.
        auto host = std::make_shared<orvell::testing::ScriptedScriptHost>();
        host->answerValue("ovfolders",
                          ScriptValue::List{ScriptValue::List{"f1", "A", "x", "", false},
                                            ScriptValue::List{"f2", "B", "x", "", false}});
        // Notes come as columns, one list per property with one entry per note, while folders come
        // as rows. Both folders get this same answer, so there are two notes in all.
        host->answerValue(
            "ovnotes",
            ScriptValue::List{ScriptValue::List{"n"}, ScriptValue::List{"N"},
                              ScriptValue::List{ScriptValue()}, ScriptValue::List{ScriptValue()},
                              ScriptValue::List{false}, ScriptValue::List{false}});
        host->answer("ovplaintexts", ScriptRun::failed(number));
        // The rules live in the shared store, so the new connector already knows those of app.one.
        connector =
            std::make_shared<NotesConnector>(std::make_shared<AppleEventNotesScripting>(host),
                                             store, [] { return PermissionStatus::granted; });
        // The title "N" matches the query by itself, but a result built without the texts would
        // look complete, so the error wins.
        EXPECT_EQ(failure("search_notes", R"({"query":"N"})"), expected);
        // Listing does not read texts, so it succeeds with one note from each of the two folders
        // and shows that the failure above came from the text step.
        EXPECT_EQ(okAs<NotesResult>("list_notes").notes.size(), 2u);
        connector = std::make_shared<NotesConnector>(
            std::make_shared<AppleEventNotesScripting>(app), store,
            [] { return PermissionStatus::granted; }, [this] { return now; });
    }
}

}  // namespace
}  // namespace orvell::notes::testing
