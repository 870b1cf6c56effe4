#include "transcribe/chunking.hpp"

#include <algorithm>
#include <limits>

namespace transcribe {
namespace {

std::size_t window_of(std::size_t rate) {
    return std::max<std::size_t>(rate / 100, 1);
}

// The cut of a chunk starting at ahead[0] with more than 65 s of audio after its start. `ahead` runs to
// the end of the audio, or at least 65 s and one window: beyond that the end no longer bounds the search.
std::size_t place_cut(std::span<const float> ahead, std::size_t rate) {
    const std::size_t n = ahead.size();
    const std::size_t w = window_of(rate);
    const std::size_t lo = std::max(w, 55 * rate);
    const std::size_t hi = std::min(n - w, 65 * rate);
    std::size_t cut = 60 * rate;
    float best = std::numeric_limits<float>::max();
    for (std::size_t p = lo; p + w <= hi; p += w) {
        float energy = 0.0f;
        for (std::size_t i = p; i < p + w; ++i) energy += ahead[i] * ahead[i];
        if (energy < best) {  // a NaN energy compares false and never wins
            best = energy;
            cut = p + w / 2;
        }
    }
    return cut;
}

}  // namespace

ChunkList chunk_bounds(std::span<const float> samples, std::uint32_t rate) {
    const std::size_t n = samples.size();
    const std::size_t r = rate;
    // A rate of 0 would never advance past the first cut: such audio is one chunk.
    if (r == 0 || n <= 65 * r) return {{0, n}};
    ChunkList chunks;
    std::size_t start = 0;
    for (;;) {
        const std::size_t cut = start + place_cut(samples.subspan(start), r);
        chunks.emplace_back(start, cut);
        if (n - cut <= 65 * r) break;
        start = cut;
    }
    chunks.emplace_back(chunks.back().second, n);
    return chunks;
}

Chunker::Chunker(std::uint32_t rate) : rate_(rate) {}

void Chunker::push(std::span<const float> block, const Sink& sink) {
    held_.insert(held_.end(), block.begin(), block.end());
    pushed_ += block.size();
    if (rate_ == 0) return;
    const std::size_t r = rate_;
    while (held_.size() >= 65 * r + window_of(r)) cut_held(sink);
}

void Chunker::finish(const Sink& sink) {
    const std::size_t r = rate_;
    while (r != 0 && held_.size() > 65 * r) cut_held(sink);
    sink(std::move(held_));
    held_ = {};
}

void Chunker::cut_held(const Sink& sink) {
    const std::size_t cut = place_cut(held_, rate_);
    std::vector<float> rest(held_.begin() + static_cast<std::ptrdiff_t>(cut), held_.end());
    held_.resize(cut);
    std::vector<float> chunk = std::move(held_);
    // Room for the next chunk's search, so that gathering it does not grow the list step by step.
    held_ = std::move(rest);
    held_.reserve(65 * static_cast<std::size_t>(rate_) + window_of(rate_));
    sink(std::move(chunk));
}

ChunkedTranscription::ChunkedTranscription(Steps steps, std::uint32_t rate)
    : steps_(std::move(steps)), chunker_(rate) {}

void ChunkedTranscription::push(std::span<const float> block) {
    chunker_.push(block, [this](std::vector<float> chunk) {
        if (steps_.ready && !steps_.ready()) {
            waiting_.push_back(std::move(chunk));
            return;
        }
        transcribe_waiting();
        transcribe_one(std::move(chunk));
    });
}

ChunkedText ChunkedTranscription::finish() {
    transcribe_waiting();
    chunker_.finish([this](std::vector<float> chunk) { transcribe_one(std::move(chunk)); });
    return std::move(joined_);
}

void ChunkedTranscription::transcribe_waiting() {
    std::vector<std::vector<float>> waiting = std::move(waiting_);
    waiting_.clear();
    for (std::vector<float>& chunk : waiting) transcribe_one(std::move(chunk));
}

void ChunkedTranscription::transcribe_one(std::vector<float> chunk) {
    const std::string transcript = steps_.transcribe ? steps_.transcribe(std::move(chunk)) : std::string();
    if (!transcript.empty()) {
        std::string cleaned = steps_.clean ? steps_.clean(transcript) : transcript;
        if (!joined_.text.empty()) {
            joined_.text += ' ';
            joined_.raw += ' ';
        }
        joined_.text += cleaned;
        joined_.raw += transcript;
    }
    ++chunks_;
    if (steps_.done) steps_.done(chunks_);
}

}  // namespace transcribe
