#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/audio.hpp"
#include "audio/sample_buffer.hpp"

namespace {

// The stop converts the recording chunk by chunk; the result must be process_raw's over the whole,
// also where frames meet chunk boundaries and the last frame is cut short.
TEST(SampleBuffer, ConvertedTakeEqualsProcessRawOfTheWholeRecording) {
    for (std::uint16_t channels : {0, 1, 2, 3, 6}) {
        for (std::uint32_t rate : {48000u, 44100u, 16000u, 8000u}) {
            SCOPED_TRACE(std::to_string(channels) + " channels at " + std::to_string(rate));
            audio::SampleBuffer buffer(channels);
            std::vector<float> whole;
            const std::size_t per_chunk =
                audio::SampleBuffer::frames_per_chunk * std::max<std::uint16_t>(channels, 1);
            const std::size_t total =
                2 * per_chunk + 1001;  // the last frame is short for 2, 3 and 6 channels
            std::size_t block = 1;
            while (whole.size() < total) {
                std::vector<float> samples;
                for (std::size_t i = 0; i < block && whole.size() + samples.size() < total; ++i) {
                    samples.push_back(std::sin(0.013f * static_cast<float>(whole.size() + samples.size())));
                }
                buffer.append(samples);
                whole.insert(whole.end(), samples.begin(), samples.end());
                block = block * 7 % 4099 + 1;  // irregular block sizes
            }
            EXPECT_GT(buffer.held_bytes(), total * sizeof(float));
            ASSERT_EQ(buffer.take_converted(rate), audio::process_raw(whole, channels, rate));
            EXPECT_TRUE(buffer.take_converted(rate).empty());  // the take emptied it
        }
    }
}

}  // namespace
