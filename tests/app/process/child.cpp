/*
 * Starts test programs with posix_spawn and collects their standard output and error as lines, and
 * runs a private dbus-daemon. A Child's constructor spawns the program with one pipe on
 * descriptors 1 and 2 and /dev/null as input; a reader thread splits what arrives into lines_
 * under mutex_, and wait_line and lines read that list under the same lock. running stores the
 * exit status in status_ once waitpid reaps the child, so wait_exit and the destructor poll it.
 * SessionBus reads the address the daemon prints on an inherited pipe, and its destructor signals
 * the daemon's whole process group.
 */
#include "app/process/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace apptest {

namespace {

// Entries of environ without '=' are dropped, keys in extra replace the test's own, and the result
// comes out sorted by key because it is built from a std::map.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : extra) all[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : all) out.push_back(k + "=" + v);
    return out;
}

// The pointers point into the strings' buffers, so strings must outlive the result and stay
// unresized; the trailing nullptr ends the array as exec expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    auto env_strings = merged_environment(env);
    auto argv = pointers(argv_strings);
    auto envp = pointers(env_strings);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // Closing the parent's write end lets read return 0 once every process holding the pipe has
    // exited; otherwise the reader thread would never end.
    close(pipe_fds[1]);
    if (rc != 0) {
        close(pipe_fds[0]);
        // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    }
    out_ = pipe_fds[0];
    reader_ = std::thread([this] {
        std::string pending;
        char buffer[4096];
        while (true) {
            const ssize_t n = read(out_, buffer, sizeof buffer);
            // A read error or end of file ends the thread; a last line without '\n' stays in
            // pending and is never added.
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                // The lock is taken per line, so wait_line can scan between lines.
                std::lock_guard lock(mutex_);
                lines_.push_back(pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
        }
    });
}

Child::~Child() {
    if (running()) {
        kill(pid_, SIGTERM);
        // SIGTERM, up to 5 s, then SIGKILL and up to 5 s more.
        if (!wait_exit(std::chrono::seconds(5))) {
            kill(pid_, SIGKILL);
            wait_exit(std::chrono::seconds(5));
        }
    }
    // Joined before close, so the reader never reads a closed descriptor.
    if (reader_.joinable()) reader_.join();
    close(out_);
}

bool Child::running() {
    // A child can be reaped only once, so the stored status answers every later call.
    if (status_) return false;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        // exit(3) gives 3; a child killed by SIGTERM (15) gives -15.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return false;
    }
    return true;
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (running()) {
        // Polled every 20 ms; a child that ends after the limit but before this check still yields
        // its status.
        if (std::chrono::steady_clock::now() > end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
}

std::optional<std::string> Child::wait_line(const std::function<bool(const std::string&)>& pred,
                                            std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        {
            std::lock_guard lock(mutex_);
            for (const auto& l : lines_) {
                // Every pass scans from the first line, and pred runs while mutex_ is held.
                if (pred(l)) return l;
            }
        }
        if (std::chrono::steady_clock::now() > end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<std::string> Child::lines() const {
    std::lock_guard lock(mutex_);
    // A copy, taken under the lock.
    return lines_;
}

SessionBus::SessionBus() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    // The write end stays open across exec because its number is handed to the daemon in
    // --print-address.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);  // the write end is inherited by the daemon
    const std::string fd_arg = "--print-address=" + std::to_string(fds[1]);
    // The services the bus starts (an accessibility bus, say) inherit its output: not the test's, which
    // the test runner reads until the last holder closes it. In a process group of its own, they are
    // stopped with the bus.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the daemon the leader of a new group whose id is its pid, which the destructor
    // uses.
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<std::string> argv_strings{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                          fd_arg};
    auto argv = pointers(argv_strings);
    const int rc = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw std::runtime_error("cannot start dbus-daemon");
    }
    char buffer[512];
    std::string text;
    // Reads until the first newline; if the daemon exits first, read returns 0 and text holds what
    // came, possibly nothing.
    while (text.find('\n') == std::string::npos) {
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    address_ = text.substr(0, text.find('\n'));
    if (address_.empty()) throw std::runtime_error("dbus-daemon gave no address");
}

SessionBus::~SessionBus() {
    // The negative pid signals the whole group, services the bus started included; waitpid then
    // reaps only the daemon.
    kill(-pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
}

}  // namespace apptest
