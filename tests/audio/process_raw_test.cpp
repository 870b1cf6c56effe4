/*
 * Checks process_raw, which turns interleaved samples at a given channel count and rate into one
 * mono stream at 16000 samples per second. It checks expected lengths and exact values. Input
 * passes through unchanged when it is mono or zero-channel at 16000 Hz or rate 0. Each frame is
 * downmixed by averaging. At 48000 Hz every third sample is taken. At 8000 Hz the output doubles
 * with midpoints. Other rates use linear interpolation at fractional positions. Inputs come from
 * ramp, so a wrong index changes the values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "audio/audio.hpp"

namespace {

// Distinct, irregular values, so that a shifted or reordered index shows.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(0.37f * static_cast<float>(i)) * 0.9f;
    return x;
}

TEST(ProcessRaw, LengthsAndPassThrough) {
    struct Case {
        std::size_t samples;
        std::uint16_t channels;
        std::uint32_t rate;
        std::size_t expected;
    };
    // For example, 44100 samples at 44100 Hz give 16000, 1000 give 363, and 10 at 8000 Hz give 20.
    // Five samples on 2 channels give 3, because the partial frame still counts.
    const Case cases[] = {
        {0, 1, 48000, 0},         {0, 2, 16000, 0},         {0, 0, 0, 0},
        {0, 7, 8000, 0},          {3, 0, 16000, 3},         {5, 1, 0, 5},
        {48000, 1, 48000, 16000}, {96000, 2, 48000, 16000}, {44100, 1, 44100, 16000},
        {1000, 1, 44100, 363},    {3, 1, 32000, 2},         {10, 1, 8000, 20},
        {5, 2, 16000, 3},         {7, 3, 16000, 3},         {1, 1, 48000, 0},
        {2, 1, 48000, 1},
    };
    for (const Case& c : cases) {
        const std::vector<float> in = ramp(c.samples);
        const std::vector<float> out = audio::process_raw(in, c.channels, c.rate);
        EXPECT_EQ(out.size(), c.expected)
            << c.samples << " samples, " << c.channels << " ch, " << c.rate << " Hz";
        // Only these pass-through cases are compared by value; the rest are checked for length
        // alone.
        if (c.channels <= 1 && (c.rate == 16000 || c.rate == 0)) {
            EXPECT_EQ(out, in);
        }
    }
}

TEST(ProcessRaw, DownmixAveragesEachFrameAndCountsMissingSamplesAsSilence) {
    const float a = 0.25f, b = -0.75f, c = 0.5f;
    // With two channels and three samples, the last frame lacks its second sample, which counts as
    // 0, so it becomes c/2.
    EXPECT_EQ(audio::process_raw(std::vector<float>{a, b, c}, 2, 16000),
              (std::vector<float>{(a + b) / 2, c / 2}));
    EXPECT_EQ(audio::process_raw(std::vector<float>{0.3f, 0.6f, 0.9f, 0.1f}, 3, 16000),
              (std::vector<float>{(0.3f + 0.6f + 0.9f) / 3.0f, 0.1f / 3.0f}));
}

TEST(ProcessRaw, StereoWithIdenticalChannelsEqualsEitherChannel) {
    const std::vector<float> mono = ramp(4410);
    std::vector<float> stereo;
    for (float x : mono) stereo.insert(stereo.end(), {x, x});
    // Identical channels average to the same value, so at each rate the stereo result equals the
    // mono one.
    for (std::uint32_t rate : {16000u, 44100u, 48000u, 8000u}) {
        EXPECT_EQ(audio::process_raw(stereo, 2, rate), audio::process_raw(mono, 1, rate)) << rate;
    }
}

TEST(ProcessRaw, FortyEightKilohertzTakesEveryThirdSample) {
    const std::vector<float> in = ramp(48000);
    const std::vector<float> out = audio::process_raw(in, 1, 48000);
    ASSERT_EQ(out.size(), 16000u);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], in[3 * i]) << i;
}

TEST(ProcessRaw, EightKilohertzDoublesWithMidpointsAndRepeatsTheTail) {
    const std::vector<float> x = ramp(101);
    const std::vector<float> out = audio::process_raw(x, 1, 8000);
    ASSERT_EQ(out.size(), 2 * x.size());
    // Each input j yields x[j] and then the midpoint with x[j+1].
    for (std::size_t j = 0; j + 1 < x.size(); ++j) {
        ASSERT_EQ(out[2 * j], x[j]) << j;
        ASSERT_EQ(out[2 * j + 1], x[j] + (x[j + 1] - x[j]) * 0.5f) << j;
    }
    // The last sample has no right neighbour, so it fills both of its output slots.
    EXPECT_EQ(out[out.size() - 2], x.back());
    EXPECT_EQ(out.back(), x.back());
}

TEST(ProcessRaw, InterpolatesAtTheFractionalPosition) {
    const std::vector<float> x = ramp(1000);
    const std::vector<float> out = audio::process_raw(x, 1, 44100);
    // Output 1 lies at input position 2.75625: a quarter of the way back from x[3].
    const float t = static_cast<float>(44100.0 / 16000.0 - 2.0);
    EXPECT_EQ(out[0], x[0]);
    EXPECT_EQ(out[1], x[2] + (x[3] - x[2]) * t);
    // At 32000 Hz the step is exactly 2, so outputs land on input positions 0 and 2.
    EXPECT_EQ(audio::process_raw(std::vector<float>{1.0f, 2.0f, 3.0f}, 1, 32000),
              (std::vector<float>{1.0f, 3.0f}));
}

}  // namespace
