// Asio and Beast are compiled once, in the platform library; code that includes their headers
// links against that. This exchanges one HTTP request over a socket pair on an AsioLoop.
#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/runtime/AsioLoop.hpp"

namespace orvell {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

TEST(SeparateCompilationTest, AsioAndBeastRunOnTheAsioLoop) {
    AsioLoop loop;
    asio::local::stream_protocol::socket client(loop.context());
    asio::local::stream_protocol::socket server(loop.context());
    asio::local::connect_pair(client, server);

    http::request<http::string_body> request{http::verb::post, "/devices/token", 11};
    request.set(http::field::host, "127.0.0.1");
    request.body() = R"({"code":"c"})";
    request.prepare_payload();

    boost::system::error_code writeError;
    boost::system::error_code readError;
    http::async_write(client, request,
                      [&](boost::system::error_code error, std::size_t) { writeError = error; });
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> received;
    http::async_read(server, buffer, received, [&](boost::system::error_code error, std::size_t) {
        readError = error;
        loop.stop();
    });
    loop.run();

    EXPECT_FALSE(writeError);
    EXPECT_FALSE(readError);
    EXPECT_EQ(received.method(), http::verb::post);
    EXPECT_EQ(received.target(), "/devices/token");
    EXPECT_EQ(received.body(), R"({"code":"c"})");
}

}  // namespace
}  // namespace orvell
