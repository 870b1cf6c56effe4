// Decoding real files made by espeak-ng, sox and ffmpeg, checked against the ffmpeg command line's decode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>

#include "audio/audio.hpp"
#include "audio_files.hpp"
#include "import/import.hpp"

using namespace importtest;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// One encoding of the shared speech: the file name it is cached under in the fixture directory,
// the ffmpeg options that make it, and the channel count and rate the decode must report. lossless
// selects an exact sample comparison instead of a length tolerance.
struct Format {
    std::string name;
    std::string file;
    std::string encode;  // ffmpeg output options
    // Also chooses the source in encode(): 2 takes the stereo copy, and any other value takes the
    // mono speech.
    int channels;
    int rate;
    bool lossless;
};

// Speech shared by every case: mono at espeak-ng's rate, and a stereo 44.1 kHz copy.
class Fixtures {
  public:
    // A function-local static, so espeak-ng and sox run only on first use and every test then
    // shares one directory for the rest of the process.
    static Fixtures& get() {
        static Fixtures f;
        return f;
    }
    const fs::path& dir() const { return dir_.path(); }
    fs::path mono() const { return dir() / "speech.wav"; }
    fs::path stereo() const { return dir() / "speech-stereo.wav"; }

  private:
    // Private so that get() is the only way in. The mono file is written first because the stereo
    // copy is made from it.
    Fixtures() {
        speak("The quick brown fox jumps over the lazy dog. One two three four five six.", mono());
        // sox makes the stereo source: the right channel is the speech at half volume.
        run("sox -q " + quoted(mono()) + " -r 44100 -c 2 " + quoted(stereo()) + " remix 1 1v0.5");
    }
    // Owns the directory that every fixture, cached encoding and reference decode is written to.
    TempDir dir_;
};

// Encodes only on first request: a file already present is reused. Two Format values with the same
// file name therefore share whichever encoding was made first, whatever their options.
fs::path encode(const Format& f) {
    const fs::path out = Fixtures::get().dir() / f.file;
    if (!fs::exists(out)) {
        const fs::path src = f.channels == 2 ? Fixtures::get().stereo() : Fixtures::get().mono();
        run("ffmpeg -nostdin -v error -y -i " + quoted(src) + " " + f.encode + " " + quoted(out));
    }
    return out;
}

// Root mean square over all interleaved samples, summed in double. An empty vector gives 0 instead
// of dividing by zero.
double rms(const std::vector<float>& s) {
    double sum = 0;
    for (float x : s) sum += static_cast<double>(x) * x;
    return s.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(s.size()));
}

class DecodeFormat : public testing::TestWithParam<Format> {};

}  // namespace

// Lossless and PCM files decode to exactly the command line's samples. Lossy codecs may differ by their
// priming and padding handling; the command line's decode runs through the same library, so the counts
// are allowed to differ by at most one codec frame (2,048 frames covers AAC, MP3 and Vorbis).
TEST_P(DecodeFormat, MatchesTheCommandLineDecode) {
    const Format& f = GetParam();
    const fs::path file = encode(f);
    // Stderr is captured around the decode alone, so a clean file must log nothing.
    testing::internal::CaptureStderr();
    auto decoded = importer::decode_file(file);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(err, "");
    EXPECT_EQ(decoded->channels, f.channels);
    EXPECT_EQ(decoded->rate, static_cast<std::uint32_t>(f.rate));
    // The reference decode is written into the fixture directory under the encoded file's name
    // plus .f32.
    const auto reference = cli_decode(file, Fixtures::get().dir());
    // Counts are compared in frames, not floats. For example, a stereo file of 1,000 frames holds
    // 2,000 floats, which gives 1,000 on both sides.
    const auto ours = decoded->samples.size() / static_cast<std::size_t>(f.channels);
    const auto theirs = reference.size() / static_cast<std::size_t>(f.channels);
    EXPECT_EQ(decoded->samples.size() % static_cast<std::size_t>(f.channels), 0u);
    if (f.lossless) {
        // ASSERT rather than EXPECT because the loop below indexes the decoded samples by the
        // reference's length, so equal counts must hold before it runs.
        ASSERT_EQ(ours, theirs);
        double worst = 0;
        for (std::size_t i = 0; i < reference.size(); ++i) {
            worst = std::max(worst, std::abs(static_cast<double>(decoded->samples[i]) - reference[i]));
        }
        EXPECT_LT(worst, 1e-6);
    } else {
        // Takes max minus min because the counts are unsigned; ours minus theirs would wrap around
        // whenever the reference is longer.
        EXPECT_LE(std::max(ours, theirs) - std::min(ours, theirs), 2048u) << ours << " vs " << theirs;
    }
    EXPECT_GT(rms(decoded->samples), 0.01);  // speech, not silence
}

// Lets floats be compared by bit pattern. Then 0.0 and -0.0 differ, and a NaN equals a NaN with
// the same bits, which operator== on floats would not give.
std::vector<std::uint32_t> bits(const std::vector<float>& v) {
    std::vector<std::uint32_t> out;
    for (float x : v) out.push_back(std::bit_cast<std::uint32_t>(x));
    return out;
}

// The import's decoding converts buffer by buffer; the result is process_raw of the whole decode.
TEST_P(DecodeFormat, ConvertedOnTheWayEqualsProcessRawOfTheWholeDecode) {
    const fs::path file = encode(GetParam());
    auto whole = importer::decode_file(file);
    auto converted = importer::decode_converted(file);
    ASSERT_TRUE(whole && converted) << (converted ? whole.error() : converted.error());
    // Bit-for-bit equality shows that converting buffer by buffer adds no rounding beyond what
    // process_raw does on the whole decode.
    EXPECT_EQ(bits(*converted), bits(audio::process_raw(whole->samples, whole->channels, whole->rate)));
}

// Each test's name suffix comes from the Format's name field. The 2-channel cases encode the
// stereo 44.1 kHz source and the rest the mono source at 22,050 Hz, matching the rates listed.
INSTANTIATE_TEST_SUITE_P(
    Files, DecodeFormat,
    testing::Values(Format{"wav_s16", "s16.wav", "-c:a pcm_s16le", 1, 22050, true},
                    Format{"wav_s24_stereo", "s24.wav", "-c:a pcm_s24le", 2, 44100, true},
                    Format{"wav_s32", "s32.wav", "-c:a pcm_s32le", 1, 22050, true},
                    Format{"wav_f32", "f32.wav", "-c:a pcm_f32le", 1, 22050, true},
                    Format{"wav_f64", "f64.wav", "-c:a pcm_f64le", 1, 22050, true},
                    Format{"wav_u8", "u8.wav", "-c:a pcm_u8", 1, 22050, true},
                    Format{"wav_ima_adpcm", "ima.wav", "-c:a adpcm_ima_wav", 1, 22050, true},
                    Format{"wav_ms_adpcm", "msadpcm.wav", "-c:a adpcm_ms", 2, 44100, true},
                    Format{"aiff", "speech.aiff", "-c:a pcm_s16be", 2, 44100, true},
                    Format{"caf_alac", "alac.caf", "-c:a alac", 1, 22050, true},
                    Format{"flac", "speech.flac", "-c:a flac", 2, 44100, true},
                    Format{"m4a_aac", "speech.m4a", "-c:a aac -b:a 96k", 2, 44100, false},
                    Format{"adts_aac", "speech.aac", "-c:a aac -f adts", 1, 22050, false},
                    Format{"ogg_vorbis", "speech.ogg", "-c:a libvorbis", 2, 44100, false},
                    Format{"mp3", "speech.mp3", "-c:a libmp3lame", 1, 22050, false},
                    Format{"webm_vorbis", "speech.webm", "-c:a libvorbis", 1, 22050, false},
                    Format{"mka_vorbis", "speech.mka", "-c:a libvorbis", 2, 44100, false}),
    [](const testing::TestParamInfo<Format>& p) { return p.param.name; });

TEST(Decode, SampleFormatConversion) {
    TempDir dir;
    // Copies a value's bytes in host order. WAV data is little-endian, so these cases describe the
    // intended bytes only on a little-endian host.
    auto le = [](auto v) {
        std::string s(sizeof(v), '\0');
        std::memcpy(s.data(), &v, sizeof(v));
        return s;
    };
    struct Case {
        std::string name;
        std::uint16_t format;
        std::uint16_t bits;
        std::string data;
        std::vector<float> expected;
    };
    // Format 1 is integer PCM and format 3 is IEEE float. For u8, 0x40 gives (64 - 128) / 128 =
    // -0.5. For s16, 16384 / 32768 = 0.5. For s24, the bytes 00 00 40 read little-endian are
    // 4194304, and 4194304 / 8388608 = 0.5. For f64, 1e300 is beyond float range and narrows to
    // infinity.
    const Case cases[] = {
        {"u8", 1, 8, std::string("\x00\x80\xff\x40", 4), {-1.0f, 0.0f, 127.0f / 128.0f, -0.5f}},
        {"s16",
         1,
         16,
         le(std::int16_t{-32768}) + le(std::int16_t{16384}) + le(std::int16_t{32767}) + le(std::int16_t{-1}),
         {-1.0f, 0.5f, 32767.0f / 32768.0f, -1.0f / 32768.0f}},
        {"s24",
         1,
         24,
         std::string("\x00\x00\x80"
                     "\x00\x00\x40"
                     "\xff\xff\xff"
                     "\x01\x00\x00",
                     12),
         {-1.0f, 0.5f, -1.0f / 8388608.0f, 1.0f / 8388608.0f}},
        {"s32",
         1,
         32,
         le(std::int32_t{INT32_MIN}) + le(std::int32_t{1 << 30}) + le(std::int32_t{INT32_MAX}) +
             le(std::int32_t{3}),
         {-1.0f, 0.5f, static_cast<float>(2147483647.0 / 2147483648.0),
          static_cast<float>(3.0 / 2147483648.0)}},
        {"f32 passes unchanged",
         3,
         32,
         le(1.5f) + le(-2.0f) + le(0.25f) + le(1e-30f),
         {1.5f, -2.0f, 0.25f, 1e-30f}},
        {"f64 narrowed",
         3,
         64,
         le(0.1) + le(-3.0) + le(1e300) + le(0.5),
         {static_cast<float>(0.1), -3.0f, std::numeric_limits<float>::infinity(), 0.5f}},
    };
    for (const auto& c : cases) {
        // The first three characters of each name give a distinct file: u8, s16, s24, s32, f32,
        // f64.
        const fs::path file = dir.path() / (c.name.substr(0, 3) + ".wav");
        write_bytes(file, wav_bytes(c.format, 1, 8000, c.bits, c.data));
        auto decoded = importer::decode_file(file);
        ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
        EXPECT_EQ(decoded->rate, 8000u) << c.name;
        EXPECT_EQ(decoded->channels, 1) << c.name;
        ASSERT_EQ(decoded->samples.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            // Compared as bit patterns, so a difference in the last bit or in the sign of zero
            // fails even when the values print alike.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(decoded->samples[i]),
                      std::bit_cast<std::uint32_t>(c.expected[i]))
                << c.name << " sample " << i << ": " << decoded->samples[i] << " vs " << c.expected[i];
        }
    }
}

TEST(Decode, StereoStaysInterleavedInChannelOrder) {
    TempDir dir;
    std::string data;
    for (std::int16_t v :
         {std::int16_t{1000}, std::int16_t{-2000}, std::int16_t{3000}, std::int16_t{-4000}}) {
        data += std::string(reinterpret_cast<const char*>(&v), 2);
    }
    // Frames are left/right pairs: 1000 and -2000 form the first frame, so the decode must keep
    // that order.
    write_bytes(dir.path() / "st.wav", wav_bytes(1, 2, 48000, 16, data));
    auto decoded = importer::decode_file(dir.path() / "st.wav");
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->channels, 2);
    EXPECT_EQ(decoded->samples,
              (std::vector<float>{1000 / 32768.0f, -2000 / 32768.0f, 3000 / 32768.0f, -4000 / 32768.0f}));
}

TEST(Decode, WavCutInsideItsDataDecodesUpToTheCutSilently) {
    TempDir dir;
    const std::string whole = read_bytes(encode({"", "s16.wav", "-c:a pcm_s16le", 1, 22050, true}));
    // Cut in the middle of a sample: the header still claims the whole data chunk.
    const std::size_t keep = 44 + 2 * 30001 + 1;
    ASSERT_GT(whole.size(), keep);
    write_bytes(dir.path() / "cut.wav", whole.substr(0, keep));
    testing::internal::CaptureStderr();
    auto decoded = importer::decode_file(dir.path() / "cut.wav");
    // A cut inside the data must decode without any log line, unlike the damaged packets below.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(decoded) << decoded.error();
    // ffmpeg's wav header holds extra chunks after "fmt "; count from the data chunk's start instead.
    const auto data_at = whole.find("data") + 8;
    // Integer division drops the partial trailing sample, so only whole 16-bit samples before the
    // cut count.
    EXPECT_EQ(decoded->samples.size(), (keep - data_at) / 2);
    auto full = importer::decode_file(Fixtures::get().dir() / "s16.wav");
    ASSERT_TRUE(full);
    // The cut decode must be a prefix of the full file's decode, sample for sample.
    EXPECT_TRUE(std::equal(decoded->samples.begin(), decoded->samples.end(), full->samples.begin()));
}

TEST(Decode, DamagedPacketsAreSkipped) {
    struct Case {
        std::string name;
        std::string file;
        std::string encode;
    };
    const Case cases[] = {
        {"flac", "damaged.flac", "-c:a flac"},
        {"mp3", "damaged.mp3", "-c:a libmp3lame"},
    };
    for (const auto& c : cases) {
        // The clean- prefix keeps these files apart from the parameterised cases, which share the
        // same fixture directory.
        const fs::path clean = encode({c.name, "clean-" + c.file, c.encode, 1, 22050, true});
        std::string bytes = read_bytes(clean);
        // Garbage over a stretch in the middle of the stream: the frames there fail their checks.
        const std::size_t at = bytes.size() / 2;
        // A fixed pattern, so every run overwrites the same 64 bytes at the stream's midpoint.
        for (std::size_t i = 0; i < 64; ++i) bytes[at + i] = static_cast<char>((i * 37 + 11) & 0xFF);
        const fs::path damaged = Fixtures::get().dir() / c.file;
        write_bytes(damaged, bytes);
        auto full = importer::decode_file(clean);
        ASSERT_TRUE(full) << c.name;
        testing::internal::CaptureStderr();
        auto decoded = importer::decode_file(damaged);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
        EXPECT_THAT(err, HasSubstr("[import] skipping bad packet: ")) << c.name;
        // Audio before and after the damage is kept: at most a few frames are lost.
        EXPECT_GT(decoded->samples.size(), full->samples.size() * 8 / 10) << c.name;
        EXPECT_LE(decoded->samples.size(), full->samples.size()) << c.name;
    }
}

TEST(Decode, RateChangeMidwayAnswersTheLastRate) {
    TempDir dir;
    const fs::path a = dir.path() / "a.mp3";
    const fs::path b = dir.path() / "b.mp3";
    // -write_xing 0 and -id3v2_version 0 leave no header frame or tag at the start, so the joined
    // file is plain frames from both halves.
    run("ffmpeg -nostdin -v error -y -i " + quoted(Fixtures::get().mono()) +
        " -ar 22050 -c:a libmp3lame -write_xing 0 -id3v2_version 0 " + quoted(a));
    run("ffmpeg -nostdin -v error -y -i " + quoted(Fixtures::get().mono()) +
        " -ar 44100 -c:a libmp3lame -write_xing 0 -id3v2_version 0 " + quoted(b));
    write_bytes(dir.path() / "joined.mp3", read_bytes(a) + read_bytes(b));
    auto first = importer::decode_file(a);
    auto decoded = importer::decode_file(dir.path() / "joined.mp3");
    ASSERT_TRUE(first && decoded) << (decoded ? "" : decoded.error());
    EXPECT_EQ(first->rate, 22050u);
    EXPECT_EQ(decoded->rate, 44100u);
    // More than twice the first file's samples, because the 44.1 kHz half alone holds about twice
    // as many samples as the 22,050 Hz one.
    EXPECT_GT(decoded->samples.size(), first->samples.size() * 2);
}

// A stream that changes its rate or channel count on the way is converted whole with its last buffer's
// format, as process_raw of the whole decode is; the damage lines at the joint are written once.
TEST(Decode, FormatChangeMidwayConvertsLikeTheWholeDecode) {
    TempDir dir;
    auto mp3 = [&](const std::string& name, const std::string& options) {
        const fs::path out = dir.path() / name;
        run("ffmpeg -nostdin -v error -y -i " + quoted(Fixtures::get().mono()) + " " + options +
            " -c:a libmp3lame -write_xing 0 -id3v2_version 0 " + quoted(out));
        return read_bytes(out);
    };
    const std::string low = mp3("low.mp3", "-ar 22050 -ac 1");
    const std::string high = mp3("high.mp3", "-ar 44100 -ac 1");
    const std::string stereo = mp3("stereo.mp3", "-ar 22050 -ac 2");
    write_bytes(dir.path() / "rates.mp3", low + high);
    // The three joins change the rate, change from one channel to two, and change back, so a
    // channel change is checked in both directions.
    write_bytes(dir.path() / "channels.mp3", low + stereo);
    write_bytes(dir.path() / "back.mp3", stereo + low);
    for (const char* name : {"rates.mp3", "channels.mp3", "back.mp3"}) {
        testing::internal::CaptureStderr();
        auto whole = importer::decode_file(dir.path() / name);
        const std::string whole_log = testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        auto converted = importer::decode_converted(dir.path() / name);
        const std::string converted_log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(whole && converted) << name;
        EXPECT_EQ(bits(*converted), bits(audio::process_raw(whole->samples, whole->channels, whole->rate)))
            << name;
        // The same log text from both paths shows that the converting decode reports each damaged
        // joint once, not again for each buffer.
        EXPECT_EQ(converted_log, whole_log) << name;
    }
}

// Reads the kB figure from the /proc/self/status line that begins with key. stoul skips the
// leading spaces and stops at the unit. Returns 0 when no line matches or the file cannot be read.
std::size_t status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::stoul(line.substr(std::strlen(key)));
    }
    return 0;
}

// What a header claims is not what the decoder takes: a tag of 1 GiB in a file of a few hundred bytes,
// and a data chunk of 4 GiB holding a second of audio, cost no more memory than the file holds.
TEST(Decode, HeaderClaimsTakeNoMemory) {
    TempDir dir;
    auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    const std::string real = wav_bytes(1, 1, 16000, 16, std::string(32000, '\x01'));
    // Bytes 12 to 35 of the minimal header: the fmt chunk id, its size field and its 16 bytes of
    // format.
    const std::string fmt = real.substr(12, 24);  // "fmt " and its 16 bytes
    // The RIFF and LIST sizes both claim far more than follows, and the IART entry claims 1 GiB
    // but holds ten bytes.
    write_bytes(dir.path() / "tag.wav", "RIFF" + u32(0xFFFFFFF0u) + "WAVE" + fmt + "LIST" + u32(0x7FFFFFF0u) +
                                            "INFO" + "IART" + u32(0x40000000u) + "the artist");
    std::string data = real;
    // Offset 40 is the data chunk's size field in the 44-byte header; it now claims about 4 GiB
    // over 32,000 real bytes.
    data.replace(40, 4, u32(0xFFFFFFF0u));
    write_bytes(dir.path() / "data.wav", data);
    for (const char* name : {"tag.wav", "data.wav"}) {
        std::ofstream reset("/proc/self/clear_refs");
        // Writing 5 to clear_refs resets the peak resident mark to the current size, so the VmHWM
        // read afterwards reflects this decode alone. Where that write fails, the test is skipped.
        if (!(reset << "5" << std::flush)) GTEST_SKIP() << "the peak resident mark cannot be reset here";
        const std::size_t before = status_kb("VmRSS:");
        auto converted = importer::decode_converted(dir.path() / name);
        const std::size_t peak = status_kb("VmHWM:");
        // The bound is 64 MiB, given as 64 x 1024 kB. The decode may succeed or fail; only its
        // memory use is judged.
        EXPECT_LT(peak - before, 64u * 1024) << name << ": " << (converted ? "decoded" : converted.error());
    }
}

TEST(Decode, Refusals) {
    TempDir dir;
    const fs::path opus = dir.path() / "speech.ogg";
    run("ffmpeg -nostdin -v error -y -i " + quoted(Fixtures::get().mono()) + " -c:a libopus " + quoted(opus));
    const fs::path video = dir.path() / "video.mkv";
    run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=d=1:s=32x32 -c:v ffv1 " + quoted(video));
    write_bytes(dir.path() / "notes.mp3", "These are my notes, not audio at all.\n");
    write_bytes(dir.path() / "empty.wav", "");
    // A valid header with an empty data chunk is recognised but yields no audio, so it gets a
    // different error from an empty file.
    write_bytes(dir.path() / "header-only.wav", wav_bytes(1, 1, 16000, 16, ""));
    write_bytes(dir.path() / "playlist.mp3", "#EXTM3U\n#EXTINF:1,\nfile:///etc/passwd\n");
    // A directory named like a WAV file must be refused as an unrecognized format.
    fs::create_directory(dir.path() / "folder.wav");
    const fs::path ra = dir.path() / "speech.mp2";
    run("ffmpeg -nostdin -v error -y -i " + quoted(Fixtures::get().mono()) + " -c:a mp2 " + quoted(ra));

    struct Case {
        fs::path file;
        std::string prefix;
    };
    // Only prefixes are checked, so the text after "unrecognized audio format: " is free. A
    // missing file must start with the system's own error text. The mp2 and opus files are refused
    // by codec name, not by format.
    const Case cases[] = {
        {opus, "unsupported codec: opus"},
        {ra, "unsupported codec: mp2"},
        {video, "no audio track in the file"},
        {dir.path() / "notes.mp3", "unrecognized audio format: "},
        {dir.path() / "empty.wav", "unrecognized audio format: "},
        {dir.path() / "playlist.mp3", "unrecognized audio format: "},
        {dir.path() / "folder.wav", "unrecognized audio format: "},
        {dir.path() / "header-only.wav", "no audio could be decoded from the file"},
        {dir.path() / "missing.wav", "No such file or directory"},
    };
    for (const auto& c : cases) {
        auto decoded = importer::decode_file(c.file);
        ASSERT_FALSE(decoded) << c.file;
        EXPECT_THAT(decoded.error(), StartsWith(c.prefix)) << c.file;
    }
}
