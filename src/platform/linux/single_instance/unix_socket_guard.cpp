/*
 * Keeps a single running instance per socket path. claim holds a file lock while it tries to hand
 * this launch's args and cwd to a listener already at the path, and it binds the socket itself
 * only when nobody is there. The returned SocketGuard runs a thread that polls the listener and up
 * to kMaxPeers non-blocking peers. Each peer sends a length-prefixed JSON frame; the thread acks
 * every frame it decodes with one byte and passes the launch to the handler. The sender counts a
 * launch as handed only after it reads that ack.
 */
#include "platform/linux/single_instance/unix_socket_guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/thread.hpp"
#include "common/unique_fd.hpp"

namespace platform::unix_guard {

namespace {

using velnor::Json;
namespace fs = std::filesystem;

// That is 1 MiB: read_some drops any peer whose length prefix announces more.
constexpr std::uint32_t kMaxMessage = 1u << 20;
// A launch sends its message at once; a peer that has not sent all of it by then is dropped.
constexpr std::chrono::milliseconds kMessageDeadline{2000};
// Peers read at the same time; a new one beyond them takes the place of the oldest.
constexpr std::size_t kMaxPeers = 16;

std::string system_error(std::string_view what) {
    return std::string(what) + ": " + velnor::paths::system_error_text(errno);
}

std::optional<sockaddr_un> address_of(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string text = path.string();
    // sun_path must hold the text and its terminating NUL, so a path exactly sizeof sun_path bytes
    // long is refused.
    if (text.size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return addr;
}

// Bounds hand_over's blocking send and ack read, so they fail after the given seconds instead of
// waiting forever on a listener that never answers.
void set_timeouts(int fd, int seconds) {
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Loops because send may write only part of the data. MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE, and a zero return also counts as failure.
bool write_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads the little-endian length from the first four bytes, which the caller must have. Bytes 2C
// 01 00 00 give 300.
std::uint32_t frame_size(const std::string& frame) {
    const auto byte = [&](std::size_t i) { return std::uint32_t{static_cast<unsigned char>(frame[i])}; };
    return byte(0) | (byte(1) << 8) | (byte(2) << 16) | (byte(3) << 24);
}

// A return of 0 means the peer closed before sending size bytes, and a receive timeout comes back
// as an error. Both give false.
bool read_all(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Length (u32, little-endian) and the launch as JSON.
std::string encode(const SecondLaunch& launch) {
    // A 300-byte body gets the prefix bytes 2C 01 00 00.
    const std::string body = velnor::to_compact(Json{{"args", launch.args}, {"cwd", launch.cwd}});
    const auto size = static_cast<std::uint32_t>(body.size());
    std::string frame(4, '\0');
    for (int i = 0; i < 4; ++i)
        frame[static_cast<std::size_t>(i)] = static_cast<char>((size >> (8 * i)) & 0xff);
    return frame + body;
}

// Any missing key, wrong type, or non-string argument rejects the whole message. Keys other than
// args and cwd are ignored.
std::optional<SecondLaunch> decode(const std::string& body) {
    auto json = velnor::parse_json_strict(body);
    if (!json || !json->is_object()) return std::nullopt;
    const auto args = json->find("args");
    const auto cwd = json->find("cwd");
    if (args == json->end() || !args->is_array() || cwd == json->end() || !cwd->is_string())
        return std::nullopt;
    SecondLaunch launch;
    for (const auto& a : *args) {
        if (!a.is_string()) return std::nullopt;
        launch.args.push_back(a.get<std::string>());
    }
    launch.cwd = cwd->get<std::string>();
    return launch;
}

// One connected launch whose message is still coming in.
struct Peer {
    velnor::UniqueFd fd;
    std::chrono::steady_clock::time_point deadline;
    std::string frame;  // what has come of the length and the message

    enum class Progress { Waiting, Complete, Dropped };

    // Takes what the socket holds, never more than the frame.
    Progress read_some() {
        for (;;) {
            // Until the four length bytes are in, it asks only for what is missing of them. After
            // that it asks for exactly the rest of the frame, so it never reads past the frame.
            // Example: with 2 bytes held it wants 2; with a length of 10 and 4 bytes held it wants
            // 10.
            std::size_t wanted = 4 - std::min<std::size_t>(frame.size(), 4);
            if (frame.size() >= 4) {
                const std::uint32_t size = frame_size(frame);
                if (size > kMaxMessage) return Progress::Dropped;
                wanted = 4 + std::size_t{size} - frame.size();
                if (wanted == 0) return Progress::Complete;
            }
            char buffer[64 * 1024];
            const ssize_t n = ::recv(fd.get(), buffer, std::min(wanted, sizeof buffer), 0);
            if (n < 0 && errno == EINTR) continue;
            // The peer socket is non-blocking, so EAGAIN means nothing more has arrived yet.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::Waiting;
            // A return of 0 means the sender closed before the frame was complete.
            if (n <= 0) return Progress::Dropped;
            frame.append(buffer, static_cast<std::size_t>(n));
        }
    }
};

class SocketGuard final : public InstanceGuard {
  public:
    SocketGuard(velnor::UniqueFd listener, fs::path path, SecondLaunchHandler handler)
        : listener_(std::move(listener)), path_(std::move(path)), handler_(std::move(handler)) {
        // The thread starts in the body, so every member it uses is already initialised.
        thread_ = velnor::spawn_thread(
            "", {.area = "instance", .what = "launch listener", .body = [this] { serve(); }});
    }

    ~SocketGuard() override {
        // This is set before the shutdown so that serve() returns at its check after poll wakes.
        // The join comes before the unlink, so the socket file stays while the thread still
        // serves.
        stopping_ = true;
        ::shutdown(listener_.get(), SHUT_RDWR);  // wakes accept()
        thread_.join();
        ::unlink(path_.c_str());
    }

  private:
    // Every peer is read as its bytes come, each against its own deadline for the whole message: a
    // peer that stalls or trickles holds up no other launch.
    void serve() {
        using Clock = std::chrono::steady_clock;
        // peers[i] is polled as fds[i + 1]; fds[0] is always the listener.
        std::vector<Peer> peers;
        std::vector<pollfd> fds;
        while (!stopping_) {
            fds.assign(1, pollfd{listener_.get(), POLLIN, 0});
            // With no peers, poll blocks without limit. Otherwise it waits until the nearest
            // deadline, rounded up to whole milliseconds; a passed deadline gives 0.
            int timeout = -1;
            const auto now = Clock::now();
            for (const Peer& peer : peers) {
                fds.push_back(pollfd{peer.fd.get(), POLLIN, 0});
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(peer.deadline - now).count();
                const int wait = static_cast<int>(std::max<long long>(left, 0));
                timeout = timeout < 0 ? wait : std::min(timeout, wait);
            }
            if (::poll(fds.data(), fds.size(), timeout) < 0) {
                if (errno == EINTR) continue;
                // Any poll error other than EINTR ends the thread.
                return;
            }
            if (stopping_) return;

            std::vector<SecondLaunch> arrived;
            std::size_t kept = 0;
            for (std::size_t i = 0; i < peers.size(); ++i) {
                Peer& peer = peers[i];
                Peer::Progress progress = Peer::Progress::Waiting;
                // A peer with no events is only checked against its deadline.
                if (fds[i + 1].revents != 0) progress = peer.read_some();
                if (progress == Peer::Progress::Complete) {
                    // A complete frame that fails to decode gets no ack, so its sender reports
                    // failure. Either way a complete peer leaves the list here.
                    if (auto launch = decode(peer.frame.substr(4))) {
                        const char ack = 1;
                        write_all(peer.fd.get(), &ack, 1);
                        arrived.push_back(std::move(*launch));
                    }
                    continue;
                }
                // The compaction keeps the order, so the front stays the oldest peer, which
                // accept_peer relies on.
                if (progress == Peer::Progress::Dropped || Clock::now() >= peer.deadline) continue;
                if (kept != i) peers[kept] = std::move(peer);
                ++kept;
            }
            peers.resize(kept);

            // Accepting comes after the peer loop, because a peer added earlier would break the
            // match between peers[i] and fds[i + 1].
            if (fds[0].revents & POLLIN) {
                if (!accept_peer(peers)) return;
            } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
                return;  // shut down
            }
            for (SecondLaunch& launch : arrived) {
                if (handler_) handler_(std::move(launch));
            }
        }
    }

    // False when the listener no longer takes connections.
    bool accept_peer(std::vector<Peer>& peers) {
        // Non-blocking so that read_some can return Waiting.
        velnor::UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        // Transient errors keep the thread serving; any other error stops it.
        if (!peer) return errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK;
        // Only launches of the same user are taken.
        ucred cred{};
        socklen_t len = sizeof cred;
        // A peer of another user is closed without an ack, so its hand_over fails.
        if (getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid())
            return true;
        // Every deadline is now plus the same constant, so the front peer's deadline is the
        // nearest.
        if (peers.size() >= kMaxPeers) peers.erase(peers.begin());  // the oldest: the nearest deadline
        peers.push_back(Peer{std::move(peer), std::chrono::steady_clock::now() + kMessageDeadline, {}});
        return true;
    }

    velnor::UniqueFd listener_;
    fs::path path_;
    SecondLaunchHandler handler_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Handed means a running instance acked this launch; Nobody means no one listens, so this process
// becomes the instance.
enum class Connect { Handed, Nobody, Failed };

Connect hand_over(const sockaddr_un& addr, const SecondLaunch& self, std::string& error) {
    velnor::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        error = system_error("socket");
        return Connect::Failed;
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // ECONNREFUSED is a socket file with no listener behind it; ENOENT means there is no file.
        if (errno == ECONNREFUSED || errno == ENOENT) return Connect::Nobody;
        error = system_error("connect");
        return Connect::Failed;
    }
    set_timeouts(fd.get(), 5);
    const std::string frame = encode(self);
    char ack = 0;
    if (!write_all(fd.get(), frame.data(), frame.size()) || !read_all(fd.get(), &ack, 1) || ack != 1) {
        error = "the running instance did not take the launch";
        return Connect::Failed;
    }
    return Connect::Handed;
}

}  // namespace

// XDG_RUNTIME_DIR is used only when it is an absolute path, for example giving
// <runtime>/<app_id>.sock. The cache fallback name does not include app_id.
std::optional<fs::path> default_socket_path(std::string_view app_id) {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        return fs::path(runtime) / (std::string(app_id) + ".sock");
    }
    if (auto cache = velnor::paths::cache_dir()) return *cache / "instance.sock";
    return std::nullopt;
}

velnor::Result<InstanceClaim> claim(const fs::path& socket_path, const SecondLaunch& self,
                                    SecondLaunchHandler handler) {
    using R = velnor::Result<InstanceClaim>;
    const auto addr = address_of(socket_path);
    if (!addr) return R::err("socket path too long: " + socket_path.string());
    std::error_code ec;
    // Errors here are ignored; a missing directory makes the bind below fail instead.
    fs::create_directories(socket_path.parent_path(), ec);
    ::chmod(socket_path.parent_path().c_str(), 0700);

    // Two launches at once must not both become the running instance.
    const fs::path lock_path = socket_path.string() + ".lock";
    // The lock lasts until claim returns, so it covers the whole connect, unlink and bind
    // sequence. A second launch waits on it and then finds the bound listener.
    velnor::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock) return R::err(system_error(lock_path.string()));
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return R::err(system_error("flock"));
    }

    std::string error;
    switch (hand_over(*addr, self, error)) {
        case Connect::Handed:
            // No guard is returned, and true marks that the launch went to the running instance.
            return InstanceClaim{nullptr, true};
        case Connect::Failed:
            return R::err(error);
        case Connect::Nobody:
            break;
    }
    struct stat st {};
    // lstat does not follow a symlink, and only a socket is removed. Any other file left at the
    // path makes bind fail.
    if (::lstat(socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        ::unlink(socket_path.c_str());  // stale
    velnor::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return R::err(system_error("socket"));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
        return R::err(system_error("bind " + socket_path.string()));
    }
    ::chmod(socket_path.c_str(), 0600);
    if (::listen(listener.get(), 8) != 0) return R::err(system_error("listen"));
    // false marks this process as the running instance. Its guard keeps serving until it is
    // destroyed.
    return InstanceClaim{std::make_unique<SocketGuard>(std::move(listener), socket_path, std::move(handler)),
                         false};
}

}  // namespace platform::unix_guard
