/*
 * Drives the account view models with fake HTTP, a fake browser session and a hand-run loop, so
 * neither the network nor real time plays a part. The setup tests script an answer, run a load
 * until the loop is idle, and then read the model's observable values. Observers count changes,
 * which shows that setting an equal value notifies nobody. The approval tests move the loop's
 * clock by hand and compare deadlines with it, then check that a request takes a single answer.
 */
#include "app/model/AccountViewModels.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "kit/protocol/json/JsonText.hpp"
#include "platform/runtime/ManualLoop.hpp"
#include "tests/support/FakeHttpClient.hpp"
#include "tests/support/FakeWebAuthSession.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::app {
namespace {

using namespace std::chrono_literals;

// Only the URL differs between two names, which is enough to make the documents unequal.
DeviceSetup setupNamed(std::string connector) {
    DeviceSetup setup{};
    setup.connectorURL = "https://orvell.test/" + connector;
    return setup;
}

struct SetupFixture {
    ManualLoop loop;
    FakeHttpClient http;
    FakeWebAuthSessions sessions;
    // The lambda is called on the spot, because the server's address has to be set before the
    // client is constructed.
    OrvellAccountClient client{[] {
                                   ServerConfiguration server;
                                   server.baseURL = "https://orvell.test";
                                   return server;
                               }(),
                               http, sessions, SignInDeviceInfo{}};
    std::optional<std::string> token = "tok-1";
    // The token is fetched through a function instead of being stored, so a test can clear `token`
    // and the next load sees it.
    AccountSetupViewModel model{client, [this] { return token; }};
    int setupChanges = 0;
    // Declared after the counter and the model it uses, so it is destroyed before them.
    Observation watch = model.setup.observe([this](const auto&) { ++setupChanges; });

    // The load has finished when this returns, because the loop runs until nothing is left to do.
    void load() {
        spawn(loop, model.load());
        loop.runUntilIdle();
    }
};

TEST(AccountSetupViewModelTests, LoadsKeepsTheLastDocumentOnFailureAndClearsWhenSignedOut) {
    SetupFixture f;
    f.http.answer("devices/setup", 200, writeJson(toJson(setupNamed("a"))));
    f.load();
    EXPECT_EQ(f.model.setup.get(), setupNamed("a"));
    EXPECT_EQ(f.model.loadError.get(), std::nullopt);
    EXPECT_EQ(f.http.requests.at(0).headers, (HttpHeaders{{"Authorization", "Bearer tok-1"}}));

    // A failed answer's own message becomes the error text, while the document from the previous
    // load stays.
    f.http.answer("devices/setup", 503, R"({"message":"Try later"})");
    f.load();
    EXPECT_EQ(f.model.setup.get(), setupNamed("a"));
    EXPECT_EQ(f.model.loadError.get(), "Try later");

    f.http.failAll("The request timed out.");
    f.load();
    EXPECT_EQ(f.model.loadError.get(), "The request timed out.");

    // Signed out, a load drops the document and sends no request. It leaves the error of the
    // earlier load in place.
    f.token.reset();
    const std::size_t sent = f.http.requests.size();
    f.load();
    EXPECT_EQ(f.model.setup.get(), std::nullopt);
    EXPECT_EQ(f.model.loadError.get(), "The request timed out.");
    EXPECT_EQ(f.http.requests.size(), sent);

    SetupFixture g;
    // With an empty body there is no message to show, so the text is made from the status code.
    g.http.answer("devices/setup", 500, "");
    g.load();
    EXPECT_EQ(g.model.loadError.get(), "Orvell answered 500.");
    g.http.answer("devices/setup", 200, writeJson(toJson(setupNamed("b"))));
    g.load();
    EXPECT_EQ(g.model.setup.get(), setupNamed("b"));
    EXPECT_EQ(g.model.loadError.get(), std::nullopt);
    // The failed load left `setup` empty, so the first "b" was the single change; this load brings
    // an equal document.
    g.load();
    EXPECT_EQ(g.setupChanges, 1);  // the same document again notifies nobody
}

TEST(SentMessagesViewModelTests, AnEqualListNotifiesNobody) {
    testing::TemporaryFolder folder;
    SentMessagesViewModel model(SentMessageLog(folder / "sent.json"));
    int changes = 0;
    Observation watch = model.records.observe([&](const auto&) { ++changes; });
    SentMessageRecord record{};
    record.agentId = "a";
    record.text = "hi";
    record.sentAtMilliseconds = 5;
    record.outcome = "SENT";
    // The second call passes an equal list and must not count, so only the change from empty to
    // one record does. Emptying the list afterwards is a real change again.
    model.records.set({record});
    model.records.set({record});
    EXPECT_EQ(changes, 1);
    model.records.set({});
    EXPECT_EQ(changes, 2);
}

TEST(SendApprovalViewModelTests, DeadlineIsOneSecondBeforeTheAgentGivesUpAndAtLeastOneSecond) {
    struct Case {
        std::int64_t timeoutMilliseconds;
        MainLoop::Duration expected;
    };
    // One second is taken off, then the result is held between 1 s and 24 h. So 2500 ms gives 1500
    // ms, while 1500 ms would give 500 ms and is raised to 1 s. The last case leaves 86,405,000
    // ms, more than the 86,400,000 ms in a day, and is capped. Taking 1000 from the smallest
    // 64-bit value would overflow, so the limits must hold there too.
    const std::vector<Case> cases{
        {20000, 19s},
        {2500, 1500ms},
        {1500, 1s},
        {1000, 1s},
        {0, 1s},
        {-5, 1s},
        {std::numeric_limits<std::int64_t>::min(), 1s},
        {std::numeric_limits<std::int64_t>::max(), 24h},
        {86'401'000 + 5000, 24h},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeoutMilliseconds);
        ManualLoop loop;
        // Moving the clock first makes sure the deadline counts from the loop's current time and
        // not from its start.
        loop.advance(3s);
        SendApprovalViewModel model(
            loop,
            SendApprovalRequest{.agentName = "a",
                                .chatName = "c",
                                .text = "t",
                                .timeoutMilliseconds = c.timeoutMilliseconds},
            [](bool) {});
        EXPECT_EQ(model.deadline - loop.now(), c.expected);
    }
}

TEST(SendApprovalViewModelTests, EachRequestHasItsOwnIdAndIsAnsweredOnce) {
    ManualLoop loop;
    const SendApprovalRequest request{
        .agentName = "Claude", .chatName = "Ann", .text = "hi", .timeoutMilliseconds = 20000};
    std::vector<bool> answers;
    SendApprovalViewModel first(loop, request, [&](bool send) { answers.push_back(send); });
    SendApprovalViewModel second(loop, request, [](bool) {});
    // The two models get the same request, so the id is what tells them apart.
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(first.request, second.request);

    EXPECT_TRUE(first.hasReply.get());
    EXPECT_TRUE(first.answer(true));
    // A later answer is refused with false and doesn't reach the callback, even though it differs
    // from the first.
    EXPECT_FALSE(first.answer(false));
    EXPECT_FALSE(first.hasReply.get());
    EXPECT_EQ(answers, std::vector<bool>{true});
}

}  // namespace
}  // namespace orvell::app
