#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <new>
#include <set>
#include <thread>

#include "audio/audio.hpp"
#include "dictation/flow.hpp"
#include "platform/fake/escape_grab/fake_escape_grab.hpp"
#include "platform/fake/shell/fake_shell.hpp"
#include "store/add_clip.hpp"
#include "store/clips.hpp"
#include "store/paths.hpp"
#include "store/wav.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using transcribe::ModelState;

TEST(DictationText, Level) {
    EXPECT_EQ(dictation::level_json(0.0f), "0.0");
    EXPECT_EQ(dictation::level_json(0.1f), "0.1");
    EXPECT_EQ(dictation::level_json(1.0f), "1.0");
    EXPECT_EQ(dictation::level_json(std::nanf("")), "null");
}

// One application's worth of state around the flow, with the services recorded.
struct Rig {
    std::filesystem::path data = std::filesystem::path(::testing::TempDir()) /
                                 ("velnor-dictation-" + std::to_string(::getpid()) + "-" +
                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    platform::fake::FakeShell shell;
    std::atomic<bool> is_recording{false};
    std::atomic<std::uint32_t> seq{0};
    velnor::Guarded<bool> assistant_mode;
    velnor::Guarded<std::optional<std::string>> front_app;
    store::ClipList clips;

    std::string mic = "authorized";
    std::atomic<ModelState> model{ModelState::Ready};
    std::string transcript = "hello world";
    std::atomic<int> failing_transcriptions{0};  // that many throw, as the recogniser out of memory does
    std::function<std::string(std::vector<float>)> speech;  // instead of the one transcript
    std::function<std::string(const std::string&)> clean;
    bool cleanup_on = false;
    std::vector<float> captured = std::vector<float>(16000, 0.25f);
    std::function<void()> transcribing;  // runs inside each transcription
    std::atomic<bool> lost{false};       // the capture's lost cell
    std::atomic<bool> journal_failed{false};

    std::mutex mutex;
    std::vector<std::optional<std::filesystem::path>> capture_starts;
    std::vector<std::uint64_t> journal_keep_free;
    std::shared_ptr<audio::RecordingFeed> feed;  // the running capture's, as the engine gets it
    std::vector<std::string> typed, usage;
    std::atomic<int> workers_done{0};
    std::chrono::milliseconds wav_delay{0};
    // At each typing: the clips in clips.json, whether the journal was still there, the usage events.
    std::vector<std::size_t> stored_when_typed;
    std::vector<bool> journal_when_typed;
    std::vector<std::size_t> usage_when_typed;

    std::shared_ptr<dictation::Dictation> flow;
    // Escape as the shortcut service hands it over: pressed while taken, it cancels what the HUD shows.
    platform::fake::FakeEscapeGrab escape{[this] { flow->cancel_shown(); }};

    Rig() {
        std::filesystem::remove_all(data);
        EXPECT_TRUE(shell.create_window({.label = "main", .page = "index.html", .size = {940, 620}}));
        EXPECT_TRUE(shell.create_window({.label = "hud", .page = "hud.html", .size = {200, 80}}));
        dictation::Services s;
        s.shell = &shell;
        s.escape = &escape;
        s.mic_status = [this] { return mic; };
        s.start_capture = [this](std::optional<audio::JournalTarget> journal,
                                 std::shared_ptr<audio::RecordingFeed> given) {
            std::lock_guard lock(mutex);
            capture_starts.push_back(journal ? std::optional(journal->path) : std::nullopt);
            if (journal) journal_keep_free.push_back(journal->keep_free);
            feed = std::move(given);
        };
        s.stop_capture = [this] {
            std::lock_guard lock(mutex);
            if (feed) feed->end();
            return captured;
        };
        s.level = [] { return 0.5f; };
        s.capture_lost = [this] { return lost.load(); };
        s.journal_failed = [this] { return journal_failed.load(); };
        s.frontmost_app = [] { return std::optional<std::string>("Text Editor"); };
        s.model_state = [this] { return model.load(); };
        s.transcribe = [this](std::vector<float> samples) {
            if (transcribing) transcribing();
            if (failing_transcriptions.fetch_sub(1) > 0) throw std::bad_alloc();
            return speech ? speech(std::move(samples)) : transcript;
        };
        s.cleanup_enabled = [this] { return cleanup_on; };
        s.maybe_clean = [this](std::string text) { return clean ? clean(text) : text; };
        s.data_dir = [this] { return std::optional<std::filesystem::path>(data); };
        s.clips = &clips;
        s.save_wav = [this](store::WavWriter& wav) {
            std::this_thread::sleep_for(wav_delay);
            return wav.commit();
        };
        s.usage_event = [this](std::string_view e) {
            std::lock_guard lock(mutex);
            usage.emplace_back(e);
        };
        s.type_text = [this](const std::string& text) -> velnor::Status {
            std::lock_guard lock(mutex);
            stored_when_typed.push_back(store::load_clips(data).size());
            journal_when_typed.push_back(!capture_starts.empty() && capture_starts.back() &&
                                         std::filesystem::exists(*capture_starts.back()));
            usage_when_typed.push_back(usage.size());
            typed.push_back(text);
            ++workers_done;
            return {};
        };
        dictation::Timings timings;
        timings.not_kept_notice = 600ms;
        flow = dictation::Dictation::create({is_recording, seq, assistant_mode, front_app}, std::move(s),
                                            timings);
    }
    ~Rig() {
        std::this_thread::sleep_for(350ms);  // delayed hides of this test end before the rig goes
        std::filesystem::remove_all(data);
    }

    std::vector<velnor::RecordedEvent> events(const std::string& name) const {
        std::vector<velnor::RecordedEvent> out;
        for (auto& e : shell.delivered()) {
            if (e.event == name) out.push_back(e);
        }
        return out;
    }
    // The journal the n-th capture was started with.
    std::filesystem::path journal(std::size_t n = 0) {
        std::lock_guard lock(mutex);
        return capture_starts.at(n).value();
    }
    // Stands in for the capture engine, which creates the journal.
    std::filesystem::path touch_journal(std::size_t n = 0) {
        const auto path = journal(n);
        std::ofstream(path) << "VLJ1";
        return path;
    }
    std::shared_ptr<audio::RecordingFeed> running_feed() {
        std::lock_guard lock(mutex);
        return feed;
    }
    // The names of these events, in the order they were sent.
    std::vector<std::string> sequence(const std::set<std::string>& names) const {
        std::vector<std::string> out;
        for (const auto& e : shell.delivered()) {
            if (names.contains(e.event)) out.push_back(e.event);
        }
        return out;
    }
    // Keeps the first transcription from ending until `open` is called: its worker stays on "transcribing".
    struct Gate {
        std::promise<void> entered_promise, opened;
        std::future<void> entered = entered_promise.get_future();
        std::shared_future<void> open_future = opened.get_future().share();
        std::atomic<int> transcriptions{0};
        void open() { opened.set_value(); }
    };
    void hold_first_transcription(Gate& gate) {
        transcribing = [&gate] {
            if (gate.transcriptions++ != 0) return;
            gate.entered_promise.set_value();
            gate.open_future.wait();
        };
    }
    // Waits for the worker's last step, the clip event.
    bool wait_clip(size_t count = 1) const {
        for (int i = 0; i < 300; ++i) {
            if (events("clip").size() >= count) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

TEST(DictationFlow, BeginPlacesTheHudAndStartsTheCapture) {
    Rig rig;
    // Panels along the left and bottom edges: the HUD sits above the bottom one, centred between them.
    rig.shell.monitor = platform::Monitor{{-1920, 0, 1920, 1080}, {-1792, 0, 1792, 984}, 2.0};
    rig.flow->begin_recording(false);
    EXPECT_TRUE(rig.is_recording);
    EXPECT_EQ(rig.seq, 1u);
    auto hud = rig.shell.window("hud");
    ASSERT_TRUE(hud);
    EXPECT_TRUE(hud->visible);
    EXPECT_EQ(hud->x, -1792 + (1792 - 200) / 2);
    EXPECT_EQ(hud->y, 984 - 80 - 88);
    EXPECT_EQ(rig.events("hud-open").size(), 1u);
    EXPECT_EQ(rig.events("phase").front().payload, "\"recording\"");
    EXPECT_EQ(rig.events("mode").front().payload, "\"dictation\"");
    EXPECT_EQ(rig.events("meta").front().payload, "\"Text Editor\"");
    EXPECT_EQ(rig.front_app.get(), "Text Editor");
    {
        std::lock_guard lock(rig.mutex);
        ASSERT_EQ(rig.capture_starts.size(), 1u);
        ASSERT_TRUE(rig.capture_starts[0]);
        EXPECT_EQ(rig.capture_starts[0]->parent_path(), rig.data / "recordings");
        EXPECT_TRUE(store::journal_id(*rig.capture_starts[0])) << *rig.capture_starts[0];
        // The journal leaves the room of what the recording still writes beside it.
        ASSERT_EQ(rig.journal_keep_free.size(), 1u);
        EXPECT_EQ(rig.journal_keep_free[0], store::journal_keep_free(rig.data));
    }
    EXPECT_TRUE(std::filesystem::is_directory(rig.data / "recordings"));
    std::this_thread::sleep_for(100ms);
    auto levels = rig.events("level");
    EXPECT_GE(levels.size(), 2u);
    EXPECT_EQ(levels.front().payload, "0.5");

    // A second start while recording changes nothing.
    rig.flow->begin_recording(false);
    EXPECT_EQ(rig.seq, 1u);
    EXPECT_EQ(rig.events("hud-open").size(), 1u);
    rig.flow->cancel_dictation();
}

// The meter tells the HUD when the capture stops hearing and when it hears again, once each time; a
// recording that never loses its microphone sends no such word.
TEST(DictationFlow, TheHudIsToldWhenTheMicrophoneIsLost) {
    Rig rig;
    const auto told = [&] {
        std::vector<std::string> payloads;
        for (const auto& e : rig.events("mic-lost")) {
            EXPECT_EQ(e.window, "hud");
            payloads.push_back(e.payload);
        }
        return payloads;
    };
    const auto wait_told = [&](std::size_t n) {
        for (int i = 0; i < 300 && told().size() < n; ++i) std::this_thread::sleep_for(10ms);
        return told();
    };
    rig.flow->begin_recording(false);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(told().empty());
    rig.lost = true;
    EXPECT_EQ(wait_told(1), std::vector<std::string>{"true"});
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(told().size(), 1u) << "said once";
    rig.lost = false;
    EXPECT_EQ(wait_told(2), (std::vector<std::string>{"true", "false"}));
    rig.lost = true;
    EXPECT_EQ(wait_told(3).size(), 3u);
    rig.flow->end_recording();
    ASSERT_TRUE(rig.wait_clip());
    EXPECT_EQ(rig.events("clip").size(), 1u) << "what was captured is still a clip";

    rig.lost = false;
    rig.flow->begin_recording(false);
    std::this_thread::sleep_for(150ms);
    rig.flow->cancel_dictation();
    EXPECT_EQ(told().size(), 3u);
}

// The meter tells the HUD at once, and once, when the disk stops taking the dictation: its journal stopped
// (the capture's cell), or its WAV file, written as it is spoken, cannot be. A dictation the disk takes
// sends no such word, nor does the next one after a failed one.
TEST(DictationFlow, TheHudIsToldWhenTheDiskStopsTakingTheDictation) {
    for (const char* what : {"journal", "recording", "nothing"}) {
        SCOPED_TRACE(what);
        Rig rig;
        const auto told = [&] {
            std::vector<std::string> payloads;
            for (const auto& e : rig.events("save-failed")) {
                EXPECT_EQ(e.window, "hud");
                payloads.push_back(e.payload);
            }
            return payloads;
        };
        rig.flow->begin_recording(false);
        const std::string id = *store::journal_id(rig.journal());
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(told().empty());
        if (std::string(what) == "journal") rig.journal_failed = true;
        // A directory where the WAV file's sibling goes: the first block heard cannot be written.
        if (std::string(what) == "recording") {
            std::filesystem::create_directories(rig.data / "recordings" / (id + ".tmp"));
        }
        rig.running_feed()->append(std::vector<float>(1600, 0.5f));
        const bool failing = std::string(what) != "nothing";
        EXPECT_EQ(testsupport::wait_until([&] { return !told().empty(); }, 3s), failing);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(told(), failing ? std::vector<std::string>{"true"} : std::vector<std::string>{});
        rig.flow->end_recording();
        ASSERT_TRUE(rig.wait_clip());

        rig.journal_failed = false;
        rig.flow->begin_recording(false);
        std::this_thread::sleep_for(150ms);
        rig.flow->cancel_dictation();
        EXPECT_EQ(told().size(), failing ? 1u : 0u) << "the next dictation is whole again";
        // Its notice, if any, is over before the rig goes.
        ASSERT_TRUE(testsupport::wait_until([&] { return !rig.shell.window("hud")->visible; }, 5s));
    }
}

TEST(DictationFlow, NothingStartsWithoutTheMicrophoneOrForTheAssistant) {
    for (const char* mic : {"denied", "undetermined"}) {
        Rig rig;
        rig.mic = mic;
        rig.flow->begin_recording(false);
        EXPECT_FALSE(rig.is_recording) << mic;
        EXPECT_EQ(rig.seq, 0u);
        EXPECT_TRUE(rig.shell.delivered().empty());
    }
    Rig rig;
    rig.flow->begin_recording(true);
    EXPECT_FALSE(rig.is_recording);
    rig.flow->end_recording();  // idle: nothing
    rig.flow->cancel_dictation();
    EXPECT_TRUE(rig.shell.delivered().empty());
}

TEST(DictationFlow, WorkerOutcomes) {
    struct Case {
        const char* what;
        std::string mic;
        ModelState model;
        std::vector<float> samples;
        std::string transcript;
        bool cleanup;
        std::function<std::string(const std::string&)> clean;
        std::string text;
        std::optional<std::string> raw;
        bool empty;
        bool keep_audio;  // a transcript, or speech made before the model was ready
    };
    const std::vector<float> speech(32000, 0.1f), zeros(16000, 0.0f);
    const Case cases[] = {
        {"plain transcript",
         "authorized",
         ModelState::Ready,
         speech,
         "hello",
         false,
         {},
         "hello",
         {},
         false,
         true},
        {"silence and denied",
         "denied",
         ModelState::Ready,
         {},
         "x",
         false,
         {},
         dictation::kNoMicrophoneText,
         {},
         true,
         false},
        {"zeros, authorised", "authorized", ModelState::Ready, zeros, "", false, {}, "", {}, true, false},
        {"no samples", "authorized", ModelState::Ready, {}, "never", false, {}, "", {}, true, false},
        {"downloading",
         "authorized",
         ModelState::Downloading,
         speech,
         "x",
         false,
         {},
         dictation::kDownloadingText,
         {},
         true,
         true},
        {"loading",
         "authorized",
         ModelState::Loading,
         speech,
         "x",
         false,
         {},
         dictation::kLoadingText,
         {},
         true,
         true},
        {"failed",
         "authorized",
         ModelState::Failed,
         speech,
         "x",
         false,
         {},
         dictation::kFailedText,
         {},
         true,
         true},
        {"cleanup changes white space only",
         "authorized",
         ModelState::Ready,
         speech,
         " um hello ",
         true,
         [](const std::string&) { return "um hello"; },
         "um hello",
         {},
         false,
         true},
        {"cleanup changes words", "authorized", ModelState::Ready, speech, " um hello ", true,
         [](const std::string&) { return "Hello."; }, "Hello.", std::string(" um hello "), false, true},
        {"cleanup off",
         "authorized",
         ModelState::Ready,
         speech,
         "um",
         false,
         [](const std::string&) { return "changed"; },
         "um",
         {},
         false,
         true},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.mic = c.mic;
        rig.model = c.model;
        rig.transcript = c.transcript;
        rig.cleanup_on = c.cleanup;
        rig.clean = c.clean;
        auto outcome = rig.flow->outcome_for(c.samples);
        EXPECT_EQ(outcome.text, c.text) << c.what;
        EXPECT_EQ(outcome.raw, c.raw) << c.what;
        EXPECT_EQ(outcome.empty, c.empty) << c.what;
        EXPECT_EQ(outcome.keep_audio, c.keep_audio) << c.what;
    }
}

// A dictation longer than one chunk of an import (65 s) is transcribed in the import's chunks, each
// transcript cleaned on its own and the texts joined as an import joins them; up to 65 s it is one piece.
TEST(DictationFlow, LongDictationsAreTranscribedInTheImportsChunks) {
    struct Case {
        const char* what;
        std::size_t samples;
        std::vector<std::string> transcripts;  // chunk by chunk
        bool cleanup;
        std::vector<std::size_t> chunks;
        std::string text;
        std::optional<std::string> raw;
    };
    // Digital silence: every window is as quiet, so each cut is the middle of the earliest one.
    const Case cases[] = {
        {"65 s is one piece", 1'040'000, {"all of it"}, false, {1'040'000}, "all of it", {}},
        {"one sample more is two chunks",
         1'040'001,
         {"first", "second"},
         false,
         {880'080, 159'921},
         "first second",
         {}},
        {"a chunk without speech adds nothing",
         2'000'000,
         {"one", "", "three"},
         false,
         {880'080, 880'080, 239'840},
         "one three",
         {}},
        {"each chunk cleaned on its own",
         2'000'000,
         {"um one", "two", "um three"},
         true,
         {880'080, 880'080, 239'840},
         "One. Two. Three.",
         std::string("um one two um three")},
        {"one piece cleaned whole", 1'040'000, {"um one"}, true, {1'040'000}, "One.", std::string("um one")},
    };
    for (const Case& c : cases) {
        Rig rig;
        std::vector<std::size_t> sizes;
        rig.speech = [&](std::vector<float> samples) {
            const std::size_t k = sizes.size();
            sizes.push_back(samples.size());
            return k < c.transcripts.size() ? c.transcripts[k] : std::string();
        };
        rig.cleanup_on = c.cleanup;
        rig.clean = [](const std::string& heard) {
            std::string text = heard.substr(heard.starts_with("um ") ? 3 : 0);
            if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
            return text + ".";
        };
        auto outcome = rig.flow->outcome_for(std::vector<float>(c.samples, 0.0f));
        EXPECT_EQ(sizes, c.chunks) << c.what;
        EXPECT_EQ(outcome.text, c.text) << c.what;
        EXPECT_EQ(outcome.raw, c.raw) << c.what;
        EXPECT_FALSE(outcome.empty) << c.what;
    }
}

TEST(DictationFlow, AFinishedRecordingBecomesAStoredTypedClip) {
    Rig rig;
    rig.flow->begin_recording(false);
    const auto journal = rig.touch_journal();
    rig.flow->end_recording();
    EXPECT_FALSE(rig.is_recording);
    EXPECT_EQ(rig.events("phase").back().payload, "\"transcribing\"");
    ASSERT_TRUE(rig.wait_clip());

    auto clips = rig.clips.get();
    ASSERT_EQ(clips.size(), 1u);
    const store::ClipRecord& clip = clips[0];
    EXPECT_EQ(clip.id, store::journal_id(journal)) << "the clip is named as its journal";
    EXPECT_EQ(clip.created_at, store::stamp_of(clip.id)->created_at);
    EXPECT_EQ(clip.text, "hello world");
    EXPECT_FALSE(clip.empty);
    EXPECT_EQ(clip.app, "Text Editor");
    EXPECT_TRUE(clip.has_audio);
    EXPECT_EQ(clip.dur, "0:01");
    EXPECT_TRUE(std::filesystem::exists(rig.data / "recordings" / (clip.id + ".wav")));
    EXPECT_FALSE(std::filesystem::exists(journal)) << "removed once WAV and clip are on disk";
    EXPECT_EQ(store::load_clips(rig.data), clips);
    EXPECT_EQ(rig.events("clip").back().payload, store::clip_json(clip));
    {
        std::lock_guard lock(rig.mutex);
        EXPECT_EQ(rig.typed, std::vector<std::string>{"hello world"});
        EXPECT_EQ(rig.usage, std::vector<std::string>{"dictation"});
    }
    EXPECT_EQ(rig.events("dismiss").size(), 1u);
    std::this_thread::sleep_for(50ms);  // the hide came 270 ms after the dismissal, before typing
    EXPECT_FALSE(rig.shell.window("hud")->visible);
    EXPECT_EQ(rig.events("hud-close").size(), 1u);
}

// A recording that starts while the previous one is still being transcribed has a journal of its own: the
// previous worker removes only its own journal, and the new one lives on until its own clip is stored.
TEST(DictationFlow, BackToBackRecordingsKeepTheirOwnJournals) {
    Rig rig;
    Rig::Gate gate;
    rig.hold_first_transcription(gate);
    rig.flow->begin_recording(false);
    const auto first = rig.touch_journal(0);
    rig.flow->end_recording();
    gate.entered.wait();
    rig.flow->begin_recording(false);
    const auto second = rig.touch_journal(1);
    EXPECT_NE(first, second);
    gate.open();
    ASSERT_TRUE(rig.wait_clip(1));
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_TRUE(std::filesystem::exists(second)) << "the running recording's journal is not the worker's";
    rig.flow->end_recording();
    ASSERT_TRUE(rig.wait_clip(2));
    EXPECT_FALSE(std::filesystem::exists(second));
    const auto clips = rig.clips.get();
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_EQ(clips[0].id, store::journal_id(second));
    EXPECT_EQ(clips[1].id, store::journal_id(first));
}

// The second of two quick recordings is transcribed first: its text still waits for the first one's, so
// the two arrive in the order they were spoken and never interleave. A worker that fails does not hold
// the next one up.
TEST(DictationFlow, TextsAreTypedInTheOrderTheRecordingsEnded) {
    Rig rig;
    std::promise<void> first_transcribing, release_first;
    std::shared_future<void> released = release_first.get_future().share();
    std::atomic<int> transcriptions{0};
    rig.speech = [&](std::vector<float>) -> std::string {
        if (transcriptions++ != 0) return "second";
        first_transcribing.set_value();
        released.wait();
        return "first";
    };
    rig.flow->begin_recording(false);
    rig.flow->end_recording();
    first_transcribing.get_future().wait();
    rig.flow->begin_recording(false);
    rig.flow->end_recording();
    ASSERT_TRUE(testsupport::wait_until([&] { return rig.clips.get().size() == 1; }, 5s));
    std::this_thread::sleep_for(500ms);  // past the pause after which it would type
    {
        std::lock_guard lock(rig.mutex);
        EXPECT_TRUE(rig.typed.empty()) << rig.typed.front();
    }
    release_first.set_value();
    ASSERT_TRUE(rig.wait_clip(2));
    {
        std::lock_guard lock(rig.mutex);
        EXPECT_EQ(rig.typed, (std::vector<std::string>{"first", "second"}));
    }

    rig.failing_transcriptions = 1;
    rig.speech = nullptr;
    for (int i = 0; i < 2; ++i) {
        rig.flow->begin_recording(false);
        rig.flow->end_recording();
    }
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            std::lock_guard lock(rig.mutex);
            return rig.typed.size() == 3;
        },
        5s));
}

// A clip or WAV file that cannot be written: the text is still typed, the failure is logged once with its
// causes and told to the pages before the clip, and the journal stays for the next start.
TEST(DictationFlow, ARecordingNotKeptIsToldAndKeepsItsJournal) {
    Rig rig;
    rig.flow->begin_recording(false);
    const auto journal = rig.touch_journal();
    const std::string id = *store::journal_id(journal);
    // Directories where the temporary siblings of the WAV file and the clip file go.
    std::filesystem::create_directories(rig.data / "recordings" / (id + ".tmp"));
    std::filesystem::create_directories(rig.data / "clips.tmp");
    testing::internal::CaptureStderr();
    rig.flow->end_recording();
    ASSERT_TRUE(rig.wait_clip());
    const std::string cause = "recording: Is a directory; save clips: Is a directory";
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[store] dictation " + id + " not kept: " + cause + "\n");
    EXPECT_TRUE(std::filesystem::exists(journal));
    EXPECT_FALSE(std::filesystem::exists(rig.data / "clips.json"));
    const auto clips = rig.clips.get();
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_FALSE(clips[0].has_audio);
    std::vector<std::string> order;
    for (const auto& e : rig.shell.delivered()) {
        if (e.event == "clip" || e.event == "clip-not-kept") order.push_back(e.event);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"clip-not-kept", "clip"}));
    EXPECT_EQ(rig.events("clip-not-kept").at(0).payload, store::not_kept_json(id, cause));
    {
        std::lock_guard lock(rig.mutex);
        EXPECT_EQ(rig.typed, std::vector<std::string>{"hello world"});
    }
    // The HUD's notice is over before the rig goes.
    ASSERT_TRUE(testsupport::wait_until([&] { return !rig.shell.window("hud")->visible; }, 5s));
}

// A finished recording that did not reach the disk: the HUD, dismissed as always, hears it after its
// dismissal and stays up for the notice before it goes; a newer recording that starts meanwhile keeps it.
TEST(DictationFlow, TheHudStaysToSayARecordingWasNotKept) {
    Rig rig;
    const std::set<std::string> names = {"dismiss", "clip-not-kept", "clip", "hud-close"};
    std::filesystem::create_directories(rig.data / "clips.tmp");
    rig.flow->begin_recording(false);
    rig.flow->end_recording();
    ASSERT_TRUE(rig.wait_clip());
    // Typed and announced 280 ms after the dismissal; a kept recording's HUD would be gone by now.
    EXPECT_EQ(rig.sequence(names), (std::vector<std::string>{"dismiss", "clip-not-kept", "clip"}));
    EXPECT_TRUE(rig.shell.window("hud")->visible);
    ASSERT_TRUE(testsupport::wait_until([&] { return !rig.events("hud-close").empty(); }, 5s));
    EXPECT_EQ(rig.sequence(names),
              (std::vector<std::string>{"dismiss", "clip-not-kept", "clip", "dismiss", "hud-close"}));
    EXPECT_FALSE(rig.shell.window("hud")->visible);

    rig.flow->begin_recording(false);
    rig.flow->end_recording();
    ASSERT_TRUE(rig.wait_clip(2));
    rig.flow->begin_recording(false);  // during the notice
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(rig.events("hud-close").size(), 1u) << "the newer recording owns the HUD";
    EXPECT_TRUE(rig.shell.window("hud")->visible);
    rig.flow->cancel_dictation();
    ASSERT_TRUE(testsupport::wait_until([&] { return !rig.shell.window("hud")->visible; }, 5s));
}

// A worker whose transcription throws ends with one line: the HUD goes away, the journal stays for the
// next start's recovery, and the next dictation works.
TEST(DictationFlow, AFailingWorkerDismissesTheHudAndKeepsTheJournal) {
    Rig rig;
    rig.failing_transcriptions = 1;
    testing::internal::CaptureStderr();
    rig.flow->begin_recording(false);
    const auto journal = rig.touch_journal();
    rig.flow->end_recording();
    bool closed = false;
    for (int i = 0; i < 300 && !closed; ++i) {
        closed = !rig.events("hud-close").empty();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[dictation] dictation worker failed: std::bad_alloc\n");
    ASSERT_TRUE(closed);
    EXPECT_FALSE(rig.shell.window("hud")->visible);
    EXPECT_EQ(rig.events("dismiss").size(), 1u);
    EXPECT_TRUE(rig.events("clip").empty());
    EXPECT_TRUE(rig.clips.get().empty());
    EXPECT_TRUE(std::filesystem::exists(journal));

    rig.flow->begin_recording(false);
    rig.flow->end_recording();
    ASSERT_TRUE(rig.wait_clip());
    EXPECT_EQ(rig.clips.get().at(0).text, "hello world");
}

// The WAV file and the history are written during the pause before typing; typing waits for them,
// also when they take longer than the pause.
TEST(DictationFlow, TheClipIsOnDiskAndTheJournalGoneBeforeItsTextIsTyped) {
    for (const auto delay : {0ms, 400ms}) {
        SCOPED_TRACE(delay.count());
        Rig rig;
        rig.wav_delay = delay;
        rig.flow->begin_recording(false);
        rig.touch_journal();
        rig.flow->end_recording();
        ASSERT_TRUE(rig.wait_clip());
        std::lock_guard lock(rig.mutex);
        ASSERT_EQ(rig.typed, std::vector<std::string>{"hello world"});
        EXPECT_EQ(rig.stored_when_typed, std::vector<std::size_t>{1});
        EXPECT_EQ(rig.journal_when_typed, std::vector<bool>{false});
        EXPECT_EQ(rig.usage_when_typed, std::vector<std::size_t>{1});
        EXPECT_TRUE(rig.clips.get().at(0).has_audio);
    }
}

// Speech made while the model is not ready is kept with its recording, for playing back: the clip holds
// the model's message and nothing is typed. Without the microphone nothing was heard, and nothing is kept.
TEST(DictationFlow, MessageClipsAreStoredButNotTyped) {
    struct Case {
        ModelState model;
        std::string mic;
        std::vector<float> captured;
        std::string text;
        bool has_audio;
    };
    const Case cases[] = {
        {ModelState::Loading, "authorized", std::vector<float>(16000, 0.25f), dictation::kLoadingText, true},
        {ModelState::Downloading, "authorized", std::vector<float>(24000, 0.25f), dictation::kDownloadingText,
         true},
        {ModelState::Failed, "authorized", std::vector<float>(8000, 0.0f), dictation::kFailedText, true},
        {ModelState::Loading, "authorized", {}, dictation::kLoadingText, false},
        {ModelState::Ready, "denied", {}, dictation::kNoMicrophoneText, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Rig rig;
        rig.model = c.model;
        rig.captured = c.captured;
        rig.flow->begin_recording(false);
        rig.mic = c.mic;  // taken away during the recording
        const auto journal = rig.touch_journal();
        rig.flow->end_recording();
        ASSERT_TRUE(rig.wait_clip());
        auto clip = rig.clips.get().at(0);
        EXPECT_EQ(clip.text, c.text);
        EXPECT_TRUE(clip.empty);
        EXPECT_EQ(clip.app, std::nullopt);
        EXPECT_EQ(clip.has_audio, c.has_audio);
        EXPECT_EQ(clip.dur, store::dur_text(c.captured.size()));
        const auto wav = rig.data / "recordings" / (clip.id + ".wav");
        if (c.has_audio) {
            ASSERT_TRUE(std::filesystem::exists(wav));
            EXPECT_EQ(std::filesystem::file_size(wav), 44 + 2 * c.captured.size());
        } else {
            EXPECT_FALSE(std::filesystem::exists(wav));
        }
        EXPECT_FALSE(std::filesystem::exists(journal));
        EXPECT_EQ(store::load_clips(rig.data), rig.clips.get());
        std::this_thread::sleep_for(350ms);  // past the pause, when text would be typed
        std::lock_guard lock(rig.mutex);
        EXPECT_TRUE(rig.typed.empty());
        EXPECT_TRUE(rig.usage.empty());
    }
}

// A long dictation is transcribed while it is spoken: each chunk as soon as the audio 65 s past its start
// has been captured, on the recording's reader (not the capture's thread), so that at release only the
// last chunk is left. The typed text is the whole recording's chunked transcription, and its WAV file
// holds all of it.
TEST(DictationFlow, ALongDictationIsTranscribedWhileItIsSpoken) {
    struct Case {
        const char* what;
        bool ready_while_spoken;
        std::vector<std::size_t> at_release;  // the chunks still to transcribe when the key is released
    };
    // Digital silence: chunks of 880,080, 880,080 and 239,840 samples.
    const Case cases[] = {
        {"model ready", true, {239'840}},
        {"model loaded just before the release", false, {880'080, 880'080, 239'840}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.model = c.ready_while_spoken ? ModelState::Ready : ModelState::Loading;
        std::mutex sizes_mutex;
        std::vector<std::size_t> sizes;
        std::vector<std::thread::id> threads;
        rig.speech = [&](std::vector<float> samples) {
            std::lock_guard lock(sizes_mutex);
            sizes.push_back(samples.size());
            threads.push_back(std::this_thread::get_id());
            return "part" + std::to_string(sizes.size());
        };
        rig.captured = std::vector<float>(40'000, 0.0f);  // what the stop answers
        rig.flow->begin_recording(false);
        std::shared_ptr<audio::RecordingFeed> feed;
        {
            std::lock_guard lock(rig.mutex);
            feed = rig.feed;
        }
        ASSERT_TRUE(feed) << "the capture is given a feed";
        // The capture delivers 1,960,000 samples in blocks of 10 ms.
        const std::vector<float> block(160, 0.0f);
        for (std::size_t i = 0; i < 1'960'000 / 160; ++i) feed->append(block);
        const std::size_t expected_live = c.ready_while_spoken ? 2 : 0;
        // The reader takes what the capture delivered, and transcribes what it may.
        for (int i = 0; i < 2000; ++i) {
            {
                std::lock_guard lock(sizes_mutex);
                if (sizes.size() >= expected_live && feed->held_bytes() < 1'000'000) break;
            }
            std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(100ms);
        std::size_t live = 0;
        {
            std::lock_guard lock(sizes_mutex);
            live = sizes.size();
            for (const auto id : threads) EXPECT_NE(id, std::this_thread::get_id());
        }
        EXPECT_EQ(live, expected_live);
        EXPECT_LT(feed->held_bytes(), 1'000'000u) << "what was read is no longer held by the capture";
        rig.model = ModelState::Ready;
        rig.flow->end_recording();
        ASSERT_TRUE(rig.wait_clip());
        {
            std::lock_guard lock(sizes_mutex);
            EXPECT_EQ(
                std::vector<std::size_t>(sizes.begin() + static_cast<std::ptrdiff_t>(live), sizes.end()),
                c.at_release);
        }
        const auto clip = rig.clips.get().at(0);
        EXPECT_EQ(clip.text, "part1 part2 part3");
        EXPECT_EQ(clip.dur, "2:05");
        EXPECT_TRUE(clip.has_audio);
        EXPECT_EQ(std::filesystem::file_size(rig.data / "recordings" / (clip.id + ".wav")),
                  44u + 2 * 2'000'000);
        std::lock_guard lock(rig.mutex);
        EXPECT_EQ(rig.typed, std::vector<std::string>{"part1 part2 part3"});
    }
}

// A cancelled recording leaves no file behind, also the WAV file that was being written.
TEST(DictationFlow, CancelLeavesNoRecordingBehind) {
    Rig rig;
    rig.flow->begin_recording(false);
    const auto journal = rig.touch_journal();
    std::shared_ptr<audio::RecordingFeed> feed;
    {
        std::lock_guard lock(rig.mutex);
        feed = rig.feed;
    }
    ASSERT_TRUE(feed);
    feed->append(std::vector<float>(16'000, 0.5f));
    const auto tmp = rig.data / "recordings" / (*store::journal_id(journal) + ".tmp");
    for (int i = 0; i < 500 && !std::filesystem::exists(tmp); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(std::filesystem::exists(tmp)) << "written as it is spoken";
    rig.flow->cancel_dictation();
    for (int i = 0; i < 500 && std::filesystem::exists(tmp); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(std::filesystem::exists(tmp));
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_TRUE(std::filesystem::is_empty(rig.data / "recordings"));
}

TEST(DictationFlow, ANewerRecordingKeepsTheHud) {
    Rig rig;
    rig.flow->begin_recording(false);
    rig.flow->end_recording();
    // The next recording starts before the first worker's delayed hide runs.
    rig.flow->begin_recording(false);
    ASSERT_TRUE(rig.wait_clip());
    std::this_thread::sleep_for(320ms);
    EXPECT_TRUE(rig.shell.window("hud")->visible);
    EXPECT_TRUE(rig.events("hud-close").empty());
    rig.flow->cancel_dictation();
    std::this_thread::sleep_for(320ms);
    EXPECT_FALSE(rig.shell.window("hud")->visible);
    EXPECT_EQ(rig.events("hud-close").size(), 1u);
}

TEST(DictationFlow, CancelDropsTheRecording) {
    Rig rig;
    rig.flow->begin_recording(false);
    const auto journal = rig.touch_journal();
    size_t phases = rig.events("phase").size();
    rig.flow->cancel_dictation();
    EXPECT_FALSE(rig.is_recording);
    EXPECT_EQ(rig.events("phase").size(), phases) << "no phase on cancel";
    EXPECT_EQ(rig.events("dismiss").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(journal));
    std::this_thread::sleep_for(350ms);
    EXPECT_TRUE(rig.clips.get().empty());
    EXPECT_TRUE(rig.events("clip").empty());
}

// Escape belongs to the HUD from a recording's start until its dismissal, whichever way it ends, and to
// the focused program otherwise; a newer recording keeps it when an older worker dismisses.
TEST(DictationFlow, EscapeIsTakenWhileTheHudShowsADictation) {
    Rig rig;
    Rig::Gate gate;
    rig.hold_first_transcription(gate);
    EXPECT_FALSE(rig.escape.press()) << "no dictation: the focused program's";

    rig.flow->begin_recording(false);
    EXPECT_TRUE(rig.escape.taken()) << "taken before the HUD shows";
    rig.flow->end_recording();
    gate.entered.wait();
    EXPECT_TRUE(rig.escape.taken()) << "while its transcription shows";
    rig.flow->begin_recording(false);
    gate.open();
    ASSERT_TRUE(rig.wait_clip(1));
    EXPECT_TRUE(rig.escape.taken()) << "the first worker's dismissal leaves it to the newer recording";
    rig.flow->end_recording();
    ASSERT_TRUE(rig.wait_clip(2));
    EXPECT_FALSE(rig.escape.taken());
    EXPECT_FALSE(rig.escape.press());
    EXPECT_EQ(rig.escape.times_taken(), 1);

    // Cancelled from the HUD's button: given back with the dismissal.
    rig.flow->begin_recording(false);
    EXPECT_TRUE(rig.escape.taken());
    rig.flow->cancel_dictation();
    EXPECT_FALSE(rig.escape.taken());
    EXPECT_EQ(rig.escape.times_taken(), 2);
    std::lock_guard lock(rig.mutex);
    EXPECT_EQ(rig.typed.size(), 2u);
}

// Escape during a recording cancels it as the HUD's Cancel does; during its transcription it drops the
// dictation at once: the HUD goes, and when the transcript comes nothing is stored, kept or typed.
TEST(DictationFlow, EscapeCancelsTheRecordingOrItsTranscription) {
    for (const bool transcribing : {false, true}) {
        SCOPED_TRACE(transcribing ? "transcribing" : "recording");
        Rig rig;
        Rig::Gate gate;
        rig.hold_first_transcription(gate);
        rig.flow->begin_recording(false);
        const auto journal = rig.touch_journal();
        {
            std::lock_guard lock(rig.mutex);
            ASSERT_TRUE(rig.feed);
            rig.feed->append(std::vector<float>(16'000, 0.5f));
        }
        const auto wav = rig.data / "recordings" / (*store::journal_id(journal) + ".tmp");
        for (int i = 0; i < 500 && !std::filesystem::exists(wav); ++i) std::this_thread::sleep_for(10ms);
        if (transcribing) {
            rig.flow->end_recording();
            gate.entered.wait();
        }
        const std::size_t phases = rig.events("phase").size();
        EXPECT_TRUE(rig.escape.press());
        EXPECT_FALSE(rig.is_recording);
        EXPECT_EQ(rig.events("dismiss").size(), 1u) << "dismissed at the key";
        EXPECT_EQ(rig.events("phase").size(), phases);
        EXPECT_FALSE(rig.escape.taken());
        EXPECT_FALSE(rig.escape.press()) << "a second Escape is the focused program's";
        if (transcribing) gate.open();
        for (int i = 0; i < 500 && (std::filesystem::exists(journal) || std::filesystem::exists(wav)); ++i)
            std::this_thread::sleep_for(10ms);
        rig.flow->cancel_shown();  // a late Escape: nothing more to cancel
        for (int i = 0; i < 500 && rig.events("hud-close").empty(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(std::filesystem::exists(journal));
        EXPECT_FALSE(std::filesystem::exists(wav));
        EXPECT_TRUE(std::filesystem::is_empty(rig.data / "recordings"));
        EXPECT_TRUE(rig.clips.get().empty());
        EXPECT_FALSE(std::filesystem::exists(rig.data / "clips.json"));
        EXPECT_TRUE(rig.events("clip").empty());
        EXPECT_EQ(rig.events("dismiss").size(), 1u);
        EXPECT_FALSE(rig.shell.window("hud")->visible);
        std::lock_guard lock(rig.mutex);
        EXPECT_TRUE(rig.typed.empty());
        EXPECT_TRUE(rig.usage.empty());
    }
}

// Escape held by another application: the dictation runs as before, with one line saying so.
TEST(DictationFlow, ADictationRunsWhenEscapeCannotBeTaken) {
    Rig rig;
    rig.escape.refuse_next_take("Escape is taken by another application");
    testing::internal::CaptureStderr();
    rig.flow->begin_recording(false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[dictation] Escape stays with the focused program: Escape is taken by another application\n");
    EXPECT_TRUE(rig.is_recording);
    EXPECT_FALSE(rig.escape.press());
    rig.flow->end_recording();
    ASSERT_TRUE(rig.wait_clip());
    std::lock_guard lock(rig.mutex);
    EXPECT_EQ(rig.typed, std::vector<std::string>{"hello world"});
}

TEST(DictationFlow, MissingWindowsSkipTheirEvents) {
    Rig rig;
    platform::fake::FakeShell bare;  // no windows at all
    dictation::Services s;
    s.shell = &bare;
    s.mic_status = [] { return std::string("authorized"); };
    s.model_state = [] { return ModelState::Loading; };
    s.clips = &rig.clips;
    auto flow =
        dictation::Dictation::create({rig.is_recording, rig.seq, rig.assistant_mode, rig.front_app}, s);
    flow->begin_recording(false);
    EXPECT_TRUE(rig.is_recording);
    flow->end_recording();
    for (int i = 0; i < 100 && rig.clips.get().empty(); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(400ms);
    ASSERT_EQ(rig.clips.get().size(), 1u);
    auto delivered = bare.delivered();
    ASSERT_EQ(delivered.size(), 1u) << "only the clip event, which goes to every page";
    EXPECT_EQ(delivered[0].event, "clip");
}

}  // namespace
