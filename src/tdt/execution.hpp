// Session settings of the recogniser (module tdtkit::execution).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "ort/ort.hpp"
#include "tdt/error.hpp"

namespace tdtkit::execution {

// Receives each session's options after the settings below and returns them, or fails.
using SessionHook = std::shared_ptr<const std::function<Result<ort::SessionOptions>(ort::SessionOptions)>>;

struct ModelConfig {
    std::uint64_t intra_threads = 4;
    std::uint64_t inter_threads = 1;
    SessionHook session_hook;

    // Layout-level graph optimisation, the thread counts, then the hook. Always the CPU provider.
    Result<ort::SessionOptions> apply_to_session_builder(ort::SessionOptions builder) const;
};

}  // namespace tdtkit::execution
