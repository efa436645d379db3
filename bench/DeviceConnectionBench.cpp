// Call/result round trips between the development service and DeviceConnection on an AsioLoop
// (a handler answers each call at once), beside two bare Beast WebSockets exchanging the same
// texts on loopback in the same run: one with blocking reads and writes on two threads (the
// least any exchange can cost), one with both ends on event loops, as the service and the
// connection are. Arg 0: a small result; arg 1: a result of 4 MiB. An iteration is a chain of
// kChain round trips driven from the serving thread; the rates count round trips.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <cstring>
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

// The service, a connection to it on an AsioLoop answering each call at once, and chains of
// round trips driven from the service's thread.
class Exchange {
public:
    explicit Exchange(std::int64_t which)
        : folder_(std::filesystem::temp_directory_path() /
                  ("orvell-bench-" + std::to_string(::getpid()))),
          service_(options(folder_)),
          value_(resultValue(which)) {
        service_.start();
        const auto device = service_.createDevice("bench");
        loop_.post([this, token = device.deviceToken] {
            connection_ =
                DeviceConnection::make(loop_, makeBeastWebSocketSession(), "com.quillon.Orvell");
            connection_->onOpen = [this] { connection_->send(MacFrame::hello(HelloFrame{})); };
            connection_->onFrame = [this](WorkerFrame frame) {
                if (const auto* call = frame.ifCall()) {
                    connection_->send(
                        MacFrame::result(ResultFrame{call->id, CallOutcome::success(value_)}));
                }
            };
            connection_->connect(
                "ws://127.0.0.1:" + std::to_string(service_.port()) + "/devices/connect", token);
        });
        runner_ = std::thread([this] { loop_.run(); });
        connected_ = service_.waitForConnectedDevice(std::chrono::seconds(20)).has_value();
    }
    ~Exchange() {
        loop_.post([this] {
            connection_.reset();
            loop_.stop();
        });
        runner_.join();
        service_.stop();
        std::filesystem::remove_all(folder_);
    }
    bool connected() const { return connected_; }

    // `count` round trips, each call sent as the result of the one before arrives.
    bool chain(int count) {
        std::promise<bool> chainDone;
        int left = count;
        std::function<void(DevCallReply)> next = [&](DevCallReply reply) {
            if (reply.status != DevCallReply::Status::answered) {
                chainDone.set_value(false);
                return;
            }
            if (--left == 0) {
                chainDone.set_value(true);
                return;
            }
            service_.callTool(callFrame("c" + std::to_string(n_++)), next);
        };
        service_.callTool(callFrame("c" + std::to_string(n_++)), next);
        return chainDone.get_future().get();
    }

private:
    static DevServiceOptions options(const std::filesystem::path& folder) {
        DevServiceOptions options;
        options.port = 0;
        options.stateFolder = folder;
        return options;
    }

    std::filesystem::path folder_;
    DevService service_;
    const JSONObject value_;
    AsioLoop loop_;
    std::shared_ptr<DeviceConnection> connection_;
    std::thread runner_;
    bool connected_ = false;
    std::int64_t n_ = 0;
};

// A fixed number of round trips and nothing else, for counting system calls:
//   bench_DeviceConnection --round-trips small|large <count>
int countedRoundTrips(bool large, int count) {
    Exchange exchange(large ? 1 : 0);
    if (!exchange.connected() || !exchange.chain(kChain)) {
        return 1;
    }
    return exchange.chain(count) ? 0 : 1;
}

void BM_DeviceConnectionRoundTrip(benchmark::State& state) {
    Exchange exchange(state.range(0));
    // One chain first: the heap and the connection's windows grow before the clock starts.
    if (!exchange.connected() || !exchange.chain(kChain)) {
        state.SkipWithError("a call was not answered");
        return;
    }
    for (auto _ : state) {
        if (!exchange.chain(kChain)) {
            state.SkipWithError("a call was not answered");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kChain);
}

// A bare floor's client: both sockets send at once (no Nagle delay) and the client, as the
// connection's does, masks into a buffer as large as the connection's own and sends each
// message as one frame.
void connectClient(websocket::stream<tcp::socket>& ws, unsigned short port) {
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.read_message_max(64u * 1024 * 1024);
    ws.write_buffer_bytes(256 * 1024);
    ws.auto_fragment(false);
    ws.handshake("127.0.0.1:" + std::to_string(port), "/");
}

void acceptClient(websocket::stream<tcp::socket>& ws) {
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.read_message_max(64u * 1024 * 1024);
    ws.accept();
}

// The same texts in the same directions as above: the server sends the call, the client
// answers with the result (masked, as a client's messages are), with blocking reads and writes.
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
        connectClient(ws, port);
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
    acceptClient(server);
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

// The same exchange with both ends on event loops, as the service and the connection run: the
// server's thread and the client's thread each wait in their io_context and read and write
// asynchronously (Beast's own async reads and writes, nothing else), and a chain is started
// from the benchmark's thread and reported back to it as above.
void BM_BareAsyncWebSocketExchange(benchmark::State& state) {
    const std::string callText = FrameCoder::text(WorkerFrame::call(callFrame("c0")));
    const std::string resultText = FrameCoder::text(
        MacFrame::result(ResultFrame{"c0", CallOutcome::success(resultValue(state.range(0)))}));

    asio::io_context serverContext;
    asio::io_context clientContext;
    tcp::acceptor acceptor(serverContext, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();

    websocket::stream<tcp::socket> client(clientContext);
    beast::flat_buffer clientBuffer;
    std::function<void()> echo = [&] {
        client.async_read(clientBuffer, [&](beast::error_code ec, std::size_t) {
            if (ec)
                return;
            clientBuffer.consume(clientBuffer.size());
            client.text(true);
            client.async_write(asio::buffer(resultText), [&](beast::error_code ec, std::size_t) {
                if (!ec)
                    echo();
            });
        });
    };
    std::thread clientThread([&] {
        connectClient(client, port);
        echo();
        clientContext.run();
    });

    websocket::stream<tcp::socket> server(acceptor.accept());
    acceptClient(server);
    beast::flat_buffer serverBuffer;
    std::promise<bool>* chainDone = nullptr;
    int left = 0;
    std::function<void()> next = [&] {
        server.text(true);
        server.async_write(asio::buffer(callText), [&](beast::error_code ec, std::size_t) {
            if (ec) {
                chainDone->set_value(false);
                return;
            }
            server.async_read(serverBuffer, [&](beast::error_code ec, std::size_t) {
                serverBuffer.consume(serverBuffer.size());
                if (ec || --left == 0) {
                    chainDone->set_value(!ec);
                    return;
                }
                next();
            });
        });
    };
    auto serverWork = asio::make_work_guard(serverContext);
    std::thread serverThread([&] { serverContext.run(); });
    const auto runChain = [&] {
        std::promise<bool> done;
        asio::post(serverContext, [&] {
            chainDone = &done;
            left = kChain;
            next();
        });
        return done.get_future().get();
    };
    bool ok = runChain();  // as above, before the clock starts
    for (auto _ : state) {
        if (!ok || !(ok = runChain())) {
            state.SkipWithError("an exchange failed");
            break;
        }
    }
    asio::post(serverContext, [&] {
        beast::error_code ec;
        beast::get_lowest_layer(server).close(ec);
        serverWork.reset();
    });
    serverThread.join();
    clientThread.join();
    state.SetItemsProcessed(state.iterations() * kChain);
}

BENCHMARK(BM_DeviceConnectionRoundTrip)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_BareWebSocketExchange)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_BareAsyncWebSocketExchange)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    orvell::prepareProcess();
    if (argc == 4 && std::strcmp(argv[1], "--round-trips") == 0) {
        return countedRoundTrips(std::strcmp(argv[2], "large") == 0, std::atoi(argv[3]));
    }
    return orvell::bench::runWithRatios(
        argc, argv,
        {{"BM_DeviceConnectionRoundTrip/0/real_time", "BM_BareWebSocketExchange/0/real_time"},
         {"BM_DeviceConnectionRoundTrip/1/real_time", "BM_BareWebSocketExchange/1/real_time"},
         {"BM_DeviceConnectionRoundTrip/0/real_time", "BM_BareAsyncWebSocketExchange/0/real_time"},
         {"BM_DeviceConnectionRoundTrip/1/real_time",
          "BM_BareAsyncWebSocketExchange/1/real_time"}});
}
