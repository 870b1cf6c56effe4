#include "audio/sample_buffer.hpp"

#include <algorithm>

namespace audio {

void SampleBuffer::append(std::span<const float> block) {
    std::lock_guard lock(mutex_);
    while (!block.empty()) {
        if (chunks_.empty() || chunks_.back().size() == samples_per_chunk) {
            chunks_.emplace_back().reserve(samples_per_chunk);
        }
        std::vector<float>& chunk = chunks_.back();
        const std::size_t n = std::min(block.size(), samples_per_chunk - chunk.size());
        chunk.insert(chunk.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
        block = block.subspan(n);
        total_ += n;
    }
}

std::vector<float> SampleBuffer::take_all() {
    std::vector<std::vector<float>> chunks;
    std::size_t total = 0;
    {
        std::lock_guard lock(mutex_);
        chunks.swap(chunks_);
        total = total_;
        total_ = 0;
    }
    std::vector<float> all;
    all.reserve(total);
    for (std::vector<float>& chunk : chunks) {
        all.insert(all.end(), chunk.begin(), chunk.end());
        std::vector<float>().swap(chunk);
    }
    return all;
}

std::size_t SampleBuffer::held_bytes() {
    std::lock_guard lock(mutex_);
    std::size_t bytes = chunks_.capacity() * sizeof(std::vector<float>);
    for (const auto& chunk : chunks_) bytes += chunk.capacity() * sizeof(float);
    return bytes;
}

}  // namespace audio
