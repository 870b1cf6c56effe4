// The WebSocket transport (Boost.Beast). Kept in this one file: it is slow to compile.
// Reads wait 20 s until the handshake is done, then 200 s: the service may think and run tools.
// GCC 12 at -O3 sees Asio's reactor step through a thread pointer that it cannot tell is set.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#pragma GCC diagnostic pop
#include <chrono>

#include "assistant/detail.hpp"
#include "assistant/protocol.hpp"

namespace assistant {

// The compiled-in root certificates in PEM form; open_tls loads them into every TLS context before
// any roots from Trust.
extern const std::string_view kBuiltinRootsPem;

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Each step sets the socket's expiry just before its operation, so these bound one step each, not
// the whole connection. kReadTimeout replaces the handshake read timeout only after both
// handshakes have succeeded.
constexpr auto kConnectTimeout = 20s;
constexpr auto kWriteTimeout = 20s;
constexpr auto kHandshakeReadTimeout = 20s;
constexpr auto kReadTimeout = 200s;

// Runs one asynchronous operation to completion on the calling thread; the stream's expiry bounds it.
template <class Start>
beast::error_code run_one(net::io_context& io, Start&& start) {
    // It starts as would_block, so if run() returns without the handler having run, the caller
    // sees an error rather than success.
    beast::error_code result = net::error::would_block;
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    // run() leaves the context stopped after the previous operation; without restart the next
    // run() would return at once and report would_block.
    io.restart();
    // Blocks the calling thread until no queued work is left, which includes the started
    // operation's completion on success, error or expiry.
    io.run();
    return result;
}

// Owns the io_context its stream runs on and performs each call synchronously through run_one.
// Calls must not overlap, because each one restarts and runs that same context.
template <class Stream>
class WsConnection final : public Connection {
  public:
    template <class... Args>
    explicit WsConnection(std::unique_ptr<net::io_context> io, Args&&... args)
        : io_(std::move(io)), ws_(std::forward<Args>(args)...) {}

    // Shuts the socket without a close frame; the error is dropped because a destructor cannot
    // report it.
    ~WsConnection() override {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    websocket::stream<Stream>& ws() { return ws_; }
    net::io_context& io() { return *io_; }
    void set_read_timeout(std::chrono::seconds t) { read_timeout_ = t; }

    Status send_text(const std::string& text) override {
        // Every frame written is marked as text, matching the JSON the conversation carries.
        ws_.text(true);
        beast::get_lowest_layer(ws_).expires_after(kWriteTimeout);
        auto ec =
            run_one(*io_, [&](auto handler) { ws_.async_write(net::buffer(text), std::move(handler)); });
        if (ec) return velnor::Error{"Connection error: " + ec.message()};
        return {};
    }

    Result<std::string> receive_text() override {
        for (;;) {
            // A fresh buffer for each frame means a skipped binary message leaves nothing behind
            // in the text returned.
            beast::flat_buffer buffer;
            // The expiry is reset for each frame, so the timeout bounds the wait for one message,
            // not the whole exchange: 20 s during the handshake, 200 s after it.
            beast::get_lowest_layer(ws_).expires_after(read_timeout_);
            auto ec = run_one(*io_, [&](auto handler) { ws_.async_read(buffer, std::move(handler)); });
            // A close by the peer gets its own text; other errors, expiry included, carry the
            // library's message.
            if (ec == websocket::error::closed)
                return velnor::Error{"The assistant service closed the connection."};
            if (ec) return velnor::Error{"Connection error: " + ec.message()};
            if (!ws_.got_text()) continue;  // binary messages are not part of the conversation
            return beast::buffers_to_string(buffer.data());
        }
    }

    // The close is bounded by the write timeout and its outcome is dropped; the destructor still
    // shuts the socket either way.
    void close() override {
        beast::get_lowest_layer(ws_).expires_after(kWriteTimeout);
        (void)run_one(*io_,
                      [&](auto handler) { ws_.async_close(websocket::close_reason(), std::move(handler)); });
    }

  private:
    std::unique_ptr<net::io_context> io_;  // declared first: the stream is destroyed before it
    websocket::stream<Stream> ws_;
    // Starts at the handshake timeout; open_plain and open_tls raise it once the WebSocket
    // handshake has succeeded.
    std::chrono::seconds read_timeout_ = kHandshakeReadTimeout;
};

using PlainConnection = WsConnection<beast::tcp_stream>;
using TlsConnection = WsConnection<beast::ssl_stream<beast::tcp_stream>>;

// Only the first resolved address is used; if a host has several, the others are never tried.
Result<tcp::endpoint> resolve_first(net::io_context& io, const WsUrl& url) {
    tcp::resolver resolver(io);
    beast::error_code ec;
    auto results = resolver.resolve(url.host, std::to_string(url.port), ec);
    if (ec) return velnor::Error{"Couldn't resolve the assistant host: " + ec.message()};
    if (results.empty()) return velnor::Error{"Couldn't resolve the assistant host"};
    return results.begin()->endpoint();
}

template <class Conn>
Status open_socket(Conn& conn, const tcp::endpoint& endpoint) {
    auto& lowest = beast::get_lowest_layer(conn.ws());
    lowest.expires_after(kConnectTimeout);
    auto ec = run_one(conn.io(), [&](auto handler) { lowest.async_connect(endpoint, std::move(handler)); });
    if (ec) return velnor::Error{"Couldn't reach the assistant service: " + ec.message()};
    return {};
}

template <class Conn>
Status websocket_handshake(Conn& conn, const WsUrl& url) {
    // IPv6 literals are kept without brackets, so a host containing a colon gets them back: "::1"
    // with an explicit port 8080 gives "[::1]:8080".
    std::string host_header = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    // The port goes into the Host header only when the URL spelled it out.
    if (url.explicit_port) host_header += ":" + std::to_string(url.port);
    beast::get_lowest_layer(conn.ws()).expires_after(kHandshakeReadTimeout);
    auto ec = run_one(conn.io(), [&](auto handler) {
        conn.ws().async_handshake(host_header, url.target, std::move(handler));
    });
    if (ec) return velnor::Error{"Couldn't reach the assistant service: " + ec.message()};
    return {};
}

// Resolves, connects, does the WebSocket handshake, then sets the long read timeout. If any step
// fails, its error is returned and the partly built connection is destroyed, which shuts its
// socket.
Result<std::unique_ptr<Connection>> open_plain(const WsUrl& url) {
    auto io = std::make_unique<net::io_context>();
    auto endpoint = resolve_first(*io, url);
    if (!endpoint) return velnor::Error{endpoint.error()};
    // The reference is taken before the pointer changes hands; the context object itself stays
    // where it is, so the stream can be built on it inside the connection.
    net::io_context& io_ref = *io;
    auto conn = std::make_unique<PlainConnection>(std::move(io), io_ref);
    if (auto s = open_socket(*conn, *endpoint); !s) return velnor::Error{s.error()};
    if (auto s = websocket_handshake(*conn, url); !s) return velnor::Error{s.error()};
    conn->set_read_timeout(kReadTimeout);
    return std::unique_ptr<Connection>(std::move(conn));
}

Result<std::unique_ptr<Connection>> open_tls(const WsUrl& url, const Trust& trust) {
    // A fresh context per connection; the connection owns it, since the stream refers to it.
    auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
    beast::error_code ec;
    ctx->set_verify_mode(net::ssl::verify_peer, ec);
    ctx->add_certificate_authority(net::buffer(kBuiltinRootsPem.data(), kBuiltinRootsPem.size()), ec);
    if (ec) return velnor::Error{"Couldn't reach the assistant service: " + ec.message()};
    // Roots given by a test are added to the built-in ones, never in place of them.
    if (!trust.extra_roots_pem.empty()) {
        ctx->add_certificate_authority(net::buffer(trust.extra_roots_pem), ec);
        if (ec) return velnor::Error{"Couldn't reach the assistant service: " + ec.message()};
    }

    auto io = std::make_unique<net::io_context>();
    auto endpoint = resolve_first(*io, url);
    if (!endpoint) return velnor::Error{endpoint.error()};
    net::io_context& io_ref = *io;

    // Keeps the SSL context alive with the connection. ctx_ is declared before inner_, so it is
    // built first and destroyed last, outliving the stream that refers to it.
    class OwningTls final : public Connection {
      public:
        OwningTls(std::shared_ptr<net::ssl::context> ctx, std::unique_ptr<net::io_context> io,
                  net::io_context& ref)
            : ctx_(std::move(ctx)), inner_(std::move(io), ref, *ctx_) {}
        TlsConnection& inner() { return inner_; }
        Status send_text(const std::string& text) override { return inner_.send_text(text); }
        Result<std::string> receive_text() override { return inner_.receive_text(); }
        void close() override { inner_.close(); }

      private:
        std::shared_ptr<net::ssl::context> ctx_;
        TlsConnection inner_;
    };

    // The connection takes its own share of ctx, so the context lives as long as the connection
    // after this function returns.
    auto owning = std::make_unique<OwningTls>(ctx, std::move(io), io_ref);
    TlsConnection& conn = owning->inner();
    if (auto s = open_socket(conn, *endpoint); !s) return velnor::Error{s.error()};

    auto& tls = conn.ws().next_layer();
    // Puts the host name into the TLS server-name extension, so a server hosting several names can
    // present the matching certificate.
    if (!SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) {
        return velnor::Error{"Couldn't reach the assistant service: could not set the server name"};
    }
    // Besides chaining to a loaded root, the peer's certificate must name url.host.
    tls.set_verify_callback(net::ssl::host_name_verification(url.host));
    // The TLS handshake has the same read bound as the WebSocket handshake that follows it.
    beast::get_lowest_layer(conn.ws()).expires_after(kHandshakeReadTimeout);
    auto tls_ec = run_one(conn.io(), [&](auto handler) {
        tls.async_handshake(net::ssl::stream_base::client, std::move(handler));
    });
    if (tls_ec) return velnor::Error{"Couldn't reach the assistant service: " + tls_ec.message()};
    if (auto s = websocket_handshake(conn, url); !s) return velnor::Error{s.error()};
    // Only now, with both handshakes done, do reads get the longer timeout.
    conn.set_read_timeout(kReadTimeout);
    return std::unique_ptr<Connection>(std::move(owning));
}

}  // namespace

Result<Authenticated> connect_auth(const std::string& url, const std::string& credential,
                                   const std::string& instance_id, const Trust& trust) {
    auto parsed = parse_ws_url(url);
    if (!parsed) {
        // This one error passes through without the prefix, as parse_ws_url's contract promises
        // that exact text.
        if (parsed.error() == "Assistant URL has no host") return velnor::Error{parsed.error()};
        return velnor::Error{"Bad assistant URL: " + parsed.error()};
    }
    // wss URLs go through TLS with the given trust; ws URLs never use trust.
    auto connection = parsed->secure ? open_tls(*parsed, trust) : open_plain(*parsed);
    if (!connection) return velnor::Error{connection.error()};
    // authenticate takes ownership of the connection; if sign-in fails, the connection is
    // destroyed there and its socket is shut.
    return detail::authenticate(std::move(connection).value(), credential, instance_id);
}

}  // namespace assistant
