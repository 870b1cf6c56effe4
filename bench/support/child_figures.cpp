/*
 * Runs measured work in a forked child and carries its figures back over a pipe as one text line,
 * which the parent parses into Figures. The child reads its own /proc/self/status: VmRSS for what
 * is resident now and VmHWM for the peak. Work should call reset_peak, then read the idle VmRSS,
 * do its work and end with figures_line, which reads the peak last. The parent waits with a
 * deadline, kills a child that overruns, reaps it and turns kB into MB above idle.
 */
#include "child_figures.hpp"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace benchsupport {

std::optional<long> status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(key);
    while (std::getline(in, line)) {
        // Matches the key as a prefix; stol skips the whitespace after it and stops at " kB", so
        // "VmHWM:\t 123456 kB" gives 123456.
        if (line.compare(0, n, key) == 0) return std::stol(line.substr(n + 1));
    }
    return std::nullopt;
}

void reset_peak() {
    // Writing 5 to clear_refs makes the kernel restart the VmHWM mark from the current resident
    // size.
    std::ofstream("/proc/self/clear_refs") << "5";
}

bool drain(int fd, Clock::time_point deadline, std::string* keep, std::size_t* bytes) {
    std::vector<char> buf(1 << 16);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // Waits at most a second or what is left, so an interrupted or empty poll loops back to
        // the deadline check.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        // A read of zero means every writer has closed, which is how the child's exit ends the
        // drain.
        if (n <= 0) return true;
        if (keep) keep->append(buf.data(), static_cast<std::size_t>(n));
        if (bytes) *bytes += static_cast<std::size_t>(n);
    }
}

Figures in_child(const std::function<std::string()>& work, int timeout_s) {
    Figures f;
    int out[2];
    if (::pipe(out) != 0) return {false, "pipe failed"};
    const pid_t pid = ::fork();
    if (pid < 0) return {false, "fork failed"};
    if (pid == 0) {
        ::close(out[0]);
        const std::string line = work() + "\n";
        const ssize_t written = ::write(out[1], line.data(), line.size());
        ::_exit(written == static_cast<ssize_t>(line.size()) ? 0 : 1);
    }
    ::close(out[1]);
    std::string text;
    const bool finished = drain(out[0], Clock::now() + std::chrono::seconds(timeout_s), &text, nullptr);
    ::close(out[0]);
    // Only an overrun child is killed; waitpid then reaps it in both cases.
    if (!finished) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!finished) return {false, "timed out after " + std::to_string(timeout_s) + " s"};
    std::istringstream in(text);
    double idle_kb = 0;
    double peak_kb = 0;
    // A child that returned an error text fails this parse, and that text becomes the error.
    if (!(in >> f.seconds >> idle_kb >> peak_kb >> f.samples)) {
        return {false, text.empty() ? "the run ended without figures (status " + std::to_string(status) + ")"
                                    : text};
    }
    f.ok = true;
    f.idle_mb = idle_kb / 1024.0;
    // Idle 400000 kB and peak 600000 kB give peak_mb 195.3 and idle_mb 390.6.
    f.peak_mb = (peak_kb - idle_kb) / 1024.0;
    return f;
}

std::string figures_line(double seconds, long idle_kb, std::size_t samples) {
    const long peak_kb = status_kb("VmHWM:").value_or(0);
    return std::to_string(seconds) + " " + std::to_string(idle_kb) + " " + std::to_string(peak_kb) + " " +
           std::to_string(samples);
}

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TempDir::TempDir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // The path stays empty when mkdtemp fails, which callers test.
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    if (!path.empty()) std::filesystem::remove_all(path, ec);
}

}  // namespace benchsupport
