/*
 * Acts as the Mac end of the device socket: a test client connects with a device token, sends
 * hello, reads the welcome, and then trades events, pings, policies and tool calls with the
 * service. Calls and policies enter through the service object or through the /dev endpoints,
 * which need the control token. A relayed call holds its HTTP request open until the device
 * answers, so a test that answers one posts it from a second thread. The last test starts the
 * service program itself and speaks to it from outside.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <future>

#include "platform/logging/Logger.hpp"
#include "tests/devservice/DevServiceFixture.hpp"
#include "tests/support/ChildProcess.hpp"

namespace orvell::testing {
namespace {

using DevServiceDeviceTest = DevServiceTest;

// Waits for one frame. When none arrives, the failure is recorded and a pong is returned, because
// the function must return something; being neither a welcome nor a call, it also fails a caller
// that checks for one.
WorkerFrame nextFrame(WebSocketTestClient& client) {
    const auto text = client.receive();
    if (!text) {
        ADD_FAILURE() << "no frame came";
        return WorkerFrame::pong();
    }
    return FrameCoder::workerFrame(*text);
}

std::string callBody(const std::string& id, std::int64_t deadline) {
    return writeJson(JSONObject{{"id", id},
                                {"connector", "files"},
                                {"tool", "list_folders"},
                                {"arguments", JSONObject{{"path", "/x"}}},
                                {"deadlineMilliseconds", deadline}});
}

TEST_F(DevServiceDeviceTest, RefusesTheUpgradeWithoutALiveToken) {
    // Disconnecting the device turns a live token into a revoked one, so the last case below
    // differs from a token that never existed.
    const std::string revoked = signIn();
    ASSERT_TRUE(service->disconnectDevice(service->deviceIds().front()));
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"no token", std::nullopt},
        {"a wrong token", "not-a-token"},
        {"a revoked token", revoked},
    };
    for (const auto& [name, token] : cases) {
        SCOPED_TRACE(name);
        WebSocketTestClient client(port, token);
        EXPECT_EQ(client.upgradeStatus(), 401u);
        EXPECT_FALSE(client.isOpen());
    }
    WebSocketTestClient elsewhere(port, signIn(), "/devices/other");
    EXPECT_EQ(elsewhere.upgradeStatus(), 404u);
}

TEST_F(DevServiceDeviceTest, WelcomesWithTheKeptPoliciesInConnectorOrder) {
    // Pushed while no device is connected, and files before messages. The service keeps both and
    // sends them after the welcome in connector order, messages first, not in the order pushed.
    service->pushPolicies(policiesFor(ConnectorID::files));
    service->pushPolicies(policiesFor(ConnectorID::messages));
    const auto credentials = service->createDevice("I1");
    WebSocketTestClient client(port, credentials.deviceToken);
    ASSERT_EQ(client.upgradeStatus(), 101u);
    client.send(helloText());

    const WorkerFrame welcome = nextFrame(client);
    ASSERT_TRUE(welcome.ifWelcome());
    EXPECT_EQ(*welcome.ifWelcome(), (WelcomeFrame{1, credentials.deviceId, "dev@localhost", {}}));
    EXPECT_EQ(nextFrame(client), WorkerFrame::policies(policiesFor(ConnectorID::messages)));
    EXPECT_EQ(nextFrame(client), WorkerFrame::policies(policiesFor(ConnectorID::files)));
    EXPECT_EQ(service->waitForConnectedDevice(), credentials.deviceId);

    // A later hello is only noted; the next frame is the ping's answer, exactly.
    client.send(helloText());
    // Frames are answered in order, so a second welcome or a repeat of the policies would arrive
    // before this pong and fail the comparison.
    client.send(DeviceProtocol::pingText);
    EXPECT_EQ(client.receive(), std::string(DeviceProtocol::pongText));

    // Policies pushed later reach the open socket.
    service->pushPolicies(policiesFor(ConnectorID::notes));
    EXPECT_EQ(nextFrame(client), WorkerFrame::policies(policiesFor(ConnectorID::notes)));
    const auto hellos = service->receivedFrames();
    EXPECT_EQ(std::count_if(hellos.begin(), hellos.end(),
                            [](const auto& f) { return f.frame.kind() == MacFrame::Kind::hello; }),
              2);
}

TEST_F(DevServiceDeviceTest, AcknowledgesEventsAndNamesTheLastInTheNextWelcome) {
    const std::string token = signIn();
    {
        auto client = connectDevice(token);
        client->send(eventText("E1", JSONObject{{"k", "v"}}));
        EXPECT_EQ(nextFrame(*client), WorkerFrame::ack(AckFrame{ConnectorID::photos, "E1"}));
        client->send(eventText("E2"));
        EXPECT_EQ(nextFrame(*client), WorkerFrame::ack(AckFrame{ConnectorID::photos, "E2"}));
        // Both events match the predicate. The data, which only E1 carries, shows that
        // waitForFrame returned the earlier one, although it had already arrived.
        const auto kept = service->waitForFrame(
            [](const auto& f) { return f.frame.kind() == MacFrame::Kind::event; });
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->frame.ifEvent()->data, (JSONObject{{"k", "v"}}));
    }
    const std::map<std::string, std::string> expected{{"photos", "E2"}};
    {
        WebSocketTestClient client(port, token);
        client.send(helloText());
        EXPECT_EQ(nextFrame(client).ifWelcome()->lastEventId, expected);
    }
    // The reconnect above could be served from memory; after a restart the same answer has to come
    // from the state folder.
    restartService();
    WebSocketTestClient client(port, token);
    ASSERT_EQ(client.upgradeStatus(), 101u);
    client.send(helloText());
    EXPECT_EQ(nextFrame(client).ifWelcome()->lastEventId, expected);
}

TEST_F(DevServiceDeviceTest, ClosesForTheProtocolsOwnReasons) {
    const std::string token = signIn();
    {
        SCOPED_TRACE("protocol version 2");
        WebSocketTestClient client(port, token);
        // A hello for another version gets a close in place of a welcome, so receive() returns
        // nothing and the client can then read the code and reason.
        client.send(helloText(2));
        EXPECT_FALSE(client.receive());
        EXPECT_EQ(client.closeCode(), 4002);
        EXPECT_EQ(client.closeReason(), "This service speaks protocol version 1.");
    }
    {
        SCOPED_TRACE("a first frame other than hello");
        WebSocketTestClient client(port, token);
        // A ping reads well but is not a hello, and as the first frame it ends the connection with
        // 1008, the WebSocket code for a policy violation.
        client.send(DeviceProtocol::pingText);
        EXPECT_FALSE(client.receive());
        EXPECT_EQ(client.closeCode(), 1008);
    }
    {
        SCOPED_TRACE("frames that do not read are ignored");
        WebSocketTestClient client(port, token);
        // Not JSON, an unknown type, and an event without its fields. None of them counts as the
        // first frame, so the hello after them is still welcomed, unlike the ping in the block
        // above, which did read.
        for (const char* text : {"{not json", R"({"type":"wave"})", R"({"type":"event"})"}) {
            client.send(text);
        }
        client.send(helloText());
        EXPECT_TRUE(nextFrame(client).ifWelcome());
        client.send("[1,2");
        client.send(DeviceProtocol::pingText);
        EXPECT_EQ(client.receive(), std::string(DeviceProtocol::pongText));
    }
    {
        SCOPED_TRACE("a second connection replaces the first");
        // One token holds one socket: the newer connection makes the service close the older with
        // 4000, and the pong shows that the newer one stays usable.
        auto older = connectDevice(token);
        auto newer = connectDevice(token);
        EXPECT_FALSE(older->receive());
        EXPECT_EQ(older->closeCode(), 4000);
        newer->send(DeviceProtocol::pingText);
        EXPECT_EQ(newer->receive(), std::string(DeviceProtocol::pongText));
    }
}

TEST_F(DevServiceDeviceTest, ClosesAndDisconnectsOnRequest) {
    const std::string token = signIn();
    auto client = connectDevice(token);
    // Closing ends the socket but leaves the token valid, as the reconnect shows. disconnectDevice
    // below goes further: the socket closes with 4001 and the token is then refused with 401.
    ASSERT_TRUE(service->closeDevice(4003, "Testing."));
    EXPECT_FALSE(client->receive());
    EXPECT_EQ(client->closeCode(), 4003);
    EXPECT_EQ(client->closeReason(), "Testing.");

    client = connectDevice(token);
    ASSERT_TRUE(service->disconnectDevice(service->deviceIds().front()));
    EXPECT_FALSE(client->receive());
    EXPECT_EQ(client->closeCode(), 4001);
    EXPECT_EQ(get("/devices/setup", token).status, 401u);
    EXPECT_FALSE(service->closeDevice(4003));

    // A sign-out asked for with the device's own token closes the socket with 1000, a normal
    // closure, instead of 4001.
    const std::string other = signIn();
    client = connectDevice(other);
    EXPECT_EQ(post("/devices/sign-out", "", other).status, 204u);
    EXPECT_FALSE(client->receive());
    EXPECT_EQ(client->closeCode(), 1000);
}

TEST_F(DevServiceDeviceTest, RelaysCallsFromTheControlEndpoint) {
    const std::string control = service->controlToken();
    EXPECT_EQ(control.size(), 43u);
    {
        SCOPED_TRACE("no device");
        const auto answer = post("/dev/call", callBody("C0", 1000), control);
        EXPECT_EQ(answer.status, 409u);
        EXPECT_EQ(answer.body, "No Mac is connected.\n");
    }
    auto client = connectDevice(signIn());
    {
        SCOPED_TRACE("answered");
        // The post does not return until the device answers, and this thread plays the device.
        // launch::async forces a second thread; a deferred task would run only at get(), after
        // nextFrame had waited for a call that was never posted.
        auto pending = std::async(std::launch::async,
                                  [&] { return post("/dev/call", callBody("C1", 5000), control); });
        const WorkerFrame call = nextFrame(*client);
        ASSERT_TRUE(call.ifCall());
        EXPECT_EQ(call.ifCall()->id, "C1");
        EXPECT_EQ(call.ifCall()->arguments, (JSONObject{{"path", "/x"}}));
        const std::string result = R"({"id":"C1","ok":true,"type":"result","value":{"n":1}})";
        client->send(R"({"id":"C2","ok":true,"type":"result","value":{}})");  // unknown: dropped
        client->send(result);
        const auto answer = pending.get();
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.body, result);
    }
    {
        SCOPED_TRACE("defaults for id and deadline");
        auto pending = std::async(std::launch::async, [&] {
            return post("/dev/call", R"({"connector":"notes","tool":"list_folders"})", control);
        });
        const WorkerFrame call = nextFrame(*client);
        ASSERT_TRUE(call.ifCall());
        EXPECT_FALSE(call.ifCall()->id.empty());
        EXPECT_EQ(call.ifCall()->deadlineMilliseconds, 30000);
        // A failed tool call is still an answered request, and the caller gets the failure frame
        // itself. It must carry the id the service made up, or it would be dropped like C2 above.
        const std::string result = FrameCoder::text(MacFrame::result(ResultFrame{
            call.ifCall()->id,
            CallOutcome::failure(ConnectorFailure{ConnectorErrorCode::notFound, "Gone."})}));
        client->send(result);
        EXPECT_EQ(pending.get().body, result);
    }
    {
        SCOPED_TRACE("a silent device");
        // With no grace, the 50 ms deadline soon ends in a 504, as the device stays silent. The
        // call frame still went out, which the read after it confirms.
        service->setCallGrace(std::chrono::milliseconds(0));
        const auto answer = post("/dev/call", callBody("C3", 50), control);
        EXPECT_EQ(answer.status, 504u);
        EXPECT_TRUE(nextFrame(*client).ifCall());
    }
    // An empty token makes post leave the header out. The device token is live, yet it opens
    // neither /dev endpoint: the two kinds are not interchangeable.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"no control token", ""},
        // One character changed; the token's own first character is "x" one time in 64.
        {"a wrong control token", (control.front() == 'x' ? "y" : "x") + control.substr(1)},
        {"a device token", signIn()},
    };
    for (const auto& [name, token] : refused) {
        SCOPED_TRACE(name);
        EXPECT_EQ(post("/dev/call", callBody("C4", 1000), token).status, 401u);
        EXPECT_EQ(
            post("/dev/policies", writeJson(toJson(policiesFor(ConnectorID::notes))), token).status,
            401u);
    }
    // The control token is right in both requests, so the 400 is about the body: an unknown
    // connector, then text that is not JSON.
    EXPECT_EQ(post("/dev/call", R"({"connector":"nowhere","tool":"x"})", control).status, 400u);
    EXPECT_EQ(post("/dev/call", "[", control).status, 400u);

    HttpTestRequest request;
    request.method = "POST";
    request.target = "/dev/call";
    request.body = callBody("C5", 1000);
    request.host = "attacker.example:" + std::to_string(port);
    request.headers = {{"Authorization", "Bearer " + control}};
    EXPECT_EQ(httpRequest(port, request).status, 421u);
}

TEST_F(DevServiceDeviceTest, PushesPoliciesFromTheControlEndpoint) {
    auto client = connectDevice(signIn());
    const auto frame = ConnectorPoliciesFrame<JSONValue>{
        ConnectorID::reminders,
        {AgentPolicy<JSONValue>{"A1", "Writer", AccessLevel::read,
                                JSONObject{{"lists", JSONArray{}}}}}};
    EXPECT_EQ(post("/dev/policies", writeJson(toJson(frame)), service->controlToken()).status,
              204u);
    EXPECT_EQ(nextFrame(*client), WorkerFrame::policies(frame));
    // A body with no policies for its connector is refused, not taken as an empty set.
    EXPECT_EQ(post("/dev/policies", R"({"connector":"reminders"})", service->controlToken()).status,
              400u);
}

TEST_F(DevServiceDeviceTest, CallsFromTheInterfaceAndWhatArrived) {
    EXPECT_EQ(
        service->callTool(CallFrame{"X0", ConnectorID::files, "t", {}, {}, 1000}).get().status,
        DevCallReply::Status::noDevice);
    auto client = connectDevice(service->createDevice().deviceToken);
    // Called with an empty id, so the answer has to use the id found in the frame the device
    // received.
    auto reply = service->callTool(CallFrame{"", ConnectorID::files, "t", {}, {}, 1000});
    const WorkerFrame call = nextFrame(*client);
    ASSERT_TRUE(call.ifCall());
    const std::string result = FrameCoder::text(
        MacFrame::result(ResultFrame{call.ifCall()->id, CallOutcome::success({})}));
    client->send(result);
    const DevCallReply answered = reply.get();
    EXPECT_EQ(answered.status, DevCallReply::Status::answered);
    EXPECT_EQ(answered.resultText.view(), result);

    client->send(FrameCoder::text(MacFrame::sleep(SleepFrame{true})));
    // The send may return before the service has read the frame, so the test waits for it here
    // instead of looking at once.
    const auto sleep = service->waitForFrame(
        [](const auto& f) { return f.frame.kind() == MacFrame::Kind::sleep; });
    ASSERT_TRUE(sleep);
    EXPECT_TRUE(sleep->frame.ifSleep()->keepAwake);
    EXPECT_EQ(sleep->deviceId, service->connectedDeviceId());
}

TEST_F(DevServiceDeviceTest, KeepsTheLastThousandEventsPerDevice) {
    auto client = connectDevice(signIn());
    for (int i = 0; i < 1002; ++i) {
        client->send(eventText("E" + std::to_string(i)));
    }
    // Reading all 1002 acknowledgements first makes sure every event was handled before the list
    // is inspected.
    for (int i = 0; i < 1002; ++i) {
        ASSERT_TRUE(client->receive());
    }
    const auto frames = service->receivedFrames();
    std::vector<std::string> events;
    for (const auto& f : frames) {
        // Hellos are on record as well, so events are picked out before counting. Of E0 to E1001
        // the last 1000 stay, which drops E0 and E1 and leaves E2 in front.
        if (const EventFrame* event = f.frame.ifEvent()) {
            events.push_back(event->eventId);
        }
    }
    ASSERT_EQ(events.size(), 1000u);
    EXPECT_EQ(events.front(), "E2");
    EXPECT_EQ(events.back(), "E1001");
}

TEST_F(DevServiceDeviceTest, KeepsAtMost16MiBOfLargeResultsAndAnswersOnItsThread) {
    auto client = connectDevice(service->createDevice().deviceToken);
    // Each result is a little over 3 MiB once wrapped in its frame. Five take just over 15 MiB and
    // fit in 16; a sixth would make more than 18. Of L0 to L7 that leaves L3 to L7.
    const std::string big(3 * 1024 * 1024, 'r');
    for (int i = 0; i < 8; ++i) {
        // The callback fulfils this promise, which it holds by reference; the get() further down
        // waits for it before the promise goes out of scope.
        std::promise<DevCallReply> answered;
        service->callTool(CallFrame{"L" + std::to_string(i), ConnectorID::files, "t", {}, {}, 5000},
                          [&](DevCallReply reply) { answered.set_value(std::move(reply)); });
        const WorkerFrame call = nextFrame(*client);
        ASSERT_TRUE(call.ifCall());
        const std::string result = FrameCoder::text(MacFrame::result(ResultFrame{
            call.ifCall()->id, CallOutcome::success(JSONObject{{"text", JSONValue(big)}})}));
        client->send(result);
        const DevCallReply reply = answered.get_future().get();
        EXPECT_EQ(reply.status, DevCallReply::Status::answered);
        EXPECT_EQ(reply.resultText.view(), result);
    }
    std::size_t keptBytes = 0;
    std::vector<std::string> ids;
    for (const auto& f : service->receivedFrames()) {
        if (const ResultFrame* result = f.frame.ifResult()) {
            keptBytes += f.text.size();
            ids.push_back(result->id);
            // Each kept text is still its own message, not one read after it.
            EXPECT_EQ(f.text.view(), FrameCoder::text(f.frame));
        }
    }
    EXPECT_LE(keptBytes, 16u * 1024 * 1024);
    EXPECT_EQ(ids, (std::vector<std::string>{"L3", "L4", "L5", "L6", "L7"}));
}

TEST_F(DevServiceDeviceTest, LogsNoSecrets) {
    ScopedLogCapture capture;
    const PkcePair pkce;
    const std::string code = signInCode(pkce);
    const auto answer = exchange(code, pkce.verifier);
    const std::string token = readJson(answer.body).find("deviceToken")->stringValue().value();
    const std::string sessionCode = webSessionCode(token);
    const std::string cookie =
        get("/mac/session?code=" + sessionCode + "&return_to=/setup").header("set-cookie");
    auto client = connectDevice(token);

    auto pending = std::async(std::launch::async, [&] {
        return post("/dev/call",
                    writeJson(JSONObject{{"id", "CALL-7"},
                                         {"connector", "files"},
                                         {"tool", "read_file"},
                                         {"arguments", JSONObject{{"path", "ARGUMENT-SECRET"}}},
                                         {"deadlineMilliseconds", 5000}}),
                    service->controlToken());
    });
    ASSERT_TRUE(nextFrame(*client).ifCall());
    client->send(R"({"id":"CALL-7","ok":true,"type":"result","value":{"text":"VALUE-SECRET"}})");
    EXPECT_EQ(pending.get().status, 200u);
    client->send(eventText("EVENT-ID", JSONObject{{"caption", "EVENT-SECRET"}}));
    ASSERT_TRUE(client->receive());
    // An event without its required fields does not read, and its text must stay out of the log
    // too. The ping and pong after it make sure it was handled before the log is inspected.
    client->send(R"({"type":"event","connector":"photos","name":"FRAME-SECRET"})");
    client->send(DeviceProtocol::pingText);
    ASSERT_TRUE(client->receive());

    const auto lines = capture.messages();
    EXPECT_FALSE(lines.empty());
    bool namedTheCall = false;
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        // The prefix "orvell_dev_session=" is 19 characters long, so substr(19, 43) is the
        // cookie's bare value, without name and attributes.
        for (const std::string& secret :
             {token, code, pkce.verifier, pkce.challenge, sessionCode, cookie.substr(19, 43),
              std::string("ARGUMENT-SECRET"), std::string("VALUE-SECRET"),
              std::string("EVENT-SECRET"), std::string("FRAME-SECRET"), service->controlToken()}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << secret;
        }
        // Without this check, a log that said nothing of the call would pass the search for
        // secrets.
        namedTheCall = namedTheCall || line.find("CALL-7") != std::string::npos;
    }
    EXPECT_TRUE(namedTheCall);
}

TEST(DevServiceProgramTest, PrintsItsAddressAndAnswers) {
    TemporaryFolder folder;
    // Points the program's data folder into the temporary one, so the run keeps away from the
    // user's own; the control token found there below confirms it.
    ScopedEnvironment data("XDG_DATA_HOME", folder.path().string());
    // Port 0 asks the system for a free port, so the real one is known only from the printed line.
    ChildProcess program(programFolder() / "OrvellDevService", {"--port", "0"});
    const auto line = program.readLine();
    ASSERT_TRUE(line);
    const std::string prefix = "Listening on http://127.0.0.1:";
    ASSERT_EQ(line->rfind(prefix, 0), 0u) << *line;
    const auto port = static_cast<std::uint16_t>(std::stoi(line->substr(prefix.size())));
    HttpTestRequest request;
    request.target = "/sign-in";
    EXPECT_EQ(httpRequest(port, request).status, 200u);
    EXPECT_TRUE(readFile(folder / "Orvell Dev Service" / "control-token"));
    // Expects an orderly exit: the signal's default action would end the process without an exit
    // code of 0.
    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    EXPECT_EQ(program.wait(), 0);
}

}  // namespace
}  // namespace orvell::testing
