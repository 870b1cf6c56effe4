/*
 * Implements the scripted test server: the constructor binds an acceptor to a free loopback port,
 * optionally loads a TLS certificate chain and key, and starts a thread. That thread accepts one
 * connection, performs the TLS and WebSocket handshakes and hands the script a Peer wrapping the
 * stream. Peer forwards each call to the Beast stream with an error_code, so a dropped client
 * never throws into the script. The destructor wakes the thread if it still waits in accept, joins
 * it, then closes the acceptor.
 */
#include "ws_server.hpp"

// GCC 12 at -O3 sees Asio's reactor step through a thread pointer that it cannot tell is set.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#pragma GCC diagnostic pop

namespace testsupport {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Holds a reference, so it must not outlive the stream built inside the server thread.
template <class Stream>
class Peer final : public WsPeer {
  public:
    explicit Peer(websocket::stream<Stream>& ws) : ws_(ws) {}
    std::string read_text() override {
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws_.read(buffer, ec);
        // Any read failure, including the client's close, yields an empty string.
        if (ec) return "";
        return beast::buffers_to_string(buffer.data());
    }
    void write_text(const std::string& text) override {
        // The outgoing message type is set before every write because text and binary writes share
        // one stream.
        ws_.text(true);
        beast::error_code ec;
        ws_.write(net::buffer(text), ec);
    }
    void write_binary(const std::string& bytes) override {
        ws_.binary(true);
        beast::error_code ec;
        ws_.write(net::buffer(bytes), ec);
    }
    void ping() override {
        beast::error_code ec;
        ws_.ping({}, ec);
    }
    void close() override {
        beast::error_code ec;
        ws_.close(websocket::close_code::normal, ec);
    }

  private:
    websocket::stream<Stream>& ws_;
};

}  // namespace

struct WsServer::Impl {
    net::io_context io;
    // Port 0 lets the system pick a free port; the constructor reads the real one back.
    tcp::acceptor acceptor{io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
    std::unique_ptr<net::ssl::context> ssl;
};

WsServer::WsServer(Script script, const TlsIdentity* tls) : impl_(std::make_unique<Impl>()) {
    // The port is known before the thread starts, so a client may connect as soon as the
    // constructor returns.
    port_ = impl_->acceptor.local_endpoint().port();
    if (tls) {
        impl_->ssl = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
        impl_->ssl->use_certificate_chain(net::buffer(tls->cert_pem));
        impl_->ssl->use_private_key(net::buffer(tls->key_pem), net::ssl::context::pem);
    }
    thread_ = std::thread([this, script = std::move(script)] {
        beast::error_code ec;
        tcp::socket socket(impl_->io);
        impl_->acceptor.accept(socket, ec);
        // A failed accept, TLS handshake or WebSocket upgrade ends the thread without running the
        // script.
        if (ec) return;
        if (impl_->ssl) {
            websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), *impl_->ssl);
            ws.next_layer().handshake(net::ssl::stream_base::server, ec);
            if (ec) return;
            ws.accept(ec);
            if (ec) return;
            Peer<beast::ssl_stream<tcp::socket>> peer(ws);
            script(peer);
        } else {
            websocket::stream<tcp::socket> ws(std::move(socket));
            ws.accept(ec);
            if (ec) return;
            Peer<tcp::socket> peer(ws);
            script(peer);
        }
    });
}

WsServer::~WsServer() {
    // A thread still blocked in accept is woken by one connection that says nothing.
    beast::error_code ec;
    {
        net::io_context poke_io;
        tcp::socket poke(poke_io);
        // Connecting to the server's own port completes an accept that is still pending; any
        // connection error is ignored.
        poke.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)),
                     ec);
    }
    // Blocks until the script returns, so a script that never finishes keeps the destructor
    // waiting.
    thread_.join();
    impl_->acceptor.close(ec);
}

}  // namespace testsupport
