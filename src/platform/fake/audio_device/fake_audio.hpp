// Test double of the audio device layer: an input device of any configuration that plays
// scripted blocks on its own I/O thread, injected errors and device loss, and an output device
// that records what it was asked to play.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_device.hpp"

namespace platform::fake {

// The bytes of one block in any sample format.
template <class T>
std::vector<std::byte> block_of(const std::vector<T>& samples) {
    std::vector<std::byte> bytes(samples.size() * sizeof(T));
    if (!bytes.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

struct PlayedBuffer {
    std::vector<float> samples;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
};

class FakeStream;

class FakeAudio : public std::enable_shared_from_this<FakeAudio> {
  public:
    static std::shared_ptr<FakeAudio> create() { return std::shared_ptr<FakeAudio>(new FakeAudio()); }

    // A host over this fake; any number may exist, they share its state.
    std::unique_ptr<AudioHost> host();

    // ---- input script ----
    // None: the system has no default input device.
    void set_input(std::optional<StreamConfig> config);
    void fail_config(std::string text);
    void fail_build(std::string text);
    void fail_play(std::string text);
    // Blocks delivered one by one as soon as a stream starts playing.
    void script_blocks(std::vector<std::vector<std::byte>> blocks);

    // ---- events for the running stream, handled in order on its I/O thread ----
    // False when no stream is playing.
    bool deliver(std::vector<std::byte> block);
    bool inject_error(std::string text);
    // The device vanishes: the stream pauses (later blocks are dropped) and the error callback
    // gets the layer's "no longer available" text.
    bool lose_device();
    // Waits until the running stream's I/O thread has handled every event queued so far.
    void wait_idle();

    int streams_built() const;
    int streams_playing() const;
    int blocks_delivered() const;

    // ---- output ----
    void fail_output_device(std::string text);
    void fail_player(std::string text);
    // While held, every play_to_end blocks (as a real buffer takes its time to play).
    void hold_playback(bool held);
    std::vector<PlayedBuffer> played() const;
    int players_active() const;
    // Players asked for, made or refused.
    int player_requests() const;
    // Waits until `count` buffers have started (or finished) playing; false on time-out.
    bool wait_played_started(std::size_t count, std::chrono::milliseconds timeout);
    bool wait_played_finished(std::size_t count, std::chrono::milliseconds timeout);

  private:
    friend class FakeStream;
    friend class FakeInputDevice;
    friend class FakePlayer;
    friend class FakeOutputDevice;
    friend class FakeHost;
    FakeAudio() = default;

    struct Event {
        enum class Kind { Block, Error, Loss } kind;
        std::vector<std::byte> bytes;
        std::string text;
    };
    bool push(Event event);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<StreamConfig> input_ = StreamConfig{48000, 2, SampleFormat::F32};
    std::string config_error_, build_error_, play_error_;
    std::vector<std::vector<std::byte>> script_;
    FakeStream* playing_ = nullptr;
    int streams_built_ = 0;
    int blocks_delivered_ = 0;

    std::string output_error_, player_error_;
    bool playback_held_ = false;
    std::vector<PlayedBuffer> started_;
    std::size_t finished_ = 0;
    int players_active_ = 0;
    int player_requests_ = 0;
};

}  // namespace platform::fake
