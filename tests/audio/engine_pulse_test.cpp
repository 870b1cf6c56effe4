#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "audio/audio.hpp"
#include "audio/journal_file.hpp"
#include "audio/support/pulse_sink.hpp"
#include "audio/support/stderr_capture.hpp"
#include "platform/linux/audio_device/pulse_host.hpp"
#include "support/generated_model.hpp"
#include "support/temp_dir.hpp"
#include "transcribe/transcribe.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::unique_ptr<platform::AudioHost> host_for(const testsupport::PulseNullSink& sink) {
    platform::pulse::PulseOptions options;
    options.source = sink.monitor();
    return platform::pulse::make_pulse_host(options);
}

// The first block has reached the journal: the stream runs.
bool wait_for_journal(const fs::path& path, std::uintmax_t size = 11) {
    return testsupport::wait_until(
        [&] {
            std::error_code ec;
            const auto now = fs::file_size(path, ec);
            return !ec && now >= size;
        },
        10s);
}

// The journal (16 kHz mono, whatever the device) has caught up with the wall clock: it holds at least as
// much audio as time has passed since `since` (the first block), plus a margin, so nothing played before
// now is still on its way.
bool wait_until_heard(const fs::path& path, std::chrono::steady_clock::time_point since) {
    const double wanted =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count() + 0.3;
    const auto bytes = static_cast<std::uintmax_t>(10 + 4.0 * 16000 * wanted);
    return wait_for_journal(path, bytes);
}

struct Speech {
    fs::path file;
    std::vector<float> reference;  // at 16 kHz mono
};

Speech make_speech(const fs::path& dir) {
    Speech speech{dir / "speech.wav", {}};
    EXPECT_TRUE(testsupport::speak_to_file("The quick brown fox jumps over the lazy dog.", speech.file));
    const testsupport::PcmFile pcm = testsupport::read_pcm16(speech.file);
    speech.reference = audio::process_raw(pcm.samples, static_cast<std::uint16_t>(pcm.channels), pcm.rate);
    EXPECT_GT(speech.reference.size(), 16000u);
    return speech;
}

// The recogniser on the generated model, as the dictation worker uses it.
class Recogniser {
  public:
    Recogniser() : engine_(testsupport::generated_model_catalog()) {
        engine_.load(testsupport::generated_model_dir(), false, {});
        EXPECT_EQ(engine_.state(), transcribe::ModelState::Ready);
    }
    std::string transcript(const std::vector<float>& samples) { return engine_.transcribe(samples); }

  private:
    transcribe::Engine engine_;
};

// Whatever the source's own sample format, the server hands the capture samples it takes.
TEST(PulseCapture, SpeechIntoTheVirtualMicrophone) {
    struct Case {
        const char* format;
        unsigned rate;
        unsigned channels;
    };
    testsupport::TempDir dir;
    const Speech speech = make_speech(dir.path());
    Recogniser recogniser;
    const std::string spoken = recogniser.transcript(speech.reference);
    ASSERT_FALSE(spoken.empty());
    for (const Case& c : {Case{"float32le", 48000, 2}, Case{"s16le", 44100, 2}, Case{"s24le", 48000, 2},
                          Case{"s32le", 44100, 1}, Case{"u8", 16000, 1}}) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.rate) + " Hz " +
                     std::to_string(c.channels));
        testsupport::PulseNullSink sink(c.format, c.rate, c.channels);
        // A journal of its own per case: the previous case's file would pass for a running stream.
        const fs::path journal = dir.path() / (std::string(c.format) + ".partial");
        audio::AudioEngine engine(host_for(sink));
        EXPECT_EQ(engine.level_cell().load(), 0.0f);

        const auto began = std::chrono::steady_clock::now();
        engine.start(journal);
        ASSERT_TRUE(wait_for_journal(journal));
        const auto first_block = std::chrono::steady_clock::now();
        std::atomic<bool> playing{true};
        float loudest = 0.0f;
        std::thread meter([&] {
            while (playing) {
                loudest = std::max(loudest, engine.level_cell().load());
                std::this_thread::sleep_for(5ms);
            }
        });
        EXPECT_TRUE(sink.play(speech.file));
        EXPECT_TRUE(wait_until_heard(journal, first_block));
        playing = false;
        meter.join();
        const std::vector<float> out = engine.stop();
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

        EXPECT_GT(loudest, 0.3f);
        EXPECT_EQ(engine.level_cell().load(), 0.0f);
        // Mono 16 kHz for the whole capture: at least the speech, at most the time it ran.
        EXPECT_GT(out.size(), speech.reference.size());
        EXPECT_LT(static_cast<double>(out.size()), (elapsed + 0.5) * 16000);
        EXPECT_GT(testsupport::best_correlation(out, speech.reference), 0.9);
        EXPECT_EQ(recogniser.transcript(out), spoken);

        // The journal holds exactly the recording the stop answered, as 16 kHz mono.
        const testsupport::Journal j = testsupport::parse_journal(testsupport::read_bytes(journal));
        EXPECT_EQ(j.magic, "VLJ1");
        EXPECT_EQ(j.rate, 16000u);
        EXPECT_EQ(j.channels, 1);
        EXPECT_EQ(j.stray_bytes, 0u);
        EXPECT_EQ(j.samples, out);
    }
}

TEST(PulseCapture, SourceThatVanishesMidCapture) {
    testsupport::TempDir dir;
    auto sink = std::make_unique<testsupport::PulseNullSink>("float32le", 48000, 1);
    const fs::path journal = dir.path() / "recording.partial";
    audio::AudioEngine engine(host_for(*sink));
    testsupport::StderrCapture err;
    engine.start(journal);
    ASSERT_TRUE(wait_for_journal(journal, 10 + 4 * 1600));  // a tenth of a second
    sink->remove();
    EXPECT_TRUE(err.wait_for("\n", 10s));
    EXPECT_EQ(err.text(),
              "[audio] stream error: The requested device is no longer available. For example, it has been "
              "unplugged.\n");
    const std::vector<float> out = engine.stop();
    EXPECT_GE(out.size(), 1600u);
    const testsupport::Journal j = testsupport::parse_journal(testsupport::read_bytes(journal));
    EXPECT_EQ(j.samples, out);
}

TEST(PulseCapture, ServerOutOfReachMeansNoInputDevice) {
    platform::pulse::PulseOptions options;
    options.server = "unix:/nonexistent/velnor/native";
    audio::AudioEngine engine(platform::pulse::make_pulse_host(options));
    testsupport::StderrCapture err;
    engine.start(std::nullopt);
    EXPECT_TRUE(engine.stop().empty());
    EXPECT_EQ(err.text(), "[audio] start error: no default input device\n");
}

// A recording process killed outright leaves a journal that still holds what it heard.
TEST(PulseCapture, JournalSurvivesAKilledProcess) {
    testsupport::TempDir dir;
    const Speech speech = make_speech(dir.path());
    testsupport::PulseNullSink sink("s16le", 44100, 2);
    const fs::path journal = dir.path() / "recording.partial";

    const std::string child = VELNOR_CAPTURE_CHILD;
    const std::string journal_arg = journal.string();
    const std::string source = sink.monitor();
    char* argv[] = {const_cast<char*>(child.c_str()), const_cast<char*>(journal_arg.c_str()),
                    const_cast<char*>(source.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, child.c_str(), nullptr, nullptr, argv, environ), 0);
    const bool started = wait_for_journal(journal);
    const auto first_block = std::chrono::steady_clock::now();
    if (started) {
        EXPECT_TRUE(sink.play(speech.file));
        EXPECT_TRUE(wait_until_heard(journal, first_block));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(started);
    EXPECT_TRUE(WIFSIGNALED(status));

    const testsupport::Journal j = testsupport::parse_journal(testsupport::read_bytes(journal));
    EXPECT_EQ(j.magic, "VLJ1");
    // Converted as it was captured: 16 kHz mono from the 44.1 kHz stereo device.
    EXPECT_EQ(j.rate, 16000u);
    EXPECT_EQ(j.channels, 1);
    EXPECT_LE(j.stray_bytes, 3u);
    for (float x : j.samples) ASSERT_TRUE(x >= -1.0f && x <= 1.0f);
    EXPECT_GT(testsupport::best_correlation(j.samples, speech.reference), 0.9);
}

}  // namespace
