// The device connection over wss:// against a TLS WebSocket server on 127.0.0.1 whose
// certificate is made when the test runs: the server's certificate must be trusted and name the
// address connected to, or the connection ends with the certificate error.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "app/model/DeviceConnection.hpp"
#include "platform/runtime/AsioLoop.hpp"

namespace orvell::app {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// A self-signed certificate and its key, in PEM.
struct Certificate {
    std::string certificatePem;
    std::string keyPem;
};

// `write` puts PEM into a memory BIO and returns 1 on success, as the PEM_write_bio functions do;
// any other result throws.
std::string pemOf(const std::function<int(BIO*)>& write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || write(bio.get()) != 1) {
        throw std::runtime_error("PEM writing failed");
    }
    char* data = nullptr;
    // This gives a pointer into the BIO's own memory and a length, with no terminating zero. The
    // text must be copied by size before `bio` is freed on return.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// A certificate for `subjectAltName` ("IP:127.0.0.1", "DNS:other.example"), valid for a day.
Certificate makeCertificate(const char* subjectAltName) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
    if (!key || !certificate) {
        throw std::runtime_error("key or certificate not made");
    }
    X509* x = certificate.get();
    // The field counts from zero, so 2 means X.509 version 3, the version that allows the
    // extensions added below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Starting a minute in the past keeps the certificate valid when clocks differ slightly; the
    // end is 24 * 60 * 60 = 86,400 seconds from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 60 * 60);
    X509_set_pubkey(x, key.get());
    // The name still belongs to the certificate, so it is filled in place and not freed here.
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Orvell test server"), -1, -1,
                               0);
    // Issuer and subject are the same because the certificate signs itself. The call copies the
    // name, so it has to follow the entry added above.
    X509_set_issuer_name(x, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate stands as both issuer and subject for the extension builder, again because
    // it is self-signed.
    X509V3_set_ctx(&context, x, x, nullptr, nullptr, 0);
    // The alternative name is what the client compares with the address it connects to. CA:TRUE
    // lets the same certificate serve as the trusted root in the client's store.
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, subjectAltName},
                                     std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        if (!extension) {
            throw std::runtime_error("extension not made");
        }
        // X509_add_ext stores a copy, with -1 meaning at the end, so the extension made here still
        // has to be freed.
        X509_add_ext(x, extension, -1);
        X509_EXTENSION_free(extension);
    }
    // Signing comes last because the signature covers the fields and extensions set above; a later
    // change would invalidate it. The result is the signature's size, with 0 for failure.
    if (X509_sign(x, key.get(), EVP_sha256()) == 0) {
        throw std::runtime_error("certificate not signed");
    }
    return Certificate{
        pemOf([&](BIO* bio) { return PEM_write_bio_X509(bio, x); }), pemOf([&](BIO* bio) {
            // Without a cipher the key is written unencrypted, so the server can load it without a
            // password.
            return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        })};
}

// A wss server on 127.0.0.1 for one connection, on a thread of its own: it keeps the first
// message it reads.
class SecureServer {
public:
    // The acceptor is already bound and listening once its initializer is done, so port() works at
    // once and an early client waits in the backlog. Only one accept is started, hence one
    // connection for each server.
    explicit SecureServer(const Certificate& certificate)
        : tls_(ssl::context::tls_server),
          acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        tls_.use_certificate_chain(asio::buffer(certificate.certificatePem));
        tls_.use_private_key(asio::buffer(certificate.keyPem), ssl::context::pem);
        acceptor_.async_accept([this](beast::error_code error, tcp::socket socket) {
            if (!error) {
                serve(std::move(socket));
            }
        });
        // The thread starts after the accept is pending, because io_context::run() returns at once
        // when it has no work.
        thread_ = std::thread([this] { io_.run(); });
    }
    ~SecureServer() {
        // `acceptor_` and `ws_` are used by handlers on the server thread, so closing is posted
        // there. Closing makes pending operations finish with an error, their handlers start
        // nothing new, run() runs out of work and join() returns. If run() has already returned,
        // the posted handler isn't run and join() returns at once.
        asio::post(io_, [this] {
            beast::error_code ignored;
            acceptor_.close(ignored);
            if (ws_) {
                beast::get_lowest_layer(*ws_).socket().close(ignored);
            }
        });
        thread_.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::optional<std::string> firstMessage() const {
        // The test thread calls this while the server thread may be storing the message, so it
        // takes the lock and returns a copy.
        std::lock_guard lock(mutex_);
        return firstMessage_;
    }

private:
    void serve(tcp::socket socket) {
        // The layers are TCP, then TLS, then WebSocket, and the handshakes follow in that order:
        // TLS on the next layer, then the upgrade on `ws_`. An error at either step ends the
        // chain, which leaves `firstMessage_` empty.
        ws_.emplace(std::move(socket), tls_);
        ws_->next_layer().async_handshake(ssl::stream_base::server, [this](beast::error_code e) {
            if (e) {
                return;
            }
            ws_->async_accept([this](beast::error_code e2) {
                if (!e2) {
                    read();
                }
            });
        });
    }
    void read() {
        ws_->async_read(buffer_, [this](beast::error_code e, std::size_t) {
            if (e) {
                return;
            }
            {
                std::lock_guard lock(mutex_);
                // Later messages are read but don't replace the first one.
                if (!firstMessage_) {
                    firstMessage_ = beast::buffers_to_string(buffer_.data());
                }
            }
            // async_read appends to the buffer, so it is emptied before the next read. Reading on
            // also lets the stream handle control frames such as pings and closes, which Beast
            // does during a read.
            buffer_.consume(buffer_.size());
            read();
        });
    }

    asio::io_context io_;
    ssl::context tls_;
    tcp::acceptor acceptor_;
    // Empty until a socket has been accepted, since the stream is built around that socket.
    std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> ws_;
    beast::flat_buffer buffer_;
    mutable std::mutex mutex_;
    std::optional<std::string> firstMessage_;
    std::thread thread_;
};

// Runs the loop until `done` holds or a generous guard passes; answers `done()`.
bool runUntil(AsioLoop& loop, const std::function<bool()>& done) {
    const auto deadline = loop.now() + 30s;
    std::function<void()> check;
    check = [&] {
        if (done() || loop.now() >= deadline) {
            loop.stop();
            return;
        }
        // The server's first message is set on another thread and doesn't wake this loop, so
        // polling is how the change gets noticed.
        loop.after(2ms, [&] { check(); });
    };
    loop.post([&] { check(); });
    loop.run();
    return done();
}

TEST(SecureDeviceConnectionLoopback, OpensOnlyToATrustedCertificateForTheAddress) {
    const Certificate forTheAddress = makeCertificate("IP:127.0.0.1");
    const Certificate forAnotherName = makeCertificate("DNS:other.example");
    struct Case {
        const char* name;
        const Certificate& served;
        const Certificate* trusted;  // none: the system's store only
        bool opens;
    };
    // Each failing case breaks one condition only. The second serves the certificate that works in
    // the first but doesn't trust it; the third trusts what is served, but it names other.example
    // instead of 127.0.0.1.
    const Case cases[] = {
        {"trusted, naming the address", forTheAddress, &forTheAddress, true},
        {"not trusted", forTheAddress, nullptr, false},
        {"trusted, naming another host", forAnotherName, &forAnotherName, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SecureServer server(c.served);
        AsioLoop loop;
        auto session = c.trusted ? makeBeastWebSocketSession(c.trusted->certificatePem)
                                 : makeBeastWebSocketSession();
        auto connection = DeviceConnection::make(loop, session, "com.quillon.Orvell");
        std::vector<ConnectionEnd> ends;
        connection->onOpen = [&] {
            HelloFrame hello;
            hello.appVersion = "1.0";
            hello.osVersion = "Debian 12";
            connection->send(MacFrame::hello(hello));
        };
        connection->onEnd = [&](ConnectionEnd end) { ends.push_back(std::move(end)); };
        connection->connect("wss://127.0.0.1:" + std::to_string(server.port()) + "/devices/connect",
                            "token-1");
        if (c.opens) {
            ASSERT_TRUE(runUntil(loop, [&] { return server.firstMessage().has_value(); }));
            // The text is searched in its compact form, with no space after the colon.
            EXPECT_NE(server.firstMessage()->find("\"type\":\"hello\""), std::string::npos);
            EXPECT_TRUE(ends.empty());
        } else {
            ASSERT_TRUE(runUntil(loop, [&] { return !ends.empty(); }));
            EXPECT_EQ(ends, std::vector<ConnectionEnd>{
                                ConnectionEnd::dropped("Orvell's certificate wasn't accepted.")});
            // onOpen sends the hello, so an empty result here shows that it didn't get through to
            // a server whose certificate was refused.
            EXPECT_FALSE(server.firstMessage().has_value());
        }
        // `ends` is declared after `connection` and would be destroyed first, so the connection is
        // released here while what its callbacks refer to is still alive.
        connection.reset();
    }
}

}  // namespace
}  // namespace orvell::app
