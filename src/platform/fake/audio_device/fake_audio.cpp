/*
 * Implements the audio test double. Every host, device, stream and player holds the same shared
 * FakeAudio and reads and writes its state under its one mutex, signalling each change on its
 * condition variable. A started FakeStream registers itself as the playing stream and runs an I/O
 * thread that drains its event queue: first the scripted blocks, then whatever deliver,
 * inject_error and lose_device push. The callbacks run with the mutex released. FakePlayer records
 * each buffer and blocks while playback is held, and the counters and wait methods let a test
 * watch both sides.
 */
#include "platform/fake/audio_device/fake_audio.hpp"

#include <thread>

namespace platform::fake {

// Input stream fed by the shared fake. Events are handled only after play, and destruction stops
// and joins its thread.
class FakeStream : public InputStream {
  public:
    FakeStream(std::shared_ptr<FakeAudio> fake, StreamConfig config, DataCallback on_data,
               ErrorCallback on_error)
        : fake_(std::move(fake)),
          config_(config),
          on_data_(std::move(on_data)),
          on_error_(std::move(on_error)) {}
    FakeStream(const FakeStream&) = delete;
    FakeStream& operator=(const FakeStream&) = delete;

    // Sets stop and unregisters under the lock, then wakes and joins the thread. Once the
    // destructor returns, no callback runs again, and any events still queued are dropped.
    ~FakeStream() override {
        {
            std::lock_guard lock(fake_->mutex_);
            stop_ = true;
            if (fake_->playing_ == this) fake_->playing_ = nullptr;
        }
        fake_->changed_.notify_all();
        if (io_.joinable()) io_.join();
    }

    // The play error is checked on every call, even for a stream that is already running. A second
    // successful play changes nothing.
    velnor::Status play() override {
        std::lock_guard lock(fake_->mutex_);
        if (!fake_->play_error_.empty()) return velnor::Status::err(fake_->play_error_);
        if (io_.joinable()) return velnor::Status::ok();
        // Copies every scripted block into this stream's queue, so each stream started later
        // replays the whole script.
        for (auto& block : fake_->script_) events_.push_back({FakeAudio::Event::Kind::Block, block, {}});
        // Only one stream is tracked as playing. Starting another makes it the target of push and
        // wait_idle instead.
        fake_->playing_ = this;
        io_ = std::thread([this] { run(); });
        return velnor::Status::ok();
    }

  private:
    friend class FakeAudio;

    // Stop is checked before pending events. The mutex is released around handle so callbacks can
    // call into the fake, for example deliver, without deadlock. busy_ covers that window, so
    // wait_idle cannot return while an event is still being handled.
    void run() {
        std::unique_lock lock(fake_->mutex_);
        for (;;) {
            fake_->changed_.wait(lock, [&] { return stop_ || !events_.empty(); });
            if (stop_) return;
            FakeAudio::Event event = std::move(events_.front());
            events_.pop_front();
            busy_ = true;
            lock.unlock();
            handle(event);
            lock.lock();
            busy_ = false;
            // Blocks dropped after a device loss are not counted.
            if (event.kind == FakeAudio::Event::Kind::Block && !paused_) ++fake_->blocks_delivered_;
            // Wakes wait_idle and anyone waiting on the counters.
            fake_->changed_.notify_all();
        }
    }

    // Runs on the I/O thread without the mutex. After a Loss, later blocks are dropped, but
    // injected errors still reach on_error_.
    void handle(const FakeAudio::Event& event) {
        switch (event.kind) {
            case FakeAudio::Event::Kind::Block:
                if (!paused_) on_data_(InputData{config_.format, event.bytes});
                break;
            case FakeAudio::Event::Kind::Error:
                on_error_(event.text);
                break;
            case FakeAudio::Event::Kind::Loss:
                paused_ = true;
                on_error_(std::string(device_gone_text));
                break;
        }
    }

    std::shared_ptr<FakeAudio> fake_;
    StreamConfig config_;
    DataCallback on_data_;
    ErrorCallback on_error_;
    std::thread io_;
    // Guarded by the fake's mutex.
    std::deque<FakeAudio::Event> events_;
    // True from the moment an event is popped until its callback returns.
    bool busy_ = false;
    bool stop_ = false;
    // Touched by the I/O thread only.
    bool paused_ = false;
};

class FakeInputDevice : public InputDevice {
  public:
    explicit FakeInputDevice(std::shared_ptr<FakeAudio> fake) : fake_(std::move(fake)) {}

    // A configured error takes precedence over a missing input device.
    velnor::Result<StreamConfig> default_input_config() override {
        std::lock_guard lock(fake_->mutex_);
        if (!fake_->config_error_.empty()) return velnor::Error{fake_->config_error_};
        if (!fake_->input_) return velnor::Error{std::string(device_gone_text)};
        return *fake_->input_;
    }

    // streams_built counts only builds that get past the build error. The stream comes back
    // unstarted.
    velnor::Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config,
                                                                    DataCallback on_data,
                                                                    ErrorCallback on_error) override {
        {
            std::lock_guard lock(fake_->mutex_);
            if (!fake_->build_error_.empty()) return velnor::Error{fake_->build_error_};
            ++fake_->streams_built_;
        }
        return std::unique_ptr<InputStream>(
            std::make_unique<FakeStream>(fake_, config, std::move(on_data), std::move(on_error)));
    }

  private:
    std::shared_ptr<FakeAudio> fake_;
};

class FakePlayer : public Player {
  public:
    explicit FakePlayer(std::shared_ptr<FakeAudio> fake) : fake_(std::move(fake)) {}

    // The buffer is recorded before the wait, so wait_played_started sees it even while playback
    // is held. players_active counts the calls blocked here. The call always succeeds.
    velnor::Status play_to_end(std::span<const float> samples, std::uint16_t channels,
                               std::uint32_t rate) override {
        std::unique_lock lock(fake_->mutex_);
        fake_->started_.push_back({{samples.begin(), samples.end()}, channels, rate});
        ++fake_->players_active_;
        fake_->changed_.notify_all();
        fake_->changed_.wait(lock, [&] { return !fake_->playback_held_; });
        --fake_->players_active_;
        ++fake_->finished_;
        fake_->changed_.notify_all();
        return velnor::Status::ok();
    }

  private:
    std::shared_ptr<FakeAudio> fake_;
};

class FakeOutputDevice : public OutputDevice {
  public:
    explicit FakeOutputDevice(std::shared_ptr<FakeAudio> fake) : fake_(std::move(fake)) {}

    // The request is counted and announced before the error check, so refused requests count too.
    velnor::Result<std::unique_ptr<Player>> create_player() override {
        {
            std::lock_guard lock(fake_->mutex_);
            ++fake_->player_requests_;
            fake_->changed_.notify_all();
            if (!fake_->player_error_.empty()) return velnor::Error{fake_->player_error_};
        }
        return std::unique_ptr<Player>(std::make_unique<FakePlayer>(fake_));
    }

  private:
    std::shared_ptr<FakeAudio> fake_;
};

class FakeHost : public AudioHost {
  public:
    explicit FakeHost(std::shared_ptr<FakeAudio> fake) : fake_(std::move(fake)) {}

    // Returns null when set_input was given none, as the interface requires for a missing default
    // device.
    std::unique_ptr<InputDevice> default_input_device() override {
        std::lock_guard lock(fake_->mutex_);
        if (!fake_->input_) return nullptr;
        return std::make_unique<FakeInputDevice>(fake_);
    }

    velnor::Result<std::unique_ptr<OutputDevice>> default_output_device() override {
        std::lock_guard lock(fake_->mutex_);
        if (!fake_->output_error_.empty()) return velnor::Error{fake_->output_error_};
        return std::unique_ptr<OutputDevice>(std::make_unique<FakeOutputDevice>(fake_));
    }

  private:
    std::shared_ptr<FakeAudio> fake_;
};

// shared_from_this needs the fake to be owned by a shared_ptr, which create guarantees by keeping
// the constructor private.
std::unique_ptr<AudioHost> FakeAudio::host() {
    return std::make_unique<FakeHost>(shared_from_this());
}

void FakeAudio::set_input(std::optional<StreamConfig> config) {
    std::lock_guard lock(mutex_);
    input_ = config;
}

void FakeAudio::fail_config(std::string text) {
    std::lock_guard lock(mutex_);
    config_error_ = std::move(text);
}

void FakeAudio::fail_build(std::string text) {
    std::lock_guard lock(mutex_);
    build_error_ = std::move(text);
}

void FakeAudio::fail_play(std::string text) {
    std::lock_guard lock(mutex_);
    play_error_ = std::move(text);
}

void FakeAudio::script_blocks(std::vector<std::vector<std::byte>> blocks) {
    std::lock_guard lock(mutex_);
    script_ = std::move(blocks);
}

// Appends behind any scripted blocks not yet handled, so order is kept. Returns false when no
// stream has started or the playing one was destroyed.
bool FakeAudio::push(Event event) {
    {
        std::lock_guard lock(mutex_);
        if (playing_ == nullptr) return false;
        playing_->events_.push_back(std::move(event));
    }
    changed_.notify_all();
    return true;
}

bool FakeAudio::deliver(std::vector<std::byte> block) {
    return push({Event::Kind::Block, std::move(block), {}});
}

bool FakeAudio::inject_error(std::string text) {
    return push({Event::Kind::Error, {}, std::move(text)});
}

bool FakeAudio::lose_device() {
    return push({Event::Kind::Loss, {}, {}});
}

// Returns at once when no stream is playing. Otherwise it waits until the queue is empty and no
// callback is running.
void FakeAudio::wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock,
                  [&] { return playing_ == nullptr || (playing_->events_.empty() && !playing_->busy_); });
}

int FakeAudio::streams_built() const {
    std::lock_guard lock(mutex_);
    return streams_built_;
}

// At most one, since only the last started stream is tracked.
int FakeAudio::streams_playing() const {
    std::lock_guard lock(mutex_);
    return playing_ != nullptr ? 1 : 0;
}

int FakeAudio::blocks_delivered() const {
    std::lock_guard lock(mutex_);
    return blocks_delivered_;
}

void FakeAudio::fail_output_device(std::string text) {
    std::lock_guard lock(mutex_);
    output_error_ = std::move(text);
}

void FakeAudio::fail_player(std::string text) {
    std::lock_guard lock(mutex_);
    player_error_ = std::move(text);
}

// Notifies so that every play_to_end blocked on the hold checks it again.
void FakeAudio::hold_playback(bool held) {
    {
        std::lock_guard lock(mutex_);
        playback_held_ = held;
    }
    changed_.notify_all();
}

// A copy of the recorded buffers, in the order play_to_end was called.
std::vector<PlayedBuffer> FakeAudio::played() const {
    std::lock_guard lock(mutex_);
    return started_;
}

int FakeAudio::players_active() const {
    std::lock_guard lock(mutex_);
    return players_active_;
}

int FakeAudio::player_requests() const {
    std::lock_guard lock(mutex_);
    return player_requests_;
}

// Counts recorded buffers, including those still blocked by the hold.
bool FakeAudio::wait_played_started(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return started_.size() >= count; });
}

bool FakeAudio::wait_played_finished(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return finished_ >= count; });
}

}  // namespace platform::fake
