/*
 * Appends lock the mutex, top up the last chunk to samples_per_chunk, open a new chunk when it is
 * full, then wake one waiter. take and take_all swap the whole chunk list out under the lock and
 * join it after unlocking, so the copy never holds up the appender. end sets a flag that drops
 * later appends and wakes every waiter, so take returns false once the buffer is drained.
 */
#include "audio/sample_buffer.hpp"

#include <algorithm>

namespace audio {

void SampleBuffer::append(std::span<const float> block) {
    if (block.empty()) return;
    {
        std::lock_guard lock(mutex_);
        if (ended_) return;  // a capture that outlived its stop
        while (!block.empty()) {
            // A chunk is reserved to its full size once, so later inserts never reallocate it or
            // move earlier samples.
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
    arrived_.notify_one();
}

namespace {

std::vector<float> joined(std::vector<std::vector<float>> chunks, std::size_t total) {
    std::vector<float> all;
    all.reserve(total);
    for (std::vector<float>& chunk : chunks) {
        all.insert(all.end(), chunk.begin(), chunk.end());
        // Swapping with an empty vector frees each chunk as soon as it is copied, rather than when
        // the whole list is dropped.
        std::vector<float>().swap(chunk);
    }
    return all;
}

}  // namespace

std::vector<float> SampleBuffer::take_all() {
    std::vector<std::vector<float>> chunks;
    std::size_t total = 0;
    {
        std::lock_guard lock(mutex_);
        chunks.swap(chunks_);
        total = total_;
        total_ = 0;
    }
    return joined(std::move(chunks), total);
}

void SampleBuffer::end() {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    arrived_.notify_all();
}

bool SampleBuffer::take(std::vector<float>& out) {
    std::vector<std::vector<float>> chunks;
    std::size_t total = 0;
    {
        std::unique_lock lock(mutex_);
        // Samples still held after end are returned first; false comes only on the next call.
        arrived_.wait(lock, [&] { return total_ > 0 || ended_; });
        if (total_ == 0) {
            out.clear();
            return false;
        }
        chunks.swap(chunks_);
        total = total_;
        total_ = 0;
    }
    out = joined(std::move(chunks), total);
    return true;
}

std::size_t SampleBuffer::held_bytes() {
    std::lock_guard lock(mutex_);
    // Counts reserved capacity rather than samples: a chunk holds its full reservation from its
    // first sample.
    std::size_t bytes = chunks_.capacity() * sizeof(std::vector<float>);
    for (const auto& chunk : chunks_) bytes += chunk.capacity() * sizeof(float);
    return bytes;
}

}  // namespace audio
