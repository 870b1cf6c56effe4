// The conversion over audio that arrives in blocks must give process_raw's result on the whole, bit for
// bit, however the blocks fall: frames split between blocks, blocks of one sample, rates whose output
// positions fall between blocks, and the ends of upward and downward conversions.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/audio.hpp"
#include "audio/conversion.hpp"

namespace {

std::vector<float> signal(std::size_t n) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(0.37f * static_cast<float>(i)) * 0.9f;
    if (n > 5) x[5] = -0.0f;  // a sum starting from +0.0 turns it into +0.0; a copy keeps it
    // Values whose sums and differences round or overflow, and a NaN.
    if (n > 10) {
        x[7] = 3.0e38f;
        x[8] = -3.0e38f;
        x[n / 2] = std::nanf("");
    }
    return x;
}

std::vector<std::uint32_t> bits(const std::vector<float>& v) {
    std::vector<std::uint32_t> out;
    for (float x : v) out.push_back(std::bit_cast<std::uint32_t>(x));
    return out;
}

// Block sizes: one pattern per case, repeated until the input is used up.
std::vector<float> streamed(const std::vector<float>& in, std::uint16_t channels, std::uint32_t rate,
                            const std::vector<std::size_t>& pattern) {
    audio::StreamConverter converter(channels, rate);
    std::vector<float> out;
    std::size_t at = 0;
    for (std::size_t k = 0; at < in.size(); ++k) {
        const std::size_t n = std::min(pattern[k % pattern.size()], in.size() - at);
        converter.push(std::span<const float>(in.data() + at, n), out);
        at += n;
    }
    converter.finish(out);
    return out;
}

TEST(StreamConverter, EqualsProcessRawOfTheWholeHoweverTheBlocksFall) {
    const std::vector<std::vector<std::size_t>> patterns = {
        {1}, {2}, {7}, {1152}, {4096}, {3, 1, 4, 1, 5, 9, 2, 6}, {1153, 1, 0, 2303}, {1u << 20}};
    const std::uint16_t channel_counts[] = {0, 1, 2, 3, 6};
    const std::uint32_t rates[] = {1000,  7999,  8000,  11025, 16000,  22050,
                                   32000, 44100, 48000, 96000, 768000, 0};
    const std::size_t lengths[] = {0, 1, 2, 3, 4, 5, 6, 17, 101, 1001, 4801};
    for (std::uint16_t channels : channel_counts) {
        for (std::uint32_t rate : rates) {
            for (std::size_t length : lengths) {
                const std::vector<float> in = signal(length);
                const auto expected = bits(audio::process_raw(in, channels, rate));
                for (const auto& pattern : patterns) {
                    if (pattern[0] == 1 && length > 2000) continue;  // one sample at a time: short inputs
                    ASSERT_EQ(bits(streamed(in, channels, rate, pattern)), expected)
                        << channels << " channels, " << rate << " Hz, " << length << " samples, blocks of "
                        << pattern[0] << (pattern.size() > 1 ? ", ..." : "");
                }
            }
        }
    }
}

// A long stream in decoder-sized blocks: positions far from the start stay exact.
TEST(StreamConverter, LongStreamStaysExact) {
    const std::vector<float> in = signal(44100 * 2 * 30);
    const std::vector<std::size_t> mp3_frames = {1152 * 2};
    const std::vector<std::size_t> aac_frames = {1024 * 2, 1024 * 2, 2 * 2};  // frames split across blocks
    const auto expected = bits(audio::process_raw(in, 2, 44100));
    EXPECT_EQ(bits(streamed(in, 2, 44100, mp3_frames)), expected);
    EXPECT_EQ(bits(streamed(in, 3, 44100, aac_frames)), bits(audio::process_raw(in, 3, 44100)));
}

// The capture stops the converter while a late device block may still come: finishing is final,
// and an empty block changes nothing.
TEST(StreamConverter, FinishedIsFinal) {
    const std::vector<float> in = signal(9601);
    for (const std::uint32_t rate : {44100u, 16000u}) {
        audio::StreamConverter converter(2, rate);
        std::vector<float> out;
        converter.push(in, out);
        converter.push({}, out);
        converter.finish(out);
        const auto expected = bits(audio::process_raw(in, 2, rate));
        ASSERT_EQ(bits(out), expected) << rate;
        converter.finish(out);
        converter.push(in, out);
        EXPECT_EQ(bits(out), expected) << rate;
    }
}

// Nothing is held back longer than needed: once the input is past a sample's neighbours, the sample
// is out, so the capture's journal keeps pace with the microphone.
TEST(StreamConverter, OutputFollowsTheInputClosely) {
    for (std::uint32_t rate : {8000u, 44100u, 48000u, 96000u}) {
        audio::StreamConverter converter(2, rate);
        std::vector<float> out;
        const std::vector<float> second(2 * rate, 0.25f);
        converter.push(second, out);
        EXPECT_GE(out.size(), 15'990u) << rate;
        EXPECT_LE(out.size(), 16'000u) << rate;
    }
}

TEST(StreamConverter, OutputLengthIsProcessRawsLength) {
    const std::pair<std::size_t, std::uint32_t> cases[] = {{0, 44100}, {1, 48000},    {2, 48000},
                                                           {4, 44100}, {1000, 44100}, {3, 32000},
                                                           {10, 8000}, {5, 16000},    {5, 0}};
    for (const auto& [inputs, rate] : cases) {
        EXPECT_EQ(audio::Resampler::output_length(inputs, rate),
                  audio::process_raw(signal(inputs), 1, rate).size())
            << inputs << " at " << rate;
    }
}

TEST(PlausibleFormat, RealRecordingsOnly) {
    struct Case {
        std::uint32_t rate;
        std::uint32_t channels;
        bool plausible;
    };
    const Case cases[] = {
        {8000, 1, true},   {44100, 2, true},   {1000, 1, true},       {768000, 64, true},
        {48000, 6, true},  {192000, 8, true},  {999, 1, false},       {1, 1, false},
        {0, 1, false},     {100, 2, false},    {768001, 2, false},    {4294967295u, 2, false},
        {16000, 0, false}, {16000, 65, false}, {48000, 65535, false}, {48000, 4294967295u, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(audio::plausible_format(c.rate, c.channels), c.plausible)
            << c.rate << " Hz, " << c.channels;
    }
}

}  // namespace
