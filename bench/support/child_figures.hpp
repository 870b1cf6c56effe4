// Figures of work run in a process of its own: its time and its peak resident memory above what was
// resident when the work began.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace benchsupport {

using Clock = std::chrono::steady_clock;

struct Figures {
    bool ok = false;
    std::string error;
    double seconds = 0;
    double peak_mb = 0;  // peak resident memory (above idle for our runs)
    double idle_mb = 0;  // resident memory before the work began (our runs)
    double samples = 0;  // 16 kHz samples produced
};

// A line of /proc/self/status in kB ("VmRSS:", "VmHWM:").
std::optional<long> status_kb(const char* key);

// The peak resident mark starts again from what is resident now.
void reset_peak();

// Reads all of `fd` until it closes or the deadline passes; false on the deadline.
bool drain(int fd, Clock::time_point deadline, std::string* keep, std::size_t* bytes);

// Runs `work` in a child process; it answers its figures as figures_line makes them, or an error text.
Figures in_child(const std::function<std::string()>& work, int timeout_s);

// "seconds idle_kb peak_kb samples", the peak read now.
std::string figures_line(double seconds, long idle_kb, std::size_t samples);

double since(Clock::time_point start);

// A scratch directory named after `prefix`, removed with what it holds; an empty path when none could
// be made.
struct TempDir {
    std::filesystem::path path;
    explicit TempDir(const std::string& prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

}  // namespace benchsupport
