/*
 * Checks the WAV store: how float samples become 16-bit values and back, the exact bytes
 * encode_wav produces, and how save_wav writes, replaces and refuses. It also checks that
 * WavWriter stops before eating the free space the clip file's rewrite needs, and that WavReader
 * and read_recording accept headers written by other programs but refuse anything else. The
 * helpers build each header field and each foreign file byte by byte, so every case states its
 * input exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "audio/journal_file.hpp"
#include "store/clips.hpp"
#include "store/paths.hpp"
#include "store/playback.hpp"
#include "store/wav.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::read_bytes;

// Copies the value's bytes in memory order; on a little-endian machine this matches the
// little-endian fields of a WAV header.
std::string le32(std::uint32_t v) {
    return std::string(reinterpret_cast<const char*>(&v), 4);
}
std::string le16(std::uint16_t v) {
    return std::string(reinterpret_cast<const char*>(&v), 2);
}

// A WAV file as other programs write them.
std::string foreign_wav(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                        const std::string& data, bool extra_chunk = false, bool extensible = false) {
    // The fmt chunk: tag, channels, rate, byte rate, block size and bits. For 44,100 Hz stereo at
    // 16 bits, the byte rate is 176,400 and the block size is 4.
    std::string fmt = le16(extensible ? 0xfffe : tag) + le16(channels) + le32(rate) +
                      le32(rate * channels * bits / 8) +
                      le16(static_cast<std::uint16_t>(channels * bits / 8)) + le16(bits);
    if (extensible) {
        // The 22-byte extension of an extensible header: valid bits, a zero channel mask, and a
        // sub-format whose first two bytes carry the real tag, which the reader must find there.
        fmt += le16(22) + le16(bits) + le32(0) + le16(tag) + std::string(14, '\x01');
    }
    std::string body = "WAVE";
    // A chunk of odd size 3 followed by one pad byte, so the reader must skip the padding to find
    // "fmt ".
    if (extra_chunk) body += "LIST" + le32(3) + "abc" + std::string(1, '\0');  // odd size, padded
    body += "fmt " + le32(static_cast<std::uint32_t>(fmt.size())) + fmt;
    body += "data" + le32(static_cast<std::uint32_t>(data.size())) + data;
    // The RIFF size counts everything after its own size field, starting with "WAVE".
    return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}

std::string pcm16(const std::vector<std::int16_t>& s) {
    return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(Wav, SampleConversionOnWriting) {
    struct Case {
        float in;
        std::int16_t out;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Writing scales by 32767, truncates toward zero and clamps. So 0.5 becomes 16383 (from
    // 16383.5), 0.99999 becomes 32766, -0.00002 becomes 0, -1 becomes -32767 rather than -32768,
    // and NaN becomes 0.
    for (const Case& c : {Case{1.0f, 32767}, Case{-1.0f, -32767}, Case{2.0f, 32767}, Case{-2.0f, -32767},
                          Case{0.5f, 16383}, Case{std::nanf(""), 0}, Case{-0.00002f, 0}, Case{0.0f, 0},
                          Case{inf, 32767}, Case{-inf, -32767}, Case{0.99999f, 32766}}) {
        EXPECT_EQ(store::wav_sample_from_f32(c.in), c.out) << c.in;
    }
    // Reading divides by 32767, so -32768 comes out just below -1 and 32767 gives exactly 1.
    EXPECT_LT(store::wav_sample_to_f32(-32768), -1.0f);
    EXPECT_EQ(store::wav_sample_to_f32(32767), 1.0f);
}

TEST(Wav, HeaderAndSamplesByteExact) {
    const auto bytes = store::encode_wav(std::vector<float>{1.0f, -1.0f, 2.0f, -2.0f, 0.5f, std::nanf("")});
    ASSERT_TRUE(bytes);
    // Six mono samples are 12 data bytes. At 16 kHz and 16 bits, the byte rate is 32,000 and the
    // block size is 2.
    const std::string expected = std::string("RIFF") + le32(36 + 12) + "WAVEfmt " + le32(16) + le16(1) +
                                 le16(1) + le32(16000) + le32(32000) + le16(2) + le16(16) + "data" +
                                 le32(12) + pcm16({32767, -32767, 32767, -32767, 16383, 0});
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), expected);

    // No samples still gives a full 44-byte header, with a RIFF size of 36.
    const auto empty = store::encode_wav({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 44u);
    EXPECT_EQ(std::string(empty->begin() + 4, empty->begin() + 8), le32(36));
}

TEST(Wav, SavedFileReadsBackSampleForSample) {
    testsupport::TempDir dir;
    // An odd count of 16,001 samples gives 32,002 data bytes and a RIFF size of 36 + 32,002.
    std::vector<float> samples(16001);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(static_cast<float>(i) * 0.05f);
    ASSERT_TRUE(store::save_wav(dir.path(), "r42", samples));

    const fs::path path = dir.path() / "recordings" / "r42.wav";
    EXPECT_EQ(fs::file_size(path), 44 + 2 * samples.size());
    EXPECT_EQ(read_bytes(path).substr(4, 4), le32(static_cast<std::uint32_t>(36 + 2 * samples.size())));
    // The temporary sibling used while writing must be gone once save_wav returns.
    EXPECT_FALSE(fs::exists(dir.path() / "recordings" / "r42.tmp"));

    auto reader = store::WavReader::open(path);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->channels(), 1);
    EXPECT_EQ(reader->rate(), 16000u);
    EXPECT_EQ(reader->bits_per_sample(), 16);
    std::size_t i = 0;
    // The outer optional ends the loop at the end of the data; the inner value holds either a
    // 16-bit sample or an error.
    while (auto s = reader->next_sample()) {
        ASSERT_TRUE(*s);
        ASSERT_LT(i, samples.size());
        ASSERT_EQ(**s, store::wav_sample_from_f32(samples[i])) << i;
        ++i;
    }
    EXPECT_EQ(i, samples.size());

    const auto played = store::read_recording(path);
    ASSERT_TRUE(played);
    ASSERT_EQ(played->size(), samples.size());
    EXPECT_EQ((*played)[0], 0.0f);
    // Playback goes through the same 16-bit round trip, so a read sample equals the written one
    // converted back.
    EXPECT_EQ((*played)[100], store::wav_sample_to_f32(store::wav_sample_from_f32(samples[100])));
}

TEST(Wav, SaveReplacesAnEarlierFile) {
    testsupport::TempDir dir;
    ASSERT_TRUE(store::save_wav(dir.path(), "r1", std::vector<float>(100, 0.5f)));
    ASSERT_TRUE(store::save_wav(dir.path(), "r1", std::vector<float>{0.25f}));
    // One sample gives 46 bytes, so the second save replaced the first file rather than adding to
    // it.
    EXPECT_EQ(fs::file_size(dir.path() / "recordings" / "r1.wav"), 46u);
}

TEST(Wav, SaveFailures) {
    testsupport::TempDir dir;
    const std::vector<float> one{0.1f};
    auto no_dir = store::save_wav(std::nullopt, "r1", one);
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error(), "no app data dir");

    // An id that climbs out of the recordings directory is refused and writes nothing outside it.
    EXPECT_FALSE(store::save_wav(dir.path(), "../escape", one));
    EXPECT_FALSE(fs::exists(dir.path() / "escape.wav"));

    // A file where the recordings directory belongs.
    write_file(dir.path() / "blocked" / "recordings", "x");
    auto blocked = store::save_wav(dir.path() / "blocked", "r1", one);
    ASSERT_FALSE(blocked);
    EXPECT_FALSE(blocked.error().empty());
}

// A recording's WAV file never grows into the room the clip file's rewrite needs: on a disk that fills,
// it stops with its reason and leaves that room (the file as it is, and a new clip's worth); with room
// enough it is kept whole.
TEST(Wav, TheClipFileKeepsItsRoom) {
    testsupport::TempDir dir;
    const testsupport::SmallDisk disk(dir.path() / "disk", "1m");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
    write_file(disk.path() / "clips.json", std::string(300'000, ' '));
    const std::uint64_t room = store::clip_file_room(disk.path());
    // The room is the clip file's size plus 64 KiB: 300,000 + 65,536.
    EXPECT_EQ(room, 300'000u + 64 * 1024);

    auto small = store::WavWriter::open(disk.path(), "r1");
    ASSERT_TRUE(small);
    small->append(std::vector<float>(16'000, 0.5f));
    EXPECT_FALSE(small->failed());
    ASSERT_TRUE(small->commit());
    EXPECT_EQ(fs::file_size(disk.path() / "recordings" / "r1.wav"), 44u + 32'000);

    auto large = store::WavWriter::open(disk.path(), "r2");
    ASSERT_TRUE(large);
    // Thirty seconds would be 960,000 data bytes on a 1 MB disk, so writing must fail while the
    // room is still free.
    for (int second = 0; second < 30 && !large->failed(); ++second)
        large->append(std::vector<float>(16'000, 0.5f));
    EXPECT_TRUE(large->failed());
    EXPECT_GE(disk.free_bytes(), room);
    const velnor::Status committed = large->commit();
    ASSERT_FALSE(committed);
    // A failed writer cannot commit, and it removes both the final file and the temporary one.
    EXPECT_EQ(committed.error(), "not enough free space left on the disk");
    EXPECT_FALSE(fs::exists(disk.path() / "recordings" / "r2.wav"));
    EXPECT_FALSE(fs::exists(disk.path() / "recordings" / "r2.tmp")) << "its room is given back";
    EXPECT_EQ(store::journal_keep_free(disk.path()), room + store::wav_write_buffer);
}

TEST(Wav, ReaderTakesForeignHeaderVariants) {
    testsupport::TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::int16_t> samples;  // every sample that reads as 16 bits
        std::size_t failing;                // samples that give an error
    };
    const std::vector<std::int16_t> stereo{100, -100, 200, -200, 300, -300};
    const Case cases[] = {
        {"stereo 44.1 kHz", foreign_wav(1, 2, 44100, 16, pcm16(stereo)), stereo, 0},
        {"extra chunk", foreign_wav(1, 1, 16000, 16, pcm16({5, 6}), true), {5, 6}, 0},
        {"extensible", foreign_wav(1, 2, 48000, 16, pcm16({7, 8}), false, true), {7, 8}, 0},
        {"8-bit", foreign_wav(1, 1, 8000, 8, std::string("\x80\xff\x00", 3)), {0, 127 * 256, -128 * 256}, 0},
        {"24-bit", foreign_wav(1, 1, 16000, 24, std::string(9, '\x01')), {}, 3},
        {"float", foreign_wav(3, 1, 16000, 32, std::string(8, '\0')), {}, 2},
        {"cut short", foreign_wav(1, 1, 16000, 16, pcm16({1, 2, 3})).substr(0, 44 + 5), {1, 2}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir.path() / "foreign.wav";
        write_file(path, c.bytes);
        auto reader = store::WavReader::open(path);
        ASSERT_TRUE(reader);
        std::vector<std::int16_t> read;
        std::size_t failing = 0;
        while (auto s = reader->next_sample()) {
            if (*s) {
                read.push_back(**s);
            } else {
                ++failing;
            }
        }
        EXPECT_EQ(read, c.samples);
        EXPECT_EQ(failing, c.failing);
    }
}

TEST(Wav, ReaderRefusesWhatIsNotWav) {
    testsupport::TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"empty", ""},
        {"text", "hello, this is not audio at all"},
        {"RIFF but not WAVE", "RIFF" + le32(4) + "AVI "},
        {"no format chunk", "RIFF" + le32(12) + "WAVEdata" + le32(0)},
        {"no data chunk", foreign_wav(1, 1, 16000, 16, "").substr(0, 36)},
        {"journal", testsupport::journal_bytes(16000, 1, {0.5f})},
    };
    for (const Case& c : cases) {
        const fs::path path = dir.path() / "bad.wav";
        write_file(path, c.bytes);
        EXPECT_FALSE(store::WavReader::open(path)) << c.name;
        EXPECT_FALSE(store::read_recording(path)) << c.name;
    }
    EXPECT_FALSE(store::WavReader::open(dir.path() / "missing.wav"));
}

}  // namespace
