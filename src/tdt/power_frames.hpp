// Internal: the short-time power spectrum, a run of frames at a time (plan, window and scratch).
#pragma once

#include <kiss_fftr.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tdt/error.hpp"
#include "tdt/real_fft.hpp"

namespace tdtkit::audio::detail {

class PowerFrames {
  public:
    // Fails with the "FFT failed: " errors for sizes the real FFT cannot take.
    static Result<PowerFrames> make(std::size_t fft_size, std::size_t hop_size, std::size_t window_size);

    std::size_t frame_count(std::size_t samples) const { return samples / hop_ + 1; }
    std::size_t bins() const { return fft_ / 2 + 1; }

    // Power of frames t0 .. t0 + count - 1 of `signal` zero-padded by fft_size / 2 on both sides;
    // bin k of frame t0 + b goes to out[k * stride + b].
    void power(std::span<const float> signal, std::size_t t0, std::size_t count, float* out,
               std::size_t stride);

  private:
    struct PlanDeleter {
        void operator()(kiss_fftr_state* cfg) const { kiss_fftr_free(cfg); }
    };

    PowerFrames(std::size_t fft_size, std::size_t hop_size, std::size_t window_size,
                std::unique_ptr<kiss_fftr_state, PlanDeleter> plan);

    // Frame t, windowed, through `put(j, value)` for j < window_size (the rest of a frame is zero).
    template <class Put>
    void windowed(std::span<const float> signal, std::size_t t, Put put) const;

    void power_one_by_one(std::span<const float> signal, std::size_t t0, std::size_t count, float* out,
                          std::size_t stride);

    std::size_t fft_;
    std::size_t hop_;
    std::size_t window_size_;
    std::vector<float> window_;
    // Power-of-two lengths: several frames per transform.
    std::optional<RealFftBatch> batch_;
    // Other lengths: KissFFT, one frame at a time.
    std::unique_ptr<kiss_fftr_state, PlanDeleter> plan_;
    std::vector<float> frame_;
    std::vector<kiss_fft_cpx> spectrum_;
};

}  // namespace tdtkit::audio::detail
