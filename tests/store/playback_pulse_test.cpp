/*
 * Plays a saved recording through a null sink of the test PulseAudio daemon and listens on that
 * sink's monitor. Spoken text is processed, saved as r1.wav and read back as the reference. An
 * input stream on the monitor collects samples under a mutex while play_recording runs on a second
 * host bound to the sink.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "audio/audio.hpp"
#include "audio/support/pulse_sink.hpp"
#include "platform/linux/audio_device/pulse_host.hpp"
#include "store/playback.hpp"
#include "store/wav.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;

// The recording is played on a sink of the test daemon and heard back from the sink's monitor.
TEST(PulsePlayback, RecordingPlaysOnTheSink) {
    testsupport::TempDir dir;
    ASSERT_TRUE(testsupport::speak_to_file("Playing back a clip.", dir.path() / "speech.wav"));
    const testsupport::PcmFile pcm = testsupport::read_pcm16(dir.path() / "speech.wav");
    // process_raw turns the 16-bit speech file into the float clip that save_wav stores.
    const std::vector<float> clip =
        audio::process_raw(pcm.samples, static_cast<std::uint16_t>(pcm.channels), pcm.rate);
    ASSERT_TRUE(store::save_wav(dir.path(), "r1", clip));
    const auto reference = store::read_recording(dir.path() / "recordings" / "r1.wav");
    ASSERT_TRUE(reference);

    // The sink is 16-bit mono at 16000 Hz, the form the saved clip is played in.
    testsupport::PulseNullSink sink("s16le", 16000, 1);
    platform::pulse::PulseOptions listen;
    listen.source = sink.monitor();
    auto device = platform::pulse::make_pulse_host(listen)->default_input_device();
    ASSERT_TRUE(device);
    std::mutex mutex;
    std::vector<float> heard;
    auto stream = device->build_input_stream(
        platform::StreamConfig{16000, 1, platform::SampleFormat::I16},
        [&](const platform::InputData& data) {
            std::lock_guard lock(mutex);
            for (std::size_t i = 0; i < data.sample_count(); ++i) {
                heard.push_back(static_cast<float>(data.sample<std::int16_t>(i)) / 32767.0f);
            }
        },
        [](const std::string& e) { ADD_FAILURE() << e; });
    ASSERT_TRUE(stream);
    ASSERT_TRUE((*stream)->play());

    platform::pulse::PulseOptions speak;
    speak.sink = sink.sink();
    store::play_recording(dir.path(), "r1", platform::pulse::make_pulse_host(speak));

    // Listen until the whole clip has come back (or give up).
    double best = 0.0;
    // Polls every 250 ms for up to 20 s. The samples are copied under the lock so the callback can
    // keep appending while correlation against the reference is computed; 0.99 or more counts as
    // the whole clip heard.
    testsupport::wait_until(
        [&] {
            std::vector<float> copy;
            {
                std::lock_guard lock(mutex);
                copy = heard;
            }
            best = testsupport::best_correlation(copy, *reference);
            return best >= 0.99;
        },
        20s, 250ms);
    EXPECT_GT(best, 0.99);
}

}  // namespace
