/*
 * Starts a service before each test and records the port it bound, which the request helpers and
 * sockets use. A sign-in runs through signInCode, which takes the code from a redirect, and
 * exchange, which trades it with the matching verifier for a device token; the token then gets a
 * web session code or opens a socket. Steps that must succeed check themselves but do not stop the
 * test. The state folder outlives each service, so a restarted one reads back what was saved.
 */
#pragma once

// A DevService on a free port with its state in a temporary folder, and the requests tests make
// of it: a full sign-in, Bearer requests, control requests and frames from a device.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "devservice/DevService.hpp"
#include "kit/protocol/frames/FrameCoder.hpp"
#include "platform/crypto/Base64.hpp"
#include "platform/crypto/SecureRandom.hpp"
#include "platform/crypto/Sha256.hpp"
#include "tests/support/BeastTestClient.hpp"
#include "tests/support/TemporaryFolder.hpp"

namespace orvell::testing {

// The verifier and challenge of one sign-in.
struct PkcePair {
    std::string verifier = base64UrlEncode(randomBytes(32));
    // Has to stay declared after verifier: members are initialised in that order, and this one
    // reads the other. The digest covers the encoded text, not the 32 raw bytes.
    std::string challenge = base64UrlEncode(sha256(asBytes(verifier)));
};

inline std::string helloText(std::int64_t protocolVersion = 1) {
    return FrameCoder::text(MacFrame::hello(HelloFrame{protocolVersion, "1.0", "12.0.0", {}, {}}));
}

inline std::string eventText(const std::string& eventId, JSONObject data = {}) {
    return FrameCoder::text(MacFrame::event(
        EventFrame{ConnectorID::photos, "photo.added", eventId, 1'700'000'000'000, data}));
}

inline ConnectorPoliciesFrame<JSONValue> policiesFor(ConnectorID connector) {
    return ConnectorPoliciesFrame<JSONValue>{connector, {}};
}

class DevServiceTest : public ::testing::Test {
protected:
    void SetUp() override { startService(); }

    void startService(std::string accountLabel = "dev@localhost") {
        DevServiceOptions options;
        options.port = 0;
        options.accountLabel = std::move(accountLabel);
        options.stateFolder = folder / "Orvell Dev Service";
        // The new service is built before the assignment destroys an old one, so a test that
        // already has one resets it first, or two would share the state folder.
        service = std::make_unique<DevService>(options);
        service->start();
        port = service->port();
    }

    // The port is chosen anew and the account label returns to its default, so sockets have to be
    // opened again afterwards.
    void restartService() {
        service->stop();
        service.reset();
        startService();
    }

    HttpTestResponse get(const std::string& target, const std::string& bearer = {}) {
        HttpTestRequest request;
        request.target = target;
        // An empty bearer leaves the header out altogether, which is how tests ask without a
        // token.
        if (!bearer.empty()) {
            request.headers.emplace_back("Authorization", "Bearer " + bearer);
        }
        return httpRequest(port, request);
    }

    HttpTestResponse post(const std::string& target, const std::string& body,
                          const std::string& bearer = {}) {
        HttpTestRequest request;
        request.method = "POST";
        request.target = target;
        request.body = body;
        request.headers.emplace_back("Content-Type", "application/json");
        if (!bearer.empty()) {
            request.headers.emplace_back("Authorization", "Bearer " + bearer);
        }
        return httpRequest(port, request);
    }

    // The code of a granted sign-in (from the redirect's Location).
    std::string signInCode(const PkcePair& pkce) {
        const auto answer = get("/mac/sign-in?state=S1&code_challenge=" + pkce.challenge +
                                "&code_challenge_method=S256&installation_id=I1");
        // Records a failure but goes on, since gtest's ASSERT macros cannot be used in a function
        // that returns a value.
        EXPECT_EQ(answer.status, 302u);
        return queryValue(answer.header("location"), "code").value_or("");
    }

    // Leaves the status to the caller, since refusals are tested through it as well.
    HttpTestResponse exchange(const std::string& code, const std::string& verifier) {
        return post("/devices/token",
                    writeJson(JSONObject{{"code", code}, {"codeVerifier", verifier}}));
    }

    // A full sign-in; the device token.
    std::string signIn() {
        const PkcePair pkce;
        const auto answer = exchange(signInCode(pkce), pkce.verifier);
        EXPECT_EQ(answer.status, 200u);
        return readJson(answer.body).find("deviceToken")->stringValue().value_or("");
    }

    std::string webSessionCode(const std::string& token) {
        const auto answer = post("/devices/web-session", "", token);
        EXPECT_EQ(answer.status, 200u);
        return readJson(answer.body).find("code")->stringValue().value_or("");
    }

    // A device socket that said hello and got its welcome.
    std::unique_ptr<WebSocketTestClient> connectDevice(const std::string& token) {
        auto client = std::make_unique<WebSocketTestClient>(port, token);
        EXPECT_EQ(client->upgradeStatus(), 101u);
        client->send(helloText());
        // Takes just the welcome off the socket. If policies were pushed earlier, their frames
        // follow and are the next thing the caller receives.
        const auto welcome = client->receive();
        EXPECT_TRUE(welcome && FrameCoder::workerFrame(*welcome).ifWelcome());
        return client;
    }

    HttpTestResponse control(const std::string& target, const std::string& body,
                             std::optional<std::string> token) {
        return post(target, body, token.value_or(""));
    }

    // Declared before service and so destroyed after it: the folder is still there while the
    // service shuts down.
    TemporaryFolder folder;
    std::unique_ptr<DevService> service;
    std::uint16_t port = 0;
};

}  // namespace orvell::testing
