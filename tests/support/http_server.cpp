/*
 * Runs the loopback test server's threads. The constructor binds a listening socket and starts an
 * acceptor thread, which starts one worker thread per connection; each worker runs serve and then
 * closes the socket. serve reads one request, records it with a zeroed byte counter under mutex_,
 * and calls the handler routed for its path without the query. It then writes the head and sends
 * the body in chunks, applying the reply's delays, drop, stall and stream settings. Every loop
 * polls or sleeps in short slices and checks stopping_, so the destructor can join all threads
 * soon after setting it.
 */
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace testsupport {
namespace {

// Header names match regardless of case, and strings of different lengths fail before any
// character is compared.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Unlisted codes still produce a well-formed status line, with the phrase "Status".
const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 416:
            return "Range Not Satisfiable";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

}  // namespace

// When a name repeats, the first header with that name wins.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return std::nullopt;
}

HttpReply serve_range(const HttpRequest& request, const std::string& content) {
    HttpReply reply;
    auto range = request.header("Range");
    // Only the open-ended form "bytes=N-" is honoured, and any other Range value gets the whole
    // body with 200. For "bytes=10-" on 100 bytes, the substring is "10", so the reply is a 206
    // carrying 90 bytes with "bytes 10-99/100".
    if (range && range->starts_with("bytes=") && range->back() == '-') {
        size_t from = std::stoull(range->substr(6, range->size() - 7));
        // A start at or past the end gets 416 with an empty body.
        if (from >= content.size()) {
            reply.status = 416;
            return reply;
        }
        reply.status = 206;
        reply.body = content.substr(from);
        reply.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" +
                                                      std::to_string(content.size() - 1) + "/" +
                                                      std::to_string(content.size())});
        return reply;
    }
    reply.body = content;
    return reply;
}

HttpServer::HttpServer() {
    // With CLOEXEC, programs the test executes do not inherit the listening socket.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose the port, which getsockname reads back below.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
    // stopping_ is set first so every loop quits at its next slice, and shutdown makes the
    // acceptor's poll return at once.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        // workers_ is emptied only after the acceptor has been joined, so no worker can be added
        // later. Workers are joined outside the lock because they take mutex_ themselves.
        workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
}

void HttpServer::route(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(handler);
}

std::string HttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Waits for the socket in slices, so that a client that stops reading never holds up the server's end.
bool HttpServer::send_all(int fd, const char* data, size_t size, size_t* counter) {
    while (size > 0) {
        if (stopping_) return false;
        pollfd p{fd, POLLOUT, 0};
        // The 100 ms timeout brings the loop back to its stopping_ check.
        if (::poll(&p, 1, 100) <= 0) continue;
        if (p.revents & (POLLERR | POLLHUP)) return false;
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE in the
        // test process.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
        // bytes_sent reads these counters from other threads, hence the lock.
        if (counter) {
            std::lock_guard lock(mutex_);
            *counter += static_cast<size_t>(n);
        }
    }
    return true;
}

void HttpServer::wait(std::chrono::milliseconds pause) const {
    const auto end = std::chrono::steady_clock::now() + pause;
    while (!stopping_ && std::chrono::steady_clock::now() < end) {
        // Sleeping in slices of at most 20 ms keeps a long delay from holding up the destructor.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(20), end - std::chrono::steady_clock::now()));
    }
}

// Until the client hangs up (its end reads as closed) or the server stops.
void HttpServer::hold_open(int fd) const {
    char sink[4096];
    while (!stopping_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        // recv returns 0 when the client closes; whatever it sent is discarded.
        if (::recv(fd, sink, sizeof sink, 0) <= 0) return;
    }
}

std::vector<size_t> HttpServer::bytes_sent(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<size_t> out;
    for (size_t i = 0; i < requests_.size(); ++i) {
        if (requests_[i].path.substr(0, requests_[i].path.find('?')) == path) out.push_back(sent_[i]);
    }
    return out;
}

std::vector<HttpRequest> HttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

size_t HttpServer::request_count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const HttpRequest& r) {
        return r.path.substr(0, r.path.find('?')) == path;
    }));
}

void HttpServer::accept_loop() {
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        // A failed accept is simply retried on the next slice.
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // The lock guards workers_ against the destructor's swap.
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, fd] {
            serve(fd);
            ::close(fd);
        });
    }
}

void HttpServer::serve(int fd) {
    std::string buffer;
    char chunk[8192];
    size_t header_end;
    // If the connection ends before the blank line, nothing is recorded and no reply is sent.
    while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<size_t>(n));
    }
    HttpRequest request;
    std::string head = buffer.substr(0, header_end);
    size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    // The method runs up to the first space and the path up to the last. A request line with a
    // single space is dropped.
    size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return;
    request.method = request_line.substr(0, sp1);
    request.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ') ++v;
            request.headers.emplace_back(line.substr(0, colon), line.substr(v));
        }
        pos = end + 2;
    }
    // Bytes that arrived after the head already belong to the body.
    request.body = buffer.substr(header_end + 4);
    if (auto length = request.header("Content-Length")) {
        size_t want = std::stoull(*length);
        // Reading continues until the declared length arrives or the peer closes. Without
        // Content-Length, the body is only what came with the head.
        while (request.body.size() < want) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            request.body.append(chunk, static_cast<size_t>(n));
        }
    }

    Handler handler;
    size_t* sent = nullptr;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        sent_.push_back(0);
        sent = &sent_.back();
        auto it = routes_.find(request.path.substr(0, request.path.find('?')));
        // The handler is copied so it runs without the lock, even if route replaces it meanwhile.
        if (it != routes_.end()) handler = it->second;
    }
    HttpReply reply;
    if (handler) {
        reply = handler(request);
    } else {
        reply.status = 404;
        reply.body = "not found";
    }
    if (reply.delay_before_headers.count() > 0) wait(reply.delay_before_headers);

    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    for (const auto& [key, value] : reply.headers) out += key + ": " + value + "\r\n";
    // A stream without content_length sends no length, so its body ends when the connection is
    // shut.
    if (!reply.stream || reply.content_length) {
        out += "Content-Length: " + std::to_string(reply.content_length.value_or(reply.body.size())) + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    if (!send_all(fd, out.data(), out.size())) return;
    if (request.method == "HEAD") return;
    // A chunk_size of 0 is treated as 1.
    const size_t step = std::max<size_t>(1, reply.chunk_size);
    // stop is the smaller of drop_after and stall_after; with only drop_after 1000 set, it is
    // 1000.
    const size_t stop = std::min(reply.drop_after.value_or(SIZE_MAX), reply.stall_after.value_or(SIZE_MAX));
    size_t done = 0;
    std::string piece;
    // A new stream piece is requested only once the previous one is fully sent, and the call
    // receives the count of body bytes sent so far.
    auto next = [&]() -> bool {
        if (done >= stop) return false;
        if (reply.stream) {
            if (piece.empty()) {
                auto more = reply.stream(done);
                if (!more) return false;
                piece = std::move(*more);
            }
        } else if (done >= reply.body.size()) {
            return false;
        }
        return true;
    };
    while (!stopping_ && next()) {
        // The per-chunk delay comes before every chunk except the first.
        if (done > 0 && reply.delay_per_chunk.count() > 0) wait(reply.delay_per_chunk);
        size_t n = 0;
        if (reply.stream) {
            // With step 65536, a 100000-byte piece and 70000 left before stop, 65536 bytes go now
            // and 34464 on the next pass.
            n = std::min({step, piece.size(), stop - done});
            if (!send_all(fd, piece.data(), n, sent)) return;
            piece.erase(0, n);
        } else {
            n = std::min({step, reply.body.size() - done, stop - done});
            if (!send_all(fd, reply.body.data() + done, n, sent)) return;
        }
        done += n;
    }
    // A stalled reply keeps the socket open; a dropped or finished one shuts its write side, and
    // the worker then closes it.
    if (reply.stall_after && done >= *reply.stall_after) {
        hold_open(fd);
        return;
    }
    ::shutdown(fd, SHUT_WR);
}

}  // namespace testsupport
