// Long audio in the real program under Xvfb and PulseAudio: a journal several chunks long recovered at
// start with its WAV file and its chunked transcript, a file several chunks long imported through the
// page, a dictation longer than a chunk typed in full into another client, and speech made before the
// model is ready kept with its recording.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/process/child.hpp"
#include "common/json.hpp"
#include "import/import.hpp"
#include "store/wav.hpp"
#include "support/generated_model.hpp"
#include "transcribe/transcribe.hpp"
// After the project headers: the X11 headers it brings define macros such as Status.
#include "app/process/app_fixture.hpp"
#include "support/x11/x11_dnd.hpp"
#include "support/x11/x11_test_support.hpp"
#include "support/x11/x11_windows.hpp"

namespace {

using namespace apptest;

// `seconds` of the speech again and again, a second of silence after each.
std::vector<float> long_speech(std::size_t seconds) {
    return testsupport::repeated_speech(seconds * 16'000);
}

// What the generated model makes of `samples` cut as the whole audio is cut: each chunk on its own, the
// texts joined by spaces.
std::string chunked_reference(const std::vector<float>& samples) {
    transcribe::Engine engine(testsupport::generated_model_catalog());
    testing::internal::CaptureStderr();
    engine.load(testsupport::generated_model_dir(), false, {});
    testing::internal::GetCapturedStderr();
    std::string joined;
    for (const auto& [begin, end] : transcribe::chunk_bounds(samples, 16'000)) {
        const std::string text =
            engine.transcribe(std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(begin),
                                                 samples.begin() + static_cast<std::ptrdiff_t>(end)));
        if (!text.empty()) joined += (joined.empty() ? "" : " ") + text;
    }
    return joined;
}

// A WAV file's samples as the player reads them back.
std::vector<float> wav_samples(const fs::path& file) {
    auto reader = store::WavReader::open(file);
    std::vector<float> out;
    if (!reader) return out;
    while (auto s = reader->next_sample()) {
        if (*s) out.push_back(store::wav_sample_to_f32(**s));
    }
    return out;
}

std::string journal_bytes(const std::vector<float>& samples) {
    std::string bytes = "VLJ1";
    const std::uint32_t rate = 16'000;
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((rate >> (8 * i)) & 0xFF);
    bytes += std::string("\x01\x00", 2);
    bytes.append(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float));
    return bytes;
}


// A recording of 150 s left by a crash: at the next start it is one clip, transcribed chunk by chunk as
// the chunker cuts the whole audio, with a WAV file of all of it; the journal goes once both are on disk.
TEST_F(AppProcess, ALongJournalIsRecoveredWithItsWavAndChunkedText) {
    const std::vector<float> samples = long_speech(150);
    ASSERT_EQ(transcribe::chunk_bounds(samples, 16'000).size(), 3u);
    const std::string expected = chunked_reference(samples);
    ASSERT_FALSE(expected.empty());
    const std::string id = "r1700000000000000000";
    fs::create_directories(recordings());
    std::ofstream(recordings() / (id + ".partial"), std::ios::binary) << journal_bytes(samples);

    auto app = launch({"--start-minimized"});
    ASSERT_EQ(report(*app, "index", "model"), Json("ready")) << output(*app);
    testsupport::wait_until([&] { return journals().empty() && !stored_clips().empty(); }, kLimit, 50ms);
    const Json clips = stored_clips();
    ASSERT_EQ(clips.size(), 1u) << output(*app);
    EXPECT_EQ(clips[0]["id"], id);
    EXPECT_EQ(clips[0]["text"], expected);
    EXPECT_EQ(clips[0]["empty"], false);
    EXPECT_EQ(clips[0]["hasAudio"], true);
    EXPECT_EQ(clips[0]["dur"], "2:30");
    auto wav = store::encode_wav(samples);
    ASSERT_TRUE(wav);
    EXPECT_EQ(read_bytes(recordings() / (id + ".wav")), std::string(wav->begin(), wav->end()))
        << "the WAV file holds every sample of the journal";
    EXPECT_TRUE(journals().empty());
    EXPECT_TRUE(temporaries().empty());
}

// A file of 150 s dropped on the main window: transcribed in three chunks with the progress of each, one
// clip of the chunks' texts.
TEST_F(AppProcess, AFileSeveralChunksLongIsImportedChunkByChunk) {
    const fs::path wav = root_ / "long.wav";
    {
        auto bytes = store::encode_wav(long_speech(150));
        ASSERT_TRUE(bytes);
        std::ofstream(wav, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    }
    const fs::path file = root_ / "home" / "talk.flac";
    ASSERT_EQ(apptest::Child("/usr/bin/sox", {wav.string(), file.string()}, {}).wait_exit(kLimit), 0);
    auto decoded = importer::decode_converted(file);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(transcribe::chunk_bounds(*decoded, 16'000).size(), 3u);
    const std::string expected = chunked_reference(*decoded);

    auto app = launch();
    ASSERT_EQ(report(*app, "index", "model"), Json("ready")) << output(*app);
    const auto main = x_.wait_for(
        "main", [](const auto& f) { return f.viewable; }, kLimit, app->pid());
    ASSERT_TRUE(main);
    testsupport::XdndSource drag({file});
    ASSERT_TRUE(drag.hover(main->id, main->x + main->width / 2, main->y + main->height / 2, kLimit));
    ASSERT_TRUE(drag.drop(kLimit));
    const auto done = report(*app, "index", "import:done");
    ASSERT_TRUE(done) << output(*app);
    EXPECT_EQ((*done)["error"], nullptr);
    std::vector<double> progress;
    for (std::size_t n = 1; n <= count_reports(*app, "index", "import:transcribing"); ++n) {
        progress.push_back((*nth_report(*app, "index", "import:transcribing", n))["pct"].get<double>());
    }
    EXPECT_EQ(progress, (std::vector<double>{1.0 / 3, 2.0 / 3, 1.0}));
    const auto clips = report(*app, "index", "clips");
    ASSERT_TRUE(clips) << output(*app);
    ASSERT_EQ((*clips)["ok"].size(), 1u);
    EXPECT_EQ((*clips)["ok"][0]["text"], expected);
    EXPECT_EQ((*clips)["ok"][0]["app"], "talk.flac");
    EXPECT_EQ((*clips)["ok"][0]["dur"], "2:30");
    EXPECT_EQ((*clips)["ok"][0]["hasAudio"], false);
}

// Waits until a descriptor `path` was opened with for reading is closed.
class ReadCloseWatch {
  public:
    explicit ReadCloseWatch(const fs::path& path)
        : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)),
          watch_(inotify_add_watch(fd_, path.c_str(), IN_CLOSE_NOWRITE)) {}
    ~ReadCloseWatch() { ::close(fd_); }
    ReadCloseWatch(const ReadCloseWatch&) = delete;
    ReadCloseWatch& operator=(const ReadCloseWatch&) = delete;

    bool wait(std::chrono::milliseconds limit) const {
        if (fd_ < 0 || watch_ < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
        alignas(inotify_event) char events[4096];
        return ::read(fd_, events, sizeof events) > 0;
    }

  private:
    int fd_;
    int watch_;
};

// A file cut short while it is imported: the import reads it once to measure it and once to transcribe it,
// and the file is cut in half as soon as the first reading ends. The clip holds what the second read, and
// the page's "done" status says the file ended early.
TEST_F(AppProcess, AFileCutShortWhileImportedIsToldOnThePage) {
    env_["VELNOR_MODEL_DIR"] = VELNOR_FIXTURE_DIR "/speech/slow";
    const fs::path file = root_ / "home" / "talk.wav";
    {
        auto bytes = store::encode_wav(long_speech(120));
        ASSERT_TRUE(bytes);
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    }
    auto app = launch();
    ASSERT_EQ(report(*app, "index", "model"), Json("ready")) << output(*app);
    const auto main = x_.wait_for(
        "main", [](const auto& f) { return f.viewable; }, kLimit, app->pid());
    ASSERT_TRUE(main);
    testsupport::XdndSource drag({file});
    ASSERT_TRUE(drag.hover(main->id, main->x + main->width / 2, main->y + main->height / 2, kLimit));
    const ReadCloseWatch measured(file);
    ASSERT_TRUE(drag.drop(kLimit));
    ASSERT_TRUE(measured.wait(kLimit)) << output(*app);
    // The slow model keeps the second reading at its first chunk meanwhile, short of the new end.
    fs::resize_file(file, fs::file_size(file) / 2);
    const auto done = report(*app, "index", "import:done", 600s);
    ASSERT_TRUE(done) << output(*app);
    const auto clips = report(*app, "index", "clips");
    ASSERT_TRUE(clips) << output(*app);
    ASSERT_EQ((*clips)["ok"].size(), 1u);
    const std::string dur = (*clips)["ok"][0]["dur"].get<std::string>();
    EXPECT_LT(dur, "2:00");
    EXPECT_EQ((*done)["error"], "the file ended after " + dur + " of its 2:00");
}

// A dictation of more than 65 s into another client's entry: typed in full, the texts of its chunks as
// the chunker cuts the whole recording, which its WAV file keeps.
TEST_F(AppProcess, ADictationLongerThanAChunkIsTypedInFull) {
    ASSERT_NO_FATAL_FAILURE(start_scene());
    const auto& entry = entry_;
    const auto& app = app_;
    ASSERT_NO_FATAL_FAILURE(dictate_heard(*app, *keys_, 75s));

    const auto clip = nth_report(*app, "index", "event:clip", 1);
    ASSERT_TRUE(clip) << output(*app);
    const std::string id = (*clip)["id"].get<std::string>();
    EXPECT_EQ((*clip)["hasAudio"], true);
    const std::vector<float> heard = wav_samples(recordings() / (id + ".wav"));
    ASSERT_GE(transcribe::chunk_bounds(heard, 16'000).size(), 2u) << heard.size() << " samples";
    const std::string expected = chunked_reference(heard);
    EXPECT_EQ((*clip)["text"], expected);
    EXPECT_TRUE(entry->wait_line([&](const std::string& l) { return l == typed_line(expected); }, kLimit))
        << "the whole text typed into the entry\n"
        << output(*app);
    EXPECT_TRUE(journals().empty());
    EXPECT_TRUE(temporaries().empty());
}

// The model failed to load (its directory is missing): a dictation is stored with the model's message
// and keeps its recording, playable; nothing is typed.
TEST_F(AppProcess, SpeechBeforeTheModelIsReadyKeepsItsRecording) {
    env_["VELNOR_MODEL_DIR"] = (root_ / "no-model").string();
    ASSERT_NO_FATAL_FAILURE(start_scene({.model = "failed"}));
    const auto& entry = entry_;
    const auto& app = app_;
    ASSERT_NO_FATAL_FAILURE(dictate_heard(*app, *keys_, 1500ms));

    const auto clip = nth_report(*app, "index", "event:clip", 1);
    ASSERT_TRUE(clip) << output(*app);
    EXPECT_EQ((*clip)["text"], "Transcription model failed to load. Check the model files.");
    EXPECT_EQ((*clip)["empty"], true);
    EXPECT_EQ((*clip)["app"], nullptr);
    EXPECT_EQ((*clip)["hasAudio"], true);
    const std::string id = (*clip)["id"].get<std::string>();
    const std::vector<float> heard = wav_samples(recordings() / (id + ".wav"));
    EXPECT_GT(heard.size(), 16'000u) << "the second and a half of tone is kept";
    EXPECT_EQ((*clip)["dur"], store::dur_text(heard.size()));
    const Json stored = stored_clips();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["hasAudio"], true);
    EXPECT_TRUE(journals().empty());
    EXPECT_FALSE(entry->wait_line([](const std::string& l) { return l.rfind("text ", 0) == 0; }, 2s))
        << "nothing is typed";
}

}  // namespace
