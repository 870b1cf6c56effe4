// Session settings of the recogniser (module tdtkit::execution).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "ort/ort.hpp"
#include "tdt/error.hpp"

namespace tdtkit::execution {

// Receives each session's options after the settings below and returns them, or fails.
using SessionHook = std::shared_ptr<const std::function<Result<ort::SessionOptions>(ort::SessionOptions)>>;

// The intra-operator threads of a session when none are asked for: one for each CPU the process may
// use (its affinity and the CPU quota of its control groups), at most this many.
inline constexpr std::uint64_t kMaxIntraThreads = 4;
std::uint64_t automatic_intra_threads();

struct ModelConfig {
    std::optional<std::uint64_t> intra_threads;  // none: automatic_intra_threads()
    std::uint64_t inter_threads = 1;
    SessionHook session_hook;
    // Where the sessions keep optimized copies of the model files and build themselves from them
    // (tdt/optimized.hpp); none: every session is built from its model file.
    std::optional<std::filesystem::path> optimized_dir;

    // Layout-level graph optimisation, the thread counts, then the hook. Always the CPU provider.
    Result<ort::SessionOptions> apply_to_session_builder(ort::SessionOptions builder) const;
};

}  // namespace tdtkit::execution
