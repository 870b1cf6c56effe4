#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "fixture_files.hpp"
#include "tdt/audio.hpp"
#include "tdt/real_fft.hpp"

namespace {

using tdtkit::FeatureMatrix;
using tdtkit::audio::extract_features_raw;
using tdtkit::config::PreprocessorConfig;

constexpr float kLogGuard = -16.635532F;  // ln(2^-24) in f32

FeatureMatrix features(std::vector<float> samples, std::uint16_t channels = 1) {
    auto r = extract_features_raw(std::move(samples), 16000, channels, PreprocessorConfig{});
    EXPECT_TRUE(r.ok()) << r.error().display();
    return std::move(r).value();
}

std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-0.5F, 0.5F);
    std::vector<float> out(n);
    for (float& v : out) v = dist(gen);
    return out;
}

struct SilenceCase {
    std::size_t samples;
    std::size_t frames;
    float value;      // every normalised (or, for T = 1, raw) feature
    float tolerance;  // 0: exact
};

// Silence: every log-mel value is ln(2^-24); after normalisation each bin holds one value, which
// is not 0 for longer inputs because the f32 sums in frame order are inexact.
TEST(Features, SilenceAtEveryFrameCount) {
    const SilenceCase cases[] = {
        {0, 1, kLogGuard, 0.0F},        {1, 1, kLogGuard, 0.0F}, {159, 1, kLogGuard, 0.0F},
        {160, 2, 0.0F, 0.0F},           {320, 3, 0.0F, 0.0F},    {16000, 101, -0.3633F, 1e-4F},
        {480000, 3001, 0.9536F, 1e-4F},
    };
    for (const SilenceCase& c : cases) {
        SCOPED_TRACE(c.samples);
        const FeatureMatrix f = features(std::vector<float>(c.samples, 0.0F));
        ASSERT_EQ(f.frames, c.frames);
        ASSERT_EQ(f.bins, 128U);
        ASSERT_EQ(f.data.size(), 128 * c.frames);
        for (float v : f.data) {
            if (c.tolerance == 0.0F) {
                ASSERT_EQ(v, c.value);
            } else {
                ASSERT_NEAR(v, c.value, c.tolerance);
            }
        }
    }
}

TEST(Features, OneFrameIsNotNormalised) {
    const FeatureMatrix f = features(noise(100, 1));
    ASSERT_EQ(f.frames, 1U);
    // Raw log-mel of a loud frame: well above the guard in the low bins.
    EXPECT_GT(f.at(0, 10), kLogGuard + 5.0F);
}

TEST(Features, TwoFramesNormaliseToPlusMinusHalfRootTwo) {
    const FeatureMatrix f = features(noise(160, 2));
    ASSERT_EQ(f.frames, 2U);
    for (std::size_t m = 0; m < 128; ++m) {
        const float a = f.at(0, m);
        const float b = f.at(1, m);
        if (a == 0.0F && b == 0.0F) continue;
        EXPECT_NEAR(std::fabs(a), 0.70710677F, 1e-3F) << "bin " << m;
        EXPECT_NEAR(a, -b, 1e-5F) << "bin " << m;
    }
}

TEST(Features, DownmixAveragesEachGroupAndDividesTheShortTail) {
    std::vector<float> stereo = noise(2 * 400 + 1, 3);
    std::vector<float> mono;
    for (std::size_t i = 0; i + 1 < stereo.size(); i += 2) mono.push_back((stereo[i] + stereo[i + 1]) / 2.0F);
    mono.push_back(stereo.back() / 2.0F);
    ASSERT_EQ(mono.size(), 401U);

    const FeatureMatrix from_stereo = features(stereo, 2);
    const FeatureMatrix from_mono = features(mono, 1);
    EXPECT_EQ(from_stereo.frames, 3U);
    EXPECT_EQ(from_stereo.data, from_mono.data);
    // Zero channels are taken as mono.
    EXPECT_EQ(features(mono, 0).data, from_mono.data);
}

TEST(Features, OtherRatesAreRefused) {
    auto r = extract_features_raw(std::vector<float>(1000, 0.1F), 44100, 1, PreprocessorConfig{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), tdtkit::error::Kind::Audio);
    EXPECT_EQ(
        r.error().display(),
        "Audio processing error: Audio sample rate 44100 doesn't match expected 16000. Please resample your "
        "audio first.");
}

// A NaN or infinite sample counts as silence: the features are those of the same samples with zeros
// there, bit for bit, also for a downmixed input. Finite samples are taken as they are, the largest too.
TEST(Features, NonFiniteSamplesCountAsSilence) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, float>> at;  // index, value
        std::uint16_t channels;
    };
    const float nan = std::nanf("");
    std::vector<std::pair<std::size_t, float>> sprinkled;
    for (std::size_t i = 0; i < 200; ++i)
        sprinkled.emplace_back(37 + i * 79, i % 3 == 0 ? nan : i % 3 == 1 ? INFINITY : -INFINITY);
    const Case cases[] = {
        {"one NaN", {{800, nan}}, 1},
        {"one negative NaN", {{800, -nan}}, 1},
        {"infinities", {{0, INFINITY}, {1599, -INFINITY}}, 1},
        {"200 sprinkled", sprinkled, 1},
        {"in one channel of two", {{801, nan}, {1000, INFINITY}}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> hostile = noise(16000, 4);
        std::vector<float> zeroed = hostile;
        for (const auto& [index, value] : c.at) {
            hostile[index] = value;
            zeroed[index] = 0.0F;
        }
        const FeatureMatrix got = features(hostile, c.channels);
        const FeatureMatrix want = features(zeroed, c.channels);
        ASSERT_EQ(got.data.size(), want.data.size());
        EXPECT_EQ(std::memcmp(got.data.data(), want.data.data(), got.data.size() * sizeof(float)), 0);
        EXPECT_TRUE(std::all_of(got.data.begin(), got.data.end(), [](float v) { return std::isfinite(v); }));
    }
    // The largest finite sample is a sample, not silence.
    std::vector<float> loud = noise(1600, 4);
    std::vector<float> quiet = loud;
    loud[800] = std::numeric_limits<float>::max();
    quiet[800] = 0.0F;
    const FeatureMatrix a = features(loud), b = features(quiet);
    EXPECT_NE(std::memcmp(a.data.data(), b.data.data(), a.data.size() * sizeof(float)), 0);
}

TEST(Features, PreemphasisRoundsTheProductFirst) {
    const std::vector<float> x = {1.0F, 0.5F, -0.25F, 0.1F};
    const std::vector<float> y = tdtkit::audio::apply_preemphasis(x, 0.97F);
    ASSERT_EQ(y.size(), 4U);
    EXPECT_EQ(y[0], 1.0F);
    for (std::size_t i = 1; i < x.size(); ++i) {
        const volatile float product = 0.97F * x[i - 1];
        EXPECT_EQ(y[i], x[i] - product);
    }
    EXPECT_TRUE(tdtkit::audio::apply_preemphasis({}, 0.97F).empty());
}

TEST(Features, HannWindowIsSymmetricWithZeroEnds) {
    const std::vector<float> w = tdtkit::audio::hann_window(400);
    ASSERT_EQ(w.size(), 400U);
    EXPECT_EQ(w[0], 0.0F);
    EXPECT_NEAR(w[399], 0.0F, 1e-6F);
    EXPECT_NEAR(w[200], 1.0F, 1e-4F);
    for (std::size_t i = 0; i < 400; ++i) EXPECT_NEAR(w[i], w[399 - i], 2e-6F);
}

TEST(Features, StftRefusesSizesTheFftCannotTake) {
    const std::vector<float> x(1000, 0.0F);
    for (auto [fft, hop, win] : {std::tuple{511U, 160U, 400U}, {512U, 160U, 600U}, {512U, 0U, 400U}}) {
        auto r = tdtkit::audio::stft(x, fft, hop, win);
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().message().starts_with("FFT failed: ")) << r.error().message();
    }
}

// The power spectrum against the discrete transform summed in f64, frame by frame: lengths the
// batched transform takes (powers of two, the extraction's 512 with its 400-point window among them)
// and lengths that go through KissFFT. A wrong twiddle, split or bit reversal moves bins by the size
// of the spectrum itself; f32 rounding stays below 1e-5 of the largest bin.
TEST(Features, PowerSpectrumMatchesTheDiscreteTransform) {
    struct Case {
        std::size_t fft, window;
    };
    for (const Case c : {Case{4, 4}, {8, 6}, {64, 64}, {512, 400}, {2048, 2048}, {6, 6}, {400, 400}}) {
        SCOPED_TRACE(testing::Message() << "fft " << c.fft << ", window " << c.window);
        const std::size_t hop = c.fft;
        const std::vector<float> x = noise(hop * 19 + 3, static_cast<unsigned>(c.fft));
        auto power = tdtkit::audio::stft(x, c.fft, hop, c.window);
        ASSERT_TRUE(power.ok()) << power.error().display();
        ASSERT_EQ(power->rows, c.fft / 2 + 1);
        ASSERT_EQ(power->cols, x.size() / hop + 1);
        const std::vector<float> w = tdtkit::audio::hann_window(c.window);
        const double pi = std::acos(-1.0);
        for (std::size_t t = 0; t < power->cols; ++t) {
            std::vector<double> frame(c.fft, 0.0);
            for (std::size_t j = 0; j < c.window; ++j) {
                const std::size_t padded = hop * t + j;
                const bool inside = padded >= c.fft / 2 && padded - c.fft / 2 < x.size();
                frame[j] = inside ? static_cast<double>(x[padded - c.fft / 2]) * w[j] : 0.0;
            }
            std::vector<double> expected(c.fft / 2 + 1);
            for (std::size_t k = 0; k < expected.size(); ++k) {
                double re = 0.0, im = 0.0;
                for (std::size_t j = 0; j < c.fft; ++j) {
                    const double phase =
                        -2.0 * pi * static_cast<double>((j * k) % c.fft) / static_cast<double>(c.fft);
                    re += frame[j] * std::cos(phase);
                    im += frame[j] * std::sin(phase);
                }
                expected[k] = re * re + im * im;
            }
            const double largest = *std::max_element(expected.begin(), expected.end());
            for (std::size_t k = 0; k < expected.size(); ++k) {
                ASSERT_NEAR(power->at(k, t), expected[k], 1e-5 * largest + 1e-30)
                    << "frame " << t << ", bin " << k;
            }
        }
    }
}

// The transform runs several frames side by side in vector lanes: a frame's power must not depend on
// its lane, on the frames beside it, or on the kernel the processor picked, and a partial batch writes
// only the lanes asked for.
TEST(Features, BatchedTransformKeepsEachFrameToItself) {
    using tdtkit::audio::detail::RealFftBatch;
    constexpr std::size_t kFft = 512, kBins = kFft / 2 + 1, kLanes = RealFftBatch::kLanes;
    const std::vector<float> frame = noise(kFft, 11);
    const std::vector<float> others = noise(kFft * kLanes, 12);
    // Lane `lane` holds `frame`, every other lane its own noise (or silence).
    const auto run = [&](RealFftBatch& batch, std::size_t lane, bool neighbours, std::size_t lanes) {
        for (std::size_t j = 0; j < kFft; ++j) {
            for (std::size_t b = 0; b < kLanes; ++b) {
                batch.input(j).lane[b] = b == lane ? frame[j] : neighbours ? others[b * kFft + j] : 0.0F;
            }
        }
        std::vector<float> out(kBins * kLanes, -1.0F);
        batch.power(out.data(), kLanes, lanes);
        return out;
    };
    const auto lane_of = [](const std::vector<float>& out, std::size_t lane) {
        std::vector<float> bins(kBins);
        for (std::size_t k = 0; k < kBins; ++k) bins[k] = out[k * kLanes + lane];
        return bins;
    };

    RealFftBatch baseline(kFft, RealFftBatch::Kernel::Baseline);
    const std::vector<float> alone = lane_of(run(baseline, 0, false, kLanes), 0);
    for (const auto kernel : {RealFftBatch::Kernel::Baseline, RealFftBatch::Kernel::Avx2}) {
        if (!RealFftBatch::supported(kernel)) continue;  // the baseline alone on such a processor
        SCOPED_TRACE(kernel == RealFftBatch::Kernel::Avx2 ? "AVX2" : "baseline");
        RealFftBatch batch(kFft, kernel);
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            SCOPED_TRACE(lane);
            const std::vector<float> out = run(batch, lane, true, kLanes);
            EXPECT_EQ(std::memcmp(lane_of(out, lane).data(), alone.data(), kBins * sizeof(float)), 0);
        }
        const std::vector<float> partial = run(batch, 2, true, 3);
        EXPECT_EQ(std::memcmp(lane_of(partial, 2).data(), alone.data(), kBins * sizeof(float)), 0);
        for (std::size_t k = 0; k < kBins; ++k) {
            for (std::size_t b = 3; b < kLanes; ++b)
                ASSERT_EQ(partial[k * kLanes + b], -1.0F) << k << ", " << b;
        }
    }
}

// The whole extraction against the public stages composed in their plainest form (pre-emphasis,
// power spectrum, dense filter-bank product summed in bin order, log, per-bin normalisation): the
// same f32 operations in the same order, so the values must agree bit for bit. The lengths put the
// last frame on and around the boundaries of the frames the extraction computes together.
TEST(Features, EqualTheComposedStagesBitForBit) {
    struct Case {
        std::size_t bins, samples;
    };
    std::vector<Case> cases;
    for (const std::size_t n : {1UL, 159UL, 160UL, 2399UL, 2400UL, 2560UL, 2720UL, 7777UL, 48000UL})
        cases.push_back({128, n});
    // A bin count that leaves the last group of bins normalised together short.
    for (const std::size_t n : {160UL, 7777UL}) cases.push_back({20, n});
    for (const auto [bins, n] : cases) {
        SCOPED_TRACE(testing::Message() << bins << " bins, " << n << " samples");
        const tdtkit::Matrix bank = tdtkit::audio::create_mel_filterbank(512, bins, 16000);
        const std::vector<float> x = noise(n, static_cast<unsigned>(n));
        const std::vector<float> y = tdtkit::audio::apply_preemphasis(x, 0.97F);
        auto power = tdtkit::audio::stft(y, 512, 160, 400);
        ASSERT_TRUE(power.ok());
        const std::size_t frames = power->cols;
        std::vector<float> expected(bins * frames);
        for (std::size_t m = 0; m < bins; ++m) {
            for (std::size_t t = 0; t < frames; ++t) {
                float sum = 0.0F;
                for (std::size_t k = 0; k < 257; ++k) {
                    const volatile float product = bank.at(m, k) * power->at(k, t);
                    sum += product;
                }
                expected[m * frames + t] = std::log(sum + 5.9604645e-8F);
            }
        }
        if (frames >= 2) {
            for (std::size_t m = 0; m < bins; ++m) {
                float* row = expected.data() + m * frames;
                float sum = 0.0F;
                for (std::size_t t = 0; t < frames; ++t) sum += row[t];
                const float mean = sum / static_cast<float>(frames);
                float squares = 0.0F;
                for (std::size_t t = 0; t < frames; ++t) {
                    const volatile float d2 = (row[t] - mean) * (row[t] - mean);
                    squares += d2;
                }
                const float divisor = std::sqrt(squares / static_cast<float>(frames - 1)) + 1e-5F;
                for (std::size_t t = 0; t < frames; ++t) row[t] = (row[t] - mean) / divisor;
            }
        }
        PreprocessorConfig config;
        config.mel_bins = bins;
        auto extracted = extract_features_raw(x, 16000, 1, config);
        ASSERT_TRUE(extracted.ok());
        const FeatureMatrix& f = *extracted;
        ASSERT_EQ(f.frames, frames);
        ASSERT_EQ(f.data.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(f.data[i], expected[i]) << "bin " << i / frames << ", frame " << i % frames;
        }
    }
}

// The filter bank against the f64 reference: the weights are computed in f64 and rounded, so the
// only difference left is the f32 rounding of weight and scale (a few ulp).
TEST(Features, FilterbankMatchesTheDoublePrecisionReference) {
    const tdtkit::Matrix bank = tdtkit::audio::create_mel_filterbank(512, 128, 16000);
    const std::vector<double> ref = tdt_test::read_raw<double>(tdt_test::fixture("filterbank.f64"));
    ASSERT_EQ(bank.rows, 128U);
    ASSERT_EQ(bank.cols, 257U);
    ASSERT_EQ(ref.size(), 128U * 257U);
    for (std::size_t i = 0; i < ref.size(); ++i) {
        ASSERT_NEAR(bank.data[i], ref[i], 4e-7 * std::fabs(ref[i]) + 1e-12) << "entry " << i;
    }
    for (std::size_t m = 0; m < 128; ++m) EXPECT_EQ(bank.at(m, 256), 0.0F) << "8000 Hz in filter " << m;
    EXPECT_GT(bank.at(0, 1), 0.0F);  // the first filter starts at 0 Hz
}

// Speech features against the NumPy f64 reference. The f32 pipeline loses about 1e-6 relative per
// stage; the log turns relative error into absolute error, and normalisation divides by each bin's
// standard deviation. The largest difference seen is about 7e-5, so 1e-3 leaves a margin of more
// than ten, while a wrong window, padding, scale or normalisation moves values by 1e-2 or more.
TEST(Features, SpeechMatchesTheDoublePrecisionReference) {
    std::vector<float> samples = tdt_test::read_raw<float>(tdt_test::fixture("speech.f32"));
    const std::vector<double> ref = tdt_test::read_raw<double>(tdt_test::fixture("speech_features.f64"));
    ASSERT_GT(samples.size(), 16000U);
    const std::size_t frames = samples.size() / 160 + 1;
    ASSERT_EQ(ref.size(), 128 * frames);

    const FeatureMatrix f = features(std::move(samples));
    ASSERT_EQ(f.frames, frames);
    double worst = 0.0;
    for (std::size_t m = 0; m < 128; ++m) {
        for (std::size_t t = 0; t < frames; ++t) {
            worst = std::max(worst, std::fabs(static_cast<double>(f.at(t, m)) - ref[m * frames + t]));
        }
    }
    EXPECT_LT(worst, 1e-3) << "largest difference " << worst;
    RecordProperty("largest_difference", std::to_string(worst));
}

}  // namespace
