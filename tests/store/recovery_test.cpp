// Start-up recovery: journal parsing, the journal's three fates, and the recovery worker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <thread>

#include "clip_samples.hpp"
#include "store/recovery.hpp"

using namespace cliptest;
using namespace std::chrono_literals;

namespace {

std::string journal(std::uint32_t rate, std::uint16_t channels, const std::vector<float>& samples) {
    std::string bytes = "VLJ1";
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((rate >> (8 * i)) & 0xFF);
    bytes += static_cast<char>(channels & 0xFF);
    bytes += static_cast<char>(channels >> 8);
    for (float s : samples) {
        const auto bits = std::bit_cast<std::uint32_t>(s);
        for (int i = 0; i < 4; ++i) bytes += static_cast<char>((bits >> (8 * i)) & 0xFF);
    }
    return bytes;
}

// A speech engine whose state and transcript the test sets; counts its transcriptions.
struct ScriptedSpeech {
    std::atomic<std::uint8_t> state{store::kModelLoading};
    std::atomic<int> transcriptions{0};
    std::atomic<std::size_t> last_size{0};
    std::string transcript;

    store::SpeechAccess access() {
        return {[this] { return state.load(); },
                [this](std::vector<float> s) {
                    ++transcriptions;
                    last_size = s.size();
                    return transcript;
                }};
    }
};

struct RecoveryRig {
    TempDir dir;
    store::ClipList clips;
    velnor::RecordingEventSink events;
    ScriptedSpeech speech;

    fs::path journal_path() const { return dir.path() / "recordings" / "recording.partial"; }
    void put_journal(const std::string& bytes) {
        fs::create_directories(journal_path().parent_path());
        write_file(journal_path(), bytes);
    }
    store::RecoveryContext context(int checks = 240, std::chrono::milliseconds interval = 500ms) {
        return {dir.path(), clips, events, speech.access(), checks, interval};
    }
    // The worker is detached: wait for its clip event.
    std::optional<velnor::RecordedEvent> wait_for_clip(std::chrono::milliseconds limit = 10s) {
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

TEST(Journal, Parsing) {
    EXPECT_FALSE(store::parse_journal(std::string("VLJ1\x80\xBB\x00\x00\x01", 9)));
    EXPECT_FALSE(store::parse_journal(std::string("VLJ0\x80\xBB\x00\x00\x01\x00", 10)));
    EXPECT_FALSE(store::parse_journal(""));

    const auto header = store::parse_journal(std::string("VLJ1\x80\xBB\x00\x00\x01\x00", 10));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->rate, 48000u);
    EXPECT_EQ(header->channels, 1);
    EXPECT_TRUE(header->samples.empty());

    const std::vector<float> samples = {0.5f, -1.25f, 3e-9f, -0.0f};
    for (std::size_t stray = 0; stray < 4; ++stray) {
        const auto j = store::parse_journal(journal(44100, 2, samples) + std::string(stray, '\x7f'));
        ASSERT_TRUE(j) << stray;
        EXPECT_EQ(j->rate, 44100u);
        EXPECT_EQ(j->channels, 2);
        ASSERT_EQ(j->samples.size(), samples.size()) << "a cut last sample is dropped";
        for (std::size_t i = 0; i < samples.size(); ++i) {
            EXPECT_EQ(std::bit_cast<std::uint32_t>(j->samples[i]), std::bit_cast<std::uint32_t>(samples[i]));
        }
    }
    // Rate and channels are taken as they are, unvalidated.
    const auto odd = store::parse_journal(journal(0xFFFFFFFF, 0, {}));
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->rate, 0xFFFFFFFFu);
    EXPECT_EQ(odd->channels, 0);
}

TEST(Journal, SilenceAndTrimming) {
    EXPECT_TRUE(store::is_silent({}));
    EXPECT_TRUE(store::is_silent({0.0f, -0.0f}));
    EXPECT_FALSE(store::is_silent({0.0f, std::numeric_limits<float>::quiet_NaN()}));
    EXPECT_FALSE(store::is_silent({0.0f, 1e-38f}));

    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"\u00a0\u3000hello world\u2028\u0085", "hello world"},
        {"\u200bzero", "\u200bzero"},  // zero width space is not white space
        {"  a  b  ", "a  b"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(store::trim_unicode_space(in), out) << in;
}

TEST(Recovery, JournalsLeftAlone) {
    struct Case {
        std::string name;
        std::optional<std::string> bytes;
    };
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
            EXPECT_EQ(read_file(r.journal_path()), *c.bytes) << c.name;
        }
        EXPECT_TRUE(r.clips.get().empty()) << c.name;
    }
    RecoveryRig r;
    EXPECT_FALSE(store::recover_partial({std::nullopt, r.clips, r.events, r.speech.access()}));
    // A directory in the journal's place cannot be read and is left alone.
    fs::create_directories(r.journal_path());
    EXPECT_FALSE(store::recover_partial(r.context()));
    EXPECT_TRUE(fs::is_directory(r.journal_path()));
}

TEST(Recovery, JournalsRemovedWithoutAClip) {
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

TEST(Recovery, FailedModelStoresRecoveredRecordingAtOnce) {
    RecoveryRig r;
    r.speech.state = store::kModelFailed;
    std::vector<float> stereo(96'000);
    for (std::size_t i = 0; i < stereo.size(); ++i)
        stereo[i] = (i % 2 ? 0.25f : -0.25f) * static_cast<float>(i % 7);
    r.put_journal(journal(48'000, 2, stereo) + "\x01\x02\x03");
    ASSERT_TRUE(store::recover_partial(r.context()));
    EXPECT_FALSE(fs::exists(r.journal_path()));  // gone before the worker runs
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
    EXPECT_TRUE(clip.id.size() > 1 && clip.id[0] == 'r' && clip.id[1] != '0' &&
                std::all_of(clip.id.begin() + 1, clip.id.end(), [](char c) { return c >= '0' && c <= '9'; }))
        << clip.id;
    EXPECT_EQ(event->payload, store::clip_json(clip));
    EXPECT_EQ(r.speech.transcriptions, 0);
    // One second at 16 kHz in the WAV file, and the history on disk.
    EXPECT_EQ(fs::file_size(r.dir.path() / "recordings" / (clip.id + ".wav")), 44u + 2 * 16'000);
    EXPECT_EQ(store::load_clips(r.dir.path()), clips);
}

TEST(Recovery, TranscriptIsKeptAsReturned) {
    const std::pair<std::string, std::string> cases[] = {
        {"  hello there ", "  hello there "},
        {"\u00a0\t ", "Recovered recording"},
        {"", "Recovered recording"},
    };
    for (const auto& [transcript, text] : cases) {
        RecoveryRig r;
        r.speech.state = store::kModelReady;
        r.speech.transcript = transcript;
        r.put_journal(journal(16'000, 1, std::vector<float>(8000, 0.1f)));
        ASSERT_TRUE(store::recover_partial(r.context()));
        ASSERT_TRUE(r.wait_for_clip());
        const auto clips = r.clips.get();
        ASSERT_EQ(clips.size(), 1u);
        EXPECT_EQ(clips[0].text, text);
        EXPECT_FALSE(clips[0].empty);
        EXPECT_EQ(r.speech.transcriptions, 1);
        EXPECT_EQ(r.speech.last_size, 8000u);
    }
}

TEST(Recovery, WaitsForTheModel) {
    // Ready after a few checks: the recording is transcribed.
    RecoveryRig r;
    r.speech.transcript = "late but fine";
    r.put_journal(journal(16'000, 1, std::vector<float>(1600, 0.2f)));
    ASSERT_TRUE(store::recover_partial(r.context(240, 5ms)));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(r.clips.get().empty()) << "stored before the model was ready";
    r.speech.state = store::kModelReady;
    ASSERT_TRUE(r.wait_for_clip());
    EXPECT_EQ(r.clips.get()[0].text, "late but fine");

    // Never ready within the checks: stored untranscribed, never transcribed later.
    RecoveryRig slow;
    slow.speech.state = store::kModelDownloading;
    slow.speech.transcript = "too late";
    slow.put_journal(journal(16'000, 1, std::vector<float>(1600, 0.2f)));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(store::recover_partial(slow.context(4, 20ms)));
    ASSERT_TRUE(slow.wait_for_clip());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 80ms);
    slow.speech.state = store::kModelReady;
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(slow.clips.get()[0].text, "Recovered recording");
    EXPECT_EQ(slow.speech.transcriptions, 0);
}

TEST(Recovery, InsertsAboveClipsStoredMeanwhile) {
    RecoveryRig r;
    r.speech.state = store::kModelLoading;
    r.put_journal(journal(16'000, 1, std::vector<float>(1600, 0.2f)));
    ASSERT_TRUE(store::recover_partial(r.context(240, 5ms)));
    store::insert_clip(r.dir.path(), r.clips, dictation());  // a dictation during the wait
    r.speech.state = store::kModelFailed;
    ASSERT_TRUE(r.wait_for_clip());
    const auto clips = r.clips.get();
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_EQ(clips[0].text, "Recovered recording");
    EXPECT_EQ(clips[1], dictation());
}
