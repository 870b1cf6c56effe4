// What a dictation keeps of its audio while it is spoken: its length, whether it is silent, its WAV file
// written as the audio arrives, and its chunks transcribed as soon as each cut is placed. Fed from the
// capture's feed by a reader thread of its own (never the capture's threads), then by the worker with
// what the capture's stop answered; so that a long dictation holds no more than a chunk of audio and, at
// release, only its last chunk is left to transcribe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/audio.hpp"
#include "common/result.hpp"
#include "store/wav.hpp"
#include "transcribe/chunking.hpp"

namespace dictation {

class LiveRecording : public std::enable_shared_from_this<LiveRecording> {
  public:
    struct Steps {
        std::function<std::string(std::vector<float>)> transcribe;
        // Whether the model may transcribe now; a chunk cut while it may not waits for the release.
        std::function<bool()> ready;
        // One chunk's transcript cleaned, when cleanup is on (the caller reads the setting).
        std::function<std::string(const std::string&)> clean;
        // Opens the WAV file the audio is written to as it arrives; none keeps no WAV file.
        std::function<velnor::Result<store::WavWriter>()> open_wav;
    };

    explicit LiveRecording(Steps steps);

    // Starts the reader thread over a new feed, which the caller hands to the capture; none when no
    // thread can be had (the capture then keeps the whole recording for its stop).
    std::shared_ptr<audio::RecordingFeed> read_from_feed();

    // The end of the recording, on the worker: ends the feed (the capture's stop has), waits until the
    // reader has taken everything it gave, then adds `rest`, what the stop answered. Whatever the
    // reader's transcription threw is thrown here.
    void end(std::vector<float> rest);
    // Drops the recording: the reader transcribes no more and its WAV file is removed.
    void cancel();

    // Adds audio on the calling thread (the reader, or the worker once the reader is done).
    void add(std::span<const float> block);

    std::uint64_t samples() const { return samples_; }
    // No samples, or all of them 0.0.
    bool silent() const { return silent_; }
    // Transcribes what is left and answers the joined texts.
    transcribe::ChunkedText transcribe_rest() { return transcription_.finish(); }
    // The WAV file so far, or why there is none.
    velnor::Result<store::WavWriter>* wav() { return wav_ ? &*wav_ : nullptr; }
    // The WAV file could not be opened, or a write of it failed or was refused for want of room: the
    // recording will not be kept whole. Read from any thread.
    bool wav_failed() const { return wav_failed_.load(std::memory_order_relaxed); }

  private:
    void read(const std::shared_ptr<audio::RecordingFeed>& feed);

    Steps steps_;
    std::shared_ptr<audio::RecordingFeed> feed_;
    transcribe::ChunkedTranscription transcription_;
    std::optional<velnor::Result<store::WavWriter>> wav_;
    std::uint64_t samples_ = 0;
    bool silent_ = true;
    std::atomic<bool> wav_failed_{false};

    std::mutex mutex_;
    std::condition_variable read_done_;
    bool reading_ = false;
    bool cancelled_ = false;
    std::exception_ptr failure_;
};

}  // namespace dictation
