// Call/result round trips between the development service and DeviceConnection on an AsioLoop
// (a handler answers each call at once), beside a bare Beast WebSocket exchanging the same texts
// on loopback in the same run. Arg 0: a small result; arg 1: a result of 4 MiB. An iteration is
// a chain of kChain round trips driven from the serving thread; the rates count round trips.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "app/model/DeviceConnection.hpp"
#include "bench/BenchSupport.hpp"
#include "devservice/DevService.hpp"
#include "kit/protocol/frames/FrameCoder.hpp"
#include "platform/process/ProcessStartup.hpp"
#include "platform/runtime/AsioLoop.hpp"

namespace {

using namespace orvell;
using orvell::app::DeviceConnection;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Round trips per iteration.
constexpr int kChain = 8;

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
    // Each iteration is a chain of round trips started from the service's own thread, each
    // call as the result of the one before arrives, as the bare exchange below does from its
    // server thread.
    std::int64_t n = 0;
    const auto runChain = [&] {
        std::promise<bool> chainDone;
        int left = kChain;
        std::function<void(DevCallReply)> next = [&](DevCallReply reply) {
            if (reply.status != DevCallReply::Status::answered) {
                chainDone.set_value(false);
                return;
            }
            if (--left == 0) {
                chainDone.set_value(true);
                return;
            }
            service.callTool(callFrame("c" + std::to_string(n++)), next);
        };
        service.callTool(callFrame("c" + std::to_string(n++)), next);
        return chainDone.get_future().get();
    };
    // One chain first: the heap and the connection's windows grow before the clock starts.
    if (!runChain()) {
        state.SkipWithError("a call was not answered");
    }
    for (auto _ : state) {
        if (!runChain()) {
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
    state.SetItemsProcessed(state.iterations() * kChain);
}

// The same texts in the same directions as above: the server sends the call, the client
// answers with the result (masked, as a client's messages are). Both sockets send at once
// (no Nagle delay) and the client masks into a buffer as large as the connection's own.
void BM_BareWebSocketExchange(benchmark::State& state) {
    const std::string callText = FrameCoder::text(WorkerFrame::call(callFrame("c0")));
    const std::string resultText = FrameCoder::text(
        MacFrame::result(ResultFrame{"c0", CallOutcome::success(resultValue(state.range(0)))}));

    asio::io_context serverContext;
    tcp::acceptor acceptor(serverContext, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    std::thread client([&] {
        asio::io_context clientContext;
        websocket::stream<tcp::socket> ws(clientContext);
        ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        ws.next_layer().set_option(tcp::no_delay(true));
        ws.read_message_max(64u * 1024 * 1024);
        ws.write_buffer_bytes(256 * 1024);
        ws.handshake("127.0.0.1:" + std::to_string(port), "/");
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

    websocket::stream<tcp::socket> server(acceptor.accept());
    server.next_layer().set_option(tcp::no_delay(true));
    server.read_message_max(64u * 1024 * 1024);
    server.accept();
    beast::flat_buffer buffer;
    const auto runChain = [&] {
        for (int i = 0; i < kChain; ++i) {
            server.text(true);
            server.write(asio::buffer(callText));
            server.read(buffer);
            buffer.consume(buffer.size());
        }
    };
    runChain();  // as above, before the clock starts
    for (auto _ : state) {
        runChain();
    }
    server.close(websocket::close_code::normal);
    beast::error_code ec;
    while (!ec) {
        server.read(buffer, ec);  // until the client's close answer
        buffer.consume(buffer.size());
    }
    client.join();
    state.SetItemsProcessed(state.iterations() * kChain);
}

BENCHMARK(BM_DeviceConnectionRoundTrip)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_BareWebSocketExchange)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    orvell::prepareProcess();
    return orvell::bench::runWithRatios(
        argc, argv,
        {{"BM_DeviceConnectionRoundTrip/0/real_time", "BM_BareWebSocketExchange/0/real_time"},
         {"BM_DeviceConnectionRoundTrip/1/real_time", "BM_BareWebSocketExchange/1/real_time"}});
}
