// Start-up recovery: a recording journal left by a crash becomes one clip once the speech model is ready.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/events.hpp"
#include "store/clips.hpp"

namespace store {

// The speech engine as the recovery and the import use it.
struct SpeechAccess {
    // The model state byte: 0 loading, 1 downloading, 2 ready, 3 failed.
    std::function<std::uint8_t()> model_state;
    // Never fails: an empty text for nothing recognised and for every failure.
    std::function<std::string(std::vector<float>)> transcribe;
};

inline constexpr std::uint8_t kModelLoading = 0;
inline constexpr std::uint8_t kModelDownloading = 1;
inline constexpr std::uint8_t kModelReady = 2;
inline constexpr std::uint8_t kModelFailed = 3;

struct RecoveryContext {
    std::optional<std::filesystem::path> data_dir;  // local data directory
    ClipList& clips;
    velnor::EventSink& events;
    SpeechAccess speech;
    // How long the worker waits for the model: this many checks, this far apart.
    int model_checks = 240;
    std::chrono::milliseconds check_interval{500};
};

// The journal's header and whole samples; none when it is shorter than its header or has another magic.
struct Journal {
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    std::vector<float> samples;
};
std::optional<Journal> parse_journal(std::string_view bytes);

// True when every sample is 0.0 (-0.0 included); NaN is not silence.
bool is_silent(const std::vector<float>& samples);

// Reads, removes and converts a journal left behind, then hands non-silent audio to the recovery worker on
// a detached thread. Returns whether a worker was started. Runs on the main thread before any capture.
bool recover_partial(const RecoveryContext& ctx);

// The worker's body: WAV file, wait for the model, transcription, clip at the head of the history, event.
void run_recovery(const RecoveryContext& ctx, std::vector<float> samples);

// Removes leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace store
