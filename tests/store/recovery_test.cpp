// Start-up recovery: journal reading, the journal's three fates, and the recovery worker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <thread>

#include <sys/stat.h>

#include "audio/audio.hpp"
#include "clip_samples.hpp"
#include "store/paths.hpp"
#include "store/recovery.hpp"

using namespace cliptest;
using namespace std::chrono_literals;

namespace {

// Builds journal bytes: the four magic characters, the rate as four little-endian bytes, the
// channel count as two, then each sample's float bits as four little-endian bytes. The header is
// therefore ten bytes and each sample adds four, so journal(16'000, 1, {0.5f}) is 14 bytes long.
std::string journal(std::uint32_t rate, std::uint16_t channels, const std::vector<float>& samples) {
    std::string bytes = "VLJ1";
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((rate >> (8 * i)) & 0xFF);
    bytes += static_cast<char>(channels & 0xFF);
    bytes += static_cast<char>(channels >> 8);
    for (float s : samples) {
        // bit_cast keeps the exact bit pattern, so -0.0f is written differently from 0.0f, which
        // the negative-zero cases rely on.
        const auto bits = std::bit_cast<std::uint32_t>(s);
        for (int i = 0; i < 4; ++i) bytes += static_cast<char>((bits >> (8 * i)) & 0xFF);
    }
    return bytes;
}

// A speech engine whose state and transcript the test sets; counts its transcriptions.
struct ScriptedSpeech {
    // Atomic because the recovery worker reads it on its own thread while a test changes it
    // mid-wait.
    std::atomic<transcribe::ModelState> state{transcribe::ModelState::Loading};
    std::atomic<int> transcriptions{0};
    std::atomic<std::size_t> last_size{0};
    // Set before recover_partial starts the worker; the transcribe callback returns it as it is.
    std::string transcript;

    // Both callbacks capture this, so the ScriptedSpeech must outlive any worker still holding
    // them. The second one counts the call and records how many samples it got before returning
    // the scripted transcript.
    store::SpeechAccess access() {
        return {[this] { return state.load(); },
                [this](std::vector<float> s) {
                    ++transcriptions;
                    last_size = s.size();
                    return transcript;
                }};
    }
};

// Bundles one test's temporary app data directory, clip list, event sink and speech engine;
// context() joins them into the RecoveryContext that the store functions take.
struct RecoveryRig {
    TempDir dir;
    store::ClipList clips;
    velnor::RecordingEventSink events;
    ScriptedSpeech speech;

    // The single fixed journal name, which later tests call the earlier versions' name, unlike
    // journals named by their recording's id.
    fs::path journal_path() const { return dir.path() / "recordings" / "recording.partial"; }
    void put_journal(const std::string& bytes) {
        fs::create_directories(journal_path().parent_path());
        write_file(journal_path(), bytes);
    }
    // By default the worker checks the model 240 times, 500 ms apart; tests pass short intervals
    // so that waits stay short. Each call builds a new context over the same clips, events and
    // speech.
    store::RecoveryContext context(int checks = 240, std::chrono::milliseconds interval = 500ms) {
        return {dir.path(), clips, events, speech.access(), checks, interval};
    }
    fs::path recordings() const { return dir.path() / "recordings"; }
    void put(const std::string& name, const std::string& bytes) {
        fs::create_directories(recordings());
        write_file(recordings() / name, bytes);
    }
    // Sorted so that comparisons with expected lists do not depend on directory order.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(recordings()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The worker removes a journal after storing its clip.
    bool wait_for_no_journal(std::chrono::milliseconds limit = 10s) const {
        // Polls every 5 ms until no journal is found or the limit passes; false means the journal
        // outlived the limit.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (store::journals_in(dir.path()).empty()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // Counts only "clip" events, so a "clip-not-kept" event does not count as a stored clip.
    std::size_t clip_events() const {
        std::size_t n = 0;
        for (const auto& e : events.events()) n += e.event == "clip";
        return n;
    }
    bool wait_for_clips(std::size_t n, std::chrono::milliseconds limit = 10s) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (clip_events() >= n) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // The worker is detached: wait for its clip event.
    std::optional<velnor::RecordedEvent> wait_for_clip(std::chrono::milliseconds limit = 10s) {
        // Returns the first "clip" event seen, or nullopt after the limit.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            for (const auto& e : events.events()) {
                if (e.event == "clip") return e;
            }
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }
};

}  // namespace

// The journal as its reader takes it: the header decides what the file is, and the samples come out as
// the one conversion makes them of the rate and channels the header gives.
TEST(Journal, Reading) {
    using Kind = store::JournalReader::Kind;
    TempDir dir;
    // Reuses one file name for every call. It drains blocks only when the header says Audio,
    // appends each block (including the one from the last next() call) to samples if given, and
    // returns the reader so that kind() and reason() can be checked.
    const auto read = [&dir](const std::string& bytes, std::vector<float>* samples = nullptr) {
        const fs::path file = dir.path() / "r1.partial";
        write_file(file, bytes);
        store::JournalReader reader = store::JournalReader::open(file);
        std::vector<float> block;
        bool more = reader.kind() == Kind::Audio;
        while (more) {
            more = reader.next(block);
            if (samples) samples->insert(samples->end(), block.begin(), block.end());
        }
        return reader;
    };
    // Compares bit patterns, because float equality would treat -0.0f and 0.0f as equal.
    const auto bits = [](const std::vector<float>& v) {
        std::vector<std::uint32_t> out;
        for (float x : v) out.push_back(std::bit_cast<std::uint32_t>(x));
        return out;
    };

    // Shorter than the header: its beginning, or nothing at all, is a journal whose header never reached
    // the disk; anything else is no journal.
    EXPECT_EQ(read(std::string("VLJ1\x80\xBB\x00\x00\x01", 9)).kind(), Kind::Headless);
    // A prefix of the magic, or an empty file, still counts as a journal whose header was cut
    // short.
    EXPECT_EQ(read("VL").kind(), Kind::Headless);
    EXPECT_EQ(read("").kind(), Kind::Headless);
    // Short, but not a prefix of the magic, so it is Foreign rather than Headless.
    EXPECT_EQ(read("RIFF\x01").kind(), Kind::Foreign);
    // A full ten-byte header with another magic is Foreign.
    EXPECT_EQ(read(std::string("VLJ0\x80\xBB\x00\x00\x01\x00", 10)).kind(), Kind::Foreign);

    std::vector<float> none;
    // A header with no samples after it is Audio and yields no samples at all.
    EXPECT_EQ(read(std::string("VLJ1\x80\xBB\x00\x00\x01\x00", 10), &none).kind(), Kind::Audio);
    EXPECT_TRUE(none.empty());

    const std::vector<float> samples = {0.5f, -1.25f, 3e-9f, -0.0f};
    // One to three stray bytes stand for a last sample cut mid-write; fewer than four bytes are
    // dropped. At 16 kHz mono the samples come back bit for bit unchanged.
    for (std::size_t stray = 0; stray < 4; ++stray) {
        std::vector<float> got;
        EXPECT_EQ(read(journal(16'000, 1, samples) + std::string(stray, '\x7f'), &got).kind(), Kind::Audio)
            << stray;
        EXPECT_EQ(bits(got), bits(samples)) << "a cut last sample is dropped, " << stray;
    }
    // 8,820 interleaved stereo values at 44.1 kHz are 4,410 frames; the reader's output must match
    // process_raw bit for bit, so reading uses that same conversion.
    std::vector<float> stereo(8'820);
    for (std::size_t i = 0; i < stereo.size(); ++i) stereo[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
    std::vector<float> got;
    EXPECT_EQ(read(journal(44'100, 2, stereo) + "\x7f", &got).kind(), Kind::Audio);
    EXPECT_EQ(bits(got), bits(audio::process_raw(stereo, 2, 44'100)));

    // A header no recording has is damaged, not foreign.
    const store::JournalReader odd = read(journal(0xFFFFFFFF, 0, {}));
    EXPECT_EQ(odd.kind(), Kind::Damaged);
    EXPECT_EQ(odd.reason(), "no recording has 4294967295 Hz, 0 channels");
}

TEST(Recovery, JournalsLeftAlone) {
    struct Case {
        std::string name;
        std::optional<std::string> bytes;
    };
    // Each case makes recover_partial return false and leaves the journal byte for byte as it was.
    // A headless journal under the fixed name is kept here, while one named by an id is removed in
    // the next test.
    const Case cases[] = {
        {"no journal", std::nullopt},
        {"nine bytes", std::string("VLJ1\x80\xBB\x00\x00\x01", 9)},
        {"wrong magic", std::string("RIFF\x80\xBB\x00\x00\x01\x00") + std::string(400, '\x11')},
    };
    for (const auto& c : cases) {
        RecoveryRig r;
        if (c.bytes) r.put_journal(*c.bytes);
        EXPECT_FALSE(store::recover_partial(r.context())) << c.name;
        if (c.bytes) {
            EXPECT_EQ(read_bytes(r.journal_path()), *c.bytes) << c.name;
        }
        EXPECT_TRUE(r.clips.get().empty()) << c.name;
    }
    RecoveryRig r;
    // A context with no data directory finds nothing to recover.
    EXPECT_FALSE(store::recover_partial({std::nullopt, r.clips, r.events, r.speech.access()}));
    // A directory in the journal's place cannot be read and is left alone.
    fs::create_directories(r.journal_path());
    EXPECT_FALSE(store::recover_partial(r.context()));
    EXPECT_TRUE(fs::is_directory(r.journal_path()));
}

TEST(Recovery, JournalsRemovedWithoutAClip) {
    // Journals holding no samples, only zeros or negative zeros, or a header plus one stray byte
    // are deleted without any clip and without creating clips.json.
    const std::pair<std::string, std::string> cases[] = {
        {"header only", journal(48000, 1, {})},
        {"zeros", journal(16000, 1, std::vector<float>(3200, 0.0f))},
        {"negative zeros, stereo", journal(48000, 2, std::vector<float>(9600, -0.0f))},
        {"one stray byte", journal(16000, 1, {}) + "\x01"},
    };
    for (const auto& [name, bytes] : cases) {
        RecoveryRig r;
        r.put_journal(bytes);
        EXPECT_FALSE(store::recover_partial(r.context())) << name;
        EXPECT_FALSE(fs::exists(r.journal_path())) << name;
        EXPECT_TRUE(r.clips.get().empty()) << name;
        EXPECT_FALSE(fs::exists(r.dir.path() / "clips.json")) << name;
    }
}

// A journal whose writer could not even put its header on a full disk holds nothing: one of our own
// naming is removed at the next start; a short file of another kind, or of the earlier versions' name,
// stays where it is.
TEST(Recovery, JournalsThatNeverBeganAreRemoved) {
    // Removal needs both an id-style name and a Headless reading. "RIFF" reads as Foreign and is
    // kept, and a headless file under the fixed name is also kept.
    const struct {
        const char* name;
        std::string file;
        std::string bytes;
        bool removed;
    } cases[] = {
        {"empty", "r1700000000000000001.partial", "", true},
        {"half a header", "r1700000000000000001.partial", "VLJ1\x80\x3e", true},
        {"nine bytes", "r1700000000000000001.partial", std::string("VLJ1\x80\x3e\x00\x00\x01", 9), true},
        {"short, not a journal", "r1700000000000000001.partial", "RIFF", false},
        {"the earlier name", "recording.partial", "VLJ1\x80\x3e", false},
    };
    for (const auto& c : cases) {
        RecoveryRig r;
        r.put(c.file, c.bytes);
        EXPECT_FALSE(store::recover_partial(r.context())) << c.name;
        EXPECT_EQ(fs::exists(r.recordings() / c.file), !c.removed) << c.name;
        EXPECT_TRUE(r.clips.get().empty()) << c.name;
        // Nothing is reported for any of these files, whether removed or kept.
        EXPECT_TRUE(r.events.events().empty()) << c.name;
    }
}

TEST(Recovery, FailedModelStoresRecoveredRecordingAtOnce) {
    RecoveryRig r;
    // With the model Failed, the worker stores the clip at once with the fallback text and never
    // calls transcribe.
    r.speech.state = transcribe::ModelState::Failed;
    // 96,000 interleaved values at 48 kHz stereo are 48,000 frames, or one second. That gives the
    // "0:01" duration and a 16 kHz mono WAV file of 44 + 2 × 16,000 bytes.
    std::vector<float> stereo(96'000);
    for (std::size_t i = 0; i < stereo.size(); ++i)
        stereo[i] = (i % 2 ? 0.25f : -0.25f) * static_cast<float>(i % 7);
    // Three stray bytes after the samples are less than one sample, so they are dropped.
    r.put_journal(journal(48'000, 2, stereo) + "\x01\x02\x03");
    ASSERT_TRUE(store::recover_partial(r.context()));
    // recover_partial has already moved the journal to a name under the new clip's id before it
    // returns, so the fixed name is gone even while the worker is still running.
    EXPECT_FALSE(fs::exists(r.journal_path())) << "renamed to a journal of its own id";
    const auto event = r.wait_for_clip(5s);
    ASSERT_TRUE(event);
    const auto clips = r.clips.get();
    ASSERT_EQ(clips.size(), 1u);
    const ClipRecord& clip = clips[0];
    EXPECT_EQ(clip.text, "Recovered recording");
    EXPECT_FALSE(clip.empty);
    EXPECT_FALSE(clip.raw);
    EXPECT_FALSE(clip.app);
    EXPECT_TRUE(clip.has_audio);
    EXPECT_EQ(clip.dur, "0:01");
    // The new id is 'r' followed only by digits, and the first digit is not zero.
    EXPECT_TRUE(clip.id.size() > 1 && clip.id[0] == 'r' && clip.id[1] != '0' &&
                std::all_of(clip.id.begin() + 1, clip.id.end(), [](char c) { return c >= '0' && c <= '9'; }))
        << clip.id;
    EXPECT_EQ(event->payload, store::clip_json(clip));
    EXPECT_EQ(r.speech.transcriptions, 0);
    // One second at 16 kHz in the WAV file, and the history on disk.
    EXPECT_EQ(fs::file_size(r.dir.path() / "recordings" / (clip.id + ".wav")), 44u + 2 * 16'000);
    EXPECT_EQ(store::load_clips(r.dir.path()), clips);
    EXPECT_TRUE(r.wait_for_no_journal()) << "removed once the recording is safe";
}

TEST(Recovery, TranscriptIsKeptAsReturned) {
    // A transcript with surrounding spaces is kept exactly. One made only of whitespace, including
    // a no-break space, or an empty one, falls back to "Recovered recording".
    const std::pair<std::string, std::string> cases[] = {
        {"  hello there ", "  hello there "},
        {"\u00a0\t ", "Recovered recording"},
        {"", "Recovered recording"},
    };
    for (const auto& [transcript, text] : cases) {
        RecoveryRig r;
        r.speech.state = transcribe::ModelState::Ready;
        r.speech.transcript = transcript;
        r.put_journal(journal(16'000, 1, std::vector<float>(8000, 0.1f)));
        ASSERT_TRUE(store::recover_partial(r.context()));
        ASSERT_TRUE(r.wait_for_clip());
        const auto clips = r.clips.get();
        ASSERT_EQ(clips.size(), 1u);
        EXPECT_EQ(clips[0].text, text);
        EXPECT_FALSE(clips[0].empty);
        EXPECT_EQ(r.speech.transcriptions, 1);
        // The transcriber receives all 8,000 samples of the 16 kHz mono journal, with none added
        // or dropped.
        EXPECT_EQ(r.speech.last_size, 8000u);
    }
}

TEST(Recovery, WaitsForTheModel) {
    // Ready after a few checks: the recording is transcribed.
    RecoveryRig r;
    r.speech.transcript = "late but fine";
    r.put_journal(journal(16'000, 1, std::vector<float>(1600, 0.2f)));
    // 240 checks at 5 ms allow about 1.2 s of waiting; after 50 ms the model is still Loading, so
    // nothing may be stored yet.
    ASSERT_TRUE(store::recover_partial(r.context(240, 5ms)));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(r.clips.get().empty()) << "stored before the model was ready";
    r.speech.state = transcribe::ModelState::Ready;
    ASSERT_TRUE(r.wait_for_clip());
    EXPECT_EQ(r.clips.get()[0].text, "late but fine");

    // Never ready within the checks: stored untranscribed, never transcribed later.
    RecoveryRig slow;
    slow.speech.state = transcribe::ModelState::Downloading;
    slow.speech.transcript = "too late";
    slow.put_journal(journal(16'000, 1, std::vector<float>(1600, 0.2f)));
    const auto start = std::chrono::steady_clock::now();
    // Four checks 20 ms apart mean the clip is stored untranscribed no sooner than 80 ms after the
    // start, which the EXPECT_GE checks.
    ASSERT_TRUE(store::recover_partial(slow.context(4, 20ms)));
    ASSERT_TRUE(slow.wait_for_clip());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 80ms);
    // Becoming Ready after the clip is stored must not lead to a late transcription.
    slow.speech.state = transcribe::ModelState::Ready;
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(slow.clips.get()[0].text, "Recovered recording");
    EXPECT_EQ(slow.speech.transcriptions, 0);
}

TEST(Recovery, InsertsAboveClipsStoredMeanwhile) {
    RecoveryRig r;
    r.speech.state = transcribe::ModelState::Loading;
    r.put_journal(journal(16'000, 1, std::vector<float>(1600, 0.2f)));
    ASSERT_TRUE(store::recover_partial(r.context(240, 5ms)));
    // A dictation during the wait.
    ASSERT_TRUE(store::add_clip(r.context().history(), dictation(), "dictation", store::IfUnwritten::Keep));
    r.speech.state = transcribe::ModelState::Failed;
    ASSERT_TRUE(r.wait_for_clip());
    const auto clips = r.clips.get();
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_EQ(clips[0].text, "Recovered recording");
    EXPECT_EQ(clips[1], dictation());
}

// Journals named by their recording: each becomes one clip with that id, oldest first (so the newest
// ends on top), and each is removed only after its clip is on disk.
TEST(Recovery, EveryJournalLeftBehindBecomesOneClip) {
    RecoveryRig r;
    r.speech.state = transcribe::ModelState::Ready;
    r.speech.transcript = "spoken";
    // Files are put out of order; the resulting list order comes from the ids, not from creation
    // order.
    r.put("r1700000000200000000.partial", journal(16'000, 1, std::vector<float>(16'000, 0.1f)));
    // 192,000 interleaved values at 48 kHz stereo are 96,000 frames, or two seconds. That gives
    // "0:02" and a WAV file of 44 + 2 × 32,000 bytes at 16 kHz.
    r.put("r1700000000100000000.partial", journal(48'000, 2, std::vector<float>(96'000 * 2, 0.2f)));
    // The fixed-name journal gets a fresh id at recovery that sorts above both others, yet its
    // clip ends at the bottom of the list.
    r.put("recording.partial", journal(44'100, 1, std::vector<float>(44'100, 0.3f)));
    ASSERT_TRUE(store::recover_partial(r.context()));
    ASSERT_TRUE(r.wait_for_clips(3));
    ASSERT_TRUE(r.wait_for_no_journal());
    const auto clips = r.clips.get();
    ASSERT_EQ(clips.size(), 3u);
    EXPECT_EQ(clips[0].id, "r1700000000200000000");
    // created_at comes from the id's digits: 1700000000200000000 divided by 1,000,000 gives
    // 1700000000200.
    EXPECT_EQ(clips[0].created_at, 1700000000200u) << "the recording's own time";
    EXPECT_EQ(clips[0].dur, "0:01");
    EXPECT_EQ(clips[1].id, "r1700000000100000000");
    EXPECT_EQ(clips[1].dur, "0:02");
    EXPECT_GT(clips[2].id, "r1700000000200000000") << "the earlier version's journal, named at recovery";
    for (const auto& c : clips) {
        EXPECT_EQ(c.text, "spoken");
        EXPECT_TRUE(c.has_audio);
        EXPECT_TRUE(fs::exists(r.recordings() / (c.id + ".wav"))) << c.id;
    }
    EXPECT_EQ(fs::file_size(r.recordings() / (clips[1].id + ".wav")), 44u + 2 * 32'000);
    EXPECT_EQ(store::load_clips(r.dir.path()), clips);
    // Only the three WAV files remain: every journal is removed and no temporary file is left
    // behind.
    EXPECT_EQ(r.files().size(), 3u) << "three WAV files and nothing else";
}

// A recovery or a dictation that stopped between storing the clip and removing the journal: the rerun
// finds the clip by the journal's id and stores nothing twice; a clip still without its WAV file gets it.
TEST(Recovery, AJournalWhoseClipIsStoredIsOnlyCompleted) {
    // has_audio and empty describe the clip already stored; wav_written is whether the rerun must
    // produce the WAV file.
    struct Case {
        std::string name;
        bool has_audio;
        bool empty;
        bool wav_written;
    };
    const Case cases[] = {
        {"clip and WAV stored", true, false, false},
        {"clip stored, WAV missing", false, false, true},
        {"message clip, no audio wanted", false, true, false},
    };
    for (const Case& c : cases) {
        RecoveryRig r;
        r.speech.state = transcribe::ModelState::Ready;
        ClipRecord stored = dictation();
        stored.has_audio = c.has_audio;
        stored.empty = c.empty;
        // The clip is in memory and on disk before a journal with the same id appears, as after a
        // run stopped just before the journal was removed.
        r.clips.set({stored});
        store::save_clips(r.dir.path(), r.clips.get());
        r.put(stored.id + ".partial", journal(16'000, 1, std::vector<float>(1'600, 0.5f)));
        ASSERT_TRUE(store::recover_partial(r.context())) << c.name;
        ASSERT_TRUE(r.wait_for_no_journal()) << c.name;
        auto expected = stored;
        // has_audio turns true only in the case where the rerun writes the WAV file; a message
        // clip (empty) gets no audio.
        expected.has_audio = c.has_audio || c.wav_written;
        EXPECT_EQ(r.clips.get(), std::vector<ClipRecord>{expected}) << c.name;
        EXPECT_EQ(store::load_clips(r.dir.path()), std::vector<ClipRecord>{expected}) << c.name;
        EXPECT_EQ(fs::exists(r.recordings() / (stored.id + ".wav")), c.wav_written) << c.name;
        EXPECT_EQ(r.speech.transcriptions, 0) << c.name;
        // Completing a stored clip transcribes nothing and sends no clip event.
        EXPECT_EQ(r.clip_events(), 0u) << c.name;
    }
}

// Interrupted at any step, a rerun ends with exactly one clip and one WAV file: a WAV file that cannot
// be written keeps the journal for the next start without a clip; a clip file that cannot be written
// keeps it too, and the clip is reported as not kept.
TEST(Recovery, AFailedWriteKeepsTheJournalForTheNextStart) {
    const std::string id = "r1700000000300000000";
    // The two cases block either the WAV file's temporary sibling or the clip file's temporary
    // sibling.
    for (const std::string& blocked : {"recordings/" + id + ".tmp", std::string("clips.tmp")}) {
        SCOPED_TRACE(blocked);
        RecoveryRig r;
        r.speech.state = transcribe::ModelState::Failed;
        r.put(id + ".partial", journal(16'000, 1, std::vector<float>(3'200, 0.5f)));
        // A directory at the temporary file's path makes its creation fail with "Is a directory".
        fs::create_directories(r.dir.path() / blocked);  // a directory where the sibling goes
        // The worker's body on this thread, so that its end is known.
        const fs::path journal_file = r.recordings() / (id + ".partial");
        ASSERT_EQ(store::JournalReader::open(journal_file).kind(), store::JournalReader::Kind::Audio);
        std::vector<store::PendingRecording> pending;
        pending.push_back({journal_file, *store::stamp_of(id)});
        testing::internal::CaptureStderr();
        // Running here rather than through recover_partial means stderr holds the worker's whole
        // output when capture ends.
        store::run_recovery(r.context(), std::move(pending));
        const std::string err = testing::internal::GetCapturedStderr();
        if (blocked.starts_with("recordings")) {
            EXPECT_EQ(err, "[store] recording " + id + " kept for the next start: Is a directory\n");
            EXPECT_TRUE(r.clips.get().empty())
                << "no clip without its audio while the audio may still be kept";
            EXPECT_TRUE(r.events.events().empty());
        } else {
            // When the clip file cannot be saved, "clip-not-kept" comes first, then the clip
            // event, and the journal still stays.
            EXPECT_EQ(err, "[store] recovery " + id + " not kept: save clips: Is a directory\n");
            const auto events = r.events.events();
            ASSERT_EQ(events.size(), 2u);
            EXPECT_EQ(events[0].event, "clip-not-kept") << "told before the clip itself";
            EXPECT_EQ(events[0].payload, store::not_kept_json(id, "save clips: Is a directory"));
            EXPECT_EQ(events[1].event, "clip");
        }
        EXPECT_TRUE(fs::exists(r.recordings() / (id + ".partial")));

        // The next start, with the disk writable again.
        fs::remove_all(r.dir.path() / blocked);
        RecoveryRig next;
        fs::copy(r.dir.path(), next.dir.path(),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        next.speech.state = transcribe::ModelState::Failed;
        next.clips.set(store::load_clips(next.dir.path()));
        ASSERT_TRUE(store::recover_partial(next.context()));
        ASSERT_TRUE(next.wait_for_clips(1));
        ASSERT_TRUE(next.wait_for_no_journal());
        const auto clips = store::load_clips(next.dir.path());
        ASSERT_EQ(clips.size(), 1u);
        EXPECT_EQ(clips[0].id, id);
        EXPECT_TRUE(clips[0].has_audio);
        // After the rerun, only the WAV file remains: no journal and no temporary file.
        EXPECT_EQ(next.files(), std::vector<std::string>{id + ".wav"});
        // 3,200 samples at 16 kHz mono are 6,400 bytes of 16-bit data after the 44-byte header.
        EXPECT_EQ(fs::file_size(next.recordings() / (id + ".wav")), 44u + 2 * 3'200);
    }
}

// Headers no recording has are kept aside, never converted; nothing throws and nothing waits.
TEST(Recovery, DamagedJournalsAreKeptAside) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string reason;
    };
    // The 8 MB case holds 2,000,000 samples, or 8,000,010 bytes with the header. Every case has a
    // rate or channel count no recording uses, so the file is renamed to .corrupt with its bytes
    // untouched and is never converted.
    const Case cases[] = {
        {"1 Hz, 8 MB", journal(1, 1, std::vector<float>(2'000'000, 0.5f)),
         "no recording has 1 Hz, 1 channels"},
        {"1 Hz, 6 KB", journal(1, 1, std::vector<float>(1'500, 0.5f)), "no recording has 1 Hz, 1 channels"},
        {"4294967295 Hz", journal(4294967295u, 2, std::vector<float>(100, 0.5f)),
         "no recording has 4294967295 Hz, 2 channels"},
        {"no channels", journal(48'000, 0, std::vector<float>(100, 0.5f)),
         "no recording has 48000 Hz, 0 channels"},
        {"65535 channels", journal(48'000, 65535, std::vector<float>(100, 0.5f)),
         "no recording has 48000 Hz, 65535 channels"},
    };
    for (const Case& c : cases) {
        RecoveryRig r;
        r.put("r5.partial", c.bytes);
        testing::internal::CaptureStderr();
        // recover_partial returns false without starting a wait for the model.
        EXPECT_FALSE(store::recover_partial(r.context())) << c.name;
        const fs::path journal_file = r.recordings() / "r5.partial";
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[store] " + journal_file.string() +
                                                              " is not a recording (" + c.reason +
                                                              "); moving it to .corrupt\n")
            << c.name;
        EXPECT_EQ(r.files(), std::vector<std::string>{"r5.partial.corrupt"}) << c.name;
        EXPECT_EQ(read_bytes(r.recordings() / "r5.partial.corrupt"), c.bytes) << c.name;
        EXPECT_TRUE(r.clips.get().empty()) << c.name;
    }
    // A second damaged journal of the same name keeps the first copy and stays where it is.
    RecoveryRig r;
    // When the .corrupt name is already taken, the older copy wins and the new journal stays under
    // its own name.
    r.put("recording.partial", journal(1, 1, {0.5f}));
    r.put("recording.partial.corrupt", "first");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(store::recover_partial(r.context()));
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("already exists — keeping it"));
    EXPECT_EQ(read_bytes(r.recordings() / "recording.partial.corrupt"), "first");
    EXPECT_TRUE(fs::exists(r.recordings() / "recording.partial"));
}

// Only regular files are read, without blocking, and no more than the bound.
TEST(Recovery, OnlyRegularFilesOfBoundedSizeAreRead) {
    RecoveryRig r;
    fs::create_directories(r.recordings());
    const fs::path fifo = r.recordings() / "r7.partial";
    // A FIFO with no writer; recover_partial must return without reading it and leave it in place.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(store::recover_partial(r.context())) << "returns at once: nobody writes the FIFO";
    EXPECT_TRUE(fs::is_fifo(fifo));
    fs::remove(fifo);

    // A sparse file past the bound: kept aside without reading gigabytes.
    const fs::path huge = r.recordings() / "r8.partial";
    write_file(huge, journal(16'000, 1, {0.5f}));
    fs::resize_file(huge, store::kMaxJournalBytes + 4);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(store::recover_partial(r.context()));
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::HasSubstr("(" + std::to_string(store::kMaxJournalBytes + 4) +
                                   " bytes, more than any recording); moving it to .corrupt"));
    EXPECT_TRUE(fs::exists(r.recordings() / "r8.partial.corrupt"));

    // A file that does not exist opens as Unreadable rather than as Headless.
    EXPECT_EQ(store::JournalReader::open(r.recordings() / "absent.partial").kind(),
              store::JournalReader::Kind::Unreadable);
}
