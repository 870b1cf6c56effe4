/*
 * Computes power spectra of up to eight real frames at once, each frame in its own float lane of
 * the Row vectors. make_tables builds the bit-reversal order and the twiddle and split factors
 * once per length. The constructor picks the AVX2 or baseline transform and holds the zeroed input
 * rows and the re/im scratch. Each power call runs that kernel over the rows the caller filled
 * through input(): it packs even and odd samples into complex points, runs the radix-2 stages in
 * place, and writes re² + im² of every bin at the caller's stride.
 */
#include "tdt/real_fft.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace tdtkit::audio::detail {
namespace {

using Row = RealFftBatch::Row;
// `Width` lanes of a row: the vector width a kernel is built for. Only ever a local, loaded from and
// stored to rows (by reference, so that no function passes it in registers whose convention depends
// on the instruction set).
template <std::size_t Width>
struct Part {
    typedef float Lanes __attribute__((vector_size(Width * sizeof(float))));
};

template <class Lanes>
[[gnu::always_inline]] inline void load(Lanes& v, const Row& r, std::size_t first) {
    // memcpy puts no alignment or aliasing demands on the load. first + Width never passes kLanes,
    // since first is 0 or 4 with Width 4, or 0 with Width 8.
    std::memcpy(&v, r.lane + first, sizeof v);
}
template <class Lanes>
[[gnu::always_inline]] inline void store(Row& r, const Lanes& v, std::size_t first) {
    std::memcpy(r.lane + first, &v, sizeof v);
}

// The real frame of n samples is taken as n / 2 complex points (even samples the real parts, odd
// ones the imaginary parts), transformed by radix-2 butterflies, and split into the n / 2 + 1 bins
// of the real transform; for the `Width` lanes from `first` on.
template <std::size_t Width>
[[gnu::always_inline]] inline void power_spectra(const RealFftBatch::Tables& t, const Row* input, Row* re,
                                                 Row* im, std::size_t first, float* out, std::size_t stride,
                                                 std::size_t lanes) {
    using Lanes = typename Part<Width>::Lanes;
    // For lanes = 3 the second baseline half (first = 4) returns here. For lanes = 5 it goes on
    // with kept = 1, so only lane 4 of that half reaches out.
    if (lanes <= first) return;
    const std::size_t kept = std::min(Width, lanes - first);
    const std::size_t m = t.half;
    Lanes ar, ai, br, bi;
    // Bit-reversal scatter: complex point i, made of samples 2i and 2i + 1, lands at reversed[i],
    // so the stages below run in place and finish in natural order. For m = 4, point 1 goes to 2
    // and point 3 stays at 3.
    for (std::size_t i = 0; i < m; ++i) {
        load(ar, input[2 * i], first);
        load(ai, input[2 * i + 1], first);
        store(re[t.reversed[i]], ar, first);
        store(im[t.reversed[i]], ai, first);
    }
    // The first stage's twiddle is 1.
    for (std::size_t i = 0; i < m; i += 2) {
        load(ar, re[i], first);
        load(ai, im[i], first);
        load(br, re[i + 1], first);
        load(bi, im[i + 1], first);
        store(re[i], ar + br, first);
        store(im[i], ai + bi, first);
        store(re[i + 1], ar - br, first);
        store(im[i + 1], ai - bi, first);
    }
    // Later stages use butterflies `half` points apart and take every step-th twiddle, so one
    // table of m / 2 entries serves all of them. For m = 8 (fft_size 16), the stage with half 2
    // uses entries 0 and 2 and the one with half 4 uses entries 0 to 3. For m = 2 (fft_size 4)
    // this loop does not run.
    for (std::size_t half = 2; half < m; half *= 2) {
        const std::size_t step = m / (2 * half);
        for (std::size_t g = 0; g < m; g += 2 * half) {
            for (std::size_t j = 0; j < half; ++j) {
                const float wr = t.twiddle_re[j * step], wi = t.twiddle_im[j * step];
                const std::size_t a = g + j, b = a + half;
                load(br, re[b], first);
                load(bi, im[b], first);
                // The complex product (br + i bi)(wr + i wi) keeps each product as its own value
                // before the subtraction and addition, so both kernels round it in the same steps.
                const Lanes pr = br * wr, qr = bi * wi, pi = br * wi, qi = bi * wr;
                const Lanes tr = pr - qr, ti = pi + qi;
                load(ar, re[a], first);
                load(ai, im[a], first);
                store(re[a], ar + tr, first);
                store(im[a], ai + ti, first);
                store(re[b], ar - tr, first);
                store(im[b], ai - ti, first);
            }
        }
    }

    // Only `kept` lanes are copied out, so lanes past the caller's count never touch `out`.
    const std::size_t bytes = kept * sizeof(float);
    const auto store_power = [&](std::size_t k, const Lanes& xr, const Lanes& xi) {
        const Lanes r2 = xr * xr, i2 = xi * xi;
        const Lanes p = r2 + i2;
        std::memcpy(out + k * stride + first, &p, bytes);
    };
    {
        // Bins 0 and m come from point 0 alone. With Z0 = a + ib, X[0] = a + b and X[m] = a - b
        // are both real, so their imaginary part is passed as zero.
        load(ar, re[0], first);
        load(ai, im[0], first);
        const Lanes zero = {};
        store_power(0, ar + ai, zero);
        store_power(m, ar - ai, zero);
    }
    // Each pair Z[k], Z[m - k] gives two bins. With F1 = Z[k] + conj Z[m - k] and F2 = Z[k] - conj
    // Z[m - k], X[k] = (F1 + s_k F2) / 2, where s_k is the split factor. X[m - k] is the conjugate
    // of (F1 - s_k F2) / 2, which has the same power.
    for (std::size_t k = 1; k <= m / 2; ++k) {
        const std::size_t nk = m - k;
        load(ar, re[k], first);
        load(ai, im[k], first);
        load(br, re[nk], first);
        load(bi, im[nk], first);
        const Lanes f1r = ar + br, f1i = ai - bi;
        const Lanes f2r = ar - br, f2i = ai + bi;
        const float wr = t.split_re[k], wi = t.split_im[k];
        const Lanes pr = f2r * wr, qr = f2i * wi, pi = f2r * wi, qi = f2i * wr;
        const Lanes tr = pr - qr, ti = pi + qi;
        const Lanes sr = f1r + tr, si = f1i + ti;
        store_power(k, sr * 0.5F, si * 0.5F);
        // At k = m / 2 both indices name the same bin, so it is written once.
        if (nk != k) {
            const Lanes dr = f1r - tr, di = ti - f1i;
            store_power(nk, dr * 0.5F, di * 0.5F);
        }
    }
}

void transform_baseline(const RealFftBatch::Tables& t, const Row* input, Row* re, Row* im, float* out,
                        std::size_t stride, std::size_t lanes) {
    // The baseline covers the eight lanes as two four-lane halves.
    static_assert(RealFftBatch::kLanes == 8);
    power_spectra<4>(t, input, re, im, 0, out, stride, lanes);
    power_spectra<4>(t, input, re, im, 4, out, stride, lanes);
}

[[gnu::target("avx2")]] void transform_avx2(const RealFftBatch::Tables& t, const Row* input, Row* re, Row* im,
                                            float* out, std::size_t stride, std::size_t lanes) {
    power_spectra<8>(t, input, re, im, 0, out, stride, lanes);
}

RealFftBatch::Tables make_tables(std::size_t fft_size) {
    RealFftBatch::Tables t;
    const std::size_t m = fft_size / 2;
    t.half = m;
    // bits is log2 m, since fits only lets through powers of two: m = 2 gives 1 bit, m = 32768
    // gives 15.
    unsigned bits = 0;
    while ((std::size_t{1} << bits) < m) ++bits;
    t.reversed.resize(m);
    for (std::size_t i = 0; i < m; ++i) {
        std::uint32_t r = 0;
        for (unsigned b = 0; b < bits; ++b) r |= static_cast<std::uint32_t>((i >> b) & 1U) << (bits - 1 - b);
        t.reversed[i] = r;
    }
    // In f64, rounded once.
    constexpr double kPi = std::numbers::pi;
    for (std::size_t j = 0; j < m / 2; ++j) {
        // Twiddle j is e^(-2πi j / m), the factor of the m-point complex transform.
        const double phase = -2.0 * kPi * static_cast<double>(j) / static_cast<double>(m);
        t.twiddle_re.push_back(static_cast<float>(std::cos(phase)));
        t.twiddle_im.push_back(static_cast<float>(std::sin(phase)));
    }
    for (std::size_t k = 0; k <= m / 2; ++k) {
        // The phase -π(k / m + 1/2) equals -2πk / fft_size - π/2, which is -i · e^(-2πi k /
        // fft_size); for k = 0 the factor is -i.
        const double phase = -kPi * (static_cast<double>(k) / static_cast<double>(m) + 0.5);
        t.split_re.push_back(static_cast<float>(std::cos(phase)));
        t.split_im.push_back(static_cast<float>(std::sin(phase)));
    }
    return t;
}

}  // namespace

bool RealFftBatch::supported(Kernel kernel) {
    // The baseline is always available; AVX2 is checked on the running processor.
    return kernel == Kernel::Baseline || __builtin_cpu_supports("avx2");
}

// Below 4 there would be fewer than two complex points for the first butterfly stage.
bool RealFftBatch::fits(std::size_t fft_size) {
    // Longer ones go to KissFFT, which reports a plan it cannot allocate instead of throwing.
    return fft_size >= 4 && fft_size <= (std::size_t{1} << 16) && (fft_size & (fft_size - 1)) == 0;
}

RealFftBatch::RealFftBatch(std::size_t fft_size)
    : RealFftBatch(fft_size, supported(Kernel::Avx2) ? Kernel::Avx2 : Kernel::Baseline) {}

// A requested AVX2 kernel is checked again here, so the baseline fallback holds for both
// constructors. input_ starts zeroed, and positions a caller never writes stay zero across
// transforms.
RealFftBatch::RealFftBatch(std::size_t fft_size, Kernel kernel)
    : fft_(fft_size),
      tables_(make_tables(fft_size)),
      transform_(kernel == Kernel::Avx2 && supported(kernel) ? transform_avx2 : transform_baseline),
      input_(fft_size, Row{}),
      re_(fft_size / 2),
      im_(fft_size / 2) {}

// re_ and im_ are overwritten on each call, while input_ is only read, so the rows stay as the
// caller left them.
void RealFftBatch::power(float* out, std::size_t stride, std::size_t lanes) {
    transform_(tables_, input_.data(), re_.data(), im_.data(), out, stride, lanes);
}

}  // namespace tdtkit::audio::detail
