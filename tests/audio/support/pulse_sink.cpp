/*
 * Drives the PulseAudio command-line tools from tests and turns their sound files back into
 * numbers. run_program spawns a program directly and answers its exit status. capture_program runs
 * one through the shell and keeps its trimmed standard output; PulseNullSink uses it to load a
 * null sink module and keeps the module index that comes back for remove. read_pcm16 walks a WAV
 * file's chunks into float samples, and best_correlation scores how closely a recorded signal
 * matches such a reference.
 */
#include "audio/support/pulse_sink.hpp"

#include "support/temp_dir.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <stdexcept>

extern char** environ;

namespace testsupport {

namespace {

// Each argument is wrapped in single quotes and the joined line goes to the shell through popen.
// Only standard output is read, so the result is empty when popen fails or the program writes only
// to standard error; trailing newlines and spaces are cut, so "42\n" becomes "42".
std::string capture_program(const std::vector<std::string>& argv) {
    std::string command;
    for (const std::string& arg : argv) command += "'" + arg + "' ";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
        ::pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

}  // namespace

// posix_spawnp looks the program up in PATH and passes this process's environment. A failed spawn,
// a failed wait and death by a signal all answer -1; a normal exit answers its own status, 0 to
// 255.
int run_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

PulseNullSink::PulseNullSink(const std::string& format, unsigned rate, unsigned channels) {
    // The process id keeps sinks of concurrent test processes on one daemon apart, and the counter
    // keeps sinks within one process apart: velnor_test_1234_0, then velnor_test_1234_1.
    static std::atomic<int> counter{0};
    name_ = "velnor_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    // Names known to the test only, passed as arguments: no shell quoting issue.
    module_ =
        capture_program({"pactl", "load-module", "module-null-sink", "sink_name=" + name_, "format=" + format,
                         "rate=" + std::to_string(rate), "channels=" + std::to_string(channels)});
    // pactl prints the index of the new module; anything but a non-empty run of digits counts as
    // failure, including an empty result when pactl wrote only to standard error.
    if (module_.empty() || module_.find_first_not_of("0123456789") != std::string::npos) {
        throw std::runtime_error("cannot load a null sink: " + module_);
    }
}

PulseNullSink::~PulseNullSink() {
    remove();
}

// Clearing module_ makes a later call, such as the destructor's after an explicit remove, do
// nothing; the unload's exit status is not checked.
void PulseNullSink::remove() {
    if (module_.empty()) return;
    run_program({"pactl", "unload-module", module_});
    module_.clear();
}

// paplay returns after playback, so true means it exited with 0 once the file had played.
bool PulseNullSink::play(const std::filesystem::path& file) const {
    return run_program({"paplay", "--device=" + name_, file.string()}) == 0;
}

bool speak_to_file(const std::string& text, const std::filesystem::path& file) {
    return run_program({"espeak-ng", "-w", file.string(), text}) == 0;
}

PcmFile read_pcm16(const std::filesystem::path& file) {
    const std::string text = read_bytes(file);
    const std::vector<unsigned char> b(text.begin(), text.end());
    // Little-endian reads: bytes 0x34 0x12 give 0x1234, and u32 joins two such halves.
    auto u16 = [&](std::size_t at) { return static_cast<unsigned>(b[at] | b[at + 1] << 8); };
    auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    PcmFile pcm;
    // Offset 12 skips the RIFF header; every chunk then starts with a 4-byte tag and a 32-bit
    // size.
    std::size_t at = 12;
    // The walk stops once fewer than 8 bytes remain, so a file without a data chunk gives no
    // samples and leaves rate and channels at 0 if no fmt chunk came first.
    while (at + 8 <= b.size()) {
        const std::string tag(b.begin() + static_cast<std::ptrdiff_t>(at),
                              b.begin() + static_cast<std::ptrdiff_t>(at + 4));
        std::size_t size = u32(at + 4);
        // Inside fmt the channel count sits 2 bytes into the body and the sample rate 4 bytes in.
        if (tag == "fmt ") {
            pcm.channels = u16(at + 10);
            pcm.rate = u32(at + 12);
        } else if (tag == "data") {
            // espeak-ng leaves the size open when it writes to a file it cannot seek back in.
            if (size == 0 || size == 0xffffffffu || at + 8 + size > b.size()) size = b.size() - at - 8;
            // Samples stay interleaved as stored; each pair of bytes is a signed 16-bit value over
            // 32767, so 0x7fff gives 1.0 and 0x8000 about -1.00003. An odd last byte is dropped.
            for (std::size_t i = 0; i + 1 < size; i += 2) {
                pcm.samples.push_back(static_cast<float>(static_cast<short>(u16(at + 8 + i))) / 32767.0f);
            }
            break;
        }
        // Chunks are padded to even sizes: a chunk of size 5 at offset 36 is followed by one at 36
        // + 8 + 5 + 1 = 50.
        at += 8 + size + (size & 1u);
    }
    return pcm;
}

double best_correlation(const std::vector<float>& signal, const std::vector<float>& reference,
                        std::size_t search) {
    // Answers 0 when no sample passes 0.01, so a silent input lines up from its start.
    auto onset = [](const std::vector<float>& x) -> std::ptrdiff_t {
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (std::fabs(x[i]) > 0.01f) return static_cast<std::ptrdiff_t>(i);
        }
        return 0;
    };
    double ref_energy = 0.0;
    for (float r : reference) ref_energy += static_cast<double>(r) * r;
    // A silent reference scores 0 without searching.
    if (ref_energy == 0.0) return 0.0;
    // Signal samples outside its range count as 0; the result lies in [-1, 1], and 0 where the
    // signal is silent over the whole reference.
    auto score = [&](std::ptrdiff_t lag) {
        double dot = 0.0, energy = 0.0;
        for (std::size_t i = 0; i < reference.size(); ++i) {
            const std::ptrdiff_t at = lag + static_cast<std::ptrdiff_t>(i);
            const double s = at >= 0 && at < static_cast<std::ptrdiff_t>(signal.size()) ? signal[at] : 0.0;
            dot += s * reference[i];
            energy += s * s;
        }
        return energy > 0.0 ? dot / std::sqrt(energy * ref_energy) : 0.0;
    };
    // Onsets at 4000 in the signal and 300 in the reference give a guess of 3700.
    const std::ptrdiff_t guess = onset(signal) - onset(reference);
    const auto range = static_cast<std::ptrdiff_t>(search);
    // Every 8th lag first (speech changes slowly enough at 16 kHz), then every lag near the best.
    double best = -1.0;
    std::ptrdiff_t best_lag = guess;
    // With the default search of 1600 the coarse pass scores 401 lags, from guess - 1600 to guess
    // + 1600 in steps of 8.
    for (std::ptrdiff_t lag = guess - range; lag <= guess + range; lag += 8) {
        const double s = score(lag);
        if (s > best) best = s, best_lag = lag;
    }
    // The fine pass covers 17 lags around the coarse winner, its own lag included, so the answer
    // is never below the coarse best.
    for (std::ptrdiff_t lag = best_lag - 8; lag <= best_lag + 8; ++lag) best = std::max(best, score(lag));
    return best;
}

}  // namespace testsupport
