#include <cstdlib>
#include <string>

#include "audio/audio.hpp"
#include "common/log.hpp"
#include "common/thread.hpp"

namespace audio {

namespace {

struct Active {
    // Declared before the stream so that the stream, and with it the callbacks' sending end of
    // the journal queue, is dropped first.
    std::optional<JournalHandle> journal;
    std::unique_ptr<platform::InputStream> stream;
    std::shared_ptr<CaptureSink> sink;
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
};

// The cells a capture reports through.
struct Cells {
    LevelCell level;
    FlagCell lost;
    FlagCell journal_failed;
};

velnor::Result<Active> start_capture(platform::AudioHost& host, const std::optional<JournalTarget>& journal,
                                     std::shared_ptr<RecordingFeed> feed, const Cells& cells) {
    std::unique_ptr<platform::InputDevice> device = host.default_input_device();
    if (!device) return velnor::Result<Active>::err("no default input device");
    auto config = device->default_input_config();
    if (!config) return velnor::Result<Active>::err(config.error());

    Active active;
    active.rate = config->rate;
    active.channels = config->channels;
    // A journal that cannot be created only means a capture without one, which its watchers hear (and
    // nothing is logged). It holds the recording as the stop answers it, 16 kHz mono, so that it never
    // outgrows the clip's own WAV file by more than twice.
    if (journal) {
        auto opened = open_journal(*journal, target_rate, 1, cells.journal_failed);
        if (opened) {
            active.journal = std::move(*opened);
        } else {
            cells.journal_failed.store(true);
        }
    }

    std::optional<Sender<WMsg>> journal_sender;
    if (active.journal) journal_sender = active.journal->sender();
    active.sink = make_capture_sink(cells.level, std::move(journal_sender), config->channels, config->rate,
                                    std::move(feed));
    platform::DataCallback take_block = make_data_callback(active.sink, config->format);
    if (!take_block) {
        return velnor::Result<Active>::err("unsupported sample format: " +
                                           std::string(platform::sample_format_name(config->format)));
    }
    // The capture stays active after a stream error; what changes is that nothing is heard until a block
    // arrives again, and the meter must not go on showing the last block's level meanwhile.
    platform::DataCallback on_data = [take_block = std::move(take_block),
                                      lost = cells.lost](const platform::InputData& block) {
        take_block(block);
        if (lost.load()) lost.store(false);
    };
    auto on_error = [level = cells.level, lost = cells.lost](const std::string& e) {
        velnor::log("audio", "stream error: " + e);
        lost.store(true);
        level.store(0.0f);
    };

    auto stream = device->build_input_stream(*config, std::move(on_data), on_error);
    if (!stream) return velnor::Result<Active>::err(stream.error());
    active.stream = std::move(*stream);
    if (auto played = active.stream->play(); !played) {
        return velnor::Result<Active>::err(played.error());
    }
    return velnor::Result<Active>::ok(std::move(active));
}

std::vector<float> stop_capture(Active active, const LevelCell& level) {
    active.stream.reset();
    // The conversion's tail reaches the journal before its Finish.
    std::vector<float> converted = take_recording(*active.sink);
    if (active.journal) {
        active.journal->finish();
        active.journal.reset();
    }
    level.store(0.0f);
    return converted;
}

void audio_thread(Receiver<Cmd> commands, const Cells& cells, std::unique_ptr<platform::AudioHost> host) {
    const LevelCell& level = cells.level;
    std::unique_ptr<Active> active;
    auto serve = [&](Cmd& command) {
        if (auto* start = std::get_if<StartCmd>(&command)) {
            // The feed of a start that does not capture gets nothing: its reader must not wait for it.
            struct EndUnlessTaken {
                std::shared_ptr<RecordingFeed> feed;
                ~EndUnlessTaken() {
                    if (feed) feed->end();
                }
            } unused{start->feed};
            if (active) return;
            auto started = start_capture(*host, start->journal, start->feed, cells);
            if (started) {
                active = std::make_unique<Active>(std::move(*started));
                unused.feed.reset();
            } else {
                velnor::log("audio", "start error: " + started.error());
                cells.lost.store(true);
            }
        } else if (auto* stop = std::get_if<StopCmd>(&command)) {
            if (!active) {
                level.store(0.0f);
                (void)stop->reply.try_send({});
                return;
            }
            Active taken = std::move(*active);
            active.reset();
            (void)stop->reply.try_send(stop_capture(std::move(taken), level));
        }
    };
    while (auto command = commands.recv()) {
        // A command that fails is that command's end, not the thread's: the next capture works. A stop
        // that fails drops its reply, and the waiting caller gets no samples.
        (void)velnor::run_guarded("audio", "capture command", [&] { serve(*command); });
    }
    // Every sender is gone: drop the capture without a reply.
    active.reset();
}

}  // namespace

AudioEngine::AudioEngine(std::unique_ptr<platform::AudioHost> host) {
    auto [sender, receiver] = make_channel<Cmd>();
    commands_ = std::move(sender);
    // The thread body must be copyable; the receiver and the host are not.
    struct Owned {
        Receiver<Cmd> receiver;
        std::unique_ptr<platform::AudioHost> host;
    };
    auto owned = std::make_shared<Owned>(Owned{std::move(receiver), std::move(host)});
    auto spawned = velnor::try_spawn_thread(
        "velnor-audio", {.area = "audio",
                         .what = "capture thread",
                         .body = [owned, cells = Cells{level_, lost_, journal_failed_}] {
                             audio_thread(std::move(owned->receiver), cells, std::move(owned->host));
                         }});
    if (!spawned) {
        velnor::log_line("spawn audio thread: " + spawned.error());
        std::abort();
    }
    spawned->detach();
}

void AudioEngine::start(std::optional<JournalTarget> journal, std::shared_ptr<RecordingFeed> feed) const {
    // Cleared here, before the capture thread takes the command, so that whoever watches the new
    // capture never sees the last one's loss or failed journal.
    lost_.store(false);
    journal_failed_.store(false);
    if (commands_.try_send(StartCmd{std::move(journal), feed}) != SendResult::Sent && feed) feed->end();
}

std::vector<float> AudioEngine::stop() const {
    auto [reply, answers] = make_channel<std::vector<float>>();
    if (commands_.try_send(StopCmd{std::move(reply)}) != SendResult::Sent) return {};
    return answers.recv().value_or(std::vector<float>{});
}

}  // namespace audio
