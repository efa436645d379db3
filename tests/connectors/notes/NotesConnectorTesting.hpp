/*
 * Each test starts from a connector wired to a freshly filled store in a temporary folder, and its
 * calls take one path. setPolicies turns per-app JSON into a policies frame, call turns a tool
 * name and JSON arguments into a call frame, and ok, okAs and failure unwrap the outcome,
 * recording a test failure when it is of the other kind. The clock and the permission status are
 * plain members read through lambdas, so a test changes them by assignment. Ids in arguments must
 * go through folderId or noteId first, because the tools do not take the ids Notes itself uses.
 */
#pragma once

// The Notes connector over the stand-in Notes app (the fixture of NotesFixture), an in-memory
// state store and a settable clock, with calls made as JSON call frames. "app.one" may write in
// every folder it sees and delete; rules are given per test as JSON.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/notes/AppleEventNotesScripting.hpp"
#include "connectors/notes/NotesConnector.hpp"
#include "connectors/notes/standin/StandInNotesApp.hpp"
#include "kit/protocol/json/JsonText.hpp"
#include "tests/support/NotesFixture.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::notes::testing {

using Time = std::chrono::system_clock::time_point;

// A fixed instant in whole milliseconds, so expected times can be computed exactly and a test can
// step over a limit by 1 ms.
inline const Time kBase = Time(std::chrono::milliseconds(1'700'000'000'000));

class RecordingDelegate final : public NotesConnectorDelegate {
public:
    void connectorDidChange() override { ++changes; }
    int changes = 0;
};

class NotesConnectorTest : public ::testing::Test {
protected:
    // The body runs after the member initialisers, so the connector already exists here.
    NotesConnectorTest() { setPolicies({{"app.one", "WRITE", allFolders()}}); }

    struct Policy {
        std::string agentId;
        std::string access;
        std::string rules;  // JSON
    };
    // The frame replaces the whole set: an app left out has no rules afterwards. The rules only
    // have to be JSON at this point; whether they have the right form is left to the connector,
    // which lets a test send rules that do not read.
    void setPolicies(const std::vector<Policy>& policies) {
        ConnectorPoliciesFrame<JSONValue> frame{ConnectorID::notes, {}};
        for (const Policy& policy : policies) {
            frame.agents.push_back(AgentPolicy<JSONValue>{
                policy.agentId, policy.agentId, fromRawValue<AccessLevel>(policy.access).value(),
                readJson(policy.rules)});
        }
        connector->setPolicies(frame);
    }
    // Every folder, shared and locked notes shown, no window, deletes allowed.
    static std::string allFolders(std::string_view extra = "") {
        // The extra text goes in before the closing brace, so it must begin with a comma, as in
        // ,"windowDays":7. It may repeat a key such as hideLocked; tests doing so rely on the
        // later value winning.
        return R"({"folders":{"mode":"ALL","folderIds":[]},"hideShared":false,"hideLocked":false,)"
               R"("allowDelete":true)" +
               std::string(extra) + "}";
    }
    // Only the folders given (Notes ids).
    std::string chosen(const std::vector<std::string>& notesFolderIds,
                       std::string_view extra = "") const {
        // Two ids become "A","B" and an empty list leaves folderIds as [], which chooses no
        // folder.
        std::string ids;
        for (const std::string& id : notesFolderIds) {
            ids += (ids.empty() ? "\"" : ",\"") + folderId(id) + "\"";
        }
        return R"({"folders":{"mode":"CHOSEN","folderIds":[)" + ids +
               R"(]},"hideShared":false,"hideLocked":false)" + std::string(extra) + "}";
    }

    // Built from the key in the store that the connector shares, so ids made here equal those in
    // its answers.
    NotesIdentifierCodec codec() const { return NotesIdentifierCodec(store->state().idKey.bytes); }
    std::string folderId(const std::string& notesId) const { return codec().folderId(notesId); }
    std::string noteId(const std::string& notesId) const { return codec().noteId(notesId); }

    ResultFrame call(std::string_view tool, std::string_view arguments = "{}",
                     std::optional<std::string> agent = "app.one",
                     ConnectorID connectorId = ConnectorID::notes) {
        CallFrame frame;
        frame.id = "call-1";
        frame.connector = connectorId;
        frame.tool = std::string(tool);
        // The arguments must be a JSON object; anything else has no object value to take.
        frame.arguments = readJson(arguments).objectValue().value();
        // Passing nullopt leaves the agent unset, which is a call that comes from no app.
        if (agent) {
            frame.agent = CallAgent{*agent, *agent};
        }
        frame.deadlineMilliseconds = 30'000;
        ResultFrame result = connector->handle(frame);
        EXPECT_EQ(result.id, "call-1");
        return result;
    }
    JSONObject ok(std::string_view tool, std::string_view arguments = "{}",
                  std::optional<std::string> agent = "app.one") {
        const ResultFrame result = call(tool, arguments, std::move(agent));
        // Recording the failure does not stop the test, so the caller goes on with an empty
        // object.
        if (const ConnectorFailure* failure = result.outcome.ifFailure()) {
            ADD_FAILURE() << tool << " failed: " << rawValue(failure->code) << " "
                          << failure->message;
            return {};
        }
        return *result.outcome.ifSuccess();
    }
    template <class T>
    T okAs(std::string_view tool, std::string_view arguments = "{}",
           std::optional<std::string> agent = "app.one") {
        const JSONObject object = ok(tool, arguments, std::move(agent));
        // An exception from decoding becomes a test failure and a default T, so T must be default
        // constructible.
        try {
            return JSONValue(object).decoded<T>();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "result did not read: " << error.what();
            return T{};
        }
    }
    ConnectorFailure failure(std::string_view tool, std::string_view arguments = "{}",
                             std::optional<std::string> agent = "app.one") {
        const ResultFrame result = call(tool, arguments, std::move(agent));
        if (const ConnectorFailure* failure = result.outcome.ifFailure()) {
            return *failure;
        }
        ADD_FAILURE() << tool
                      << " succeeded: " << writeJson(JSONValue(*result.outcome.ifSuccess()));
        return {};
    }
    // The handlers the stand-in ran since the last look.
    std::vector<StandInNotesRun> takeRuns() {
        // Copied before clearing, so the next call returns just the runs made in between.
        std::vector<StandInNotesRun> runs = app->runs();
        app->clearRuns();
        return runs;
    }

    // The order of these members matters: they are initialised top to bottom and later ones use
    // earlier ones, such as the folder for the store file, the clock for the app, and the app and
    // state store for the connector. Destruction goes the other way, so the folder outlasts what
    // was built in it.
    orvell::testing::TemporaryFolder folder;
    Time now = kBase;
    std::shared_ptr<StandInNotesApp> app =
        std::make_shared<StandInNotesApp>(folder / "notes.sqlite", nullptr, [this] { return now; });
    orvell::testing::NotesFixtureIds ids = orvell::testing::populateNotesFixture(*app, kBase);
    std::shared_ptr<NotesStateStore> store = std::make_shared<NotesStateStore>(std::nullopt);
    PermissionStatus automation = PermissionStatus::granted;
    std::shared_ptr<NotesConnector> connector = std::make_shared<NotesConnector>(
        std::make_shared<AppleEventNotesScripting>(app), store, [this] { return automation; },
        [this] { return now; });
};

}  // namespace orvell::notes::testing
