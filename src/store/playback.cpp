/*
 * Plays a clip's WAV file. The whole file is decoded into memory on the calling thread, and the
 * samples are then handed to a detached thread that plays them on the default output device. Each
 * failure along the way ends the command without a result; only a missing device is logged.
 */
#include "store/playback.hpp"

#include <string>

#include "audio/rate.hpp"
#include "common/log.hpp"
#include "common/thread.hpp"
#include "store/paths.hpp"
#include "store/wav.hpp"

namespace store {

namespace {

// Plays the samples as one channel at audio::target_rate. The result of play_to_end is discarded,
// and a player that cannot be created ends the thread silently.
void playback_thread(const std::shared_ptr<platform::AudioHost>& host, const std::vector<float>& samples) {
    auto device = host->default_output_device();
    if (!device) {
        velnor::log("play", device.error());
        return;
    }
    auto player = (*device)->create_player();
    if (!player) return;
    (void)(*player)->play_to_end(samples, 1, audio::target_rate);
}

}  // namespace

std::optional<std::vector<float>> read_recording(const std::filesystem::path& path) {
    auto reader = WavReader::open(path);
    if (!reader) return std::nullopt;
    std::vector<float> samples;
    samples.reserve(reader->sample_count());
    // The loop ends when the outer value is empty; a sample whose inner value is empty is skipped
    // and reading goes on.
    while (auto sample = reader->next_sample()) {
        if (*sample) samples.push_back(wav_sample_to_f32(**sample));
    }
    return samples;
}

void play_recording(const std::optional<std::filesystem::path>& data_dir, std::string_view id,
                    std::shared_ptr<platform::AudioHost> host) {
    if (!data_dir) return;
    const std::optional<std::filesystem::path> path = wav_path_in(*data_dir, id);
    if (!path) return;
    std::optional<std::vector<float>> samples = read_recording(*path);
    if (!samples) return;
    // Both the host and the samples are moved into the thread's closure, so playback does not
    // depend on the caller's lifetime after detaching.
    velnor::spawn_thread("", {.area = "play",
                              .what = "playback",
                              .body = [host = std::move(host),
                                       samples = std::move(*samples)] { playback_thread(host, samples); }})
        .detach();
}

}  // namespace store
