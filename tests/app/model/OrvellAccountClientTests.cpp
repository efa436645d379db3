/*
 * Drives the account client through sign-in, device setup, web sessions, account connecting and
 * sign-out, with a fake HTTP client, fake browser sessions and a loop run by hand. The fixture's
 * run() spawns a call, drains the loop and returns its value or exception, so browser and HTTP
 * answers must be scripted before it. In a sign-in the fake browser reads the state from the URL
 * it was given and sends it back with a code, which the client then exchanges at devices/token.
 * The fakes keep the URLs and requests, and the tests read them afterwards.
 */
#include "app/model/OrvellAccountClient.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "kit/protocol/json/JsonText.hpp"
#include "kit/protocol/setup/URLParts.hpp"
#include "platform/logging/Logger.hpp"
#include "platform/runtime/ManualLoop.hpp"
#include "tests/support/FakeHttpClient.hpp"
#include "tests/support/FakeWebAuthSession.hpp"

namespace orvell::app {
namespace {

// Ends with either a value or an error. `finished` tells a task that ended from one still waiting,
// which would leave both empty.
template <class T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
    bool finished = false;
};

// The task is taken by value so that the coroutine frame owns it while it runs. `out` is a plain
// pointer and has to outlive the task.
template <class T>
Task<void> capture(Task<T> task, Outcome<T>* out) {
    try {
        out->value = co_await std::move(task);
    } catch (...) {
        // Catches everything, so a failure becomes data for the test to inspect and does not
        // escape into the loop.
        out->error = std::current_exception();
    }
    out->finished = true;
}

// Rethrows the stored exception to get its type back. No error and an error of another type both
// give nullopt, so comparing with an expected SignInError fails the test in either case.
std::optional<SignInError> signInErrorOf(const std::exception_ptr& error) {
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const SignInError& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

// Accepts the alphabet of unpadded base64url, so '+', '/' and '=' fail. Empty text passes, which
// is why the callers check the length as well.
bool isUrlSafe(const std::string& text) {
    for (char c : text) {
        // The cast matters: passing a negative char to isalnum is undefined.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
            return false;
        }
    }
    return true;
}

// All three fields are needed: the token test drops accountLabel and expects unexpectedResponse.
const std::string kCredentials =
    R"({"deviceId":"dev-1","deviceToken":"tok-secret","accountLabel":"me@example.com"})";

struct ClientFixture {
    // Called while `client` is being initialised, so it uses no other member. The base URL has a
    // path of its own, and the tests expect /api to stay in front of every endpoint.
    ServerConfiguration server() {
        ServerConfiguration configuration;
        configuration.baseURL = "https://orvell.test/api";
        return configuration;
    }
    // The loop and the fakes are declared before the client, which is built from the fakes.
    // Members are destroyed in reverse order, so the client also goes first.
    ManualLoop loop;
    FakeHttpClient http;
    FakeWebAuthSessions sessions;
    OrvellAccountClient client{server(), http, sessions,
                               SignInDeviceInfo{.name = "Ann's Mac",
                                                .osVersion = "12.4.0",
                                                .appVersion = "1.2",
                                                .installationId = [] { return "inst-1"; }}};

    // The browser answers with the request's own state and `code`.
    void answerWithCode(std::string code) {
        // Copies the code, because the fake calls this later, when the sign-in opens its URL.
        sessions.answer = [code](const std::string& url) {
            auto parts = URLParts::absolute(url);
            // Reads the state from the opened URL, since the client makes a new one for each
            // sign-in and the test can't know it beforehand.
            const std::string state = *parts->firstItem("state")->value;
            return WebAuthResult("orvell-mac://signed-in?state=" + state + "&code=" + code);
        };
    }

    template <class T>
    Outcome<T> run(Task<T> task) {
        // The outcome lives in this frame while the task writes to it through a pointer, so the
        // task has to end while the loop runs; the expectation below checks that it did.
        Outcome<T> outcome;
        spawn(loop, capture(std::move(task), &outcome));
        loop.runUntilIdle();
        EXPECT_TRUE(outcome.finished);
        return outcome;
    }
};

TEST(OrvellAccountClientTests, SignInSendsSevenItemsInOrderAndExchangesTheCodeWithTheVerifier) {
    ClientFixture f;
    f.answerWithCode("one-time");
    f.http.answer("devices/token", 200, kCredentials);

    Outcome<DeviceCredentials> outcome = f.run(f.client.signIn());
    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(*outcome.value, (DeviceCredentials{"dev-1", "tok-secret", "me@example.com"}));

    ASSERT_EQ(f.sessions.urls.size(), 1u);
    EXPECT_EQ(f.sessions.schemes[0], "orvell-mac");
    auto url = URLParts::absolute(f.sessions.urls[0]);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->pathComponents, (std::vector<std::string>{"api", "mac", "sign-in"}));
    std::vector<std::string> names;
    for (const URLQueryItem& item : url->queryItems) {
        names.push_back(item.name);
    }
    // Compares the whole list, so a missing, extra or reordered item fails. The lookups by index
    // below rely on this order.
    EXPECT_EQ(names,
              (std::vector<std::string>{"state", "code_challenge", "code_challenge_method", "name",
                                        "os_version", "app_version", "installation_id"}));
    const std::string state = *url->queryItems[0].value;
    const std::string challenge = *url->queryItems[1].value;
    // Unpadded base64url carries 6 bits in a character: 128 bits need 22 characters, and the 256
    // bits of a SHA-256 digest need 43.
    EXPECT_EQ(state.size(), 22u);
    EXPECT_EQ(challenge.size(), 43u);
    EXPECT_TRUE(isUrlSafe(state));
    EXPECT_TRUE(isUrlSafe(challenge));
    EXPECT_EQ(url->queryItems[2].value, "S256");
    EXPECT_EQ(url->queryItems[3].value, "Ann's Mac");
    EXPECT_EQ(url->queryItems[4].value, "12.4.0");
    EXPECT_EQ(url->queryItems[5].value, "1.2");
    EXPECT_EQ(url->queryItems[6].value, "inst-1");

    ASSERT_EQ(f.http.requests.size(), 1u);
    const HttpRequest& token = f.http.requests[0];
    EXPECT_EQ(token.method, "POST");
    EXPECT_EQ(token.url, "https://orvell.test/api/devices/token");
    EXPECT_EQ(token.timeout, std::chrono::seconds(60));
    // An exact match, so the token request must carry no Authorization header: there is no device
    // token yet.
    EXPECT_EQ(token.headers, (HttpHeaders{{"Content-Type", "application/json"}}));
    // Parses the body back into a TokenRequest, so the check does not depend on the order or
    // spacing of the JSON.
    const TokenRequest sent = fromJson<TokenRequest>(readJson(token.body));
    EXPECT_EQ(sent.code, "one-time");
    EXPECT_EQ(sent.codeVerifier.size(), 43u);
    EXPECT_TRUE(isUrlSafe(sent.codeVerifier));
    // Ties the two halves together: the verifier posted to the server must hash to the challenge
    // that went out in the browser's URL.
    EXPECT_EQ(pkceChallenge(sent.codeVerifier), challenge);
}

TEST(OrvellAccountClientTests, ChallengeIsTheS256TransformOfTheVerifier) {
    // The example pair of RFC 7636, appendix B.
    EXPECT_EQ(pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // The fixed pair above proves the transform; this proves that make() uses it for its own
    // pairs.
    const PkcePair pair = PkcePair::make();
    EXPECT_EQ(pkceChallenge(pair.verifier), pair.challenge);
    // A second pair must have a new verifier, as one that repeats would give PKCE no protection.
    EXPECT_NE(PkcePair::make().verifier, pair.verifier);
}

TEST(OrvellAccountClientTests, CallbacksWithoutTheStateOrAUsableCodeFail) {
    struct Case {
        std::string name;
        std::string query;  // with STATE standing for the request's state
        SignInError expected;
    };
    // In the first case the right state comes second and still fails, because only the first state
    // item counts. An error item gets no error of its own: with a matching state and no code it
    // ends as missingCode.
    const std::vector<Case> cases{
        {"first state differs", "state=other&state=STATE&code=c", SignInError::stateMismatch()},
        {"no state", "code=c", SignInError::stateMismatch()},
        {"state without value", "state&code=c", SignInError::stateMismatch()},
        {"empty code", "state=STATE&code=", SignInError::missingCode()},
        {"error and no code", "state=STATE&error=access_denied", SignInError::missingCode()},
        {"code without value", "state=STATE&code", SignInError::missingCode()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientFixture f;
        // A good token answer is ready on purpose: if the client did go on to the exchange, the
        // sign-in would succeed and the checks below would fail.
        f.http.answer("devices/token", 200, kCredentials);
        f.sessions.answer = [&c](const std::string& url) {
            const std::string state = *URLParts::absolute(url)->firstItem("state")->value;
            std::string query = c.query;
            // The search is case-sensitive, so it finds the placeholder and leaves the item name
            // `state` alone. "state=STATE&code=" becomes the real state followed by an empty code;
            // queries without the placeholder stay as they are.
            if (auto at = query.find("STATE"); at != std::string::npos) {
                query.replace(at, 5, state);
            }
            return WebAuthResult("orvell-mac://signed-in?" + query);
        };
        Outcome<DeviceCredentials> outcome = f.run(f.client.signIn());
        EXPECT_EQ(signInErrorOf(outcome.error), c.expected);
        // The callback is rejected before anything is sent to the server.
        EXPECT_TRUE(f.http.requests.empty());
    }
}

TEST(OrvellAccountClientTests, TokenAnswersAreClassified) {
    struct Case {
        std::string name;
        int status;
        std::string body;
        std::optional<SignInError> expected;  // none: credentials
        std::string text;
    };
    // 200 and 201 both count as success, so a body that can't be read gives unexpectedResponse.
    // 401 gives expired and ignores the server's message. Other statuses, 302 among them, give
    // server(): an empty message is kept and shown as empty text, while a body without JSON gives
    // no message and the text falls back to "Orvell answered 500."
    const std::vector<Case> cases{
        {"ok", 200, kCredentials, std::nullopt, ""},
        {"ok without label", 200, R"({"deviceId":"d","deviceToken":"t"})",
         SignInError::unexpectedResponse(), "Orvell's answer wasn't one this app understands."},
        {"ok not JSON", 201, "<html>", SignInError::unexpectedResponse(),
         "Orvell's answer wasn't one this app understands."},
        {"expired", 401, R"({"message":"gone"})", SignInError::expired(),
         "The sign-in code expired or was already used. Try again."},
        {"server message", 500, R"({"error":"x","message":"Down for maintenance"})",
         SignInError::server(500, "Down for maintenance"), "Down for maintenance"},
        {"server empty message", 500, R"({"message":""})", SignInError::server(500, ""), ""},
        {"server not JSON", 500, "Internal error", SignInError::server(500, std::nullopt),
         "Orvell answered 500."},
        {"server redirect", 302, "", SignInError::server(302, std::nullopt),
         "Orvell answered 302."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientFixture f;
        f.answerWithCode("code-1");
        f.http.answer("devices/token", c.status, c.body);
        Outcome<DeviceCredentials> outcome = f.run(f.client.signIn());
        // For a success it is enough that credentials came back; the sign-in test above checks
        // their contents.
        if (!c.expected) {
            EXPECT_TRUE(outcome.value);
            continue;
        }
        const std::optional<SignInError> error = signInErrorOf(outcome.error);
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, *c.expected);
        EXPECT_EQ(error->description(), c.text);
    }
}

TEST(OrvellAccountClientTests, SessionFailuresAndTransportErrorsPassThrough) {
    {
        ClientFixture f;
        // The browser session can't even start, which is reported differently from one the person
        // cancels.
        f.sessions.refuseStart = true;
        EXPECT_EQ(signInErrorOf(f.run(f.client.signIn()).error), SignInError::couldNotStart());
    }
    {
        ClientFixture f;  // the fake's default answer is a cancel
        const auto error = signInErrorOf(f.run(f.client.signIn()).error);
        EXPECT_EQ(error, SignInError::cancelled());
        EXPECT_EQ(error->description(), "Sign-in was cancelled.");
    }
    {
        ClientFixture f;
        // A browser failure that is not a cancel keeps its own exception type and is not turned
        // into a SignInError.
        f.sessions.answer = [](const std::string&) {
            return WebAuthResult(WebAuthError{WebAuthFailure::other, "The browser went away."});
        };
        Outcome<DeviceCredentials> outcome = f.run(f.client.signIn());
        EXPECT_THROW(std::rethrow_exception(outcome.error), WebAuthSessionError);
    }
    {
        ClientFixture f;
        // The browser step succeeds here, so the transport error comes from the token exchange
        // that follows it.
        f.answerWithCode("c");
        f.http.failAll("Could not connect to the server: Connection refused");
        Outcome<DeviceCredentials> outcome = f.run(f.client.signIn());
        EXPECT_THROW(std::rethrow_exception(outcome.error), HttpTransportError);
    }
}

TEST(OrvellAccountClientTests, SetupAndWebSessionUseTheBearerTokenAndReadTheirAnswers) {
    ClientFixture f;
    // A 401 here means server(401), unlike in the token exchange, where the same status means the
    // code has expired.
    f.http.answer("devices/setup", 401, "");
    f.http.answer("devices/web-session", 200, R"({"code":""})");

    Outcome<DeviceSetup> setup = f.run(f.client.deviceSetup("tok-1"));
    const auto error = signInErrorOf(setup.error);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, SignInError::server(401, std::nullopt));
    EXPECT_EQ(error->description(), "Orvell answered 401.");
    EXPECT_EQ(f.http.requests[0].method, "GET");
    EXPECT_EQ(f.http.requests[0].url, "https://orvell.test/api/devices/setup");
    // The GET carries the bearer token and nothing else, not even a content type.
    EXPECT_EQ(f.http.requests[0].headers, (HttpHeaders{{"Authorization", "Bearer tok-1"}}));
    // Shorter than the 60 s the token exchange is given.
    EXPECT_EQ(f.http.requests[0].timeout, std::chrono::seconds(15));

    Outcome<std::string> code = f.run(f.client.webSessionCode("tok-1"));
    // An empty code is still a valid answer. Only a reply without the `code` key, as in the last
    // step below, is an unexpectedResponse.
    EXPECT_EQ(code.value, "");
    EXPECT_EQ(f.http.requests[1].method, "POST");
    EXPECT_EQ(f.http.requests[1].url, "https://orvell.test/api/devices/web-session");

    // Scripts the same path again, and the next call gets this new answer.
    f.http.answer("devices/web-session", 200, R"({"other":"x"})");
    EXPECT_EQ(signInErrorOf(f.run(f.client.webSessionCode("tok-1")).error),
              SignInError::unexpectedResponse());
}

TEST(OrvellAccountClientTests, SessionURLCarriesTheCodeAndReturnPath) {
    ClientFixture f;
    // The space and the '&' have to be escaped, or the code would split into two query items.
    // Parsing the URL again must give back the exact text.
    const std::optional<std::string> url = f.client.sessionURL("a b&c", "/accounts?x=1");
    ASSERT_TRUE(url);
    auto parts = URLParts::absolute(*url);
    EXPECT_EQ(parts->pathComponents, (std::vector<std::string>{"api", "mac", "session"}));
    EXPECT_EQ(parts->queryItems,
              (std::vector<URLQueryItem>{{"code", "a b&c"}, {"return_to", "/accounts?x=1"}}));
    // Building the address is pure text work and sends nothing.
    EXPECT_TRUE(f.http.requests.empty());

    // A base that is no absolute URL gives nullopt instead of a broken address.
    EXPECT_EQ(serviceURL("not a url", "mac/session", {}), std::nullopt);
    // With or without a slash at the end of the base, the result has exactly one before the path.
    // An empty item list adds no '?'.
    EXPECT_EQ(serviceURL("http://127.0.0.1:8795/", "devices/token", {}),
              "http://127.0.0.1:8795/devices/token");
    EXPECT_EQ(serviceURL("http://127.0.0.1:8795", "devices/token", {}),
              "http://127.0.0.1:8795/devices/token");
}

TEST(OrvellAccountClientTests, ConnectAccountSendsOnlyTheItemsTheRequestHas) {
    struct Case {
        AccountConnectRequest request;
        std::optional<std::string> code;
        std::vector<std::string> names;
    };
    // The first request has only a provider, and the state is always added. The second adds mode,
    // login_hint and, last, the code; its returnTo adds no item.
    const std::vector<Case> cases{
        {{.provider = "google", .mode = std::nullopt, .loginHint = std::nullopt},
         std::nullopt,
         {"provider", "state"}},
        {{.provider = "google", .mode = "add", .loginHint = "a@b.c", .returnTo = "/x"},
         "wc",
         {"provider", "state", "mode", "login_hint", "code"}},
    };
    for (const Case& c : cases) {
        ClientFixture f;
        f.sessions.answer = [](const std::string& url) {
            const std::string state = *URLParts::absolute(url)->firstItem("state")->value;
            // The callback carries a state but no code, and that is enough for `connected`, where
            // a sign-in would fail with missingCode.
            return WebAuthResult("orvell-mac://connected?state=" + state);
        };
        Outcome<AccountConnectOutcome> outcome = f.run(f.client.connectAccount(c.request, c.code));
        EXPECT_EQ(outcome.value, AccountConnectOutcome::connected);
        auto url = URLParts::absolute(f.sessions.urls.at(0));
        std::vector<std::string> names;
        for (const URLQueryItem& item : url->queryItems) {
            names.push_back(item.name);
        }
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(url->queryItems[0].value, "google");
        EXPECT_EQ(url->queryItems[1].value->size(), 22u);
    }
    // No answer is set, so the fake cancels, and connecting reports that as the same SignInError
    // as a sign-in does.
    ClientFixture f;
    EXPECT_EQ(signInErrorOf(
                  f.run(f.client.connectAccount({.provider = "g", .mode = {}, .loginHint = {}}, {}))
                      .error),
              SignInError::cancelled());
}

TEST(OrvellAccountClientTests, SignOutReturnsNormallyWhateverHappens) {
    ClientFixture f;
    f.http.failAll("Could not connect to the server: Network is unreachable");
    Outcome<bool> outcome;
    // signOut() yields no value, so capture() can't store its result and this small coroutine
    // stands in. An exception would skip the line that sets `finished`. The lambda captures
    // nothing: its arguments live in the coroutine frame, so nothing depends on the closure.
    auto run = [](OrvellAccountClient& client, Outcome<bool>* out) -> Task<void> {
        co_await client.signOut("tok-1");
        out->finished = true;
    };
    spawn(f.loop, run(f.client, &outcome));
    f.loop.runUntilIdle();
    EXPECT_TRUE(outcome.finished);
    // The request was really attempted, once and without a retry, before its failure was
    // swallowed.
    ASSERT_EQ(f.http.requests.size(), 1u);
    EXPECT_EQ(f.http.requests[0].url, "https://orvell.test/api/devices/sign-out");
    EXPECT_EQ(f.http.requests[0].method, "POST");
    EXPECT_EQ(f.http.requests[0].timeout, std::chrono::seconds(10));
}

TEST(OrvellAccountClientTests, ComputerNameFallsBackToTheHostNameThenMac) {
    // The quotes around the value are taken off, and other keys are passed over.
    EXPECT_EQ(computerNameFrom("PRETTY_HOSTNAME=\"Ann's Laptop\"\nCHASSIS=laptop\n", "ann-pc"),
              "Ann's Laptop");
    EXPECT_EQ(computerNameFrom("CHASSIS=laptop\n", "ann-pc"), "ann-pc");
    EXPECT_EQ(computerNameFrom(std::nullopt, "ann-pc"), "ann-pc");
    EXPECT_EQ(computerNameFrom(std::nullopt, std::nullopt), "Mac");
    // Empty counts as missing at both steps, so an empty pretty name and an empty host name still
    // end at "Mac".
    EXPECT_EQ(computerNameFrom("PRETTY_HOSTNAME=\n", ""), "Mac");
}

TEST(OrvellAccountClientTests, NoSecretReachesTheLog) {
    // Starts before the first client is made, so it covers all that both sign-ins log.
    ScopedLogCapture capture;
    std::vector<std::string> secrets{"tok-secret", "one-time"};
    {
        ClientFixture f;
        f.answerWithCode("one-time");
        f.http.answer("devices/token", 200, kCredentials);
        ASSERT_TRUE(f.run(f.client.signIn()).value);
        auto url = URLParts::absolute(f.sessions.urls[0]);
        // State, challenge and verifier are made fresh in each sign-in, so they are read back from
        // what the fakes recorded.
        secrets.push_back(*url->firstItem("state")->value);
        secrets.push_back(*url->firstItem("code_challenge")->value);
        secrets.push_back(fromJson<TokenRequest>(readJson(f.http.requests[0].body)).codeVerifier);
    }
    {
        // Runs the failing path too, since error messages are a likely place for a code or a URL
        // to slip into the log.
        ClientFixture f;
        f.answerWithCode("one-time");
        f.http.answer("devices/token", 500, R"({"message":"no"})");
        EXPECT_TRUE(f.run(f.client.signIn()).error);
    }
    for (const std::string& line : capture.messages()) {
        for (const std::string& secret : secrets) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
        // A '?' would mean that a URL was logged with its query, which is where the state, the
        // challenge and the code travel. This also covers values that are not in the list of
        // secrets.
        EXPECT_EQ(line.find("?"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace orvell::app
