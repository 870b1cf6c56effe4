#include "platform/linux/single_instance/unix_socket_guard.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/thread.hpp"

namespace platform::unix_guard {

namespace {

using velnor::Json;
namespace fs = std::filesystem;

constexpr std::uint32_t kMaxMessage = 1u << 20;

std::string system_error(std::string_view what) {
    return std::string(what) + ": " + velnor::paths::system_error_text(errno);
}

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

std::optional<sockaddr_un> address_of(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return addr;
}

void set_timeouts(int fd, int seconds) {
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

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
    const std::string body =
        Json{{"args", launch.args}, {"cwd", launch.cwd}}.dump(-1, ' ', false, Json::error_handler_t::replace);
    const auto size = static_cast<std::uint32_t>(body.size());
    std::string frame(4, '\0');
    for (int i = 0; i < 4; ++i)
        frame[static_cast<std::size_t>(i)] = static_cast<char>((size >> (8 * i)) & 0xff);
    return frame + body;
}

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

std::optional<SecondLaunch> receive(int fd) {
    unsigned char header[4];
    if (!read_all(fd, header, sizeof header)) return std::nullopt;
    const std::uint32_t size =
        header[0] | (header[1] << 8) | (header[2] << 16) | (std::uint32_t{header[3]} << 24);
    if (size > kMaxMessage) return std::nullopt;
    std::string body(size, '\0');
    if (!read_all(fd, body.data(), size)) return std::nullopt;
    return decode(body);
}

class SocketGuard final : public InstanceGuard {
  public:
    SocketGuard(Fd listener, fs::path path, SecondLaunchHandler handler)
        : listener_(std::move(listener)), path_(std::move(path)), handler_(std::move(handler)) {
        thread_ = velnor::spawn_thread(
            "", {.area = "instance", .what = "launch listener", .body = [this] { serve(); }});
    }

    ~SocketGuard() override {
        stopping_ = true;
        ::shutdown(listener_.get(), SHUT_RDWR);  // wakes accept()
        thread_.join();
        ::unlink(path_.c_str());
    }

  private:
    void serve() {
        while (!stopping_) {
            Fd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!peer) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            // Only launches of the same user are taken.
            ucred cred{};
            socklen_t len = sizeof cred;
            if (getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid())
                continue;
            set_timeouts(peer.get(), 2);
            auto launch = receive(peer.get());
            if (!launch) continue;
            const char ack = 1;
            write_all(peer.get(), &ack, 1);
            peer.reset();
            if (handler_) handler_(std::move(*launch));
        }
    }

    Fd listener_;
    fs::path path_;
    SecondLaunchHandler handler_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

enum class Connect { Handed, Nobody, Failed };

Connect hand_over(const sockaddr_un& addr, const SecondLaunch& self, std::string& error) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        error = system_error("socket");
        return Connect::Failed;
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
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
    fs::create_directories(socket_path.parent_path(), ec);
    ::chmod(socket_path.parent_path().c_str(), 0700);

    // Two launches at once must not both become the running instance.
    const fs::path lock_path = socket_path.string() + ".lock";
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock) return R::err(system_error(lock_path.string()));
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return R::err(system_error("flock"));
    }

    std::string error;
    switch (hand_over(*addr, self, error)) {
        case Connect::Handed:
            return InstanceClaim{nullptr, true};
        case Connect::Failed:
            return R::err(error);
        case Connect::Nobody:
            break;
    }
    struct stat st {};
    if (::lstat(socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        ::unlink(socket_path.c_str());  // stale
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return R::err(system_error("socket"));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
        return R::err(system_error("bind " + socket_path.string()));
    }
    ::chmod(socket_path.c_str(), 0600);
    if (::listen(listener.get(), 8) != 0) return R::err(system_error("listen"));
    return InstanceClaim{std::make_unique<SocketGuard>(std::move(listener), socket_path, std::move(handler)),
                         false};
}

}  // namespace platform::unix_guard
