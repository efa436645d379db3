/*
 * Runs the connector client against a fake agent on a loop whose clock moves only when a test
 * advances it, so limits of up to a day are checked without waiting. A Fixture holds the loop, the
 * agent, the endpoint and the client. A test scripts the agent first and then calls start(), which
 * spawns the client's task and returns an Outcome that stays empty until the task finishes. The
 * operations() table describes requests with their selector, time-out, reply and expected text, so
 * that one test can put each through the same situations. The other tests cover deadlines, strict
 * decoding, refused peers and the endpoint's incoming side.
 */
#include "app/model/ConnectorClient.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/protocol/xpc/ConnectorPayload.hpp"
#include "platform/logging/Logger.hpp"
#include "platform/runtime/ManualLoop.hpp"
#include "tests/support/FakeAgent.hpp"

namespace orvell::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgent;

// The outcome of a started task, once it finished.
template <class T>
struct Outcome {
    // Empty means the task is still running. Tasks such as manifest() return an optional
    // themselves, which gives two layers: an empty outer one is unfinished, an empty inner one
    // finished without a result.
    std::optional<T> value;
};

// Bridges a task with a result to spawn(), which is given a Task<void>. The shared pointer is
// taken by value so that the coroutine's frame keeps the outcome alive while it is suspended.
template <class T>
Task<void> keep(Task<T> task, std::shared_ptr<Outcome<T>> outcome) {
    outcome->value = co_await std::move(task);
}

// Runs whatever is ready before returning, without letting a time-out pass. An answer that is
// available at once is therefore already in the outcome, and a later one appears there when the
// test advances the loop.
template <class T>
std::shared_ptr<Outcome<T>> start(ManualLoop& loop, Task<T> task) {
    auto outcome = std::make_shared<Outcome<T>>();
    spawn(loop, keep<T>(std::move(task), outcome));
    loop.runUntilIdle();
    return outcome;
}

// The order of the members matters: the agent takes the loop, and the client takes the endpoint,
// the loop and the agent, so each must be declared after what it uses. The callbacks capture this,
// so a Fixture has to stay where it was made.
struct Fixture {
    ManualLoop loop;
    std::shared_ptr<FakeAgent> agent = std::make_shared<FakeAgent>(loop);
    std::vector<SendApprovalRequest> approvals;
    std::shared_ptr<ConnectorClientEndpoint> endpoint = std::make_shared<ConnectorClientEndpoint>(
        nullptr, nullptr, nullptr, [this](SendApprovalRequest request, auto answer) {
            // Records the request and approves it at once. A false answer seen by a test therefore
            // comes from the endpoint, not from this callback.
            approvals.push_back(request);
            answer(true);
        });
    std::shared_ptr<ConnectorClient> client =
        std::make_shared<ConnectorClient>(ConnectorDescriptor::messages(), endpoint, loop, agent);
    int reconnects = 0;

    Fixture() {
        client->onReconnect = [this] { ++reconnects; };
    }
};

// The id is fixed at c1 because the expected texts below contain it. The deadline is in
// milliseconds and becomes the client's time-out for the call.
CallFrame callFrame(std::int64_t deadline) {
    CallFrame call;
    call.id = "c1";
    call.tool = "search";
    call.deadlineMilliseconds = deadline;
    return call;
}

// The failure the client makes up itself when no usable answer arrives. It carries the id of the
// call, not one from the agent.
const std::string kInternal =
    R"({"error":{"code":"INTERNAL","message":"Orvell Messages didn't answer on the Mac."},"id":"c1","ok":false})";
// Serves both as the agent's reply and as the expected text after decoding and encoding again, so
// its keys and their order must match the encoder's output exactly.
const std::string kManifest =
    R"({"events":[],"id":"messages","name":"Messages","permissions":[],"state":"READY","tools":[],"version":"1"})";

// One operation, its answer as the agent sends it, and its result as text.
struct Operation {
    const char* name;
    const char* selector;
    // The limit the client is expected to apply. The tests step to one millisecond before it and
    // then onto it, so an approximate value would fail.
    MainLoop::Duration timeout;
    // Empty for operations whose reply carries no data. The test with unreadable replies uses this
    // to choose which result to expect.
    std::string reply;
    // Starts the operation on the given fixture and turns its result into text, so that results of
    // different types fit in one table. It can be run more than once on the same fixture.
    std::function<std::shared_ptr<Outcome<std::string>>(Fixture&)> run;
    std::string answered;
    // The text expected when the agent is silent, gone or unreachable until the time-out.
    std::string fallback;
};

// Both parameters are taken by value because they must survive the suspension at co_await; the
// lambdas passed as show are temporaries of the caller.
template <class T>
Task<std::string> text(Task<T> task, std::function<std::string(const T&)> show) {
    T value = co_await std::move(task);
    co_return show(value);
}

template <class T>
std::string optionalText(const std::optional<T>& value, std::function<std::string(const T&)> show) {
    return value ? show(*value) : "none";
}

std::vector<Operation> operations() {
    // The rows capture this by copy, since they are used after operations() has returned.
    auto boolText = [](const bool& b) { return std::string(b ? "true" : "false"); };
    return {
        {"manifest", "manifestWithReply:", 10s, kManifest,
         [](Fixture& f) {
             return start(f.loop, text<std::optional<ConnectorManifest>>(
                                      f.client->manifest(), [](const auto& m) {
                                          return m ? ConnectorPayload::encode(*m) : "none";
                                      }));
         },
         kManifest, "none"},
        {"setPolicies", "setPolicies:reply:", 10s, "",
         [boolText](Fixture& f) {
             return start(f.loop, text<bool>(f.client->setPolicies("{}"), boolText));
         },
         "true", "false"},
        {"call", "call:reply:", 2500ms, R"({"id":"c1","ok":true,"value":{"n":1}})",
         [](Fixture& f) {
             // The 2500 here must equal the row's 2500ms, because this operation's time-out comes
             // from the frame and not from the client.
             return start(f.loop, text<ResultFrame>(f.client->call(callFrame(2500)),
                                                    [](const ResultFrame& r) {
                                                        return ConnectorPayload::encode(r);
                                                    }));
         },
         R"({"id":"c1","ok":true,"value":{"n":1}})", kInternal},
        {"diagnostics", "diagnosticsWithReply:", 30s, R"([{"id":"a","passed":true,"title":"A"}])",
         [](Fixture& f) {
             return start(f.loop, text<std::optional<std::vector<DiagnosticCheck>>>(
                                      f.client->diagnostics(), [](const auto& c) {
                                          return c ? std::to_string(c->size()) : "none";
                                      }));
         },
         "1", "none"},
        {"replayEvents with an id", "replayEventsAfterEventId:reply:", 30s, "",
         [boolText](Fixture& f) {
             return start(f.loop, text<bool>(f.client->replayEvents("e7"), boolText));
         },
         "true", "false"},
        {"replayEvents without an id", "replayEventsAfterEventId:reply:", 30s, "",
         [boolText](Fixture& f) {
             // Shares its selector with the row above; the two differ only in whether an event id
             // is passed.
             return start(f.loop, text<bool>(f.client->replayEvents(std::nullopt), boolText));
         },
         "true", "false"},
        {"localStatus", "localStatusWithReply:", 10s,
         R"({"sendingPaused":[{"agentId":"a","name":"A","pausedAtMilliseconds":5}]})",
         [](Fixture& f) {
             return start(f.loop, text<std::optional<ConnectorLocalStatus>>(
                                      f.client->localStatus(), [](const auto& s) {
                                          // Reads the agent id from inside the first entry, which
                                          // shows that the nested list was decoded and not just
                                          // the outer object.
                                          return s ? s->sendingPaused.at(0).agentId : "none";
                                      }));
         },
         "a", "none"},
        {"resumeSending", "resumeSendingWithAgentId:reply:", 10s, "",
         [boolText](Fixture& f) {
             return start(f.loop, text<bool>(f.client->resumeSending("a"), boolText));
         },
         "true", "false"},
        {"requestPermission", "requestPermission:reply:", 180s, "GRANTED",
         [](Fixture& f) {
             // The reply is a plain word, not JSON, and comes back as it is. An unreadable reply
             // must still end as none.
             return start(f.loop, text<std::optional<std::string>>(
                                      f.client->requestPermission(PermissionKind::contacts),
                                      [](const auto& s) { return s.value_or("none"); }));
         },
         "GRANTED", "none"},
        {"shareFolders", "localSettings:reply:", 180s, R"({"folders":[]})",
         [](Fixture& f) {
             // Uses the same selector as the appleAccount row but 180 s instead of 10 s, so the
             // time-out belongs to the operation and not to the selector. The text 0 is a decoded
             // empty list, which differs from none.
             return start(f.loop,
                          text<std::optional<SharedFolderReply>>(
                              f.client->shareFolders(SharedFolderRequest{}), [](const auto& r) {
                                  return r ? std::to_string(r->folders.size()) : "none";
                              }));
         },
         "0", "none"},
        {"appleAccount", "localSettings:reply:", 10s, R"({"appleAccount":"me@example.com"})",
         [](Fixture& f) {
             return start(f.loop, text<std::optional<std::string>>(
                                      f.client->appleAccount(),
                                      [](const auto& s) { return s.value_or("none"); }));
         },
         "me@example.com", "none"},
    };
}

// Each situation has its own block and its own Fixture, so the clock, the connection and the list
// of sent messages start fresh.
TEST(ConnectorClientTest, EachOperationAnswersInTimeOrFallsBackExactlyAtItsTimeOut) {
    for (const Operation& op : operations()) {
        SCOPED_TRACE(op.name);
        {
            Fixture f;
            f.agent->answer(op.selector, op.reply);
            auto outcome = op.run(f);
            f.loop.runUntilIdle();
            // Comparing the optional with a string also fails while it is empty, so this checks
            // that the operation finished as well as what it returned.
            EXPECT_EQ(outcome->value, op.answered);
            ASSERT_EQ(f.agent->sent().size(), 1u);
            EXPECT_EQ(f.agent->sent()[0].selector, op.selector);
        }
        {
            // Answered only after the time-out: the fallback comes at the time-out, the late
            // answer is dropped.
            Fixture f;
            // For a 10 s operation the reply is due at 11 s. At 9.999 s the outcome is still
            // empty, at 10 s it holds the fallback, and at 12 s, after the reply came, it must be
            // unchanged.
            f.agent->answerAfter(op.selector, op.timeout + 1s, op.reply);
            auto outcome = op.run(f);
            f.loop.advance(op.timeout - 1ms);
            EXPECT_FALSE(outcome->value.has_value());
            f.loop.advance(1ms);
            EXPECT_EQ(outcome->value, op.fallback);
            f.loop.advance(2s);
            EXPECT_EQ(outcome->value, op.fallback);
        }
        {
            Fixture f;
            f.agent->never(op.selector);
            auto outcome = op.run(f);
            f.loop.advance(op.timeout);
            EXPECT_EQ(outcome->value, op.fallback);
        }
        {
            // Declared before the Fixture so that it is destroyed after it and also covers what is
            // logged while the client is torn down.
            ScopedLogCapture log;
            Fixture f;
            f.agent->garbage(op.selector);
            auto outcome = op.run(f);
            f.loop.runUntilIdle();
            // A reply without data is an answer; one with data that doesn't read is not.
            EXPECT_EQ(outcome->value, op.reply.empty() ? op.answered : op.fallback);
            EXPECT_TRUE(log.messages().empty());
        }
        {
            ScopedLogCapture log;
            Fixture f;
            f.agent->never(op.selector);
            auto outcome = op.run(f);
            // The request is already waiting when the agent goes away. The clock isn't advanced
            // afterwards, so the fallback comes from the lost connection and not from the
            // time-out.
            f.agent->crash();
            f.loop.runUntilIdle();
            EXPECT_EQ(outcome->value, op.fallback);
            EXPECT_EQ(f.reconnects, 1);
            EXPECT_TRUE(log.contains("Orvell Messages restarted"));
            EXPECT_TRUE(log.contains("XPC error: The agent went away."));
            EXPECT_TRUE(f.client->hasConnection());
        }
        {
            ScopedLogCapture log;
            Fixture f;
            // An absent agent doesn't fail the request early: it waits out its whole time-out.
            // Only after that is the connection given up, which is why the log is checked again
            // 200 ms later.
            f.agent->setMissing(true);
            auto outcome = op.run(f);
            f.loop.advance(op.timeout - 1ms);
            EXPECT_FALSE(outcome->value.has_value());
            EXPECT_FALSE(log.contains("Orvell Messages connection invalidated"));
            f.loop.advance(1ms);
            EXPECT_EQ(outcome->value, op.fallback);
            f.loop.advance(200ms);
            EXPECT_TRUE(log.contains("Orvell Messages connection invalidated"));
            EXPECT_FALSE(f.client->hasConnection());
            // The next request makes a new connection.
            f.agent->setMissing(false);
            f.agent->answer(op.selector, op.reply);
            // Read just before the second request, so that the comparison counts only the
            // connection this request opens, however many attempts came earlier.
            const int opened = f.agent->connectionsOpened();
            auto next = op.run(f);
            f.loop.runUntilIdle();
            EXPECT_EQ(next->value, op.answered);
            EXPECT_EQ(f.agent->connectionsOpened(), opened + 1);
        }
        {
            // The agent's service appears 2 s after the request.
            Fixture f;
            f.agent->setMissing(true);
            f.agent->answer(op.selector, op.reply);
            auto outcome = op.run(f);
            // The total of 2.1 s stays below the shortest time-out in the table, the 2.5 s of the
            // call, so the same steps suit all rows. The last 100 ms leave the client time to try
            // again.
            f.loop.advance(2s);
            f.agent->setMissing(false);
            f.loop.advance(100ms);
            EXPECT_EQ(outcome->value, op.answered);
        }
    }
}

TEST(ConnectorClientTest, AnswersEveryCallUnderItsOwnId) {
    Fixture f;
    // This result is made without knowing the call's id. The client has to put c1 on it, or the
    // caller couldn't match the answer to its call.
    f.agent->answer("call:reply:",
                    ConnectorPayload::encode(ConnectorPayload::undecodableCallResult()));
    auto outcome = start(f.loop, f.client->call(callFrame(1000)));
    f.loop.runUntilIdle();
    ASSERT_TRUE(outcome->value.has_value());
    EXPECT_EQ(
        ConnectorPayload::encode(*outcome->value),
        R"({"error":{"code":"INVALID_ARGUMENT","message":"The call didn't decode."},"id":"c1","ok":false})");
}

TEST(ConnectorClientTest, BoundsTheCallsDeadline) {
    {
        // 0: the failure at the next turn, unless the reply is already there.
        Fixture f;
        // The reply is due 1 ms after the request, but a deadline of 0 has already run out by
        // then, so running the loop until idle gives the failure.
        f.agent->answerAfter("call:reply:", 1ms, R"({"id":"c1","ok":true,"value":{}})");
        auto outcome = start(f.loop, f.client->call(callFrame(0)));
        f.loop.runUntilIdle();
        ASSERT_TRUE(outcome->value.has_value());
        EXPECT_EQ(ConnectorPayload::encode(*outcome->value), kInternal);
    }
    // The time-out is kept between zero and 24 hours: -5 becomes 0 and INT64_MAX becomes a day.
    EXPECT_EQ(ConnectorClient::callTimeout(-5), MainLoop::Duration::zero());
    EXPECT_EQ(ConnectorClient::callTimeout(INT64_MAX), std::chrono::hours(24));
    {
        Fixture f;
        f.agent->never("call:reply:");
        auto outcome = start(f.loop, f.client->call(callFrame(INT64_MAX)));
        f.loop.advance(std::chrono::hours(24) - 1ms);
        EXPECT_FALSE(outcome->value.has_value());
        f.loop.advance(1ms);
        ASSERT_TRUE(outcome->value.has_value());
        EXPECT_EQ(ConnectorPayload::encode(*outcome->value), kInternal);
    }
}

TEST(ConnectorClientTest, ReadsLocalSettingsRepliesStrictly) {
    Fixture f;
    // An empty object is valid JSON but has neither appleAccount nor folders. Both requests must
    // finish, yet without a result.
    f.agent->answer("localSettings:reply:", "{}");
    auto account = start(f.loop, f.client->appleAccount());
    auto folders = start(f.loop, f.client->shareFolders(SharedFolderRequest{}));
    f.loop.runUntilIdle();
    ASSERT_TRUE(account->value.has_value());
    EXPECT_EQ(*account->value, std::nullopt);
    ASSERT_TRUE(folders->value.has_value());
    EXPECT_EQ(*folders->value, std::nullopt);
    ASSERT_EQ(f.agent->sent().size(), 2u);
    // Both requests use one selector, so the agent can tell them apart only by this argument. A
    // SharedFolderRequest left at its defaults is sent as LIST.
    EXPECT_EQ(f.agent->sent()[0].argument, R"({"appleAccount":true})");
    EXPECT_EQ(f.agent->sent()[1].argument, R"({"action":"LIST"})");
}

TEST(ConnectorClientTest, AcknowledgesOneWayAndWaitsForAStartingAgent) {
    Fixture f;
    f.agent->setMissing(true);
    // Nothing is returned to wait for, so the only evidence is the message itself. It is held for
    // the second in which the agent is missing and must arrive within 100 ms of its return.
    f.client->acknowledgeEvent("e1");
    f.loop.advance(1s);
    f.agent->setMissing(false);
    f.loop.advance(100ms);
    ASSERT_FALSE(f.agent->sent().empty());
    EXPECT_EQ(f.agent->sent().back().selector, "acknowledgeEvent:");
    EXPECT_EQ(f.agent->sent().back().argument, "e1");
}

TEST(ConnectorClientTest, ARefusedPeerIsInvalidationAtOnce) {
    ScopedLogCapture log;
    Fixture f;
    // A refusal differs from a missing agent: there is no waiting for the time-out, so the
    // fallback, the log entry and the dropped connection are expected without advancing the clock.
    f.agent->setRefusing(true);
    auto outcome = start(f.loop, f.client->setPolicies("{}"));
    f.loop.runUntilIdle();
    EXPECT_EQ(outcome->value, false);
    EXPECT_TRUE(log.contains("Orvell Messages connection invalidated"));
    EXPECT_FALSE(f.client->hasConnection());
}

TEST(ConnectorClientTest, TheEndpointDecodesWhatTheAgentSends) {
    Fixture f;
    std::vector<bool> answers;
    auto answerTo = [&](std::string data) {
        f.endpoint->connectorRequestsSendApproval(
            std::move(data), XPCReply<bool>([&](bool b) { answers.push_back(b); }));
    };
    // The object lacks the request's fields, so the endpoint answers false itself and the approval
    // callback isn't called.
    answerTo("{}");
    EXPECT_EQ(answers, std::vector<bool>{false});
    EXPECT_TRUE(f.approvals.empty());
    answerTo(R"({"agentName":"A","chatName":"C","text":"t","timeoutMilliseconds":20000})");
    EXPECT_EQ(answers, (std::vector<bool>{false, true}));
    ASSERT_EQ(f.approvals.size(), 1u);
    EXPECT_EQ(f.approvals[0].chatName, "C");
    // Events and sent records that don't read are dropped, and callbacks may be missing.
    f.endpoint->connectorDidEmitEvent("nope");
    f.endpoint->connectorDidSend("nope");
    // Carries no data that could be rejected, so this call reaches the point where the callback,
    // null in this Fixture, would be used.
    f.endpoint->connectorDidChange();
}

// Both clients share the loop and the endpoint, and differ in their agent and descriptor. The
// clock isn't advanced, so the quick answer must arrive while the silent request is still waiting.
TEST(ConnectorClientTest, OneSilentAgentNeverDelaysAnother) {
    ManualLoop loop;
    auto silent = std::make_shared<FakeAgent>(loop);
    auto quick = std::make_shared<FakeAgent>(loop);
    silent->never("manifestWithReply:");
    quick->answer("manifestWithReply:", kManifest);
    auto endpoint = std::make_shared<ConnectorClientEndpoint>(nullptr, nullptr, nullptr, nullptr);
    auto a =
        std::make_shared<ConnectorClient>(ConnectorDescriptor::messages(), endpoint, loop, silent);
    auto b = std::make_shared<ConnectorClient>(ConnectorDescriptor::notes(), endpoint, loop, quick);
    auto slow = start(loop, a->manifest());
    auto fast = start(loop, b->manifest());
    loop.runUntilIdle();
    EXPECT_FALSE(slow->value.has_value());
    ASSERT_TRUE(fast->value.has_value());
    // The outer optional says the task finished, the inner one that a manifest was decoded. The
    // text names messages although this client is for notes, so the client doesn't compare the
    // two.
    EXPECT_TRUE(fast->value->has_value());
}

}  // namespace
}  // namespace orvell::app
