/*
 * Tests audio::AudioEngine against the FakeAudio device. Each test sets the fake input's rate,
 * channels and sample format, starts a capture, feeds blocks with deliver and waits with wait_idle
 * until they are handed over. It then compares what stop returns, the level, lost and
 * journal-failed cells, stderr lines and the journal's bytes. The fixture's start helper waits
 * until exactly one fake stream plays, so no delivery reaches a stream that is not yet running.
 * Cases cover mixing and resampling to 16 kHz mono, integer-to-float conversion, the meter's rise,
 * decay and clamping, failed starts, stream errors, a stalled journal and destroying the engine
 * mid-capture.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <new>
#include <thread>

#include "audio/audio.hpp"
#include "audio/journal_file.hpp"
#include "audio/support/stderr_capture.hpp"
#include "platform/fake/audio_device/fake_audio.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using platform::SampleFormat;
using platform::StreamConfig;
using platform::fake::block_of;
using platform::fake::FakeAudio;

// Each test gets a fresh fake device and a journal path inside its own temporary directory.
struct EngineFixture : ::testing::Test {
    std::shared_ptr<FakeAudio> fake = FakeAudio::create();
    testsupport::TempDir dir;
    fs::path journal = dir.path() / "recording.partial";

    // Starts a capture and waits until its stream is playing.
    void start(audio::AudioEngine& engine, std::optional<fs::path> path) {
        // The stream may not be playing yet when engine.start returns, so the loop polls the fake
        // for up to ten seconds.
        engine.start(std::move(path));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (fake->streams_playing() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Fails the test when no stream, or more than one, is playing after the wait.
        ASSERT_EQ(fake->streams_playing(), 1);
    }
};

std::vector<float> constant(std::size_t n, float value) {
    return std::vector<float>(n, value);
}

// One second at 48 kHz stereo is 100 blocks of 480 frames; a 3:1 rate ratio gives 48000 / 3 =
// 16000 samples.
TEST_F(EngineFixture, StereoFortyEightKilohertzSecondGivesSixteenThousandMonoSamples) {
    fake->set_input(StreamConfig{48000, 2, SampleFormat::F32});
    audio::AudioEngine engine(fake->host());
    start(engine, journal);
    std::vector<float> delivered;
    for (int b = 0; b < 100; ++b) {  // 100 blocks of 10 ms, identical channels
        std::vector<float> block;
        for (int f = 0; f < 480; ++f) {
            // One sine runs across the whole second, so a dropped or misplaced block would show at
            // its index.
            const float x = std::sin(0.01f * static_cast<float>(b * 480 + f));
            block.insert(block.end(), {x, x});
        }
        delivered.insert(delivered.end(), block.begin(), block.end());
        ASSERT_TRUE(fake->deliver(block_of(block)));
    }
    // Without waiting, stop could return before the last blocks reach the engine.
    fake->wait_idle();
    const std::vector<float> out = engine.stop();
    ASSERT_EQ(out.size(), 16000u);
    // With identical channels, output sample i must equal interleaved input 6 * i: the first
    // channel of every third frame.
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], delivered[6 * i]) << i;
    EXPECT_EQ(engine.level_cell().load(), 0.0f);
    // The journal holds exactly what the stop answered, converted as the blocks came: 16 kHz mono, a
    // sixth of the device's bytes.
    EXPECT_EQ(testsupport::read_bytes(journal), testsupport::journal_bytes(16000, 1, out));
}

// I16 divides by 32767, so -32768 lands just below -1; U16 maps by x / 65535 * 2 - 1, so 32768
// lands slightly above 0; F32 passes through, even -2.0.
TEST_F(EngineFixture, IntegerFormatsAreConvertedToFloat) {
    struct Case {
        SampleFormat format;
        std::vector<std::byte> block;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {SampleFormat::I16,
         block_of(std::vector<std::int16_t>{32767, -32768, 0, 16384}),
         {1.0f, -32768.0f / 32767.0f, 0.0f, 16384.0f / 32767.0f}},
        {SampleFormat::U16,
         block_of(std::vector<std::uint16_t>{0, 65535, 32768}),
         {-1.0f, 1.0f, (32768.0f / 65535.0f) * 2.0f - 1.0f}},
        {SampleFormat::F32, block_of(std::vector<float>{0.5f, -2.0f}), {0.5f, -2.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(platform::sample_format_name(c.format)));
        // A 16 kHz mono input leaves the converted values untouched by mixing or resampling.
        fake->set_input(StreamConfig{16000, 1, c.format});
        audio::AudioEngine engine(fake->host());
        start(engine, journal);
        ASSERT_TRUE(fake->deliver(c.block));
        fake->wait_idle();
        EXPECT_EQ(engine.stop(), c.expected);
        // The journal holds the converted samples, not the device's integers.
        EXPECT_EQ(testsupport::read_bytes(journal), testsupport::journal_bytes(16000, 1, c.expected));
    }
    // Conversion does not clamp: the I16 minimum comes out near -1.00003.
    EXPECT_NEAR(-32768.0f / 32767.0f, -1.00003f, 1e-5f);
}

// The numbers below follow this rule: a block whose clamped rms × 24 exceeds the current level
// sets it; otherwise the level is multiplied by 0.82.
TEST_F(EngineFixture, LevelRisesAtOnceDecaysByFactorAndClamps) {
    fake->set_input(StreamConfig{16000, 1, SampleFormat::F32});
    audio::AudioEngine engine(fake->host());
    start(engine, std::nullopt);
    auto level_after = [&](const std::vector<float>& block) {
        EXPECT_TRUE(fake->deliver(block_of(block)));
        fake->wait_idle();
        return engine.level_cell().load();
    };
    // 1/64 squares, sums and roots exactly in f32: rms 1/64, level 24/64.
    const float half = 0.375f;
    std::clamp(std::sqrt((0.5f / 24.0f) * (0.5f / 24.0f) * 160 / 160.0f) * 24.0f, 0.0f, 1.0f);
    // 160 samples of 1/64 have rms 1/64; times 24 is 0.375, above the starting 0, so the level
    // jumps straight there.
    EXPECT_EQ(level_after(constant(160, 1.0f / 64.0f)), half);
    // Silence gives 0, not above 0.375, so the level decays by 0.82 rather than dropping to 0.
    EXPECT_EQ(level_after(constant(160, 0.0f)), half * 0.82f);
    EXPECT_EQ(level_after(constant(160, 0.0f)), half * 0.82f * 0.82f);
    EXPECT_EQ(level_after({}), half * 0.82f * 0.82f);  // an empty block changes nothing
    std::vector<float> not_finite = constant(160, std::nanf(""));
    not_finite[7] = INFINITY;
    not_finite[8] = -INFINITY;
    EXPECT_EQ(level_after(not_finite), half * 0.82f * 0.82f * 0.82f);  // silence to the meter: decays
    EXPECT_EQ(level_after(constant(160, 0.2f)), 1.0f);                 // rms x 24 above 1 reads 1
    // After the level reads 1, a block of 0.9 also clamps to 1, which is not above it, so it
    // decays to 0.82.
    EXPECT_EQ(level_after(constant(160, 0.9f)), 1.0f * 0.82f);         // not louder than 1: decays
    engine.stop();
    // stop resets the meter to zero.
    EXPECT_EQ(engine.level_cell().load(), 0.0f);
}

// A NaN or infinite sample counts as silence to the meter: the block moves it as the same block with
// zeros there does (once NaN stuck the meter, and an infinity pinned it at full scale).
TEST_F(EngineFixture, NonFiniteSamplesCountAsSilenceForTheLevel) {
    fake->set_input(StreamConfig{16000, 1, SampleFormat::F32});
    audio::AudioEngine engine(fake->host());
    // Each reading starts a fresh capture, so decay from an earlier block cannot mix into it.
    auto fresh_level = [&](const std::vector<float>& block) {
        start(engine, std::nullopt);
        EXPECT_TRUE(fake->deliver(block_of(block)));
        fake->wait_idle();
        const float level = engine.level_cell().load();
        engine.stop();
        return level;
    };
    struct Case {
        const char* name;
        float value;
    };
    for (const Case& c : {Case{"NaN", std::nanf("")}, Case{"+inf", INFINITY}, Case{"-inf", -INFINITY}}) {
        SCOPED_TRACE(c.name);
        std::vector<float> block = constant(160, 0.01f);
        std::vector<float> zeroed = block;
        // From index 3, every seventh sample is replaced, 23 of the 160; its twin gets zeros there
        // instead.
        for (std::size_t i = 3; i < block.size(); i += 7) {
            block[i] = c.value;
            zeroed[i] = 0.0f;
        }
        const float level = fresh_level(block);
        EXPECT_EQ(level, fresh_level(zeroed));
        // The other 137 samples of 0.01 give rms about 0.0093, so the level is about 0.22.
        EXPECT_GT(level, 0.1f) << "the finite samples still count";
        EXPECT_LT(level, 1.0f);
    }
}

// stop without a start builds no stream and still zeroes a level that was set by hand.
TEST_F(EngineFixture, StopWithoutCaptureAnswersEmptyAndResetsTheLevel) {
    audio::AudioEngine engine(fake->host());
    engine.level_cell().store(0.6f);
    EXPECT_TRUE(engine.stop().empty());
    EXPECT_EQ(engine.level_cell().load(), 0.0f);
    EXPECT_EQ(fake->streams_built(), 0);
}

// The second start is ignored: its path is never created and both deliveries, 10 then 5 samples,
// land in the one recording.
TEST_F(EngineFixture, SecondStartDuringCaptureIsIgnored) {
    fake->set_input(StreamConfig{16000, 1, SampleFormat::F32});
    audio::AudioEngine engine(fake->host());
    start(engine, journal);
    ASSERT_TRUE(fake->deliver(block_of(constant(10, 0.1f))));
    const fs::path other = dir.path() / "other.partial";
    engine.start(other);
    ASSERT_TRUE(fake->deliver(block_of(constant(5, 0.2f))));
    fake->wait_idle();
    std::vector<float> expected = constant(10, 0.1f);
    expected.insert(expected.end(), 5, 0.2f);
    EXPECT_EQ(engine.stop(), expected);
    EXPECT_EQ(fake->streams_built(), 1);
    EXPECT_FALSE(fs::exists(other));
}

// Each stop returns only its own capture, and the second start rewrites the same journal, leaving
// only the two later samples.
TEST_F(EngineFixture, EachCaptureStartsAfresh) {
    fake->set_input(StreamConfig{16000, 1, SampleFormat::F32});
    audio::AudioEngine engine(fake->host());
    start(engine, journal);
    ASSERT_TRUE(fake->deliver(block_of(constant(4, 0.3f))));
    fake->wait_idle();
    EXPECT_EQ(engine.stop(), constant(4, 0.3f));
    start(engine, journal);
    ASSERT_TRUE(fake->deliver(block_of(constant(2, -0.3f))));
    fake->wait_idle();
    EXPECT_EQ(engine.stop(), constant(2, -0.3f));
    EXPECT_EQ(testsupport::read_bytes(journal), testsupport::journal_bytes(16000, 1, constant(2, -0.3f)));
}

// The device layer throws while a capture starts: that command fails with one line, the capture thread
// lives on, and the next capture works.
TEST_F(EngineFixture, ACommandThatThrowsLeavesTheCaptureThreadWorking) {
    // Throws bad_alloc on the first default_input_device call only, using an atomic exchange, then
    // forwards every call to the fake's host.
    class ThrowingOnce final : public platform::AudioHost {
      public:
        explicit ThrowingOnce(std::unique_ptr<platform::AudioHost> inner) : inner_(std::move(inner)) {}
        std::unique_ptr<platform::InputDevice> default_input_device() override {
            if (!thrown_.exchange(true)) throw std::bad_alloc();
            return inner_->default_input_device();
        }
        velnor::Result<std::unique_ptr<platform::OutputDevice>> default_output_device() override {
            return inner_->default_output_device();
        }

      private:
        std::unique_ptr<platform::AudioHost> inner_;
        std::atomic<bool> thrown_{false};
    };
    fake->set_input(StreamConfig{16000, 1, SampleFormat::F32});
    testsupport::StderrCapture log;
    audio::AudioEngine engine(std::make_unique<ThrowingOnce>(fake->host()));
    engine.start(journal);
    EXPECT_TRUE(engine.stop().empty());
    // The exception becomes one logged line instead of ending the engine's capture thread.
    EXPECT_EQ(log.text(), "[audio] capture command failed: std::bad_alloc\n");
    start(engine, journal);
    ASSERT_TRUE(fake->deliver(block_of(constant(3, 0.5f))));
    fake->wait_idle();
    EXPECT_EQ(engine.stop(), constant(3, 0.5f));
}

// journal_left tells whether a header-only journal remains. A missing device or a config error
// leaves no file; an unsupported format, a build failure or a play failure leaves a header with no
// samples.
TEST_F(EngineFixture, FailedStartsAreLoggedAndLeaveAHeaderOnlyJournal) {
    struct Case {
        const char* name;
        std::optional<StreamConfig> input;
        const char* config_error;
        const char* build_error;
        const char* play_error;
        const char* line;
        bool journal_left;
    };
    const Case cases[] = {
        {"no device", std::nullopt, "", "", "", "[audio] start error: no default input device\n", false},
        {"config", StreamConfig{48000, 2, SampleFormat::F32}, "config broke", "", "",
         "[audio] start error: config broke\n", false},
        {"I32", StreamConfig{48000, 2, SampleFormat::I32}, "", "", "",
         "[audio] start error: unsupported sample format: I32\n", true},
        {"F64", StreamConfig{48000, 2, SampleFormat::F64}, "", "", "",
         "[audio] start error: unsupported sample format: F64\n", true},
        {"I8", StreamConfig{48000, 2, SampleFormat::I8}, "", "", "",
         "[audio] start error: unsupported sample format: I8\n", true},
        {"U8", StreamConfig{48000, 2, SampleFormat::U8}, "", "", "",
         "[audio] start error: unsupported sample format: U8\n", true},
        {"I64", StreamConfig{48000, 2, SampleFormat::I64}, "", "", "",
         "[audio] start error: unsupported sample format: I64\n", true},
        {"U32", StreamConfig{48000, 2, SampleFormat::U32}, "", "", "",
         "[audio] start error: unsupported sample format: U32\n", true},
        {"U64", StreamConfig{48000, 2, SampleFormat::U64}, "", "", "",
         "[audio] start error: unsupported sample format: U64\n", true},
        {"build", StreamConfig{48000, 2, SampleFormat::F32}, "", "device busy", "",
         "[audio] start error: device busy\n", true},
        {"play", StreamConfig{48000, 2, SampleFormat::F32}, "", "", "cannot start",
         "[audio] start error: cannot start\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // Removes the previous case's journal so a header it left cannot pass for this case's.
        fs::remove(journal, ignored);
        // A fresh fake per case keeps one case's injected failures out of the next.
        auto local = FakeAudio::create();
        local->set_input(c.input);
        local->fail_config(c.config_error);
        local->fail_build(c.build_error);
        local->fail_play(c.play_error);
        audio::AudioEngine engine(local->host());
        // A nonzero level is planted to check that a failed start still resets it.
        engine.level_cell().store(0.4f);
        std::string logged;
        {
            testsupport::StderrCapture err;
            engine.start(journal);
            EXPECT_TRUE(engine.stop().empty());
            logged = err.text();
        }
        EXPECT_EQ(logged, c.line);
        EXPECT_EQ(local->streams_playing(), 0);
        EXPECT_EQ(engine.level_cell().load(), 0.0f);
        if (c.journal_left) {
            EXPECT_EQ(testsupport::read_bytes(journal), testsupport::journal_bytes(16000, 1, {}));
        } else {
            EXPECT_FALSE(fs::exists(journal));
        }
    }
}

TEST_F(EngineFixture, StreamErrorsAndDeviceLossKeepTheCaptureActive) {
    fake->set_input(StreamConfig{16000, 1, SampleFormat::F32});
    audio::AudioEngine engine(fake->host());
    testsupport::StderrCapture err;
    start(engine, journal);
    ASSERT_TRUE(fake->deliver(block_of(constant(3, 0.1f))));
    ASSERT_TRUE(fake->inject_error(platform::backend_error_text("overrun")));
    ASSERT_TRUE(fake->deliver(block_of(constant(2, 0.2f))));
    // Device loss is logged like a stream error, and the samples heard before it are kept.
    ASSERT_TRUE(fake->lose_device());
    ASSERT_TRUE(fake->deliver(block_of(constant(7, 0.9f))));  // never arrives: the stream is paused
    fake->wait_idle();
    std::vector<float> expected = constant(3, 0.1f);
    expected.insert(expected.end(), 2, 0.2f);
    EXPECT_EQ(engine.stop(), expected);
    EXPECT_EQ(err.text(),
              "[audio] stream error: A backend-specific error has occurred: overrun\n"
              "[audio] stream error: The requested device is no longer available. For example, it has been "
              "unplugged.\n");
    // The journal matches the in-memory recording of 3 then 2 samples.
    EXPECT_EQ(testsupport::read_bytes(journal), testsupport::journal_bytes(16000, 1, expected));
}

// What the HUD is told: lost from a stream error until a block arrives again, and from a failed start;
// the meter drops to nothing meanwhile, and every start begins unlost.
TEST_F(EngineFixture, TheLostCellFollowsStreamErrorsBlocksAndStarts) {
    fake->set_input(StreamConfig{16000, 1, SampleFormat::F32});
    audio::AudioEngine engine(fake->host());
    testsupport::StderrCapture err;
    start(engine, std::nullopt);
    EXPECT_FALSE(engine.lost_cell().load());
    ASSERT_TRUE(fake->deliver(block_of(constant(160, 0.3f))));
    fake->wait_idle();
    EXPECT_GT(engine.level_cell().load(), 0.5f);
    ASSERT_TRUE(fake->inject_error(platform::backend_error_text("Connection terminated")));
    fake->wait_idle();
    EXPECT_TRUE(engine.lost_cell().load());
    EXPECT_EQ(engine.level_cell().load(), 0.0f) << "the meter does not show the last block of a dead stream";
    ASSERT_TRUE(fake->deliver(block_of(constant(160, 0.3f))));
    fake->wait_idle();
    EXPECT_FALSE(engine.lost_cell().load()) << "heard again";
    ASSERT_TRUE(fake->lose_device());
    fake->wait_idle();
    EXPECT_TRUE(engine.lost_cell().load());
    // 320 is the two 160-sample blocks delivered before the device was lost.
    EXPECT_EQ(engine.stop().size(), 320u) << "what was heard before is kept";
    EXPECT_TRUE(engine.lost_cell().load()) << "the stop leaves it for whoever reads it last";

    // A start that fails is a capture that hears nothing; the next start clears it.
    fake->set_input(std::nullopt);
    engine.start(std::nullopt);
    EXPECT_TRUE(engine.stop().empty());
    EXPECT_TRUE(engine.lost_cell().load());
    fake->set_input(StreamConfig{16000, 1, SampleFormat::F32});
    start(engine, std::nullopt);
    EXPECT_FALSE(engine.lost_cell().load());
    (void)engine.stop();
}

// A journal in a missing directory cannot be created. The capture still runs in memory, logs
// nothing, and reports the failure only through journal_failed_cell.
TEST_F(EngineFixture, UncreatableJournalMeansCaptureWithoutOne) {
    fake->set_input(StreamConfig{16000, 1, SampleFormat::F32});
    audio::AudioEngine engine(fake->host());
    testsupport::StderrCapture err;
    const fs::path unreachable = dir.path() / "no-such-dir" / "recording.partial";
    start(engine, unreachable);
    ASSERT_TRUE(fake->deliver(block_of(constant(6, 0.5f))));
    fake->wait_idle();
    EXPECT_EQ(engine.stop(), constant(6, 0.5f));
    EXPECT_EQ(err.text(), "");
    EXPECT_FALSE(fs::exists(unreachable));
    EXPECT_TRUE(engine.journal_failed_cell().load()) << "its watchers hear it";
    start(engine, dir.path() / "recording.partial");
    EXPECT_FALSE(engine.journal_failed_cell().load()) << "every start begins with its journal whole";
    (void)engine.stop();
}

// A journal on a pipe nobody reads stalls the writer, as a disk that cannot keep up would.
TEST_F(EngineFixture, StalledJournalLosesBlocksWhileTheRecordingStaysWhole) {
    const fs::path fifo = dir.path() / "stalled.partial";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening the read end non-blocking first lets the engine's open for writing succeed without
    // waiting for a reader.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // The pipe's capacity bounds how many blocks the pipe itself can absorb.
    const int pipe_size = ::fcntl(reader, F_GETPIPE_SZ);
    ASSERT_GT(pipe_size, 0);

    fake->set_input(StreamConfig{16000, 1, SampleFormat::F32});
    audio::AudioEngine engine(fake->host());
    start(engine, fifo);
    constexpr int blocks = 1000;  // far more than the pipe and the 512-message queue hold
    // 1024 float samples make 4096 bytes per block.
    constexpr std::size_t block_samples = 1024;
    std::vector<float> delivered;
    for (int b = 0; b < blocks; ++b) {
        const std::vector<float> block = constant(block_samples, static_cast<float>(b));
        delivered.insert(delivered.end(), block.begin(), block.end());
        ASSERT_TRUE(fake->deliver(block_of(block)));
    }
    // Nobody reads the pipe yet, so the journal writer stalls while all 1000 blocks reach the
    // engine.
    fake->wait_idle();

    std::string journal_bytes;
    // The drain runs in its own thread because stop has to finish the journal, which needs the
    // pipe to be read.
    std::thread drain([&] {
        ::fcntl(reader, F_SETFL, 0);  // blocking from now on, until the writer closes
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(reader, buffer, sizeof buffer);
            // read returns 0 once the engine closes its write end, which ends the loop.
            if (n <= 0) break;
            journal_bytes.append(buffer, static_cast<std::size_t>(n));
        }
    });
    const std::vector<float> out = engine.stop();
    drain.join();
    ::close(reader);

    // The in-memory recording keeps every block even though the journal dropped some.
    EXPECT_EQ(out, delivered);
    const testsupport::Journal j = testsupport::parse_journal(journal_bytes);
    EXPECT_EQ(j.magic, "VLJ1");
    EXPECT_EQ(j.stray_bytes, 0u);
    ASSERT_EQ(j.samples.size() % block_samples, 0u);
    const std::size_t kept = j.samples.size() / block_samples;
    EXPECT_LT(kept, static_cast<std::size_t>(blocks));
    // The first journal_queue_capacity blocks were queued before any drop, so at least that many
    // survive.
    EXPECT_GE(kept, audio::journal_queue_capacity);
    // At most what the pipe held, the block being written and a full queue.
    const auto pipe_blocks = static_cast<std::size_t>(pipe_size) / (block_samples * sizeof(float));
    // With a 65536-byte pipe, 65536 / 4096 = 16 blocks, so at most 512 + 16 + 2 = 530 blocks may
    // be kept.
    EXPECT_LE(kept, audio::journal_queue_capacity + pipe_blocks + 2);
    // Whole blocks in capture order, the first ones without a gap, no gap marker anywhere.
    float previous = -1.0f;
    for (std::size_t b = 0; b < kept; ++b) {
        const float id = j.samples[b * block_samples];
        for (std::size_t i = 0; i < block_samples; ++i) {
            ASSERT_EQ(j.samples[b * block_samples + i], id);
        }
        ASSERT_GT(id, previous);
        // The first journal_queue_capacity blocks must carry ids 0, 1, 2 and so on; later ids may
        // skip where blocks were dropped.
        if (b < audio::journal_queue_capacity) {
            ASSERT_EQ(id, static_cast<float>(b));
        }
        previous = id;
    }
}

// Destroying the engine without a stop must still end the stream and finish the journal. Both
// happen asynchronously, so the test polls under one shared ten-second deadline.
TEST_F(EngineFixture, DroppingTheEngineEndsTheCaptureAndFinishesTheJournal) {
    fake->set_input(StreamConfig{16000, 1, SampleFormat::F32});
    {
        audio::AudioEngine engine(fake->host());
        start(engine, journal);
        ASSERT_TRUE(fake->deliver(block_of(constant(8, 0.25f))));
        fake->wait_idle();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // 10 + 8 * 4 is the 10-byte header plus eight 4-byte samples.
    while (testsupport::read_bytes(journal).size() < 10 + 8 * 4 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    while (fake->streams_playing() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(fake->streams_playing(), 0);
    EXPECT_EQ(testsupport::read_bytes(journal), testsupport::journal_bytes(16000, 1, constant(8, 0.25f)));
}

}  // namespace
