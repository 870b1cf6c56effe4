// Audio capture: the capture engine on its own thread, the recording journal and the single
// conversion of any recording into 16 kHz mono.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <variant>
#include <vector>

#include "audio/channel.hpp"
#include "audio/conversion.hpp"
#include "audio/rate.hpp"
#include "audio/sample_buffer.hpp"
#include "common/result.hpp"
#include "platform/audio_device.hpp"

namespace audio {

// Averages the channels of each frame, then changes the rate to 16 kHz by linear
// interpolation. Cannot fail; a channel count of 0 counts as 1, a rate of 0 as 16 kHz.
std::vector<float> process_raw(std::span<const float> samples, std::uint16_t channels, std::uint32_t rate);

// The one silence rule: no samples, or every sample equal to 0.0 (-0.0 included; a NaN is not silent).
bool is_silent(std::span<const float> samples);

// The input level, 0.0 to 1.0, kept as the bits of an f32 in a shared atomic. Copies share
// the same cell.
class LevelCell {
  public:
    LevelCell() : bits_(std::make_shared<std::atomic<std::uint32_t>>(0)) {}
    float load() const;
    void store(float level) const;

  private:
    std::shared_ptr<std::atomic<std::uint32_t>> bits_;
};

// A flag one of the capture's threads sets and others watch, kept in a shared atomic. Copies share the
// same cell.
class FlagCell {
  public:
    FlagCell() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
    bool load() const { return flag_->load(std::memory_order_relaxed); }
    void store(bool value) const { flag_->store(value, std::memory_order_relaxed); }

  private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

// ---- Recording journal (one "<id>.partial" per recording) ----

inline constexpr char journal_magic[4] = {'V', 'L', 'J', '1'};
inline constexpr std::size_t journal_header_size = 10;
inline constexpr std::size_t journal_queue_capacity = 512;
inline constexpr std::size_t journal_buffer_capacity = 8192;

// Where a capture journals its recording, and the free space it leaves on that file system for what the
// recording still has to write beside it (the part of its WAV file not yet written, the clip file's
// rewrite): a block that would leave less is left out of the journal, so that the journal never takes
// the room of the recording's own files.
struct JournalTarget {
    JournalTarget(std::filesystem::path where, std::uint64_t keep = 0)  // NOLINT: a path alone is a target
        : path(std::move(where)), keep_free(keep) {}
    std::filesystem::path path;
    std::uint64_t keep_free = 0;
};

struct WFinish {};
// One captured block to append, or the request to flush, sync and end.
using WMsg = std::variant<std::vector<float>, WFinish>;

// The running capture's side of a journal. Destroying it closes its sending end and waits for
// the writer, which then flushes what it holds, syncs and ends.
class JournalHandle {
  public:
    JournalHandle(Sender<WMsg> sender, std::thread writer)
        : sender_(std::move(sender)), writer_(std::move(writer)) {}
    JournalHandle(JournalHandle&&) noexcept = default;
    JournalHandle& operator=(JournalHandle&& other) noexcept;
    ~JournalHandle() { close(); }

    // The sending end handed to the data callback.
    Sender<WMsg> sender() const { return sender_; }
    // Sends Finish (waiting while the queue is full), waits for the writer, closes the queue.
    void finish();

  private:
    void close();

    Sender<WMsg> sender_;
    std::thread writer_;
};

// Creates (truncating) the journal at the target's path with its header waiting in the write buffer and
// starts the writer thread "velnor-rec-journal"; the system's text when the file cannot be created or
// the thread cannot start. `failed` is set, once, with one log line, when the journal stops taking the
// audio: a write failed, or a block was left out for the target's free space.
velnor::Result<JournalHandle> open_journal(const JournalTarget& target, std::uint32_t rate,
                                           std::uint16_t channels, FlagCell failed = {});

// ---- Capture engine ----

// The recording as it is captured, for a reader on another thread: what the reader takes is no longer
// held by the capture. The capture's stop ends it and answers what the reader has not taken.
using RecordingFeed = SampleBuffer;

struct StartCmd {
    std::optional<JournalTarget> journal;
    std::shared_ptr<RecordingFeed> feed;  // none: the capture keeps the recording for its stop
};
struct StopCmd {
    Sender<std::vector<float>> reply;
};
using Cmd = std::variant<StartCmd, StopCmd>;

// The handle to the capture thread "velnor-audio". Start and stop are serialised by the
// caller (the application state keeps the engine under a lock).
class AudioEngine {
  public:
    // Starts the detached capture thread, which takes over the host. Stops the process with
    // "spawn audio thread" if the thread cannot be started.
    explicit AudioEngine(std::unique_ptr<platform::AudioHost> host);

    // Begins a capture, journalled to `journal` when given (its directory must exist) as 16 kHz mono,
    // converted as the blocks arrive, and appended to `feed` when given. Ignored while a capture runs. A
    // failed start is only logged and marks the capture lost (and ends the feed); a journal that cannot be
    // created only means a capture without one, and marks the journal failed.
    void start(std::optional<JournalTarget> journal, std::shared_ptr<RecordingFeed> feed = nullptr) const;

    // Ends the capture (and its feed) and answers the recording as 16 kHz mono, but for what a reader
    // of the feed took; empty when no capture ran or the capture thread is gone.
    std::vector<float> stop() const;

    const LevelCell& level_cell() const { return level_; }
    // Whether the capture has lost its microphone: set when its stream reports an error or its start fails,
    // cleared when a block arrives again and at the next start.
    const FlagCell& lost_cell() const { return lost_; }
    // Whether the running capture's journal has stopped taking its audio (not created, a write failed, a
    // block left out for want of room); cleared at the next start.
    const FlagCell& journal_failed_cell() const { return journal_failed_; }

  private:
    Sender<Cmd> commands_;
    LevelCell level_;
    FlagCell lost_;
    FlagCell journal_failed_;
};

// The data callback's work for one block, apart for the benchmark: converts the block to f32,
// updates the level, converts it to 16 kHz mono, appends that to the recording and offers it to
// the journal.
class CaptureSink;
std::shared_ptr<CaptureSink> make_capture_sink(LevelCell level, std::optional<Sender<WMsg>> journal,
                                               std::uint16_t channels, std::uint32_t rate,
                                               std::shared_ptr<RecordingFeed> feed = nullptr);
// Empty for a sample format the capture does not take (F32, I16 and U16 only).
platform::DataCallback make_data_callback(std::shared_ptr<CaptureSink> sink, platform::SampleFormat format);
// The stop, once the callbacks have ended: the conversion's last samples go to the recording and
// the journal (waiting while its queue is full), the feed is ended, and the recording is answered (but
// for what the feed's reader took), as process_raw of everything captured would give it. Leaves the sink
// empty.
std::vector<float> take_recording(CaptureSink& sink);
// Bytes held for the recording (for memory accounting).
std::size_t held_bytes(CaptureSink& sink);

}  // namespace audio
