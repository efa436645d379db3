/*
 * Drives the Notes connector by direct method calls, with no service or IPC between the test and
 * the connector. Each test builds a fresh connector over its own temporary folder, with a delegate
 * that counts notifications. The tests that call tools first ask for automation and then set a
 * policy for the calling app, because a call depends on both. Tool calls go in as frames with JSON
 * arguments, and their answers must arrive before the call returns.
 */
#include <gtest/gtest.h>

#include "agents/notes/NotesAgentConnector.hpp"
#include "connectors/notes/AppleEventNotesScripting.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::notes {
namespace {

using orvell::testing::TemporaryFolder;

class CountingHub final : public ConnectorDelegate {
public:
    void connectorDidEmitEvent(const EventFrame&) override { ++events; }
    void connectorDidChange() override { ++changes; }
    void connectorDidSend(const SentMessageRecord&) override {}
    int events = 0;
    int changes = 0;
};

// Members are destroyed in reverse order, so the temporary folder is declared first to outlast the
// connector whose files lie in it.
struct Agent {
    TemporaryFolder folder;
    std::shared_ptr<NotesAgentConnector> hosted =
        NotesAgentConnector::make({folder / "data" / "Orvell Stand-ins" / "notes.sqlite",
                                   folder / "data" / "Orvell Notes" / "connector-state.json",
                                   folder / "config" / "Orvell" / "permissions.json"});
    std::shared_ptr<CountingHub> hub = std::make_shared<CountingHub>();

    Agent() { hosted->setDelegate(hub); }

    // The arguments must be the text of a JSON object. The agent is the same "app.one" that the
    // policies name; with another identifier the rules set by a test would not be for this caller.
    ResultFrame call(const std::string& tool, const std::string& arguments) {
        CallFrame frame;
        frame.id = "c";
        frame.connector = ConnectorID::notes;
        frame.tool = tool;
        frame.arguments = readJson(arguments).objectValue().value();
        frame.agent = CallAgent{"app.one", "One"};
        std::optional<ResultFrame> answer;
        // The completion writes to a local variable by reference, so it is only valid while this
        // method runs. Nothing here waits for a later answer.
        hosted->handle(frame, ResultCompletion([&](ResultFrame result) { answer = result; }));
        if (!answer) {
            // ASSERT macros cannot be used in a function that returns a value, so the failure is
            // recorded here and a failure frame is returned for the caller to go on with.
            ADD_FAILURE() << "no answer";
            return ResultFrame{"c", CallOutcome::failure({ConnectorErrorCode::internalError, ""})};
        }
        return *answer;
    }
    // The connector only labels the frame; the Notes rules inside are the same for any label. That
    // lets a test send a frame that differs from a valid one in its label alone.
    void allow(ConnectorID connector) {
        ConnectorPoliciesFrame<NotesRules> frame{connector, {}};
        NotesRules rules;
        rules.folders.mode = NotesFoldersMode::all;
        frame.agents.push_back(AgentPolicy<NotesRules>{"app.one", "One", AccessLevel::read, rules});
        hosted->setPolicies(frame);
    }
};

TEST(NotesAgentConnectorTest, NeedsAutomationUntilItIsAskedFor) {
    Agent agent;
    EXPECT_EQ(agent.hosted->manifest().state, ConnectorState::needsPermission);
    // Neither a missing kind nor the kind of another permission may grant anything, so the state
    // has to be unchanged after both.
    EXPECT_EQ(agent.hosted->requestPermission(std::nullopt), PermissionStatus::unknown);
    EXPECT_EQ(agent.hosted->requestPermission(PermissionKind::photos), PermissionStatus::unknown);
    EXPECT_EQ(agent.hosted->manifest().state, ConnectorState::needsPermission);
    EXPECT_EQ(agent.hosted->requestPermission(PermissionKind::automation),
              PermissionStatus::granted);
    EXPECT_EQ(agent.hosted->manifest().state, ConnectorState::ready);
    EXPECT_EQ(agent.hosted->localSettings("not json"), "{}");

    const std::vector<DiagnosticCheck> checks = agent.hosted->diagnostics();
    // The number is fixed, so adding or removing a diagnostic means changing it here.
    ASSERT_EQ(checks.size(), 5u);
    for (const DiagnosticCheck& check : checks) {
        EXPECT_TRUE(check.passed) << check.id;
    }
}

TEST(NotesAgentConnectorTest, DropsTheRulesOnAFrameOfAnotherConnector) {
    Agent agent;
    agent.hosted->requestPermission(PermissionKind::automation);
    agent.allow(ConnectorID::notes);
    EXPECT_TRUE(agent.call("list_notes", "{}").outcome.ifSuccess());
    // The permission request and the first policy frame together give one change; the next frame
    // brings the second.
    EXPECT_EQ(agent.hub->changes, 1);

    // A frame with the wrong label is not ignored: it clears the rules that were in force. The
    // call that succeeded above is therefore refused now, and the delegate still hears of a
    // change.
    agent.allow(ConnectorID::reminders);
    EXPECT_EQ(agent.hub->changes, 2);
    const ResultFrame refused = agent.call("list_notes", "{}");
    ASSERT_TRUE(refused.outcome.ifFailure());
    EXPECT_EQ(refused.outcome.ifFailure()->code, ConnectorErrorCode::hiddenByRules);
    EXPECT_EQ(refused.outcome.ifFailure()->message, "This Mac has no Notes rules for this app.");
    EXPECT_EQ(agent.hub->events, 0);
}

TEST(NotesAgentConnectorTest, ChangesNotesInTheStandInStore) {
    Agent agent;
    agent.hosted->requestPermission(PermissionKind::automation);
    // This is the app's own folder identifier, which is not the form that rules and tool arguments
    // use.
    const std::string folder = agent.hosted->app().foldersNamed("Notes").front();
    ConnectorPoliciesFrame<NotesRules> frame{ConnectorID::notes, {}};
    NotesRules rules;
    rules.folders.mode = NotesFoldersMode::all;
    rules.allowDelete = true;
    // The identifier is encoded with the key from the connector's own store, so that it matches
    // what the connector works out for the same folder.
    rules.changeFolderIds = {
        NotesIdentifierCodec(agent.hosted->connector().store().state().idKey.bytes)
            .folderId(folder)};
    frame.agents.push_back(AgentPolicy<NotesRules>{"app.one", "One", AccessLevel::write, rules});
    agent.hosted->setPolicies(frame);

    const ResultFrame created = agent.call(
        "create_note", R"({"folderId":")" + rules.changeFolderIds[0] + R"(","title":"Hello"})");
    ASSERT_TRUE(created.outcome.ifSuccess());
    const std::string noteId =
        JSONValue(*created.outcome.ifSuccess()).decoded<NoteChangeResult>().noteId;
    EXPECT_TRUE(agent.call("read_note", R"({"noteId":")" + noteId + R"("})").outcome.ifSuccess());
    EXPECT_TRUE(agent.call("delete_note", R"({"noteId":")" + noteId + R"("})").outcome.ifSuccess());
    // Deleting through the tool moves the note to this folder, so the one note created above must
    // be found there.
    const std::vector<std::string> bins = agent.hosted->app().foldersNamed("Recently Deleted");
    ASSERT_EQ(bins.size(), 1u);
    // The app belongs to the connector, so the shared pointer gets a deleter that does nothing;
    // the default one would delete the app a second time. Reading through the scripting layer
    // looks at the app itself and not at what the rules let a caller see.
    EXPECT_EQ(AppleEventNotesScripting(
                  std::shared_ptr<ScriptHost>(&agent.hosted->app(), [](ScriptHost*) {}))
                  .notes(bins[0])
                  .size(),
              1u);
}

}  // namespace
}  // namespace orvell::notes
