/*
 * Feeds a SampleBuffer odd-sized blocks that add up to two chunks plus 1001 samples. It then
 * checks the buffer's memory use, and that take_all returns every sample in order and leaves the
 * buffer empty.
 */
#include <gtest/gtest.h>

#include <vector>

#include "audio/audio.hpp"
#include "audio/sample_buffer.hpp"

namespace {

// Irregular, odd block sizes: 1, 8, 57, 400, ... never a whole number of frames for long.
std::size_t next_block(std::size_t block) {
    // Starting from 1, the sizes run 8, 57, 400 and 2801.
    return block * 7 % 4099 + 1;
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
    // Held bytes must cover all the samples but exceed them by less than one chunk plus 1024
    // bytes.
    EXPECT_LT(buffer.held_bytes(), (total + audio::SampleBuffer::samples_per_chunk) * sizeof(float) + 1024);
    ASSERT_EQ(buffer.take_all(), whole);
    EXPECT_TRUE(buffer.take_all().empty());  // the take emptied it
    EXPECT_LT(buffer.held_bytes(), 1024u);
}

}  // namespace
