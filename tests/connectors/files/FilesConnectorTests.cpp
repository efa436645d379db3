/*
 * Exercises a FilesConnector through its public calls: tool calls go in and out as JSON frames,
 * settings changes as SharedFolderRequest values, and app rules as a decoded policies frame. The
 * fixture shares one FilesStateStore with the connector, so a test can read stored folders,
 * statuses and policies straight after a call. Permission answers come from a map that tests edit
 * between calls. The suggested folders start out undetermined, so tests that list or look them up
 * ask for them first. Two further suites work without the fixture: one checks how several rule
 * sets combine, the other a connector built with no store.
 */
#include "connectors/files/FilesConnector.hpp"

#include <gtest/gtest.h>

#include <map>

#include "connectors/files/FolderBookmark.hpp"
#include "connectors/files/SharedFolders.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "tests/connectors/files/FilesTesting.hpp"

namespace orvell::files {
namespace {

using testing::FilesTestHome;

// Arguments left out stay absent, which is how the tests build incomplete requests: req(add) has
// no path and req(remove) has no id. An add request passes two empty values first, because the
// path comes last.
SharedFolderRequest req(SharedFolderAction action,
                        std::optional<std::string> folderId = std::nullopt,
                        std::optional<bool> wanted = std::nullopt,
                        std::optional<std::string> path = std::nullopt) {
    return SharedFolderRequest{action, std::move(folderId), wanted, std::move(path)};
}

// Keeps a count, not a flag, so a test can tell one notification from two and can also prove that
// a call sent none.
class CountingDelegate : public FilesConnectorDelegate {
public:
    void connectorDidChange() override { ++changes; }
    int changes = 0;
};

// A connector over a home in a temporary folder, with a probe that grants every folder unless
// told otherwise.
class FilesConnectorTest : public ::testing::Test {
protected:
    // The body relies on the members below being built already: place supplies both paths, and the
    // store must exist before it goes into the parts.
    FilesConnectorTest() {
        store = std::make_shared<FilesStateStore>(place.stateFile(), place.home());
        FilesConnectorParts parts;
        parts.store = store;
        parts.home = place.home();
        // Looks the folder up at the time of the probe, so a test can change an answer halfway
        // through and the next probe sees it. Keys are matched as whole paths, so an answer has to
        // be stored under the same path the connector probes.
        parts.probe = [this](const std::filesystem::path& folder) {
            ++probes;
            const auto it = answers.find(folder);
            return it == answers.end() ? PermissionStatus::granted : it->second;
        };
        connector = std::make_unique<FilesConnector>(std::move(parts));
        connector->setDelegate(delegate);
    }

    // The folder id of the stored folder of that name.
    std::string idOf(const std::string& name) const {
        // Matches the stored name, not the directory on disk, so it still finds a folder that has
        // been deleted or renamed there. The first match wins, so folders in one test need
        // different names.
        for (const SharedFolderRecord& record : store->state().folders) {
            if (record.name == name) {
                return record.folderId;
            }
        }
        // Records the failure without ending the test; the caller carries on with an empty id.
        ADD_FAILURE() << "no folder " << name;
        return {};
    }

    // Asks for every folder once, so Documents and Desktop become GRANTED.
    void grantSuggestions() { connector->localSettings(req(SharedFolderAction::askAll)); }

    // Sends a frame with the single agent "app", the same id that frame() puts into calls. The
    // rules text is pasted in unquoted, so it must be a complete JSON object; "{}" leaves every
    // rule at its default. A second call puts new rules in place of the app's earlier ones.
    void setRules(const std::string& access, const std::string& rulesJson) {
        connector->setPolicies(decodeJson<ConnectorPoliciesFrame<FilesRules>>(
            R"({"connector":"files","agents":[{"agentId":"app","name":"App","access":")" + access +
            R"(","rules":)" + rulesJson + "}]}"));
    }

    // The result frame of a call frame given as JSON, written back as JSON.
    JSONValue call(const std::string& frameJson) {
        // Wrongly typed arguments still decode as a CallFrame; it is handle() that turns them
        // down, and it does so with a result frame, not an exception.
        return toJson(connector->handle(decodeJson<CallFrame>(frameJson)));
    }

    // The id must stay the same as the one in frame(), because tests compare the whole written
    // answer as text.
    static std::string failure(const std::string& code, const std::string& message) {
        return writeJson(JSONObject{{"id", "c1"},
                                    {"ok", false},
                                    {"error", JSONObject{{"code", code}, {"message", message}}}});
    }

    // Declared first so that it is destroyed last: the temporary home outlives the store and the
    // connector that use its paths.
    FilesTestHome place;
    std::shared_ptr<FilesStateStore> store;
    std::map<std::filesystem::path, PermissionStatus> answers;
    int probes = 0;
    std::shared_ptr<CountingDelegate> delegate = std::make_shared<CountingDelegate>();
    // Declared last so that it is destroyed first. The probe it was given captures the fixture and
    // touches answers and probes, which must still exist while the connector does.
    std::unique_ptr<FilesConnector> connector;
};

// Without an agent the frame carries "agent":null, which is how the rules editor's calls look. The
// arguments are pasted in as raw JSON, so a test can send values of the wrong type.
std::string frame(const std::string& connector, const std::string& tool,
                  const std::string& arguments, bool withAgent = true) {
    return R"({"id":"c1","connector":")" + connector + R"(","tool":")" + tool +
           R"(","arguments":)" + arguments + R"(,"agent":)" +
           (withAgent ? R"({"agentId":"app","name":"App"})" : "null") +
           R"(,"deadlineMilliseconds":30000})";
}

TEST_F(FilesConnectorTest, DispatchChecksTheToolTheAppAndTheArgumentsInOrder) {
    grantSuggestions();
    const std::string docs = idOf("Documents");
    // The app gets WRITE so that neither reading nor changing tools are stopped by the rules, and
    // the argument cases below reach the argument check.
    setRules("WRITE", R"({"folderIds":[")" + docs + R"("]})");
    const std::string noRules = "This Mac has no Files rules for this app.";
    struct Case {
        std::string frame;
        std::string answer;
    };
    // A frame for another connector gets the same answer as an unknown tool, even though
    // list_mac_files exists here, and tool names are case-sensitive. The last case passes the
    // checks: its folder "x" is neither shared nor in the rules, yet the answer is INTERNAL, so no
    // folder has been looked up by then.
    const std::vector<Case> cases{
        {frame("photos", "list_mac_files", R"({"folderId":"x"})"),
         failure("INVALID_ARGUMENT", "Files has no tool named list_mac_files.")},
        {frame("files", "List_Mac_Files", R"({"folderId":"x"})"),
         failure("INVALID_ARGUMENT", "Files has no tool named List_Mac_Files.")},
        {frame("files", "read_mac_file", R"({"folderId":"x","path":"a"})", false),
         failure("INVALID_ARGUMENT", "read_mac_file needs an app.")},
        {frame("files", "list_mac_files", R"({"folderId":7})"),
         failure("INVALID_ARGUMENT", "The arguments don't match list_mac_files.")},
        {frame("files", "edit_mac_file", R"({"folderId":"x","path":"a"})"),
         failure("INVALID_ARGUMENT", "The arguments don't match edit_mac_file.")},
        {frame("files", "write_mac_file", R"({"folderId":"x","path":"a","mode":"OVERWRITE"})"),
         failure("INVALID_ARGUMENT", "The arguments don't match write_mac_file.")},
        // Tools whose handlers come later still check rules and arguments first.
        {frame("files", "read_mac_file", R"({"folderId":"x","path":"a"})"),
         failure("INTERNAL", "Orvell Files can't run read_mac_file on this Mac yet.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        EXPECT_EQ(writeJson(call(c.frame)), c.answer);
    }

    // An app the book does not know: refused by the kind of tool, before its arguments are read.
    connector->setPolicies({ConnectorID::files, {}});
    // The sentence is the same for all four; only the code differs between tools that read and
    // tools that change files.
    for (const auto& [tool, code] : std::vector<std::pair<std::string, std::string>>{
             {"search_mac_files", "HIDDEN_BY_RULES"},
             {"list_mac_folders", "HIDDEN_BY_RULES"},
             {"create_mac_folder", "CHANGE_NOT_ALLOWED"},
             {"trash_mac_file", "CHANGE_NOT_ALLOWED"}}) {
        EXPECT_EQ(writeJson(call(frame("files", tool, "{}"))), failure(code, noRules)) << tool;
    }
}

TEST_F(FilesConnectorTest, TheRulesEditorGetsChoicesOrTheFullReport) {
    grantSuggestions();
    // grantSuggestions() has already notified the delegate, so later counts are measured from
    // here, not from zero.
    const int told = delegate->changes;
    const JSONValue choices = call(frame("files", "list_mac_folders", "{}", false));
    // iCloud Drive is absent because its directory doesn't exist in the test home, so asking for
    // all folders left it undetermined.
    const JSONValue expectedChoices = JSONObject{
        {"id", "c1"},
        {"ok", true},
        {"value", JSONObject{{"folders", JSONArray{JSONObject{{"folderId", idOf("Documents")},
                                                              {"name", "Documents"},
                                                              {"location", "~/Documents"}},
                                                   JSONObject{{"folderId", idOf("Desktop")},
                                                              {"name", "Desktop"},
                                                              {"location", "~/Desktop"}}}}}}};
    EXPECT_EQ(choices, expectedChoices);
    // "all" counts only as the Boolean true.
    EXPECT_EQ(call(frame("files", "list_mac_folders", R"({"all":"true"})", false)),
              expectedChoices);
    EXPECT_EQ(call(frame("files", "list_mac_folders", R"({"all":1})", false)), expectedChoices);
    // The three short answers above must not notify the delegate; the full report below does so
    // exactly once.
    EXPECT_EQ(delegate->changes, told);

    const JSONValue report = call(frame("files", "list_mac_folders", R"({"all":true})", false));
    EXPECT_EQ(delegate->changes, told + 1);
    // The full report has the shape of a settings reply without an error. The missing error is
    // left out of the JSON altogether, not written as null.
    EXPECT_EQ(*report.find("value"), toJson(SharedFolderReply{connector->folderInfos(), {}}));
    EXPECT_FALSE(report.find("value")->ifObject()->contains("error"));
}

TEST_F(FilesConnectorTest, ListFoldersShowsWhatTheAppMaySeeAndDo) {
    grantSuggestions();
    const std::string docs = idOf("Documents");
    const std::string desk = idOf("Desktop");
    // Calls the tool afresh each time, so it reflects the rules set just before. The extra
    // "ignored" argument shows that unknown arguments don't cause a refusal.
    const auto summaries = [&] {
        return call(frame("files", "list_mac_folders", R"({"ignored":1})"));
    };
    // Both folders are visible but only Documents may be changed. allowDelete is set for the whole
    // rule set, yet Desktop reports false and a limit of 0 megabytes, because deleting and the
    // size limit depend on the folder being changeable. The 10 for Documents is the default, as
    // these rules name no limit.
    setRules("WRITE", R"({"folderIds":[")" + docs + R"(",")" + desk + R"("],"changeFolderIds":[")" +
                          docs + R"("],"allowDelete":true})");
    EXPECT_EQ(
        *summaries().find("value"),
        readJson(R"({"folders":[{"allowDelete":true,"canChange":true,"folderId":")" + docs +
                 R"(","location":"~/Documents","maxChangeMegabytes":10,"name":"Documents"},)"
                 R"({"allowDelete":false,"canChange":false,"folderId":")" +
                 desk + R"(","location":"~/Desktop","maxChangeMegabytes":0,"name":"Desktop"}]})"));

    // READ access overrides the rules: Documents is still listed as changeable with deleting
    // allowed, but the answer is false, false and 0.
    setRules("READ", R"({"folderIds":[")" + docs + R"("],"changeFolderIds":[")" + docs +
                         R"("],"allowDelete":true})");
    EXPECT_EQ(
        *summaries().find("value"),
        readJson(R"({"folders":[{"allowDelete":false,"canChange":false,"folderId":")" + docs +
                 R"(","location":"~/Documents","maxChangeMegabytes":0,"name":"Documents"}]})"));

    // Rules that match no shared folder give a successful, empty list. Access OFF, below, is a
    // refusal instead.
    setRules("READ", R"({"folderIds":["folder_elsewhere"]})");
    EXPECT_EQ(*summaries().find("value"), readJson(R"({"folders":[]})"));

    setRules("OFF", R"({"folderIds":[")" + docs + R"("]})");
    EXPECT_EQ(writeJson(summaries()),
              failure("HIDDEN_BY_RULES", "This app may not see files on this Mac."));
}

TEST_F(FilesConnectorTest, FolderLookupsTellMissingFoldersFromHiddenOnes) {
    const auto shared = place.folder("Shared");
    const auto refused = place.folder("Refused");
    answers[refused] = PermissionStatus::denied;
    for (const auto& folder : {shared, refused, place.folder("Gone")}) {
        connector->localSettings(
            req(SharedFolderAction::add, std::nullopt, std::nullopt, folder.native()));
    }
    // The directory has to exist while it is added, since add refuses a path that isn't a folder.
    // Deleting it afterwards leaves a granted record with nothing behind it.
    std::filesystem::remove(place.home() / "Gone");
    grantSuggestions();
    const std::string sharedId = idOf("Shared");
    const std::string docs = idOf("Documents");

    FilesPolicy policy{"app", "App", AccessLevel::write, {FilesRules{}}};
    // The policy names the refused and the deleted folder too, so the errors below come from the
    // state of those folders and not from the rules.
    policy.ruleSets[0].folderIds = {sharedId, idOf("Refused"), idOf("Gone"), docs};
    policy.ruleSets[0].changeFolderIds = {docs};

    const std::string notFound = "There's no shared folder with that id. Use list_mac_folders.";
    // "folder_none" isn't in the policy either, yet it is answered as not found and not as hidden.
    // So the folder is looked up before the rules are checked, and the three cases can't be told
    // apart by the caller.
    for (const std::string& id : {idOf("Refused"), idOf("Gone"), std::string("folder_none")}) {
        try {
            connector->visibleRoot(id, policy);
            ADD_FAILURE() << id;
        } catch (const ConnectorError& error) {
            EXPECT_EQ(error, ConnectorError::notFound(notFound));
        }
    }
    EXPECT_EQ(connector->visibleRoot(sharedId, policy).url, shared);
    EXPECT_EQ(connector->changeableRoot(docs, policy).record.name, "Documents");
    try {
        // Shared is visible under this policy but missing from changeFolderIds, so the refusal may
        // name the folder.
        connector->changeableRoot(sharedId, policy);
        ADD_FAILURE();
    } catch (const ConnectorError& error) {
        EXPECT_EQ(error, ConnectorError::changeNotAllowed(
                             "This app may not change files in \u201CShared\u201D."));
    }

    // Every rule set must agree.
    FilesPolicy two = policy;
    two.ruleSets.push_back(FilesRules{});
    // Shared passes the first rule set and fails the second, which is enough to hide it. Documents
    // is in both, and is therefore the one root counted below.
    two.ruleSets[1].folderIds = {docs};
    try {
        connector->visibleRoot(sharedId, two);
        ADD_FAILURE();
    } catch (const ConnectorError& error) {
        EXPECT_EQ(error, ConnectorError::hiddenByRules("This app may not see that folder."));
    }
    EXPECT_EQ(connector->visibleRoots(two).size(), 1u);

    // The rules still list Documents as changeable, so it is the access level that refuses, and
    // the sentence speaks of the whole Mac, not of one folder.
    FilesPolicy reader = policy;
    reader.access = AccessLevel::read;
    try {
        connector->changeableRoot(docs, reader);
        ADD_FAILURE();
    } catch (const ConnectorError& error) {
        EXPECT_EQ(error,
                  ConnectorError::changeNotAllowed("This app may not change files on this Mac."));
    }
    // With no rule sets nothing is visible, even at WRITE access. A single lookup throws, while
    // visibleRoots() answers with an empty list.
    FilesPolicy none = policy;
    none.ruleSets.clear();
    try {
        connector->visibleRoot(docs, none);
        ADD_FAILURE();
    } catch (const ConnectorError& error) {
        EXPECT_EQ(error, ConnectorError::hiddenByRules("This app may not see files on this Mac."));
    }
    EXPECT_TRUE(connector->visibleRoots(none).empty());
}

TEST(FilesPolicyTest, EveryRuleSetMustAgree) {
    FilesRules wide;
    wide.folderIds = {"a", "b"};
    wide.changeFolderIds = {"a", "b"};
    wide.includeHidden = true;
    wide.allowDelete = true;
    wide.changesPerDay = 50;
    // Copies wide first, so narrow still allows deleting and still lists "b" as changeable. Only
    // the fields set below differ.
    FilesRules narrow = wide;
    narrow.folderIds = {"a"};
    narrow.changesPerDay = 10;
    narrow.fileKinds = {FileKind::pdf};
    narrow.includeHidden = false;

    const FilesPolicy both{"app", "App", AccessLevel::write, {wide, narrow}};
    EXPECT_TRUE(canSee(both, "a"));
    EXPECT_FALSE(canSee(both, "b"));
    EXPECT_TRUE(canChange(both, "a"));
    // Both sets list "b" in changeFolderIds, but narrow doesn't list it in folderIds: a folder
    // that can't be seen can't be changed.
    EXPECT_FALSE(canChange(both, "b"));
    EXPECT_FALSE(includesHidden(both));
    EXPECT_TRUE(allowsDelete(both));
    // The lowest limit counts: of 50 and 10, the answer is 10.
    EXPECT_EQ(changesPerDay(both), 10);
    EXPECT_TRUE(allows(both, FileEntryKind::pdf));
    EXPECT_FALSE(allows(both, FileEntryKind::text));
    EXPECT_FALSE(allows(both, FileEntryKind::package));

    // The same wide rules under READ: seeing folders and hidden files stays, changing and deleting
    // goes.
    const FilesPolicy reader{"app", "App", AccessLevel::read, {wide}};
    EXPECT_TRUE(canSee(reader, "b"));
    EXPECT_FALSE(canChange(reader, "b"));
    EXPECT_FALSE(allowsDelete(reader));
    EXPECT_TRUE(includesHidden(reader));

    // A check that simply asks whether all sets agree would be true for an empty list. These lines
    // hold the opposite rule: no rule sets means no permission and zero changes per day.
    const FilesPolicy empty{"app", "App", AccessLevel::write, {}};
    EXPECT_FALSE(canSee(empty, "a"));
    EXPECT_FALSE(includesHidden(empty));
    EXPECT_FALSE(allows(empty, FileKind::text));
    EXPECT_EQ(changesPerDay(empty), 0);

    FilesRules noKinds = wide;
    // File kinds restrict files, not folders, so an app can still walk the folder tree with no
    // kinds allowed. Packages count as files here and are refused.
    noKinds.fileKinds.clear();
    const FilesPolicy folderOnly{"app", "App", AccessLevel::write, {noKinds}};
    EXPECT_TRUE(allows(folderOnly, FileEntryKind::folder));
    for (FileEntryKind kind :
         {FileEntryKind::text, FileEntryKind::pdf, FileEntryKind::image, FileEntryKind::document,
          FileEntryKind::package, FileEntryKind::other}) {
        EXPECT_FALSE(allows(folderOnly, kind)) << rawValue(kind);
    }
    const FilesPolicy off{"app", "App", AccessLevel::off, {wide}};
    EXPECT_FALSE(canSee(off, "a"));
}

TEST_F(FilesConnectorTest, PoliciesForAnotherConnectorChangeNothing) {
    // The frame below uses the agent id "app" as well, so a connector that skipped the check on
    // the connector name would store it and fail the comparison.
    const FilesConnectorState before = store->state();
    connector->setPolicies(decodeJson<ConnectorPoliciesFrame<FilesRules>>(
        R"({"connector":"notes","agents":[{"agentId":"app","name":"App","access":"READ","rules":{}}]})"));
    EXPECT_EQ(store->state(), before);
    EXPECT_EQ(delegate->changes, 0);
    // Also shows that creating the store and the connector writes nothing; the file first appears
    // with the accepted policies below.
    EXPECT_FALSE(std::filesystem::exists(place.stateFile()));

    setRules("READ", "{}");
    EXPECT_EQ(delegate->changes, 1);
    EXPECT_TRUE(store->state().policies.effective("app").has_value());
    EXPECT_TRUE(std::filesystem::exists(place.stateFile()));
}

TEST_F(FilesConnectorTest, TheManifestFollowsTheWantedFolders) {
    // Flattens the permissions to scope and status so that order and content can be compared at
    // once. A permission without a scope becomes an empty string and so fails the comparison.
    const auto permissionsOf = [](const ConnectorManifest& manifest) {
        std::vector<std::pair<std::string, PermissionStatus>> out;
        for (const ConnectorPermission& permission : manifest.permissions) {
            EXPECT_EQ(permission.kind, PermissionKind::filesAndFolders);
            out.emplace_back(permission.scope.value_or(""), permission.status);
        }
        return out;
    };
    using P = PermissionStatus;
    ConnectorManifest manifest = connector->manifest();
    EXPECT_EQ(manifest.id, ConnectorID::files);
    EXPECT_EQ(manifest.name, "Files");
    EXPECT_EQ(manifest.version, "1");
    EXPECT_EQ(manifest.tools,
              (std::vector<std::string>{"list_mac_folders", "list_mac_files", "search_mac_files",
                                        "read_mac_file", "write_mac_file", "edit_mac_file",
                                        "move_mac_file", "trash_mac_file", "create_mac_folder"}));
    EXPECT_TRUE(manifest.events.empty());
    EXPECT_EQ(manifest.state, ConnectorState::needsPermission);
    // iCloud Drive is missing here, so its status is unknown.
    EXPECT_EQ(permissionsOf(manifest),
              (std::vector<std::pair<std::string, P>>{{"iCloud Drive", P::unknown},
                                                      {"Documents", P::notDetermined},
                                                      {"Desktop", P::notDetermined}}));
    // The scope is for display, while the target carries the folder id. Index 1 is Documents in
    // the order checked above.
    EXPECT_EQ(manifest.permissions[1].target, idOf("Documents"));

    grantSuggestions();
    // iCloud Drive is still missing and ungranted, so the connector doesn't need every wanted
    // folder to be ready.
    EXPECT_EQ(connector->manifest().state, ConnectorState::ready);

    // A granted folder whose directory is gone neither counts nor shows its stored status.
    connector->localSettings(req(SharedFolderAction::setWanted, idOf("Desktop"), false));
    std::filesystem::remove(place.home() / "Documents");
    manifest = connector->manifest();
    EXPECT_EQ(manifest.state, ConnectorState::needsPermission);
    EXPECT_EQ(permissionsOf(manifest),
              (std::vector<std::pair<std::string, P>>{{"iCloud Drive", P::unknown},
                                                      {"Documents", P::unknown}}));

    for (const std::string name : {"iCloud Drive", "Documents", "Desktop"}) {
        connector->localSettings(req(SharedFolderAction::remove, idOf(name)));
    }
    manifest = connector->manifest();
    EXPECT_EQ(manifest.state, ConnectorState::needsPermission);
    EXPECT_TRUE(manifest.permissions.empty());
}

TEST_F(FilesConnectorTest, RefreshingReprobesOnlyGrantedAndRefusedFolders) {
    grantSuggestions();
    const std::string docs = idOf("Documents");
    answers[place.home() / "Documents"] = PermissionStatus::denied;
    answers[place.home() / "Desktop"] = PermissionStatus::unknown;
    // Clears the probes made while granting, so the count covers the refresh alone.
    probes = 0;
    connector->localSettings(req(SharedFolderAction::list));
    EXPECT_EQ(probes, 2) << "iCloud Drive is NOT_DETERMINED and missing: not probed";
    EXPECT_EQ(store->state().folder(docs)->status, PermissionStatus::denied);
    EXPECT_EQ(store->state().folder(idOf("Desktop"))->status, PermissionStatus::granted)
        << "an UNKNOWN answer changes nothing";
    // Without an entry the probe grants again. The stored status was denied at this point, so this
    // covers the refused case, and shows that manifest() refreshes as well as the list request.
    answers.erase(place.home() / "Documents");
    connector->manifest();
    EXPECT_EQ(store->state().folder(docs)->status, PermissionStatus::granted);
}

TEST_F(FilesConnectorTest, LocalSettingsChangeTheListAndAlwaysTellTheDelegate) {
    using A = SharedFolderAction;
    const auto statusOf = [&](const std::string& name) {
        return store->state().folder(idOf(name))->status;
    };
    int told = 0;
    // Each request must add exactly one notification, even when it is refused or changes nothing,
    // and must answer with the list as it stands afterwards. Settings changes in this test have to
    // go through here, or told falls behind the delegate's count.
    const auto request = [&](SharedFolderRequest r) {
        SharedFolderReply reply = connector->localSettings(r);
        EXPECT_EQ(delegate->changes, ++told);
        EXPECT_EQ(reply.folders, connector->folderInfos());
        return reply;
    };

    // ASK_ALL probes wanted folders not yet determined; a missing folder keeps its status.
    answers[place.home() / "Desktop"] = PermissionStatus::denied;
    EXPECT_EQ(request(req(A::askAll)).error, std::nullopt);
    EXPECT_EQ(statusOf("Documents"), PermissionStatus::granted);
    EXPECT_EQ(statusOf("Desktop"), PermissionStatus::denied);
    EXPECT_EQ(statusOf("iCloud Drive"), PermissionStatus::notDetermined);

    // SET_WANTED: unknown or incomplete requests answer the list unchanged.
    const FilesConnectorState before = store->state();
    for (const SharedFolderRequest& r :
         {req(A::setWanted, "folder_none", true), req(A::setWanted, std::nullopt, true),
          req(A::setWanted, idOf("Desktop"), std::nullopt)}) {
        EXPECT_EQ(request(r).error, "That folder isn't in the list any more.");
    }
    EXPECT_EQ(store->state(), before);
    // Switching a refused folder on again asks again.
    answers.erase(place.home() / "Desktop");
    // Switched off and on again because the probe would now grant it: the status can only become
    // granted if switching on probes the folder anew.
    request(req(A::setWanted, idOf("Desktop"), false));
    EXPECT_FALSE(store->state().folder(idOf("Desktop"))->wanted);
    request(req(A::setWanted, idOf("Desktop"), true));
    EXPECT_TRUE(store->state().folder(idOf("Desktop"))->wanted);
    EXPECT_EQ(statusOf("Desktop"), PermissionStatus::granted);

    // ADD: refusals carry their sentence; a new folder is probed; the same folder by another
    // path is switched on again, not added twice.
    EXPECT_EQ(request(req(A::add)).error, "That isn't a folder Orvell can share.");
    EXPECT_EQ(request(req(A::add, std::nullopt, std::nullopt, place.home().native())).error,
              "Your home folder holds too much to share at once. Pick a folder inside it.");
    // Documents exists in the home, but a relative path is not resolved against it and is refused.
    EXPECT_EQ(request(req(A::add, std::nullopt, std::nullopt, "Documents")).error,
              "That isn't a folder Orvell can share.");
    const auto projects = place.folder("Projects");
    EXPECT_EQ(request(req(A::add, std::nullopt, std::nullopt, projects.native())).error,
              std::nullopt);
    // Takes a copy, since the pointer from folder() refers to stored state that the requests below
    // change, and the record itself is removed at the end.
    const SharedFolderRecord added = *store->state().folder(idOf("Projects"));
    EXPECT_EQ(added.origin, SharedFolderOrigin::chosen);
    EXPECT_EQ(added.path, projects.native());
    EXPECT_TRUE(added.wanted);
    EXPECT_TRUE(added.bookmark.has_value());
    EXPECT_EQ(added.status, PermissionStatus::granted);
    // Switched off so that adding it through the link has a visible effect. The count then stays
    // at 4, the three suggestions plus Projects.
    request(req(A::setWanted, added.folderId, false));
    std::filesystem::create_directory_symlink(projects, place.home() / "Documents/projects-link");
    request(req(A::add, std::nullopt, std::nullopt,
                (place.home() / "Documents/projects-link").native()));
    EXPECT_EQ(store->state().folders.size(), 4u);
    EXPECT_TRUE(store->state().folder(added.folderId)->wanted);
    // Adding the iCloud Drive folder finds its suggestion.
    std::filesystem::create_directories(SharedFolders::iCloudDrive(place.home()));
    request(
        req(A::add, std::nullopt, std::nullopt, SharedFolders::iCloudDrive(place.home()).native()));
    EXPECT_EQ(store->state().folders.size(), 4u);
    EXPECT_EQ(statusOf("iCloud Drive"), PermissionStatus::granted);

    // REMOVE.
    request(req(A::remove));
    // A remove request without an id leaves the list alone. Removing the same id twice, below, is
    // no error either.
    EXPECT_EQ(store->state().folders.size(), 4u);
    const SharedFolderReply removed = request(req(A::remove, added.folderId));
    EXPECT_EQ(removed.folders.size(), 3u);
    EXPECT_EQ(store->state().folder(added.folderId), nullptr);
    EXPECT_EQ(request(req(A::remove, added.folderId)).error, std::nullopt);
}

TEST_F(FilesConnectorTest, AChosenFolderIsFollowedWhenItIsRenamed) {
    const auto chosen = place.folder("Taxes");
    connector->localSettings(
        req(SharedFolderAction::add, std::nullopt, std::nullopt, chosen.native()));
    const std::string id = idOf("Taxes");
    // Following a renamed folder relies on its birth time to recognise it, so the rest can't hold
    // where none is kept.
    if (!FolderIdentity::of(chosen)->birth) {
        GTEST_SKIP() << "this file system keeps no birth times";
    }
    std::filesystem::rename(chosen, place.home() / "Taxes 2026");
    // folderInfos() itself notices the move and updates the stored path. The new folder comes
    // last, after the suggestions, and keeps the name it was added under.
    std::vector<SharedFolderInfo> infos = connector->folderInfos();
    EXPECT_EQ(infos.back().location, "~/Taxes 2026");
    EXPECT_EQ(infos.back().name, "Taxes");
    EXPECT_FALSE(infos.back().missing);
    EXPECT_EQ(store->state().folder(id)->path, (place.home() / "Taxes 2026").native());
    // Reads the file through a second store, since the first would show the new path even if it
    // had only changed in memory.
    EXPECT_EQ(FilesStateStore(place.stateFile(), place.home()).state().folder(id)->path,
              (place.home() / "Taxes 2026").native())
        << "saved";
}

TEST(FilesConnectorPartsTest, AConnectorWithoutAStoreKeepsItsStateInMemory) {
    FilesTestHome place;
    FilesConnectorParts parts;
    parts.home = place.home();
    // A fixed clock at 1500 microseconds, or 1.5 milliseconds. The expected 2 shows that the
    // fraction is not simply cut off, which would give 1.
    parts.now = [] {
        return std::chrono::system_clock::time_point(std::chrono::microseconds(1500));
    };
    FilesConnector connector(std::move(parts));
    EXPECT_EQ(connector.store().url(), std::nullopt);
    EXPECT_EQ(connector.nowMilliseconds(), 2);
    EXPECT_EQ(connector.localStatus(), ConnectorLocalStatus{});
    // The three suggested folders are there even without a store to load them from.
    EXPECT_EQ(connector.folderInfos().size(), 3u);
}

}  // namespace
}  // namespace orvell::files
