// Client side of the assistant service conversation: one WebSocket connection per spoken question.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace assistant {

using velnor::Result;
using velnor::Status;

inline constexpr const char* kAppVersion = "0.2.16";
// Key of the service credential in the "auth" message.
inline constexpr const char* kCredentialKey = "token";

struct WsUrl {
    bool secure = false;
    std::string host;  // without brackets for IPv6 literals
    uint16_t port = 0;
    bool explicit_port = false;
    std::string target;  // path and query, "/" at least
};

// Accepts ws:// and wss:// URLs. The error is the "client's" text that follows "Bad assistant URL: ";
// a URL without a host is reported as exactly "Assistant URL has no host".
Result<WsUrl> parse_ws_url(std::string_view url);

// The TLS trust for wss: the compiled-in Mozilla roots, or a PEM bundle given by a test.
struct Trust {
    std::string extra_roots_pem;  // added to the compiled-in roots
};

class Connection {
  public:
    virtual ~Connection() = default;
    // One text frame with the compact JSON; errors read "Connection error: ...".
    virtual Status send_text(const std::string& text) = 0;
    // The next text message (binary, ping and pong skipped) or an error text.
    virtual Result<std::string> receive_text() = 0;
    // A close frame without a status code; failures are ignored.
    virtual void close() = 0;
};

struct Authenticated {
    std::unique_ptr<Connection> connection;
    std::string instance_id;
};

Result<Authenticated> connect_auth(const std::string& url, const std::string& credential,
                                   const std::string& instance_id, const Trust& trust = {});

// nlohmann::json keeps object keys sorted, which is the order the service expects.
Status send(Connection& connection, const nlohmann::json& value);
Result<velnor::Json> recv_json(Connection& connection);

// What a conversation needs from the application.
class AskHost {
  public:
    virtual ~AskHost() = default;
    virtual void keep_instance_id(const std::string& id) = 0;   // settings::set_instance_id
    virtual void relay_status(const std::string& phase) = 0;    // "assistant-status" while the HUD exists
    virtual Result<std::vector<uint8_t>> capture_screen() = 0;  // screenshot::capture
};

Result<std::string> ask(const std::string& url, const std::string& credential, const std::string& instance_id,
                        const std::string& question, AskHost& host, const Trust& trust = {});

// Messages, written compactly with keys in ascending byte order.
std::string auth_message(const std::string& credential, const std::string& instance_id);
std::string ask_message(const std::string& question);
std::string rpc_result_ok(const std::string& id, const std::vector<uint8_t>& png);
std::string rpc_result_error(const std::string& id, const std::string& error);

std::string base64(const std::vector<uint8_t>& bytes);

}  // namespace assistant
