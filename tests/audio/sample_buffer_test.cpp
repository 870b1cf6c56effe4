#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "audio/audio.hpp"
#include "audio/sample_buffer.hpp"

namespace {

// Irregular, odd block sizes: 1, 8, 57, 400, ... never a whole number of frames for long.
std::size_t next_block(std::size_t block) {
    return block * 7 % 4099 + 1;
}

std::vector<float> signal(std::size_t n) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(0.013f * static_cast<float>(i)) * 0.7f;
    // Values whose sums and differences round: a -0.0, a NaN and large magnitudes.
    if (n > 10) {
        x[3] = -0.0f;
        x[7] = 3.0e38f;
        x[8] = -3.0e38f;
        x[n / 2] = std::nanf("");
    }
    return x;
}

// Bit for bit, so that -0.0 and NaN count too.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
    }
    return true;
}

// The capture converts block by block as it records; the stop's answer must be process_raw's over
// the whole recording, whatever the blocks, rates and channel counts, including a short last frame.
TEST(StreamConverter, BlockByBlockEqualsProcessRawOfTheWholeRecording) {
    for (std::uint16_t channels : {1, 2, 6, 0, 3}) {
        for (std::uint32_t rate : {8000u, 11025u, 22050u, 44100u, 48000u, 96000u, 16000u, 0u}) {
            for (std::size_t total : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{96'001}}) {
                SCOPED_TRACE(std::to_string(channels) + " channels at " + std::to_string(rate) + ", " +
                             std::to_string(total) + " samples");
                const std::vector<float> whole = signal(total);
                audio::StreamConverter converter(channels, rate);
                std::vector<float> out;
                std::size_t at = 0, block = 1;
                while (at < total) {
                    const std::size_t n = std::min(block, total - at);
                    converter.push(std::span(whole).subspan(at, n), out);
                    at += n;
                    block = next_block(block);
                }
                converter.push({}, out);  // an empty block changes nothing
                converter.finish(out);
                ASSERT_TRUE(same_bits(out, audio::process_raw(whole, channels, rate)))
                    << out.size() << " samples against " << audio::process_raw(whole, channels, rate).size();
                converter.finish(out);
                converter.push(whole, out);
                EXPECT_TRUE(same_bits(out, audio::process_raw(whole, channels, rate))) << "finished is final";
            }
        }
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

TEST(SampleBuffer, TakeAllGivesEveryBlockInOrderAndEmpties) {
    audio::SampleBuffer buffer;
    std::vector<float> whole;
    const std::size_t total = 2 * audio::SampleBuffer::samples_per_chunk + 1001;
    std::size_t block = 1;
    while (whole.size() < total) {
        std::vector<float> samples;
        for (std::size_t i = 0; i < block && whole.size() + samples.size() < total; ++i) {
            samples.push_back(static_cast<float>(whole.size() + samples.size()));
        }
        buffer.append(samples);
        whole.insert(whole.end(), samples.begin(), samples.end());
        block = next_block(block);
    }
    EXPECT_GT(buffer.held_bytes(), total * sizeof(float));
    EXPECT_LT(buffer.held_bytes(), (total + audio::SampleBuffer::samples_per_chunk) * sizeof(float) + 1024);
    ASSERT_EQ(buffer.take_all(), whole);
    EXPECT_TRUE(buffer.take_all().empty());  // the take emptied it
    EXPECT_LT(buffer.held_bytes(), 1024u);
}

}  // namespace
