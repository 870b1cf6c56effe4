// A real HTTP/1.1 server on 127.0.0.1 for tests: an ephemeral port, handlers per path, recorded requests.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct HttpRequest {
    std::string method;
    std::string path;  // with the query, as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
};

struct HttpReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Content-Length sent; defaults to the body's size. A larger value with drop_after makes a short body.
    std::optional<size_t> content_length;
    // Close the connection after this many body bytes (a dropped transfer).
    std::optional<size_t> drop_after;
    std::chrono::milliseconds delay_before_headers{0};
    std::chrono::milliseconds delay_per_chunk{0};  // between chunks of chunk_size bytes
    size_t chunk_size = 65536;
    // A body made while it is sent, for bodies too large to hold: given the bytes sent so far, the next
    // piece, or none at the end. Without a content_length the body ends with the connection.
    std::function<std::optional<std::string>(size_t sent)> stream;
    // After this many body bytes nothing more is sent, and the connection stays open until the client
    // closes it or the server stops (a stalled transfer).
    std::optional<size_t> stall_after;
};

// A reply that serves `content` honouring a "Range: bytes=N-" request header with 206.
HttpReply serve_range(const HttpRequest& request, const std::string& content);

class HttpServer {
  public:
    using Handler = std::function<HttpReply(const HttpRequest&)>;

    HttpServer();  // binds 127.0.0.1 on an ephemeral port and starts serving
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Paths are matched exactly (without the query); unknown paths answer 404.
    void route(const std::string& path, Handler handler);

    int port() const { return port_; }
    std::string url(const std::string& path = "") const;  // "http://127.0.0.1:{port}{path}"
    std::vector<HttpRequest> requests() const;
    size_t request_count(const std::string& path) const;
    // Body bytes handed to the connection for every request of that path (the client may have read
    // fewer), in the order the requests came.
    std::vector<size_t> bytes_sent(const std::string& path) const;

  private:
    void accept_loop();
    void serve(int fd);
    bool send_all(int fd, const char* data, size_t size, size_t* counter = nullptr);
    void wait(std::chrono::milliseconds pause) const;
    void hold_open(int fd) const;

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::map<std::string, Handler> routes_;
    std::vector<HttpRequest> requests_;
    std::deque<size_t> sent_;  // per request, in step with requests_ (a deque: its elements stay put)
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace testsupport
