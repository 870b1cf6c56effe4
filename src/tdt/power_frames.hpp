// Internal: the short-time power spectrum one frame at a time (plan, window and one frame's scratch).
#pragma once

#include <kiss_fftr.h>

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "tdt/error.hpp"

namespace tdtkit::audio::detail {

class PowerFrames {
  public:
    // Fails with the "FFT failed: " errors for sizes the real FFT cannot take.
    static Result<PowerFrames> make(std::size_t fft_size, std::size_t hop_size, std::size_t window_size);

    std::size_t frame_count(std::size_t samples) const { return samples / hop_ + 1; }
    std::size_t bins() const { return fft_ / 2 + 1; }

    // Power of frame t of `signal` zero-padded by fft_size / 2 on both sides; bin k goes to
    // out[k * stride].
    void frame_power(std::span<const float> signal, std::size_t t, float* out, std::size_t stride);

  private:
    struct PlanDeleter {
        void operator()(kiss_fftr_state* cfg) const { kiss_fftr_free(cfg); }
    };

    PowerFrames(std::size_t fft_size, std::size_t hop_size, std::size_t window_size,
                std::unique_ptr<kiss_fftr_state, PlanDeleter> plan);

    std::size_t fft_;
    std::size_t hop_;
    std::size_t window_size_;
    std::unique_ptr<kiss_fftr_state, PlanDeleter> plan_;
    std::vector<float> window_;
    std::vector<float> frame_;
    std::vector<kiss_fft_cpx> spectrum_;
};

}  // namespace tdtkit::audio::detail
