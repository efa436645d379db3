// Call/result round trips between the development service and DeviceConnection on an AsioLoop
// (a handler answers each call at once), beside a bare Beast WebSocket exchanging the same texts
// on loopback in the same run. Arg 0: a small result; arg 1: a result of 4 MiB.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "app/model/DeviceConnection.hpp"
#include "bench/BenchSupport.hpp"
#include "devservice/DevService.hpp"
#include "kit/protocol/frames/FrameCoder.hpp"
#include "platform/runtime/AsioLoop.hpp"

namespace {

using namespace orvell;
using orvell::app::DeviceConnection;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

JSONObject resultValue(std::int64_t which) {
    return JSONObject{{"text", JSONValue(std::string(which == 0 ? 32 : 4 * 1024 * 1024, 'a'))}};
}

CallFrame callFrame(std::string id) {
    CallFrame call;
    call.id = std::move(id);
    call.connector = ConnectorID::notes;
    call.tool = "list_notes";
    call.arguments.set("limit", JSONValue(10));
    call.deadlineMilliseconds = 30'000;
    return call;
}

void BM_DeviceConnectionRoundTrip(benchmark::State& state) {
    const auto folder =
        std::filesystem::temp_directory_path() / ("orvell-bench-" + std::to_string(::getpid()));
    DevServiceOptions options;
    options.port = 0;
    options.stateFolder = folder;
    DevService service(options);
    service.start();
    const auto device = service.createDevice("bench");
    const JSONObject value = resultValue(state.range(0));

    AsioLoop loop;
    std::shared_ptr<DeviceConnection> connection;
    loop.post([&] {
        connection =
            DeviceConnection::make(loop, makeBeastWebSocketSession(), "com.quillon.Orvell");
        connection->onOpen = [&] { connection->send(MacFrame::hello(HelloFrame{})); };
        connection->onFrame = [&](WorkerFrame frame) {
            if (const auto* call = frame.ifCall()) {
                connection->send(
                    MacFrame::result(ResultFrame{call->id, CallOutcome::success(value)}));
            }
        };
        connection->connect("ws://127.0.0.1:" + std::to_string(service.port()) + "/devices/connect",
                            device.deviceToken);
    });
    std::thread runner([&] { loop.run(); });
    if (!service.waitForConnectedDevice(std::chrono::seconds(20))) {
        state.SkipWithError("the device did not connect");
    }
    std::int64_t n = 0;
    for (auto _ : state) {
        auto reply = service.callTool(callFrame("c" + std::to_string(n++))).get();
        if (reply.status != DevCallReply::Status::answered) {
            state.SkipWithError("a call was not answered");
            break;
        }
    }
    loop.post([&] {
        connection.reset();
        loop.stop();
    });
    runner.join();
    service.stop();
    std::filesystem::remove_all(folder);
    state.SetItemsProcessed(state.iterations());
}

void BM_BareWebSocketExchange(benchmark::State& state) {
    const std::string callText = FrameCoder::text(WorkerFrame::call(callFrame("c0")));
    const std::string resultText = FrameCoder::text(
        MacFrame::result(ResultFrame{"c0", CallOutcome::success(resultValue(state.range(0)))}));

    asio::io_context serverContext;
    tcp::acceptor acceptor(serverContext, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    std::thread server([&] {
        websocket::stream<tcp::socket> ws(acceptor.accept());
        ws.read_message_max(64u * 1024 * 1024);
        ws.accept();
        beast::flat_buffer buffer;
        beast::error_code ec;
        for (;;) {
            ws.read(buffer, ec);
            if (ec)
                return;
            buffer.consume(buffer.size());
            ws.text(true);
            ws.write(asio::buffer(resultText), ec);
            if (ec)
                return;
        }
    });

    asio::io_context clientContext;
    websocket::stream<tcp::socket> client(clientContext);
    client.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    client.read_message_max(64u * 1024 * 1024);
    client.handshake("127.0.0.1:" + std::to_string(port), "/");
    beast::flat_buffer buffer;
    for (auto _ : state) {
        client.text(true);
        client.write(asio::buffer(callText));
        client.read(buffer);
        buffer.consume(buffer.size());
    }
    client.close(websocket::close_code::normal);
    server.join();
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_DeviceConnectionRoundTrip)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_BareWebSocketExchange)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return orvell::bench::runWithRatios(
        argc, argv,
        {{"BM_DeviceConnectionRoundTrip/0/real_time", "BM_BareWebSocketExchange/0/real_time"},
         {"BM_DeviceConnectionRoundTrip/1/real_time", "BM_BareWebSocketExchange/1/real_time"}});
}
