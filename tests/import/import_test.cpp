// The import command, its worker and the pipeline, on real files decoded by FFmpeg.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "audio_files.hpp"
#include "import/import.hpp"
#include "store/add_clip.hpp"

using namespace importtest;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// Speech whose state and per-chunk transcripts the test sets; can hold a transcription until released.
class ScriptedSpeech {
  public:
    // Read by the state callback that access() hands out; Failures sets it to a non-ready state so
    // the import fails before any chunk is transcribed.
    std::atomic<transcribe::ModelState> state{transcribe::ModelState::Ready};

    // Entry k answers the k-th transcription over the object's whole life, not per import; calls
    // past the end get an empty transcript.
    void script(std::vector<std::string> texts) {
        std::lock_guard lock(mutex_);
        texts_ = std::move(texts);
    }
    // While held, each transcription blocks after marking itself busy until release() is called.
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        cv_.notify_all();
    }
    // Returns false on timeout; busy_ is never reset, so once any transcription has begun this
    // returns true at once.
    bool wait_until_busy(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return busy_; });
    }
    std::vector<std::size_t> chunk_sizes() const {
        std::lock_guard lock(mutex_);
        return sizes_;
    }

    // The transcriber notifies busy before it waits, so wait_until_busy wakes even while held; the
    // wait releases the mutex, letting release() take it.
    store::SpeechAccess access() {
        return {[this] { return state.load(); },
                [this](std::vector<float> samples) {
                    std::unique_lock lock(mutex_);
                    busy_ = true;
                    cv_.notify_all();
                    cv_.wait(lock, [&] { return !held_; });
                    const std::size_t k = sizes_.size();
                    // Each call records its sample count in call order, so chunk_sizes() lets a
                    // test add them up to find where the import cut the file.
                    sizes_.push_back(samples.size());
                    return k < texts_.size() ? texts_[k] : std::string();
                }};
    }

  private:
    // Mutable so the const chunk_sizes() can lock it.
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> texts_;
    std::vector<std::size_t> sizes_;
    bool held_ = false;
    bool busy_ = false;
};

struct ImportRig {
    TempDir dir;
    store::ClipList clips;
    std::atomic<bool> importing{false};
    velnor::RecordingEventSink events;
    ScriptedSpeech speech;
    std::atomic<bool> cleanup{false};
    // Identity by default, so cleanup changes nothing unless a test replaces it.
    std::function<std::string(const std::string&)> clean = [](const std::string& t) { return t; };
    std::mutex usage_mutex;
    std::vector<std::string> usage;

    // Each callback captures this, so the rig must outlive any worker started with the returned
    // context; the usage recorder locks because the worker thread appends to it.
    importer::ImportContext context() {
        return {dir.path(),
                clips,
                importing,
                events,
                speech.access(),
                [this] { return cleanup.load(); },
                [this](const std::string& t) { return clean(t); },
                [this](std::string_view name) {
                    std::lock_guard lock(usage_mutex);
                    usage.emplace_back(name);
                },
                {}};
    }

    // Import status events become their JSON payload, every other event becomes its name, such as
    // "clip" or "clip-not-kept".
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const auto& e : events.events()) {
            out.push_back(e.event == "import-status" ? e.payload : e.event);
        }
        return out;
    }

    // Waits until the worker has cleared the flag (its last step).
    bool wait_idle(std::chrono::milliseconds limit = 20s) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        // Polls every 2 ms; returns false once the deadline passes with the flag still set.
        while (importing.load()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
};

// Builds the exact JSON text the worker sends, with pct passed as raw text so values like
// 0.3333333333333333 are compared literally; error defaults to the literal null, and callers wrap
// text errors in quotes.
std::string status(std::string_view phase, std::string_view pct, std::string_view file,
                   std::string_view error = "null") {
    return R"({"phase":")" + std::string(phase) + R"(","pct":)" + std::string(pct) + R"(,"file":")" +
           std::string(file) + R"(","error":)" + std::string(error) + "}";
}

// 139 s of tone with half-second silences at 58 s and 118.5 s, as 44.1 kHz stereo FLAC.
const fs::path& long_file() {
    // Built once per process and shared by every test that calls it, since generating the file
    // with sox takes time; the static directory keeps it on disk until exit.
    static TempDir dir;
    static const fs::path file = [] {
        const fs::path d = dir.path();
        auto tone = [&](const char* name, int seconds, int hz) {
            run("sox -q -n -r 44100 -c 2 -b 16 " + quoted(d / name) + " synth " + std::to_string(seconds) +
                " sine " + std::to_string(hz) + " vol 0.5");
        };
        // Tone lengths 58 + 0.5 + 60 + 0.5 + 20 = 139 s, putting the silences at 58 to 58.5 s and
        // 118.5 to 119 s.
        tone("a.wav", 58, 300);
        tone("b.wav", 60, 440);
        tone("c.wav", 20, 520);
        // A null input trimmed to 0.5 s gives half a second of silence in the same format as the
        // tones.
        run("sox -q -n -r 44100 -c 2 -b 16 " + quoted(d / "gap.wav") + " trim 0 0.5");
        run("sox -q " + quoted(d / "a.wav") + " " + quoted(d / "gap.wav") + " " + quoted(d / "b.wav") + " " +
            quoted(d / "gap.wav") + " " + quoted(d / "c.wav") + " " + quoted(d / "talk.flac"));
        return d / "talk.flac";
    }();
    return file;
}

fs::path short_wav(const fs::path& dir, const std::string& name = "Short.WAV") {
    const fs::path file = dir / name;
    // 1.5 s of 16 kHz mono: short enough to become a single chunk.
    run("sox -q -n -r 16000 -c 1 -b 16 " + quoted(file) + " synth 1.5 sine 200");
    return file;
}

}  // namespace

TEST(ImportFile, RefusalsComeBeforeTheWorker) {
    ImportRig rig;
    // A directory named with an accepted extension must still be refused as not found.
    fs::create_directory(rig.dir.path() / "folder.wav");
    // Real audio under names the import does not take.
    const std::string audio = read_bytes(short_wav(rig.dir.path(), "real.wav"));
    // Identical real audio under each name, so any refusal can come only from the name.
    for (const char* name : {"talk.wave", "song.aif", "notes", ".wav", "ends."})
        write_bytes(rig.dir.path() / name, audio);
    // movie.MP4 and voice.Opus are never created, yet they get the type refusal rather than "file
    // not found": the type is judged before existence. The extension in the message is
    // lower-cased, and ".wav", "notes" and "ends." all count as having no extension.
    const std::pair<std::string, std::string> cases[] = {
        {"talk.wave", "unsupported file type: .wave"},
        {"song.aif", "unsupported file type: .aif"},
        {"notes", "unsupported file type: ."},
        {".wav", "unsupported file type: ."},
        {"ends.", "unsupported file type: ."},
        {"movie.MP4", "unsupported file type: .mp4"},
        {"voice.Opus", "unsupported file type: .opus"},
        {"folder.wav", "file not found"},
        {"missing.mp3", "file not found"},
    };
    auto ctx = rig.context();
    for (const auto& [name, text] : cases) {
        auto answer = importer::import_file(ctx, (rig.dir.path() / name).string());
        ASSERT_FALSE(answer) << name;
        EXPECT_EQ(answer.error(), text) << name;
    }
    // Refusals take no claim and send no event.
    EXPECT_FALSE(rig.importing);
    EXPECT_TRUE(rig.events.events().empty());
}

TEST(ImportFile, AcceptedExtensionsInAnyCase) {
    ImportRig rig;
    std::vector<std::string> started;
    auto ctx = rig.context();
    // A stub spawn that never runs the job, so the claim stays set after each accepted call.
    ctx.spawn = [&](std::function<void()>) {
        started.push_back("x");
        return velnor::Status{};
    };
    for (const char* name :
         {"Talk.WAV", "a.mp3", "b.M4A", "c.aac", "d.Ogg", "e.caf", "f.flac", "g.AIFF", "x.y.wav"}) {
        const fs::path file = rig.dir.path() / name;
        // Not audio at all, which is accepted here because the worker never runs.
        write_bytes(file, "any content: the type is judged by the name here");
        // Cleared before each name; otherwise every name after the first would be refused as a
        // running import.
        rig.importing = false;
        EXPECT_TRUE(importer::import_file(ctx, file.string())) << name;
        EXPECT_TRUE(rig.importing) << name;
    }
    EXPECT_EQ(started.size(), 9u);
}

TEST(ImportFile, AFailedThreadStartReleasesTheClaim) {
    ImportRig rig;
    const fs::path file = short_wav(rig.dir.path());
    auto ctx = rig.context();
    ctx.spawn = [](std::function<void()>) {
        return velnor::Status(velnor::error("Resource temporarily unavailable"));
    };
    testing::internal::CaptureStderr();
    auto answer = importer::import_file(ctx, file.string());
    // The spawn error is logged once with the "[import] " prefix and returned as the answer.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[import] Resource temporarily unavailable\n");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Resource temporarily unavailable");
    EXPECT_FALSE(rig.importing);
    // The next drop is not refused as a running import.
    ctx.spawn = {};
    ASSERT_TRUE(importer::import_file(ctx, file.string()));
    ASSERT_TRUE(rig.wait_idle());
}

TEST(ImportFile, OneImportAtATime) {
    ImportRig rig;
    const fs::path file = short_wav(rig.dir.path());
    rig.speech.script({"first"});
    // Held so the first import stays inside its transcription, keeping the claim while the other
    // drops arrive.
    rig.speech.hold();
    auto ctx = rig.context();
    ASSERT_TRUE(importer::import_file(ctx, file.string()));
    // Waiting for busy ensures the first import has claimed the flag and reached speech before the
    // refusals are tested.
    ASSERT_TRUE(rig.speech.wait_until_busy(10s));

    // Drops from several threads while the first runs: all refused, the flag stays set.
    std::vector<std::thread> threads;
    std::atomic<int> refused{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            auto answer = importer::import_file(ctx, file.string());
            if (!answer && answer.error() == "another file is still transcribing") ++refused;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(refused, 4);
    EXPECT_TRUE(rig.importing);
    // Type and existence are still judged first.
    EXPECT_EQ(importer::import_file(ctx, (rig.dir.path() / "nope.wav").string()).error(), "file not found");

    rig.speech.release();
    ASSERT_TRUE(rig.wait_idle());
    // A 1.5 s file makes a single chunk, so progress goes straight from 0.0 to 1.0; the clip event
    // comes between the last transcribing and the done status.
    EXPECT_THAT(rig.statuses(), ElementsAre(status("decoding", "0.0", "Short.WAV"),
                                            status("transcribing", "1.0", "Short.WAV"), "clip",
                                            status("done", "1.0", "Short.WAV")));
    ASSERT_EQ(rig.clips.get().size(), 1u);
    EXPECT_EQ(rig.clips.get()[0].text, "first");
}

TEST(ImportFile, SimultaneousDropsStartOneWorker) {
    ImportRig rig;
    const fs::path file = short_wav(rig.dir.path());
    // Holding speech keeps the first worker from finishing and clearing the claim before the other
    // threads try.
    rig.speech.hold();
    auto ctx = rig.context();
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] {
            if (importer::import_file(ctx, file.string())) ++accepted;
        });
    }
    for (auto& t : threads) t.join();
    rig.speech.release();
    ASSERT_TRUE(rig.wait_idle());
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(rig.clips.get().size(), 1u);
}

TEST(RunImport, ThreeChunksCutInTheSilences) {
    ImportRig rig;
    // The empty middle transcript is left out of the text without adding a separator, giving "one
    // three".
    rig.speech.script({"one", "", "three"});
    auto ctx = rig.context();
    ASSERT_TRUE(importer::import_file(ctx, long_file().string()));
    ASSERT_TRUE(rig.wait_idle(60s));

    EXPECT_THAT(rig.statuses(), ElementsAre(status("decoding", "0.0", "talk.flac"),
                                            status("transcribing", "0.3333333333333333", "talk.flac"),
                                            status("transcribing", "0.6666666666666666", "talk.flac"),
                                            status("transcribing", "1.0", "talk.flac"), "clip",
                                            status("done", "1.0", "talk.flac")));
    const auto sizes = rig.speech.chunk_sizes();
    ASSERT_EQ(sizes.size(), 3u);
    // Each cut lies inside a half-second silence: 58..58.5 s and 118.5..119 s at 16 kHz.
    const std::size_t cut1 = sizes[0];
    const std::size_t cut2 = sizes[0] + sizes[1];
    EXPECT_GE(cut1, 928'000u);
    EXPECT_LE(cut1, 936'000u);
    EXPECT_GE(cut2, 1'896'000u);
    EXPECT_LE(cut2, 1'904'000u);
    // 139 s × 16,000 = 2,224,000: every converted sample goes to exactly one chunk.
    EXPECT_EQ(sizes[0] + sizes[1] + sizes[2], 139u * 16'000);

    const auto clips = rig.clips.get();
    ASSERT_EQ(clips.size(), 1u);
    const auto& clip = clips[0];
    EXPECT_EQ(clip.text, "one three");
    EXPECT_FALSE(clip.raw);
    EXPECT_FALSE(clip.empty);
    EXPECT_EQ(clip.app, "talk.flac");
    EXPECT_FALSE(clip.has_audio);
    // 139 s shown as minutes and seconds.
    EXPECT_EQ(clip.dur, "2:19");
    // The id is 'f' followed by digits with no leading zero.
    EXPECT_TRUE(clip.id.size() > 1 && clip.id[0] == 'f' && clip.id[1] != '0' &&
                std::all_of(clip.id.begin() + 1, clip.id.end(), [](char c) { return c >= '0' && c <= '9'; }))
        << clip.id;
    // Index 4 follows one decoding and three transcribing statuses, so it is the clip event, whose
    // payload must be the clip's JSON.
    EXPECT_EQ(rig.events.events()[4].payload, store::clip_json(clip));
    EXPECT_EQ(store::load_clips(rig.dir.path()), clips);
    // One usage record, named "import", per stored import with text.
    EXPECT_EQ(rig.usage, std::vector<std::string>{"import"});
}

// A file longer than a clip can hold is refused once its length is known, before any chunk is
// transcribed; one just within it is imported.
TEST(RunImport, TooLongIsRefusedBeforeAnyTranscription) {
    // The file holds 2,224,000 samples; a limit of one sample less must refuse it, the equal limit
    // must take it.
    for (const std::uint64_t longest : {std::uint64_t{16'000} * 139 - 1, std::uint64_t{16'000} * 139}) {
        ImportRig rig;
        rig.speech.script({"one", "two", "three"});
        auto ctx = rig.context();
        ctx.longest = longest;
        testing::internal::CaptureStderr();
        // run_import runs the pipeline on this thread, without the claim or a worker.
        const auto done = importer::run_import(ctx, long_file(), "talk.flac");
        testing::internal::GetCapturedStderr();
        if (longest < 16'000 * 139) {
            ASSERT_FALSE(done);
            // 2,223,999 samples / 16,000 = 138.99 s, shown truncated as 2:18.
            EXPECT_EQ(done.error(), "the file is longer than 2:18, the longest audio a clip can hold");
            EXPECT_TRUE(rig.speech.chunk_sizes().empty());
            EXPECT_TRUE(rig.clips.get().empty());
            // run_import returns the refusal without publishing an error status; in Failures,
            // through the worker, that status does follow.
            EXPECT_THAT(rig.statuses(), ElementsAre(status("decoding", "0.0", "talk.flac")));
        } else {
            ASSERT_TRUE(done) << done.error();
            EXPECT_EQ(rig.clips.get().at(0).text, "one two three");
        }
    }
    // The limit of the application: the longest recording kept.
    EXPECT_EQ(importer::kLongestImport, store::kLongestRecording);
    // The limit lies between 37 and 38 hours of 16 kHz samples.
    EXPECT_EQ(importer::kLongestImport / (16'000 * 3600), 37u);
}

// A file cut short while it is being read: the clip holds what was decoded, and the page is told so in
// the "done" status.
TEST(RunImport, AFileThatShrinksMeanwhileGivesTheClipOfWhatWasRead) {
    ImportRig rig;
    const fs::path file = rig.dir.path() / "talk.flac";
    // A copy, so shrinking it leaves the shared long_file() intact for other tests.
    fs::copy_file(long_file(), file);
    rig.speech.script({"one", "two", "three"});
    rig.speech.hold();
    auto ctx = rig.context();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(importer::import_file(ctx, file.string()));
    // The first chunk is being transcribed: the file has been read a little beyond it.
    ASSERT_TRUE(rig.speech.wait_until_busy(60s));
    // Halved while the worker is blocked in its first chunk, so later reads hit the new end.
    fs::resize_file(file, fs::file_size(file) / 2);
    rig.speech.release();
    ASSERT_TRUE(rig.wait_idle(60s));
    const std::string err = testing::internal::GetCapturedStderr();
    const auto clips = rig.clips.get();
    ASSERT_EQ(clips.size(), 1u) << err;
    EXPECT_LT(clips[0].dur, "2:19");
    // Durations are compared as strings, which orders correctly while both have a single-digit
    // minute.
    EXPECT_GE(clips[0].dur, "1:05");
    EXPECT_EQ(clips[0].text.substr(0, 3), "one");
    const std::string told = "the file ended after " + clips[0].dur + " of its 2:19";
    EXPECT_THAT(err, HasSubstr("[import] talk.flac: " + told + "\n"));
    const auto statuses = rig.statuses();
    ASSERT_GE(statuses.size(), 3u);
    EXPECT_EQ(statuses[statuses.size() - 2], "clip");
    // The shrink is reported as the error field of a done status, not as a failed import.
    EXPECT_EQ(statuses.back(), status("done", "1.0", "talk.flac", "\"" + told + "\""));
}

// Raw keeps the transcript only when cleanup changed it beyond spacing at the ends; cleanup off
// never calls clean.
TEST(RunImport, CleanupAndRaw) {
    struct Case {
        std::string name;
        bool cleanup;
        std::function<std::string(const std::string&)> clean;
        std::vector<std::string> transcripts;
        std::string text;
        std::optional<std::string> raw;
    };
    const Case cases[] = {
        {"cleanup off never cleans",
         false,
         [](const std::string&) { return std::string("CHANGED"); },
         {"so um yes"},
         "so um yes",
         std::nullopt},
        {"unchanged by cleanup",
         true,
         [](const std::string& t) { return t; },
         {"fine"},
         "fine",
         std::nullopt},
        {"changed by cleanup",
         true,
         [](const std::string&) { return std::string("Yes."); },
         {"so um yes"},
         "Yes.",
         "so um yes"},
        // The one rule of every clip: white space at the ends is no change worth the original.
        {"only the ends' spacing changed",
         true,
         [](const std::string& t) { return " " + t; },
         {"hi"},
         " hi",
         std::nullopt},
        {"inner spacing changed",
         true,
         [](const std::string& t) { return t == "hi there" ? std::string("hi  there") : t; },
         {"hi there"},
         "hi  there",
         "hi there"},
        // A chunk cleaned to nothing adds no separator; its raw text is still kept.
        {"cleaned to nothing", true, [](const std::string&) { return std::string(); }, {"um"}, "", "um"},
    };
    for (const auto& c : cases) {
        ImportRig rig;
        rig.cleanup = c.cleanup;
        rig.clean = c.clean;
        rig.speech.script(c.transcripts);
        const fs::path file = short_wav(rig.dir.path(), "memo.wav");
        auto ctx = rig.context();
        ASSERT_TRUE(importer::run_import(ctx, file, "memo.wav")) << c.name;
        const auto clips = rig.clips.get();
        ASSERT_EQ(clips.size(), 1u) << c.name;
        EXPECT_EQ(clips[0].text, c.text) << c.name;
        EXPECT_EQ(clips[0].raw, c.raw) << c.name;
        // The empty flag follows the final text, not the transcript.
        EXPECT_EQ(clips[0].empty, c.text.empty()) << c.name;
        // Usage is recorded only when the stored text is non-empty.
        EXPECT_EQ(rig.usage.size(), c.text.empty() ? 0u : 1u) << c.name;
    }
}

// No script, so the single chunk is transcribed as empty; the clip is still stored, flagged empty.
TEST(RunImport, NothingTranscribedStillStoresAnEmptyClip) {
    ImportRig rig;
    const fs::path file = short_wav(rig.dir.path(), "quiet.wav");
    auto ctx = rig.context();
    ASSERT_TRUE(importer::import_file(ctx, file.string()));
    ASSERT_TRUE(rig.wait_idle());
    const auto clips = rig.clips.get();
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].text, "");
    EXPECT_TRUE(clips[0].empty);
    EXPECT_FALSE(clips[0].raw);
    EXPECT_EQ(clips[0].app, "quiet.wav");
    EXPECT_FALSE(clips[0].has_audio);
    // 1.5 s is shown as 0:01.
    EXPECT_EQ(clips[0].dur, "0:01");
    EXPECT_TRUE(rig.usage.empty());
    EXPECT_EQ(rig.statuses().back(), status("done", "1.0", "quiet.wav"));
}

TEST(RunImport, Failures) {
    struct Case {
        std::string name;
        transcribe::ModelState state;
        std::string file;  // made below
        std::string error;
    };
    // Model state is judged after the decoding status, so each case shows decoding then error.
    const Case cases[] = {
        {"model loading", transcribe::ModelState::Loading, "ok.wav",
         "the transcription model is still loading \u2014 try again in a moment"},
        {"model downloading", transcribe::ModelState::Downloading, "ok.wav",
         "the transcription model is still downloading \u2014 try again once it's ready"},
        {"model failed", transcribe::ModelState::Failed, "ok.wav", "the transcription model failed to load"},
        {"not audio", transcribe::ModelState::Ready, "text.mp3", "unrecognized audio format: "},
        {"too short to convert", transcribe::ModelState::Ready, "tiny.wav", "the file contains no audio"},
    };
    for (const auto& c : cases) {
        ImportRig rig;
        rig.speech.state = c.state;
        short_wav(rig.dir.path(), "ok.wav");
        write_bytes(rig.dir.path() / "text.mp3", "just some text\n");
        // One sample at 48 kHz converts to no sample at 16 kHz.
        write_bytes(rig.dir.path() / "tiny.wav", wav_bytes(1, 1, 48000, 16, std::string("\x10\x00", 2)));
        auto ctx = rig.context();
        testing::internal::CaptureStderr();
        // import_file accepts every case; each failure happens in the worker.
        ASSERT_TRUE(importer::import_file(ctx, (rig.dir.path() / c.file).string())) << c.name;
        ASSERT_TRUE(rig.wait_idle()) << c.name;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_THAT(err, HasSubstr("[import] " + c.file + ": " + c.error)) << c.name;
        const auto statuses = rig.statuses();
        ASSERT_EQ(statuses.size(), 2u) << c.name;
        EXPECT_EQ(statuses[0], status("decoding", "0.0", c.file)) << c.name;
        EXPECT_THAT(statuses[1], testing::StartsWith(R"({"phase":"error","pct":0.0,"file":")" + c.file +
                                                     R"(","error":")" + c.error))
            << c.name;
        EXPECT_TRUE(rig.clips.get().empty()) << c.name;
        // None of these failures reaches speech.
        EXPECT_TRUE(rig.speech.chunk_sizes().empty()) << c.name;
    }
}

// A pipeline step that throws (here the cleanup pass, out of memory) ends the import like any failure:
// one line, the error status for the page, the claim released for the next drop.
TEST(RunImport, AStepThatThrowsIsAFailedImport) {
    ImportRig rig;
    const fs::path file = short_wav(rig.dir.path(), "memo.wav");
    // Two entries because the transcript index runs across imports: the retry below makes the
    // second call and takes "spoken" from entry 1.
    rig.speech.script({"spoken", "spoken"});
    rig.cleanup = true;
    rig.clean = [](const std::string&) -> std::string { throw std::runtime_error("cleanup broke"); };
    auto ctx = rig.context();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(importer::import_file(ctx, file.string()));
    ASSERT_TRUE(rig.wait_idle());
    // A thrown exception is logged as "<name> failed: <what>", unlike the "<name>: <reason>" of
    // other failures.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[import] memo.wav failed: cleanup broke\n");
    EXPECT_THAT(rig.statuses(), ElementsAre(status("decoding", "0.0", "memo.wav"),
                                            status("error", "0.0", "memo.wav", "\"cleanup broke\"")));
    EXPECT_TRUE(rig.clips.get().empty());

    // clean is reached through the rig, so the new function applies to the same context.
    rig.clean = [](const std::string& t) { return t; };
    ASSERT_TRUE(importer::import_file(ctx, file.string())) << "the next drop is taken";
    ASSERT_TRUE(rig.wait_idle());
    ASSERT_EQ(rig.clips.get().size(), 1u);
    EXPECT_EQ(rig.clips.get()[0].text, "spoken");
}

// A clip file that cannot be written: the import ends in its error with the reason, after the one report
// of the clip not kept; no clip is announced, none is left in the history to be written later, and the
// drop can be tried again once the disk takes it.
TEST(ImportWorker, UnwritableClipFileEndsInAnErrorAndNoClip) {
    ImportRig rig;
    rig.speech.script({"not kept", "stored now"});
    // A directory in the way of the temporary sibling makes the clip file unwritable.
    fs::create_directory(rig.dir.path() / "clips.tmp");  // the sibling cannot be created
    // Two extensions; the last one, .wav, decides the type.
    const fs::path file = short_wav(rig.dir.path(), "memo.mp3.wav");
    auto ctx = rig.context();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(importer::import_file(ctx, file.string()));
    ASSERT_TRUE(rig.wait_idle());
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string cause = "save clips: Is a directory";
    const std::string reason = "the transcript could not be saved: " + cause;
    EXPECT_THAT(err, HasSubstr(" not kept: " + cause + "\n"));
    EXPECT_THAT(err, HasSubstr("[import] memo.mp3.wav: " + reason + "\n"));
    const auto statuses = rig.statuses();
    ASSERT_EQ(statuses.size(), 4u);
    EXPECT_EQ(statuses[0], status("decoding", "0.0", "memo.mp3.wav"));
    EXPECT_EQ(statuses[1], status("transcribing", "1.0", "memo.mp3.wav"));
    EXPECT_EQ(statuses[2], "clip-not-kept");
    EXPECT_EQ(statuses[3], status("error", "0.0", "memo.mp3.wav", "\"" + reason + "\""));
    // The clip id is random, so it is read back from the event to rebuild the expected payload.
    const std::string id = velnor::parse_json_strict(rig.events.events()[2].payload)->at("id");
    EXPECT_EQ(rig.events.events()[2].payload, store::not_kept_json(id, cause));
    EXPECT_TRUE(rig.clips.get().empty());
    EXPECT_FALSE(fs::exists(rig.dir.path() / "clips.json"));
    EXPECT_TRUE(rig.usage.empty());

    // With the directory gone the write can succeed, and the retry's clip ("stored now", call
    // index 1) must be the only one saved.
    fs::remove(rig.dir.path() / "clips.tmp");
    ASSERT_TRUE(importer::import_file(ctx, file.string()));
    ASSERT_TRUE(rig.wait_idle());
    const auto stored = store::load_clips(rig.dir.path());
    ASSERT_EQ(stored.size(), 1u) << "the failed import's clip does not come back with the next write";
    EXPECT_EQ(stored[0].text, "stored now");
    EXPECT_EQ(rig.statuses().back(), status("done", "1.0", "memo.mp3.wav"));
}

// A trailing slash is ignored; paths with no usable last component fall back to "audio".
TEST(DisplayName, LastComponentOrAudio) {
    const std::pair<std::string, std::string> cases[] = {
        {"/home/u/Talk.WAV", "Talk.WAV"},
        {"rel/dir/x.mp3", "x.mp3"},
        {"x.mp3", "x.mp3"},
        {"/tmp/a.wav/", "a.wav"},
        {"/", "audio"},
        {"", "audio"},
        {"/tmp/..", "audio"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(importer::display_name(path), name) << path;
}

// Damaged and hostile files through the worker and the real decoder: each ends in its error status (or in
// the clip of the audio before the damage), a refusal leaves the history and clips.json as they were,
// and the worker is free for the next file.
TEST(ImportWorker, HostileFilesEndInTheirErrorAndLeaveTheHistory) {
    ImportRig rig;
    const auto files = make_hostile_files(rig.dir.path());
    // A clip saved first so clips.json exists and each refusal can be checked to leave its bytes
    // unchanged.
    ASSERT_TRUE(store::add_clip({rig.dir.path(), rig.clips, rig.events},
                                {"r1", "kept", std::nullopt, false, std::string("Mail"), true, "0:03", 1000},
                                "dictation", store::IfUnwritten::Keep));
    auto ctx = rig.context();
    for (const auto& f : files) {
        // Snapshots taken per file, so each check covers only that file's import.
        const std::string history = read_bytes(rig.dir.path() / "clips.json");
        const std::size_t clips_before = rig.clips.get().size();
        const std::size_t events_before = rig.events.events().size();
        testing::internal::CaptureStderr();
        ASSERT_TRUE(importer::import_file(ctx, (rig.dir.path() / f.name).string())) << f.name;
        ASSERT_TRUE(rig.wait_idle()) << f.name;
        const std::string err = testing::internal::GetCapturedStderr();
        const auto statuses = rig.statuses();
        ASSERT_GT(statuses.size(), events_before) << f.name;
        EXPECT_EQ(statuses[events_before], status("decoding", "0.0", f.name)) << f.name;
        // An empty expected error means the file decodes up to its damage and yields a clip of
        // that length.
        if (!f.error.empty()) {
            ASSERT_EQ(statuses.size(), events_before + 2) << f.name;
            EXPECT_THAT(statuses.back(), testing::StartsWith(R"({"phase":"error","pct":0.0,"file":")" +
                                                             f.name + R"(","error":")" + f.error))
                << f.name;
            EXPECT_THAT(err, HasSubstr("[import] " + f.name + ": " + f.error)) << f.name;
            EXPECT_EQ(read_bytes(rig.dir.path() / "clips.json"), history) << f.name;
            EXPECT_EQ(rig.clips.get().size(), clips_before) << f.name;
        } else {
            EXPECT_EQ(statuses.back(), status("done", "1.0", f.name)) << f.name << "\n" << err;
            ASSERT_EQ(rig.clips.get().size(), clips_before + 1) << f.name;
            // The new clip is at the front of the list.
            EXPECT_EQ(rig.clips.get()[0].dur, f.dur) << f.name;
            EXPECT_EQ(store::load_clips(rig.dir.path()), rig.clips.get()) << f.name;
        }
    }
    // The clip saved first remains last after every import.
    EXPECT_EQ(rig.clips.get().back().text, "kept");
}

// Running out of memory in the middle of an import ends that import with an error, not the program.
TEST(ImportWorker, RunningOutOfMemoryEndsTheImportOnly) {
    ImportRig rig;
    const fs::path file = short_wav(rig.dir.path(), "big.wav");
    auto ctx = rig.context();
    // Throwing bad_alloc from transcription stands in for memory running out during the import.
    ctx.speech.transcribe = [](std::vector<float>) -> std::string { throw std::bad_alloc(); };
    testing::internal::CaptureStderr();
    ASSERT_TRUE(importer::import_file(ctx, file.string()));
    ASSERT_TRUE(rig.wait_idle());
    // Out of memory gets its own message rather than the "failed:" line of other exceptions.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[import] big.wav: not enough memory to import the file\n");
    EXPECT_THAT(rig.statuses(),
                ElementsAre(status("decoding", "0.0", "big.wav"),
                            status("error", "0.0", "big.wav", "\"not enough memory to import the file\"")));
    EXPECT_TRUE(rig.clips.get().empty());
}
