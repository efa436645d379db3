// The account client against the development service on loopback, through the real HTTP client
// and the loopback browser session.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <exception>

#include "app/model/OrvellAccountClient.hpp"
#include "devservice/DevService.hpp"
#include "kit/protocol/setup/URLParts.hpp"
#include "platform/logging/Logger.hpp"
#include "platform/runtime/AsioLoop.hpp"
#include "platform/runtime/OneShot.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::app {
namespace {

using namespace std::chrono_literals;

// A service, an HTTP client and an account client wired together for one test. The members are
// declared so that what `client` is given, `http` and `sessions`, is destroyed after it.
struct EndToEnd {
    testing::TemporaryFolder folder;
    DevService service{DevServiceOptions{
        .port = 0, .accountLabel = "tester@localhost", .stateFolder = folder / "service"}};
    AsioLoop loop;
    BeastHttpClient http;
    LoopbackAuthSessionFactory sessions{http};
    std::unique_ptr<OrvellAccountClient> client;

    EndToEnd() {
        // The service listens on a port the system picks, so it must be started before its base
        // URL is read. That is also why `client` is made in the body rather than in an
        // initializer.
        service.start();
        ServerConfiguration server;
        server.baseURL = service.baseURL();
        client = std::make_unique<OrvellAccountClient>(
            server, http, sessions,
            SignInDeviceInfo{
                .name = "Test Mac",
                .osVersion = "12.0.0",
                .appVersion = "1.0",
                .installationId = [] { return "7d0c5b7e-0000-4000-8000-000000000001"; }});
    }

    // Runs `task` on the loop until it ends, with a generous guard.
    void run(Task<void> task) {
        bool finished = false;
        // The lambda captures nothing and takes pointers as parameters. A coroutine keeps its
        // parameters in its own frame, while captures would live in the lambda object and could be
        // gone when it resumes.
        auto body = [](Task<void> inner, bool* done, AsioLoop* loop) -> Task<void> {
            co_await std::move(inner);
            *done = true;
            // Reached only when the inner task ends without throwing, and after the flag is set,
            // so run() can tell a finished task from the guard.
            loop->stop();
        };
        spawn(loop, body(std::move(task), &finished, &loop));
        TimerHandle guard = loop.after(60s, [this] { loop.stop(); });
        loop.run();
        // Without this the timer would stay armed and could stop the loop in the middle of a later
        // run().
        guard.cancel();
        ASSERT_TRUE(finished);
    }
};

TEST(AccountEndToEndTests, SignsInUsesTheCredentialsAndSignsOut) {
    // Capturing starts before the client is made, so the search at the end also covers what is
    // logged during sign-in.
    ScopedLogCapture capture;
    EndToEnd e;
    std::optional<DeviceCredentials> credentials;
    std::optional<DeviceSetup> setup;
    std::optional<std::string> webCode;
    std::optional<SignInError> afterSignOut;

    // The steps depend on each other: signing in gives the token that the setup, web code and
    // sign-out calls use. The last call uses the same token once more after sign-out, so it must
    // be refused. Results go out through pointers to the test's locals, which outlive the
    // coroutine because run() waits for it.
    auto flow = [](EndToEnd* e, std::optional<DeviceCredentials>* credentials,
                   std::optional<DeviceSetup>* setup, std::optional<std::string>* webCode,
                   std::optional<SignInError>* afterSignOut) -> Task<void> {
        *credentials = co_await e->client->signIn();
        *setup = co_await e->client->deviceSetup((*credentials)->deviceToken);
        *webCode = co_await e->client->webSessionCode((*credentials)->deviceToken);
        co_await e->client->signOut((*credentials)->deviceToken);
        try {
            (void)co_await e->client->deviceSetup((*credentials)->deviceToken);
        } catch (const SignInError& error) {
            *afterSignOut = error;
        }
    };
    e.run(flow(&e, &credentials, &setup, &webCode, &afterSignOut));

    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials->accountLabel, "tester@localhost");
    EXPECT_FALSE(credentials->deviceId.empty());
    EXPECT_FALSE(credentials->deviceToken.empty());
    ASSERT_TRUE(setup);
    ASSERT_TRUE(webCode);
    EXPECT_FALSE(webCode->empty());
    // The code is looked up in the parsed query instead of searched for in the text, so it has to
    // be the value of the item called "code".
    const std::optional<std::string> sessionURL = e.client->sessionURL(*webCode, "/accounts");
    ASSERT_TRUE(sessionURL);
    auto parts = URLParts::absolute(*sessionURL);
    EXPECT_EQ(parts->firstItem("code")->value, *webCode);
    ASSERT_TRUE(afterSignOut);
    // The kind shows that the service answered and refused; a failed connection wouldn't come with
    // a 401.
    EXPECT_EQ(afterSignOut->kind(), SignInError::Kind::server);
    EXPECT_EQ(afterSignOut->status(), 401);

    // The device token and the web code give access to the account, so neither may appear in a log
    // line.
    for (const std::string& line : capture.messages()) {
        EXPECT_EQ(line.find(credentials->deviceToken), std::string::npos) << line;
        EXPECT_EQ(line.find(*webCode), std::string::npos) << line;
    }
}

TEST(AccountEndToEndTests, LoopbackSessionRefusesAnythingButLoopbackHttp) {
    EXPECT_TRUE(LoopbackAuthSession::isLoopbackHttp("http://127.0.0.1:8795/mac/sign-in"));
    EXPECT_TRUE(LoopbackAuthSession::isLoopbackHttp("http://localhost/x"));
    for (const char* url :
         {"https://127.0.0.1/x", "http://orvell.test/x", "http://127.0.0.2/x",
          "http://user@127.0.0.1/x", "http://127.0.0.1.evil.test/x", "nonsense"}) {
        EXPECT_FALSE(LoopbackAuthSession::isLoopbackHttp(url)) << url;
    }
    BeastHttpClient http;
    LoopbackAuthSession remote(http, "https://orvell.test/mac/sign-in", "orvell-mac");
    // start() answers false for an address that isn't loopback http, instead of reporting through
    // the callback.
    EXPECT_FALSE(remote.start([](WebAuthResult) {}));
}

TEST(AccountEndToEndTests, AnswersOtherThanACallbackRedirectCannotStart) {
    EndToEnd e;
    // The sign-in page answers 200 with JSON where a redirect to the callback is expected, so
    // signIn() must fail with couldNotStart.
    e.service.setScriptedAnswer("/mac/sign-in", 200, R"({"ok":true})");
    std::optional<SignInError> failure;
    auto flow = [](EndToEnd* e, std::optional<SignInError>* failure) -> Task<void> {
        try {
            (void)co_await e->client->signIn();
        } catch (const SignInError& error) {
            *failure = error;
        }
    };
    e.run(flow(&e, &failure));
    EXPECT_EQ(failure, SignInError::couldNotStart());
}

// Turns the callback into a blocking call. The caller's thread is held in waitFor(), so the answer
// has to arrive on another thread. The callback owns a copy of the OneShot that shares its result,
// so an answer after the guard doesn't touch this function's locals.
HttpResult fetchBlocking(HttpClient& http, HttpRequest request) {
    OneShot<HttpResult> answer;
    http.send(std::move(request),
              [answer](HttpResult result) { answer.resolve(std::move(result)); });
    std::optional<HttpResult> result = answer.waitFor(60s);
    if (!result) {
        return HttpTransportError("no answer within the guard");
    }
    return std::move(*result);
}

TEST(HttpClientTests, AnswersRedirectsAsTheyAreAndRefusesHugeBodiesAndDeadPeers) {
    testing::TemporaryFolder folder;
    DevService service{DevServiceOptions{.port = 0, .stateFolder = folder / "service"}};
    service.start();
    BeastHttpClient http;

    // A client that followed redirects would not come back with the 302 itself, so the status and
    // the body show that it was passed on as it is.
    service.setScriptedAnswer("/devices/setup", 302, "{}");
    HttpResult redirect = fetchBlocking(http, {.url = service.baseURL() + "/devices/setup"});
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(redirect));
    EXPECT_EQ(std::get<HttpResponse>(redirect).status, 302);
    EXPECT_EQ(std::get<HttpResponse>(redirect).body, "{}");

    // One byte over the limit, so a check that is off by one would let the body through and fail
    // the test.
    service.setScriptedAnswer("/devices/setup", 200,
                              std::string(HttpClient::kMaxBodyBytes + 1, 'a'));
    HttpResult huge = fetchBlocking(http, {.url = service.baseURL() + "/devices/setup"});
    ASSERT_TRUE(std::holds_alternative<HttpTransportError>(huge));
    EXPECT_STREQ(std::get<HttpTransportError>(huge).what(), "The server's answer is too large.");

    // A peer that takes the connection and never answers: the request's own time-out ends it.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    // The port stays zero from the initializer, so bind() picks a free one and getsockname()
    // writes it back into `address`.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Nobody calls accept(), yet the kernel completes connections into the backlog. The client
    // therefore connects and then waits for an answer that doesn't come.
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string silent = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
    // The 300 ms must pass well before fetchBlocking's 60 s guard, whose error has a different
    // text.
    HttpResult timedOut = fetchBlocking(http, {.url = silent, .timeout = 300ms});
    ASSERT_TRUE(std::holds_alternative<HttpTransportError>(timedOut));
    EXPECT_STREQ(std::get<HttpTransportError>(timedOut).what(), "The request timed out.");
    ::close(listener);

    // With the listener closed, the same address now has nobody behind it. The long time-out
    // leaves room for the refusal itself to end the request.
    HttpResult refused = fetchBlocking(http, {.url = silent, .timeout = 30s});
    ASSERT_TRUE(std::holds_alternative<HttpTransportError>(refused));
    HttpResult notHttp = fetchBlocking(http, {.url = "ftp://127.0.0.1/"});
    ASSERT_TRUE(std::holds_alternative<HttpTransportError>(notHttp));
}

}  // namespace
}  // namespace orvell::app
