/*
 * Resolves program names against PATH and starts programs detached through a double fork.
 * spawn_detached prepares argv, opens a close-on-exec pipe and forks an intermediate child. That
 * child forks the program and exits at once. The parent reaps the intermediate child, then reads
 * the pipe. A failed exec or fork writes its errno there; a successful exec closes the write end
 * with nothing written.
 */
#include "platform/linux/process/process.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/paths.hpp"
#include "common/unique_fd.hpp"

// Passed to execve, so the program inherits this process's environment.
extern char** environ;

namespace platform::process {

std::optional<std::string> find_program(std::string_view program) {
    if (program.empty()) return std::nullopt;
    // A name containing a slash is taken as is, with no PATH search; a relative one resolves
    // against the working directory.
    if (program.find('/') != std::string_view::npos) {
        const std::string path(program);
        if (::access(path.c_str(), X_OK) == 0) return path;
        return std::nullopt;
    }
    const char* search = std::getenv("PATH");
    std::string_view dirs = search ? search : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const auto colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        // An empty PATH entry means the current directory. For example, "/usr/bin::/bin" tries
        // /usr/bin, then ., then /bin.
        if (dir.empty()) dir = ".";
        std::string candidate(dir);
        candidate.append("/").append(program);
        // The first executable match in PATH order wins.
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

velnor::Status spawn_detached(const std::string& path, const std::vector<std::string>& argv) {
    // Everything the children need is prepared here: between fork and exec only async-signal-safe calls.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    // Close-on-exec means a successful execve closes the write end in the program.
    auto report = velnor::open_pipe(O_CLOEXEC);
    if (!report) return velnor::Error{report.error()};
    // The descriptor number is taken before fork, so the children only use an int.
    const int failure_end = report->write.get();

    const pid_t child = ::fork();
    if (child < 0) return velnor::Error{velnor::paths::system_error_text(errno)};
    if (child == 0) {
        // The intermediate child leaves at once, so the program is reparented and nobody has to wait.
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::execve(path.c_str(), args.data(), environ);
            // errno is saved right after execve, before any other call can change it; the exit
            // code 127 follows the shell convention.
            const int failure = errno;
            (void)!::write(failure_end, &failure, sizeof failure);
            ::_exit(127);
        }
        // When the second fork fails, its errno goes to the parent through the same pipe.
        if (grandchild < 0) {
            const int failure = errno;
            (void)!::write(failure_end, &failure, sizeof failure);
        }
        ::_exit(0);
    }
    // The parent closes its own write end; otherwise the read below would never see end of file.
    report->write.reset();
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    // The write end closes on a successful exec; otherwise the failure's errno arrives first.
    int failure = 0;
    ssize_t got = 0;
    do {
        // This read blocks until the program execs (the write end closes, giving 0 bytes) or a
        // child writes an errno.
        got = ::read(report->read.get(), &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    // A full int means a failure was reported; end of file or a short read counts as started.
    if (got == static_cast<ssize_t>(sizeof failure))
        return velnor::Error{velnor::paths::system_error_text(failure)};
    return {};
}

}  // namespace platform::process
