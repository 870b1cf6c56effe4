#include "audio/sample_buffer.hpp"

#include <algorithm>

#include "audio/conversion.hpp"

namespace audio {

SampleBuffer::SampleBuffer(std::uint16_t channels)
    : channels_(channels), chunk_samples_(frames_per_chunk * std::max<std::uint16_t>(channels, 1)) {}

void SampleBuffer::append(std::span<const float> block) {
    std::lock_guard lock(mutex_);
    while (!block.empty()) {
        if (chunks_.empty() || chunks_.back().size() == chunk_samples_) {
            chunks_.emplace_back().reserve(chunk_samples_);
        }
        std::vector<float>& chunk = chunks_.back();
        const std::size_t n = std::min(block.size(), chunk_samples_ - chunk.size());
        chunk.insert(chunk.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
        block = block.subspan(n);
        total_ += n;
    }
}

std::vector<float> SampleBuffer::take_converted(std::uint32_t rate) {
    std::vector<std::vector<float>> chunks;
    std::size_t total = 0;
    {
        std::lock_guard lock(mutex_);
        chunks.swap(chunks_);
        total = total_;
        total_ = 0;
    }
    // Every chunk but the last holds whole frames, so the frame groups are those of the whole.
    std::vector<float> mono;
    mono.reserve(detail::mono_length(total, channels_));
    for (std::vector<float>& chunk : chunks) {
        detail::downmix_into(chunk, channels_, mono);
        std::vector<float>().swap(chunk);
    }
    return detail::resample_to_16k(std::move(mono), rate);
}

std::size_t SampleBuffer::held_bytes() {
    std::lock_guard lock(mutex_);
    std::size_t bytes = chunks_.capacity() * sizeof(std::vector<float>);
    for (const auto& chunk : chunks_) bytes += chunk.capacity() * sizeof(float);
    return bytes;
}

}  // namespace audio
