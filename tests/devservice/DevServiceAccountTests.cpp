/*
 * Plays a Mac and a browser against the development service over HTTP. A sign-in yields a code,
 * the code and its verifier yield a device token, and the token yields the setup document or a
 * one-time code that becomes a session cookie. One table test covers the short exchanges; the
 * others follow longer paths through redirects, the state folder, cookies, Host checks and
 * scripted answers. Where HTTP does not suffice, they use the service object to move its clock,
 * restart it or replace its answers.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "kit/protocol/setup/DeviceSetup.hpp"
#include "tests/devservice/DevServiceFixture.hpp"

namespace orvell::testing {
namespace {

// Republishes the fixture's protected helpers, because revokedThen and the table's lambdas call
// them through a DevServiceAccountTest&, which protected access does not allow them.
class DevServiceAccountTest : public DevServiceTest {
public:
    using DevServiceTest::exchange;
    using DevServiceTest::get;
    using DevServiceTest::post;
    using DevServiceTest::signIn;
    using DevServiceTest::signInCode;
    using DevServiceTest::webSessionCode;

    DevService& devService() { return *service; }

    // Signs in afresh to get its own one-time code. rawReturnTo goes into the query unescaped, so
    // a caller encodes what needs it: "/%5Cevil.com" arrives as a slash and a backslash before the
    // name.
    HttpTestResponse session(const std::string& rawReturnTo) {
        return get("/mac/session?code=" + webSessionCode(signIn()) + "&return_to=" + rawReturnTo);
    }
};

// One request against a fresh service (after whatever steps it needs), and what must come back.
struct AccountCase {
    std::string name;
    std::function<HttpTestResponse(DevServiceAccountTest&)> run;
    unsigned status;
    // The exact Location, when the answer is a redirect.
    std::optional<std::string> location = std::nullopt;
};

// Signs in and out again before making the request, so a 401 shows that a once valid token was
// withdrawn, not that a made-up one was unknown.
HttpTestResponse revokedThen(DevServiceAccountTest& t,
                             const std::function<HttpTestResponse(const std::string&)>& request) {
    const std::string token = t.signIn();
    EXPECT_EQ(t.post("/devices/sign-out", "", token).status, 204u);
    return request(token);
}

TEST_F(DevServiceAccountTest, AnswersEachAccountRequest) {
    // A SHA-256 digest has 256 bits; at 6 bits a character, base64url needs 43 characters without
    // padding. With the right length, the missing state or the plain method is the one fault in
    // the requests that use it.
    const std::string challenge43(43, 'A');
    // The cases share the one service that SetUp started and run in order, so devices and clock
    // changes carry over, and a case that needs a code or token makes its own. A request that does
    // not read or lacks a parameter gets 400, while a refused sign-in code or device token gets
    // 401.
    const std::vector<AccountCase> cases = {
        {"sign-in without state",
         [&](auto& t) {
             return t.get("/mac/sign-in?code_challenge=" + challenge43 +
                          "&code_challenge_method=S256");
         },
         400},
        {"sign-in with a short challenge",
         [](auto& t) {
             return t.get("/mac/sign-in?state=s&code_challenge=abc&code_challenge_method=S256");
         },
         400},
        {"sign-in with the plain method",
         [&](auto& t) {
             return t.get("/mac/sign-in?state=s&code_challenge=" + challenge43 +
                          "&code_challenge_method=plain");
         },
         400},
        {"a code used twice",
         [](auto& t) {
             const PkcePair pkce;
             const std::string code = t.signInCode(pkce);
             // The first exchange has to succeed, or the 401 of the second would say nothing about
             // reuse.
             EXPECT_EQ(t.exchange(code, pkce.verifier).status, 200u);
             return t.exchange(code, pkce.verifier);
         },
         401},
        {"a code 61 s old",
         [](auto& t) {
             const PkcePair pkce;
             const std::string code = t.signInCode(pkce);
             // Together with the 59 s case this puts the end of a code's life between 59 and 61
             // seconds, without waiting. Nothing turns the clock back, so later cases run with it
             // moved and make their codes after that.
             t.devService().advanceClock(std::chrono::seconds(61));
             return t.exchange(code, pkce.verifier);
         },
         401},
        {"a code 59 s old",
         [](auto& t) {
             const PkcePair pkce;
             const std::string code = t.signInCode(pkce);
             t.devService().advanceClock(std::chrono::seconds(59));
             return t.exchange(code, pkce.verifier);
         },
         200},
        {"a wrong verifier",
         [](auto& t) {
             const PkcePair pkce;
             // The second PkcePair draws its own random verifier: well formed, but not the one
             // whose digest went with the sign-in.
             return t.exchange(t.signInCode(pkce), PkcePair().verifier);
         },
         401},
        {"an unknown code", [](auto& t) { return t.exchange("nope", PkcePair().verifier); }, 401},
        {"a token body that does not read",
         [](auto& t) { return t.post("/devices/token", R"({"code":1})"); }, 400},
        {"setup with a revoked token",
         [](auto& t) {
             return revokedThen(t,
                                [&](const auto& token) { return t.get("/devices/setup", token); });
         },
         401},
        {"web session with a revoked token",
         [](auto& t) {
             return revokedThen(
                 t, [&](const auto& token) { return t.post("/devices/web-session", "", token); });
         },
         401},
        {"setup without a token", [](auto& t) { return t.get("/devices/setup"); }, 401},
        {"return_to //evil.com", [](auto& t) { return t.session("//evil.com"); }, 303, "/"},
        {"return_to /\\evil.com", [](auto& t) { return t.session("/%5Cevil.com"); }, 303, "/"},
        {"return_to /%09/x", [](auto& t) { return t.session("/%09/x"); }, 303, "/"},
        {"return_to empty", [](auto& t) { return t.session(""); }, 303, "/"},
        {"return_to /setup", [](auto& t) { return t.session("/setup"); }, 303, "/setup"},
        {"a session code used twice",
         [](auto& t) {
             const std::string code = t.webSessionCode(t.signIn());
             // Accepting and refusing a session code both answer 303, so the Location tells them
             // apart. The spent code leads to the sign-in page, with the wanted page kept in
             // return_to and its slash escaped as %2F.
             EXPECT_EQ(t.get("/mac/session?code=" + code + "&return_to=/setup").status, 303u);
             return t.get("/mac/session?code=" + code + "&return_to=/setup");
         },
         303, "/sign-in?return_to=%2Fsetup"},
        {"a session code 61 s old",
         [](auto& t) {
             const std::string code = t.webSessionCode(t.signIn());
             t.devService().advanceClock(std::chrono::seconds(61));
             return t.get("/mac/session?code=" + code + "&return_to=/activity");
         },
         303, "/sign-in?return_to=%2Factivity"},
        {"connect cancel", [](auto& t) { return t.get("/mac/connect?provider=cancel&state=S2"); },
         302, "orvell-mac://connected?state=S2&error=cancelled"},
        {"connect fail", [](auto& t) { return t.get("/mac/connect?provider=fail&state=S2"); }, 302,
         "orvell-mac://connected?state=S2&error=access_denied"},
        {"connect a provider with a digit",
         [](auto& t) { return t.get("/mac/connect?provider=g00gle&state=S2"); }, 400},
        {"connect without state", [](auto& t) { return t.get("/mac/connect?provider=google"); },
         400},
        {"a page without a session", [](auto& t) { return t.get("/activity"); }, 303,
         "/sign-in?return_to=%2Factivity"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = c.run(*this);
        EXPECT_EQ(answer.status, c.status);
        if (c.location) {
            EXPECT_EQ(answer.header("location"), *c.location);
        }
    }
}

TEST_F(DevServiceAccountTest, SignInRedirectsWithTheStateAndGivesCredentials) {
    const PkcePair pkce;
    // The state holds an encoded space and ampersand, and the redirect must encode them again:
    // with a bare "&", a reader of the Location would see the state end at "a b".
    const auto answer = get("/mac/sign-in?state=a%20b%26c&code_challenge=" + pkce.challenge +
                            "&code_challenge_method=S256&name=Mac&installation_id=I9");
    ASSERT_EQ(answer.status, 302u);
    const std::string location = answer.header("location");
    EXPECT_EQ(location.rfind("orvell-mac://signed-in?code=", 0), 0u) << location;
    EXPECT_EQ(queryValue(location, "state"), "a b&c");
    EXPECT_NE(location.find("&state=a%20b%26c"), std::string::npos) << location;

    const auto token = exchange(queryValue(location, "code").value(), pkce.verifier);
    ASSERT_EQ(token.status, 200u);
    const JSONValue credentials = readJson(token.body);
    EXPECT_EQ(credentials.find("accountLabel")->stringValue(), "dev@localhost");
    const std::string deviceId = credentials.find("deviceId")->stringValue().value();
    EXPECT_EQ(service->deviceIds(), std::vector<std::string>{deviceId});
    EXPECT_EQ(base64UrlDecode(credentials.find("deviceToken")->stringValue().value())->size(), 32u);

    // The state file keeps the token only as its digest.
    const auto stateText = readFile(folder / "Orvell Dev Service" / "state.json").value();
    EXPECT_EQ(stateText.find(credentials.find("deviceToken")->stringValue().value()),
              std::string::npos);
    EXPECT_EQ(permissionsOf(folder / "Orvell Dev Service" / "state.json"), 0600u);
    EXPECT_EQ(permissionsOf(folder / "Orvell Dev Service"), 0700u);
    EXPECT_EQ(permissionsOf(folder / "Orvell Dev Service" / "control-token"), 0600u);
}

TEST_F(DevServiceAccountTest, SetupDocumentReadsAndGainsConnectedAccounts) {
    const std::string token = signIn();
    DeviceSetup setup = decodeJson<DeviceSetup>(get("/devices/setup", token).body);
    EXPECT_EQ(setup.connectorURL, "http://127.0.0.1:" + std::to_string(port) + "/mcp");
    EXPECT_TRUE(setup.accounts.empty());
    EXPECT_EQ(setup.providerLabel("google"), "Google");
    ASSERT_TRUE(setup.onboarding);
    EXPECT_EQ(setup.onboarding->current, "DONE");

    // Without a login_hint the label is built from the provider, as "dropbox@dev"; the google
    // request passes a hint, and its decoded value becomes the label.
    EXPECT_EQ(get("/mac/connect?provider=dropbox&state=S3").header("location"),
              "orvell-mac://connected?state=S3");
    EXPECT_EQ(get("/mac/connect?provider=google&state=S4&login_hint=me%40example.com").status,
              302u);
    setup = decodeJson<DeviceSetup>(get("/devices/setup", token).body);
    ASSERT_EQ(setup.accounts.size(), 2u);
    EXPECT_EQ(setup.accounts[0].label, "dropbox@dev");
    EXPECT_EQ(setup.accounts[1].label, "me@example.com");
    EXPECT_TRUE(setup.isOn(AccountCapability::calendar));

    // The account survives a restart; a replaced document is served as given.
    restartService();
    // The old token still opens the setup document, so the device was read back from the state
    // folder along with its accounts.
    EXPECT_EQ(decodeJson<DeviceSetup>(get("/devices/setup", token).body).accounts.size(), 2u);
    // A number where the address belongs goes out unchecked, so a client can be given a document
    // that does not read.
    service->setSetupDocument(JSONObject{{"connectorURL", 5}});
    EXPECT_EQ(get("/devices/setup", token).body, R"({"connectorURL":5})");
}

TEST_F(DevServiceAccountTest, SessionCookieOpensThePages) {
    // SetUp's service has the default label, and a label is set at construction, so a new service
    // has to take its place to get one with markup in it.
    service.reset();
    startService("<b>Ann & Bo</b>");
    const auto answer = get("/mac/session?code=" + webSessionCode(signIn()) + "&return_to=/setup");
    ASSERT_EQ(answer.status, 303u);
    const std::string cookie = answer.header("set-cookie");
    EXPECT_NE(cookie.find("; HttpOnly; SameSite=Lax; Path=/"), std::string::npos) << cookie;
    // A browser sends back just name=value, so everything from the first semicolon on is cut off.
    // The extra cookie put in front below makes the service pick its own out of several.
    const std::string pair = cookie.substr(0, cookie.find(';'));

    HttpTestRequest request;
    request.target = "/setup";
    request.headers.emplace_back("Cookie", "other=1; " + pair);
    const auto page = httpRequest(port, request);
    ASSERT_EQ(page.status, 200u);
    for (const char* id : {"messages", "reminders", "notes", "photos", "browser", "files"}) {
        EXPECT_NE(page.body.find(std::string("orvell-mac://setup/") + id + "?ask=1"),
                  std::string::npos)
            << id;
        EXPECT_NE(page.body.find(std::string("orvell-mac://turn-off/") + id), std::string::npos)
            << id;
    }
    EXPECT_NE(page.body.find("&lt;b&gt;Ann &amp; Bo&lt;/b&gt;"), std::string::npos);
    EXPECT_EQ(page.body.find("<b>Ann"), std::string::npos);

    // Replaces the whole header list, so the valid cookie is gone and the forged one stands alone.
    request.headers = {{"Cookie", "orvell_dev_session=forged"}};
    EXPECT_EQ(httpRequest(port, request).status, 303u);

    const auto signInPage = get("/sign-in?return_to=/a%3Cscript%3E");
    EXPECT_EQ(signInPage.status, 200u);
    EXPECT_NE(signInPage.body.find("/a&lt;script&gt;"), std::string::npos);
    EXPECT_EQ(signInPage.body.find("<script>"), std::string::npos);
}

TEST_F(DevServiceAccountTest, RefusesOtherHostNames) {
    for (const char* host : {"evil.com", "127.0.0.1", "evil.com:80", "127.0.0.2:1"}) {
        SCOPED_TRACE(host);
        HttpTestRequest request;
        request.target = "/sign-in";
        request.host = host;
        EXPECT_EQ(httpRequest(port, request).status, 421u);
    }
    HttpTestRequest request;
    request.target = "/sign-in";
    request.host = "localhost:" + std::to_string(port);
    EXPECT_EQ(httpRequest(port, request).status, 200u);
}

TEST_F(DevServiceAccountTest, ScriptedAnswersReplaceAnEndpoint) {
    service->setScriptedAnswer("/devices/token", 500, R"({"message":"Down for a moment."})");
    // Neither value is real, yet the scripted 500 comes back; once it is cleared, the same request
    // gets its usual 401.
    const auto answer = exchange("x", "y");
    EXPECT_EQ(answer.status, 500u);
    EXPECT_EQ(answer.body, R"({"message":"Down for a moment."})");
    service->clearScriptedAnswer("/devices/token");
    EXPECT_EQ(exchange("x", "y").status, 401u);
}

TEST_F(DevServiceAccountTest, UnreadableStateIsKeptAsideAndAFreshOneBegins) {
    const std::string token = signIn();
    // The service is stopped and destroyed first, so nothing it still holds can overwrite the
    // broken file.
    service->stop();
    service.reset();
    const auto stateFile = folder / "Orvell Dev Service" / "state.json";
    { std::ofstream(stateFile, std::ios::trunc) << "{not json"; }
    startService();
    EXPECT_TRUE(service->deviceIds().empty());
    EXPECT_EQ(readFile(folder / "Orvell Dev Service" / "state.json.unreadable"), "{not json");
    // The token's digest was in the file set aside, so the fresh state does not know the device.
    EXPECT_EQ(get("/devices/setup", token).status, 401u);
}

}  // namespace
}  // namespace orvell::testing
