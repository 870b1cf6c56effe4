// Import and recovery end to end with the real speech engine on the generated recogniser, whose
// decoding script reads "the answer is 42" from any utterance long enough.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <thread>

#include "audio_files.hpp"
#include "cleanup/cleanup.hpp"
#include "import/import.hpp"
#include "support/generated_model.hpp"
#include "support/wait.hpp"
#include "transcribe/transcribe.hpp"

using namespace importtest;
using namespace std::chrono_literals;
using testing::ElementsAre;

namespace {

// Every test that loads the speech engine reads its model from this directory, and the first test
// checks that the encoder file is there before anything else runs.
const fs::path kModel = testsupport::generated_model_dir();
using testsupport::generated_model_catalog;

// Builds an engine over the generated catalog and loads the model synchronously, so the engine is
// ready when this returns. The capture swallows whatever the load writes to stderr and keeps it
// out of the test log.
std::shared_ptr<transcribe::Engine> loaded_engine() {
    auto engine = std::make_shared<transcribe::Engine>(generated_model_catalog());
    testing::internal::CaptureStderr();
    engine->load(kModel, false, {});
    testing::internal::GetCapturedStderr();
    return engine;
}

using testsupport::wait_until;

// Seventy seconds of espeak-ng speech with a pause, as an MP3: two chunks.
fs::path two_chunk_mp3(const fs::path& dir) {
    // espeak-ng speaks one sentence into a WAV file, and that file is then looped without end.
    const fs::path speech = dir / "speech.wav";
    speak("This recording is long enough to be cut into two chunks near the one minute mark.", speech);
    // The upper-case extension is kept on purpose: the file name becomes the clip's app field and
    // the file name in every progress event.
    const fs::path mp3 = dir / "Lecture.MP3";
    // With -stream_loop -1 the input never ends on its own, so -t 70 is what stops the output at
    // 70 seconds. That length gives two chunks.
    run("ffmpeg -nostdin -v error -y -stream_loop -1 -i " + quoted(speech) + " -t 70 -c:a libmp3lame " +
        quoted(mp3));
    return mp3;
}

}  // namespace

TEST(RealEngine, ImportTranscribesEveryChunk) {
    ASSERT_TRUE(fs::exists(kModel / "encoder-model.onnx"));
    auto engine = loaded_engine();
    ASSERT_EQ(engine->state(), transcribe::ModelState::Ready);

    TempDir dir;
    const fs::path file = two_chunk_mp3(dir.path());
    store::ClipList clips;
    std::atomic<bool> importing{false};
    velnor::RecordingEventSink events;
    std::vector<std::string> usage;
    // The arguments are positional. The predicate that returns false sits where
    // ImportCleansChunkByChunk puts its cleanup switch, and the empty slot after it is where that
    // test passes cleanup access. The next callback collects usage names.
    importer::ImportContext ctx{dir.path(),
                                clips,
                                importing,
                                events,
                                importer::speech_access(engine),
                                [] { return false; },
                                {},
                                [&](std::string_view n) { usage.emplace_back(n); },
                                {}};
    // import_file returns as soon as the work is started. The importing flag goes back to false
    // only when the background import has finished, so the test polls that flag before it reads
    // any events or clips.
    ASSERT_TRUE(importer::import_file(ctx, file.string()));
    ASSERT_TRUE(wait_until([&] { return !importing.load(); }));

    std::vector<std::string> payloads;
    // The clip event's payload carries an id that changes from run to run, so only the fact that
    // the event came, and where it came, is compared.
    for (const auto& e : events.events()) payloads.push_back(e.event == "clip" ? "clip" : e.payload);
    // Progress runs from decoding at 0, through one transcribing event per chunk (2 chunks give
    // 0.5 and then 1.0), to the clip, and ends with done.
    EXPECT_THAT(payloads,
                ElementsAre(R"({"phase":"decoding","pct":0.0,"file":"Lecture.MP3","error":null})",
                            R"({"phase":"transcribing","pct":0.5,"file":"Lecture.MP3","error":null})",
                            R"({"phase":"transcribing","pct":1.0,"file":"Lecture.MP3","error":null})", "clip",
                            R"({"phase":"done","pct":1.0,"file":"Lecture.MP3","error":null})"));
    const auto stored = clips.get();
    ASSERT_EQ(stored.size(), 1u);
    // Each chunk is decoded to the fixed sentence, and the two chunk texts are joined with a
    // single space.
    EXPECT_EQ(stored[0].text, "the answer is 42 the answer is 42");
    // Cleanup is off, so no raw text is kept.
    EXPECT_FALSE(stored[0].raw);
    EXPECT_FALSE(stored[0].empty);
    EXPECT_EQ(stored[0].app, "Lecture.MP3");
    // 70 seconds is shown as minutes:seconds, so the duration reads 1:10.
    EXPECT_EQ(stored[0].dur, "1:10");
    // The clip was also written to disk, and loading the directory again gives back exactly the
    // same list.
    EXPECT_EQ(store::load_clips(dir.path()), stored);
    // Usage is reported once per import, not once per chunk.
    EXPECT_EQ(usage, std::vector<std::string>{"import"});
}

TEST(RealEngine, ImportWhileTheModelLoadsIsRefusedAfterDecoding) {
    // The engine is never loaded, so it stays in the state it was built in.
    auto engine = std::make_shared<transcribe::Engine>(generated_model_catalog());  // never loaded: "loading"
    TempDir dir;
    const fs::path file = dir.path() / "memo.wav";
    speak("Too early.", file);
    store::ClipList clips;
    std::atomic<bool> importing{false};
    velnor::RecordingEventSink events;
    importer::ImportContext ctx{dir.path(), clips, importing, events, importer::speech_access(engine),
                                {},         {},    {},        {}};
    testing::internal::CaptureStderr();
    ASSERT_TRUE(importer::import_file(ctx, file.string()));
    ASSERT_TRUE(wait_until([&] { return !importing.load(); }));
    testing::internal::GetCapturedStderr();
    const auto recorded = events.events();
    // The decoding event comes before the refusal, so the model state is checked only after the
    // audio has been decoded. The error event is the second and last event, and no clip event is
    // sent.
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(
        recorded[1].payload,
        "{\"phase\":\"error\",\"pct\":0.0,\"file\":\"memo.wav\",\"error\":\"the transcription model is still "
        "loading \u2014 try again in a moment\"}");
    EXPECT_TRUE(clips.get().empty());
}

// A recorder killed in the middle of its journal: the next start turns the journal into a clip with its
// WAV file once the model is ready.
TEST(RealEngine, JournalOfAKilledRecorderBecomesAClip) {
    TempDir dir;
    const fs::path speech = dir.path() / "speech.wav";
    speak("Recovered after a crash.", speech);
    // The recorder's audio: 48 kHz stereo f32, as a capture device would deliver it.
    const fs::path raw = dir.path() / "speech.f32";
    // The audio is turned into interleaved 32-bit float samples, 4 bytes each, with no header,
    // which is the form the journal stores after its header.
    run("ffmpeg -nostdin -v error -y -i " + quoted(speech) + " -ar 48000 -ac 2 -f f32le " + quoted(raw));
    const std::string samples = read_bytes(raw);
    const fs::path journal = dir.path() / "recordings" / "recording.partial";
    fs::create_directories(journal.parent_path());

    // The child writes the header, then odd-sized blocks (so the kill may cut a sample), and stops
    // before the end to be killed there.
    const std::size_t written_before_kill = 10 + (samples.size() / 2 / 1001) * 1001;
    // The pipe tells the parent that the child has finished writing and syncing, so the kill never
    // lands while a write is still going on.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const char header[10] = {'V', 'L', 'J', '1', '\x80', '\xBB', 0, 0, 2, 0};
        // _exit leaves the forked child without running exit handlers or the test framework's
        // teardown, which belong to the parent.
        if (fd < 0 || ::write(fd, header, 10) != 10) ::_exit(1);
        // 1001 is not a multiple of 4, so the file can end partway through a float sample, as a
        // real crash could leave it.
        for (std::size_t at = 0; at + 1001 <= samples.size() / 2; at += 1001) {
            if (::write(fd, samples.data() + at, 1001) != 1001) ::_exit(1);
        }
        ::fsync(fd);
        if (::write(ready[1], "x", 1) != 1) ::_exit(1);
        // The child has no way out of this loop except SIGKILL.
        for (;;) ::pause();
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // This makes sure the child died from the signal and did not stop on one of its own _exit(1)
    // failure paths.
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(fs::file_size(journal), written_before_kill);

    auto engine = std::make_shared<transcribe::Engine>(generated_model_catalog());
    store::ClipList clips;
    velnor::RecordingEventSink events;
    store::RecoveryContext ctx{dir.path(), clips, events, importer::speech_access(engine), 240, 10ms};
    // Recovery takes the journal off disk at once, while the transcription waits in a worker until
    // the model is ready.
    ASSERT_TRUE(store::recover_partial(ctx));
    EXPECT_FALSE(fs::exists(journal));

    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(clips.get().empty()) << "the worker waits for the model";
    testing::internal::CaptureStderr();
    engine->load(kModel, false, {});
    testing::internal::GetCapturedStderr();
    // The only event is the clip event, and it arrives after the model has loaded.
    ASSERT_TRUE(wait_until([&] { return !events.events().empty(); }));

    const auto stored = clips.get();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].text, "the answer is 42");
    EXPECT_TRUE(stored[0].has_audio);
    EXPECT_FALSE(stored[0].empty);
    // Whole stereo frames at 48 kHz become a third as many 16 kHz samples.
    const std::size_t journal_samples = (written_before_kill - 10) / 4;
    const std::size_t frames = (journal_samples + 1) / 2;
    const auto expected = static_cast<std::size_t>(std::llround(static_cast<double>(frames) / 3.0));
    // The WAV file is named after the clip id. Its size is a 44-byte header plus two bytes for
    // each 16 kHz sample, so 8300 samples give 16644 bytes.
    EXPECT_EQ(fs::file_size(dir.path() / "recordings" / (stored[0].id + ".wav")), 44 + 2 * expected);
    EXPECT_EQ(stored[0].dur, store::dur_text(expected));
    EXPECT_EQ(events.events()[0].payload, store::clip_json(stored[0]));
}

// The real cleanup engine on the generated "copy" bundle, which capitalises a leading "hello": each chunk
// is cleaned on its own, and the clip keeps the uncleaned text as raw.
TEST(RealEngine, ImportCleansChunkByChunk) {
    // This test uses the real cleanup engine but a stubbed speech side, so the speech model is
    // never loaded here.
    auto cleaner = std::make_shared<cleanup::CleanupEngine>("http://127.0.0.1:9/unused");
    testing::internal::CaptureStderr();
    cleaner->load(fs::path(VELNOR_FIXTURE_DIR) / "cleanup_bundles" / "copy", false);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(cleaner->loaded());

    TempDir dir;
    const fs::path file = two_chunk_mp3(dir.path());
    store::ClipList clips;
    std::atomic<bool> importing{false};
    velnor::RecordingEventSink events;
    // The speech side answers every chunk with words the bundle knows.
    store::SpeechAccess speech{[] { return transcribe::ModelState::Ready; },
                               [](std::vector<float>) { return std::string("hello world one two"); }};
    // Both imports go into the same clip list, first with cleanup on and then with it off.
    for (const bool enabled : {true, false}) {
        importer::ImportContext ctx{dir.path(),
                                    clips,
                                    importing,
                                    events,
                                    speech,
                                    [enabled] { return enabled; },
                                    importer::cleanup_access(cleaner),
                                    {},
                                    {}};
        testing::internal::CaptureStderr();
        // run_import runs the whole import on this thread and takes the display name separately,
        // so the clips can be read straight away without waiting.
        ASSERT_TRUE(importer::run_import(ctx, file, "Lecture.MP3"));
        testing::internal::GetCapturedStderr();
    }
    const auto stored = clips.get();
    ASSERT_EQ(stored.size(), 2u);
    // Newest first: the import with cleanup off, then the cleaned one.
    EXPECT_EQ(stored[0].text, "hello world one two hello world one two");
    EXPECT_FALSE(stored[0].raw);
    // The capital letter appears at both joins, which shows that cleanup ran on each chunk before
    // the chunk texts were joined.
    EXPECT_EQ(stored[1].text, "Hello world one two Hello world one two");
    EXPECT_EQ(stored[1].raw, "hello world one two hello world one two");
}
