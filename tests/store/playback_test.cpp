/*
 * Checks play_recording against a fake audio host. A recording is played as mono 16 kHz floats,
 * foreign WAV layouts pass through sample by sample, ids that name no file play nothing, plays may
 * overlap, and output failures are logged or dropped. Playback finishes after the call returns, so
 * each test waits on the fake before checking.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "audio/support/stderr_capture.hpp"
#include "platform/fake/audio_device/fake_audio.hpp"
#include "store/playback.hpp"
#include "store/wav.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::fake::FakeAudio;

// Each test gets a fresh data directory and fake host. write_recording puts arbitrary bytes into
// recordings/<name>, making files save_wav would not produce.
struct PlaybackFixture : ::testing::Test {
    testsupport::TempDir dir;
    std::shared_ptr<FakeAudio> fake = FakeAudio::create();
    std::shared_ptr<platform::AudioHost> host = fake->host();

    void write_recording(const std::string& name, const std::string& bytes) {
        fs::create_directories(dir.path() / "recordings");
        std::ofstream(dir.path() / "recordings" / name, std::ios::binary) << bytes;
    }
};

// Copies the value's bytes in host order, which is little-endian only on a little-endian machine.
std::string le32(std::uint32_t v) {
    return std::string(reinterpret_cast<const char*>(&v), 4);
}
std::string le16(std::uint16_t v) {
    return std::string(reinterpret_cast<const char*>(&v), 2);
}

// Builds a canonical 44-byte PCM header: a RIFF size of 36 + data, a 16-byte fmt chunk with format
// 1, a byte rate of rate*channels*bits/8 and a block align of channels*bits/8. Stereo 16-bit at
// 44100 Hz gives a byte rate of 176400 and an align of 4.
std::string wav_header(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                       std::uint32_t data_size) {
    return "RIFF" + le32(36 + data_size) + "WAVEfmt " + le32(16) + le16(1) + le16(channels) + le32(rate) +
           le32(rate * channels * bits / 8) + le16(static_cast<std::uint16_t>(channels * bits / 8)) +
           le16(bits) + "data" + le32(data_size);
}

TEST_F(PlaybackFixture, PlaysTheClipAsOneChannelAtSixteenKilohertz) {
    const std::vector<float> samples{0.5f, -0.25f, 1.0f, 0.0f};
    ASSERT_TRUE(store::save_wav(dir.path(), "r7", samples));
    store::play_recording(dir.path(), "r7", host);
    ASSERT_TRUE(fake->wait_played_finished(1, 10s));
    const auto played = fake->played();
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0].channels, 1);
    EXPECT_EQ(played[0].rate, 16000u);
    std::vector<float> expected;
    // Expected values make the 16-bit round trip too, so exact quantized samples are compared
    // rather than the originals.
    for (float x : samples) expected.push_back(store::wav_sample_to_f32(store::wav_sample_from_f32(x)));
    EXPECT_EQ(played[0].samples, expected);
}

// The stereo 44100 Hz file is neither mixed down nor resampled. Its six interleaved samples come
// out as six mono samples at 16000 Hz, each scaled by 1/32767.
TEST_F(PlaybackFixture, ForeignStereoFileIsPlayedInterleavedAsMono) {
    std::string data;
    for (std::int16_t s : {1000, -1000, 2000, -2000, 3000, -3000})
        data += le16(static_cast<std::uint16_t>(s));
    write_recording("foreign.wav", wav_header(2, 44100, 16, static_cast<std::uint32_t>(data.size())) + data);
    store::play_recording(dir.path(), "foreign", host);
    ASSERT_TRUE(fake->wait_played_finished(1, 10s));
    const auto played = fake->played();
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0].channels, 1);
    EXPECT_EQ(played[0].rate, 16000u);
    EXPECT_EQ(played[0].samples, (std::vector<float>{1000 / 32767.0f, -1000 / 32767.0f, 2000 / 32767.0f,
                                                     -2000 / 32767.0f, 3000 / 32767.0f, -3000 / 32767.0f}));
}

// Nine bytes of 24-bit data decode to no samples, yet a playback is still started and finished.
TEST_F(PlaybackFixture, TwentyFourBitFileStillStartsAPlaybackOfNothing) {
    write_recording("deep.wav", wav_header(1, 16000, 24, 9) + std::string(9, '\x10'));
    store::play_recording(dir.path(), "deep", host);
    ASSERT_TRUE(fake->wait_played_finished(1, 10s));
    EXPECT_TRUE(fake->played()[0].samples.empty());
}

// Bad ids, a missing or non-WAV file and no data directory produce no playback and no stderr. The
// final r1 is the one play, so a count of 1 shows none of the earlier ones played.
TEST_F(PlaybackFixture, IdsAndFilesThatNameNoRecordingPlayNothing) {
    testsupport::StderrCapture err;
    write_recording("notwav.wav", "plain text");
    fs::create_directories(dir.path() / "elsewhere");
    ASSERT_TRUE(store::save_wav(dir.path() / "elsewhere", "x", std::vector<float>{0.5f}));
    // "../elsewhere/recordings/x" would reach a real WAV file outside the recordings directory.
    for (const char* id : {"", ".", "..", "../elsewhere/recordings/x", "missing", "notwav"}) {
        store::play_recording(dir.path(), id, host);
    }
    store::play_recording(std::nullopt, "r1", host);
    // A playback that does happen, after the ones that must not.
    ASSERT_TRUE(store::save_wav(dir.path(), "r1", std::vector<float>{0.25f}));
    store::play_recording(dir.path(), "r1", host);
    ASSERT_TRUE(fake->wait_played_finished(1, 10s));
    EXPECT_EQ(fake->played().size(), 1u);
    EXPECT_EQ(err.text(), "");
}

// hold_playback keeps players running, so two active at once shows the second play neither waits
// for nor stops the first.
TEST_F(PlaybackFixture, TwoQuickPlaysOverlap) {
    ASSERT_TRUE(store::save_wav(dir.path(), "r2", std::vector<float>(160, 0.1f)));
    fake->hold_playback(true);
    store::play_recording(dir.path(), "r2", host);
    store::play_recording(dir.path(), "r2", host);
    ASSERT_TRUE(fake->wait_played_started(2, 10s));
    EXPECT_EQ(fake->players_active(), 2);
    fake->hold_playback(false);
    ASSERT_TRUE(fake->wait_played_finished(2, 10s));
}

// A failing output device is logged once as "[play] <error>". A failing player is asked for once
// and logs nothing. With both faults cleared, a play works again.
TEST_F(PlaybackFixture, OutputFailures) {
    ASSERT_TRUE(store::save_wav(dir.path(), "r3", std::vector<float>{0.5f}));
    {
        testsupport::StderrCapture err;
        fake->fail_output_device("Connection refused");
        store::play_recording(dir.path(), "r3", host);
        EXPECT_TRUE(err.wait_for("[play] Connection refused\n", 10s));
        EXPECT_EQ(err.text(), "[play] Connection refused\n");
    }
    fake->fail_output_device("");
    fake->fail_player("no player");
    testsupport::StderrCapture err;
    store::play_recording(dir.path(), "r3", host);
    // Waiting for the request makes sure the failed attempt has happened before the fault is
    // cleared.
    testsupport::wait_until([&] { return fake->player_requests() >= 1; }, 10s, 1ms);
    ASSERT_EQ(fake->player_requests(), 1);
    fake->fail_player("");
    store::play_recording(dir.path(), "r3", host);
    ASSERT_TRUE(fake->wait_played_finished(1, 10s));
    EXPECT_EQ(fake->played().size(), 1u);
    EXPECT_EQ(err.text(), "");  // a player that cannot be made fails silently
}

}  // namespace
