// A scripted WebSocket server on 127.0.0.1 for the assistant client's tests, plain or over TLS.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace testsupport {

class WsPeer {
  public:
    virtual ~WsPeer() = default;
    virtual std::string read_text() = 0;  // empty when the client closed or failed
    virtual void write_text(const std::string& text) = 0;
    virtual void write_binary(const std::string& bytes) = 0;
    virtual void ping() = 0;
    virtual void close() = 0;
};

struct TlsIdentity {
    std::string cert_pem;
    std::string key_pem;
};

class WsServer {
  public:
    using Script = std::function<void(WsPeer&)>;
    // Serves one connection with `script`, then stops. With `tls`, speaks wss.
    explicit WsServer(Script script, const TlsIdentity* tls = nullptr);
    ~WsServer();
    int port() const { return port_; }

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace testsupport
