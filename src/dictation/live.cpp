/*
 * Feeds a recording's audio into its sample count, silence check, WAV writer and chunked
 * transcription, first from a detached reader thread that drains the capture's feed, then from the
 * worker's end call with the stop's remainder. end ends the feed, waits on read_done_ until the
 * reader clears reading_, rethrows any reader failure, and only then adds the rest on the worker.
 * The state that the reader and end share is kept under mutex_.
 */
#include "dictation/live.hpp"

#include "common/thread.hpp"
#include "dictation/flow.hpp"

namespace dictation {

LiveRecording::LiveRecording(Steps steps)
    : steps_(std::move(steps)),
      transcription_({.transcribe = steps_.transcribe, .clean = steps_.clean, .ready = steps_.ready}) {}

std::shared_ptr<audio::RecordingFeed> LiveRecording::read_from_feed() {
    auto feed = std::make_shared<audio::RecordingFeed>();
    {
        std::lock_guard lock(mutex_);
        // reading_ is set before the thread exists, so an end that arrives early still waits for
        // the reader.
        reading_ = true;
        feed_ = feed;
    }
    auto self = shared_from_this();
    auto thread = velnor::try_spawn_thread(
        "", {.area = "dictation", .what = "recording reader", .body = [self, feed] { self->read(feed); }});
    if (!thread) {
        std::lock_guard lock(mutex_);
        // Undone when no thread can be had, so end does not wait for a reader that never runs.
        reading_ = false;
        feed_.reset();
        return nullptr;
    }
    thread->detach();
    return feed;
}

void LiveRecording::read(const std::shared_ptr<audio::RecordingFeed>& feed) {
    std::vector<float> block;
    while (feed->take(block)) {
        {
            std::lock_guard lock(mutex_);
            // After a cancel or a failure, blocks are still taken from the feed but dropped.
            if (cancelled_ || failure_) continue;  // drained, so that the capture holds nothing
        }
        try {
            add(block);
        } catch (...) {
            std::lock_guard lock(mutex_);
            // Kept for end to rethrow on the worker instead of being lost on the detached thread.
            failure_ = std::current_exception();
        }
    }
    {
        std::lock_guard lock(mutex_);
        reading_ = false;
    }
    read_done_.notify_all();
}

void LiveRecording::end(std::vector<float> rest) {
    std::shared_ptr<audio::RecordingFeed> feed;
    {
        std::lock_guard lock(mutex_);
        feed = feed_;
    }
    if (feed) feed->end();
    {
        std::unique_lock lock(mutex_);
        read_done_.wait(lock, [&] { return !reading_; });
        // After a reader failure, the rest is never added.
        if (failure_) std::rethrow_exception(failure_);
    }
    add(rest);
}

void LiveRecording::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
}

void LiveRecording::add(std::span<const float> block) {
    if (block.empty()) return;
    samples_ += block.size();
    // Stays true only while every non-empty block is silent, so a recording with no samples counts
    // as silent.
    silent_ = silent_ && audio::is_silent(block);
    if (steps_.open_wav) {
        // The WAV file is opened at the first non-empty block; a failed open stays in wav_ and is
        // not retried.
        if (!wav_) wav_.emplace(steps_.open_wav());
        if (*wav_) (*wav_)->append(block);
        // Audio too long for any WAV file is no fault of the disk.
        if (!*wav_ || ((*wav_)->failed() && !(*wav_)->too_long()))
            wav_failed_.store(true, std::memory_order_relaxed);
    }
    transcription_.push(block);
}

}  // namespace dictation
