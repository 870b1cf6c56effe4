// Internal: power spectra of several real frames at once, for power-of-two FFT lengths. Every frame
// goes through the same operations in its own vector lane, so a frame's values do not depend on the
// frames beside it, on its lane, or on which of the kernels below runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tdtkit::audio::detail {

class RealFftBatch {
  public:
    static constexpr std::size_t kLanes = 8;

    // The same code built for the baseline instruction set and for AVX2; the results are equal bit for
    // bit (no fused multiply-add in either).
    enum class Kernel { Baseline, Avx2 };
    static bool supported(Kernel kernel);

    // Lengths this class takes: powers of two from 4 to 65,536.
    static bool fits(std::size_t fft_size);

    // fft_size must fit; the fastest kernel the processor runs unless one is named (a kernel it cannot
    // run is replaced by the baseline).
    explicit RealFftBatch(std::size_t fft_size);
    RealFftBatch(std::size_t fft_size, Kernel kernel);

    std::size_t size() const { return fft_; }

    // Sample j of the frame in lane b is input(j).lane[b]; filled by the caller, kept between transforms.
    struct alignas(kLanes * sizeof(float)) Row {
        float lane[kLanes];
    };
    Row& input(std::size_t j) { return input_[j]; }

    // Unnormalised forward transform of every lane's frame, then re² + im² of each of its
    // fft_size / 2 + 1 bins: bin k of lane b goes to out[k * stride + b], for the first `lanes` lanes.
    void power(float* out, std::size_t stride, std::size_t lanes);

    struct Tables {
        std::size_t half = 0;                       // complex points: fft_size / 2
        std::vector<std::uint32_t> reversed;        // bit-reversed index of each complex point
        std::vector<float> twiddle_re, twiddle_im;  // e^(-2πi j / half), j < half / 2
        std::vector<float> split_re, split_im;      // -i e^(-2πi k / fft_size), k <= half / 2
    };

  private:
    using Transform = void (*)(const Tables&, const Row* input, Row* re, Row* im, float* out,
                               std::size_t stride, std::size_t lanes);

    std::size_t fft_;
    Tables tables_;
    Transform transform_;
    std::vector<Row> input_;
    std::vector<Row> re_, im_;
};

}  // namespace tdtkit::audio::detail
