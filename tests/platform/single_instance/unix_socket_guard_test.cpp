// The single-instance guard on a real Unix-domain socket: later launches are handed over, and no peer
// that stalls, trickles or sends a hostile message keeps a real launch out.
#include "platform/linux/single_instance/unix_socket_guard.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The running instance: what it was handed.
class Running {
  public:
    explicit Running(const fs::path& socket) {
        auto claimed =
            platform::unix_guard::claim(socket, {{"velnor"}, "/"}, [this](platform::SecondLaunch l) {
                std::lock_guard lock(mutex_);
                launches_.push_back(std::move(l));
            });
        EXPECT_TRUE(claimed) << (claimed ? "" : claimed.error());
        if (claimed) {
            EXPECT_FALSE(claimed->handed_over);
            guard_ = std::move(claimed->guard);
        }
    }
    std::size_t launches() {
        std::lock_guard lock(mutex_);
        return launches_.size();
    }
    std::optional<platform::SecondLaunch> last() {
        std::lock_guard lock(mutex_);
        if (launches_.empty()) return std::nullopt;
        return launches_.back();
    }

  private:
    std::mutex mutex_;
    std::vector<platform::SecondLaunch> launches_;
    std::unique_ptr<platform::InstanceGuard> guard_;
};

// A client of the socket that is no launch of the program.
class RawPeer {
  public:
    explicit RawPeer(const fs::path& socket) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawPeer() { ::close(fd_); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    bool connected() const { return connected_; }
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // True once the guard has closed its end (reading sees the end of the stream or an error).
    bool closed_by_guard(std::chrono::milliseconds limit) {
        timeval tv{static_cast<time_t>(limit.count() / 1000),
                   static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char byte = 0;
        const ssize_t n = ::recv(fd_, &byte, 1, 0);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

  private:
    int fd_;
    bool connected_ = false;
};

std::string frame(const std::string& body) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((body.size() >> (8 * i)) & 0xff);
    return out + body;
}

// A real later launch: claims, is handed over, and says how long that took.
std::chrono::milliseconds hand_over(const fs::path& socket, const std::string& arg) {
    const auto start = std::chrono::steady_clock::now();
    auto claimed = platform::unix_guard::claim(socket, {{"velnor", arg}, "/tmp"}, {});
    EXPECT_TRUE(claimed) << (claimed ? "" : claimed.error());
    if (claimed) {
        EXPECT_TRUE(claimed->handed_over);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

bool wait_launches(Running& running, std::size_t count) {
    return testsupport::wait_until([&] { return running.launches() >= count; }, 5s);
}

// A peer sending its message a byte every second (each read finds a byte, so no per-read time-out ever
// fires) is dropped when its whole-message deadline passes; a real launch meanwhile goes through at once.
TEST(UnixSocketGuard, ATricklingPeerKeepsNoLaunchOut) {
    testsupport::TempDir dir;
    const fs::path socket = dir.path() / "instance.sock";
    Running running(socket);
    RawPeer trickler(socket);
    ASSERT_TRUE(trickler.connected());
    const std::string message = frame(R"({"args":["velnor","trickled"],"cwd":"/"})");
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        for (char c : message) {
            if (stop || !trickler.send(std::string(1, c))) return;
            testsupport::wait_until([&] { return stop.load(); }, 1s, 10ms);
        }
    });
    std::this_thread::sleep_for(300ms);  // the trickle has begun
    EXPECT_LT(hand_over(socket, "real"), 1500ms) << "the launch waits for no other peer";
    ASSERT_TRUE(wait_launches(running, 1));
    EXPECT_EQ(running.last()->args, (std::vector<std::string>{"velnor", "real"}));
    EXPECT_EQ(running.last()->cwd, "/tmp");
    // Within a few seconds the trickler is cut off without being handed over.
    EXPECT_TRUE(trickler.closed_by_guard(5s));
    stop = true;
    trickle.join();
    EXPECT_EQ(running.launches(), 1u);
}

// More stalled peers than the guard reads at once: the oldest make room, and a launch still goes
// through; so it does after every hostile message.
TEST(UnixSocketGuard, StalledAndHostilePeersKeepNoLaunchOut) {
    testsupport::TempDir dir;
    const fs::path socket = dir.path() / "instance.sock";
    Running running(socket);
    std::vector<std::unique_ptr<RawPeer>> stalled;
    for (int i = 0; i < 40; ++i) {
        stalled.push_back(std::make_unique<RawPeer>(socket));
        ASSERT_TRUE(stalled.back()->connected());
        ASSERT_TRUE(stalled.back()->send(std::string("\x10\x00", 2)));  // half a length, then nothing
    }
    EXPECT_LT(hand_over(socket, "past the stalled"), 1500ms);
    ASSERT_TRUE(wait_launches(running, 1));

    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"length past the bound", std::string("\xff\xff\xff\x7f", 4) + "{}"},
        {"not JSON", frame("\x7f"
                           "ELF garbage")},
        {"args not strings", frame(R"({"args":[1,2],"cwd":"/"})")},
        {"nested a hundred thousand levels",
         frame(R"({"args":["velnor"],"cwd":"/","x":)" + std::string(100000, '[') + std::string(100000, ']') +
               "}")},
        {"a megabyte of brackets", frame(std::string((1u << 20) - 1, '['))},
    };
    std::size_t expected = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer(socket);
        ASSERT_TRUE(peer.connected());
        peer.send(c.bytes);
        EXPECT_TRUE(peer.closed_by_guard(5s)) << "dropped, without an answer";
        EXPECT_LT(hand_over(socket, c.name), 1500ms);
        ASSERT_TRUE(wait_launches(running, ++expected));
        EXPECT_EQ(running.last()->args.back(), c.name);
    }
}

}  // namespace
