/*
 * Encodes f32 audio as 16-bit mono PCM WAV and reads WAV files back as 16-bit samples. The writer
 * keeps a byte buffer that starts with a zero-size header placeholder. It fills that buffer with
 * converted samples and flushes it to an atomic temporary file whenever it reaches
 * wav_write_buffer. On commit it rewrites the first 44 bytes with the real sizes before putting
 * the file in place. Its first failure is kept, so later appends and flushes write nothing and
 * commit reports it. The reader loads the whole file into memory and walks its chunks once, at
 * open.
 */
#include "store/wav.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <system_error>

#include "audio/rate.hpp"
#include "common/atomic_file.hpp"
#include "store/clips.hpp"
#include "store/paths.hpp"

namespace store {

namespace {

// Format tags of the fmt chunk; an extensible file carries its real tag at the start of its
// sub-format GUID.
constexpr std::uint16_t format_pcm = 1;
constexpr std::uint16_t format_float = 3;
constexpr std::uint16_t format_extensible = 0xfffe;

// Little-endian: byte i holds bits 8i to 8i+7, so put_le<std::uint16_t>(0x1234) appends 0x34 then
// 0x12.
template <class T>
void put_le(std::vector<std::uint8_t>& out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out.push_back(static_cast<std::uint8_t>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xff));
    }
}

// Appends the tag's characters with no terminator; every tag passed here is four bytes.
void put_tag(std::vector<std::uint8_t>& out, std::string_view tag) {
    out.insert(out.end(), tag.begin(), tag.end());
}

// Little-endian reads; every caller has already checked that the bytes at `at` lie inside `b`.
std::uint32_t get_u32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::uint16_t get_u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// Gives false rather than reading past the end when fewer than four bytes remain at `at`.
bool tag_at(std::span<const std::uint8_t> b, std::size_t at, std::string_view tag) {
    return at + 4 <= b.size() && std::equal(tag.begin(), tag.end(), b.begin() + at);
}

}  // namespace

std::int16_t wav_sample_from_f32(float x) {
    // NaN fails every comparison below, so it is mapped to silence before clamping.
    if (std::isnan(x)) return 0;
    const float clamped = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
    // Scaling by 32767 keeps both ends symmetric: 1.0 gives 32767 and -1.0 gives -32767, so -32768
    // never comes from here; 0.5 gives 16383.5, which truncates to 16383.
    const float scaled = clamped * 32767.0f;
    const auto truncated = static_cast<std::int32_t>(scaled);
    if (truncated > std::numeric_limits<std::int16_t>::max()) return 32767;
    if (truncated < std::numeric_limits<std::int16_t>::min()) return -32768;
    return static_cast<std::int16_t>(truncated);
}

namespace {

constexpr const char* kTooLong = "recording too long for a WAV file";
constexpr const char* kNoRoom = "not enough free space left on the disk";

// The header of a file of `samples` samples; its two sizes are 32-bit fields.
std::vector<std::uint8_t> wav_header(std::uint64_t samples) {
    // Fits 32 bits while samples is at most kLongestRecording, which both encode_wav and append
    // enforce; 16000 samples give 32000 data bytes and a RIFF size of 32036.
    const auto data_size = static_cast<std::uint32_t>(samples * 2);
    std::vector<std::uint8_t> out;
    out.reserve(wav_header_size);
    put_tag(out, "RIFF");
    // The RIFF size counts everything after its own field: the 36 bytes of WAVE tag, fmt chunk and
    // data chunk header, plus the data.
    put_le<std::uint32_t>(out, 36 + data_size);
    put_tag(out, "WAVE");
    put_tag(out, "fmt ");
    // A 16-byte plain PCM fmt chunk: one channel, a byte rate of two bytes per frame at the target
    // rate, block align 2, 16 bits.
    put_le<std::uint32_t>(out, 16);
    put_le<std::uint16_t>(out, format_pcm);
    put_le<std::uint16_t>(out, 1);
    put_le<std::uint32_t>(out, audio::target_rate);
    put_le<std::uint32_t>(out, audio::target_rate * 2);
    put_le<std::uint16_t>(out, 2);
    put_le<std::uint16_t>(out, 16);
    put_tag(out, "data");
    put_le<std::uint32_t>(out, data_size);
    return out;
}

void put_samples(std::vector<std::uint8_t>& out, std::span<const float> samples) {
    // Each sample passes through uint16_t so that its two's-complement bits are written; -1
    // becomes the bytes FF FF.
    for (float x : samples) put_le(out, static_cast<std::uint16_t>(wav_sample_from_f32(x)));
}

}  // namespace

velnor::Result<std::vector<std::uint8_t>> encode_wav(std::span<const float> samples) {
    // Checked before the header is built, so that its 32-bit sizes cannot wrap.
    if (samples.size() > kLongestRecording) return velnor::Result<std::vector<std::uint8_t>>::err(kTooLong);
    std::vector<std::uint8_t> out = wav_header(samples.size());
    out.reserve(wav_header_size + samples.size() * 2);
    put_samples(out, samples);
    return velnor::Result<std::vector<std::uint8_t>>::ok(std::move(out));
}

WavWriter::WavWriter(velnor::AtomicFile file, std::uint64_t keep_free)
    : file_(std::move(file)), keep_free_(keep_free) {
    // The header goes in with zero sizes as a placeholder and counts toward the first flush;
    // commit overwrites it at offset 0 once the sample count is known.
    buffer_ = wav_header(0);
    buffer_.reserve(wav_write_buffer);
}

velnor::Result<WavWriter> WavWriter::open(const std::optional<std::filesystem::path>& data_dir,
                                          std::string_view id) {
    if (!data_dir) return velnor::error("no app data dir");
    const std::optional<std::filesystem::path> path = wav_path_in(*data_dir, id);
    if (!path) return velnor::error("invalid recording id: " + std::string(id));
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) return velnor::error(ec.message());
    auto file = velnor::AtomicFile::create(*path);
    if (!file) return velnor::error(file.error());
    // The writer refuses any flush that would leave less free space than the clip file's rewrite
    // needs.
    return WavWriter(std::move(*file), clip_file_room(data_dir));
}

void WavWriter::append(std::span<const float> samples) {
    // Once an error is held, later samples are dropped and not counted.
    if (!failed_) return;
    // Written as a subtraction so that samples_ plus the block cannot overflow; samples_ never
    // exceeds kLongestRecording, so the difference never wraps. An oversized block is refused
    // whole and none of it is counted.
    if (samples.size() > kLongestRecording - samples_) {
        too_long_ = true;
        failed_ = velnor::Status::err(kTooLong);
        return;
    }
    samples_ += samples.size();
    while (!samples.empty()) {
        // Room in whole samples before the buffer reaches wav_write_buffer. With only the 44-byte
        // header that is (65536 - 44) / 2 = 32746 samples, filling it to exactly 65536 bytes. The
        // max with 1 keeps the loop advancing even with no room left.
        const std::size_t room = (wav_write_buffer - std::min(buffer_.size(), wav_write_buffer)) / 2;
        const std::size_t n = std::max<std::size_t>(std::min(room, samples.size()), 1);
        put_samples(buffer_, samples.first(n));
        samples = samples.subspan(n);
        // Flushing at the threshold keeps the buffer, and so memory, bounded whatever the
        // recording's length.
        if (buffer_.size() >= wav_write_buffer) flush();
    }
}

void WavWriter::flush() {
    if (failed_ && !buffer_.empty()) {
        // When free space is unknown the write is attempted anyway; otherwise it is refused if it
        // would leave less than keep_free_ bytes.
        const auto free = file_.free_bytes();
        if (free && *free < buffer_.size() + keep_free_) {
            failed_ = velnor::Status::err(kNoRoom);
        } else {
            failed_ = file_.write(buffer_);
        }
    }
    // Cleared even after a failure, so a failed writer stops holding samples.
    buffer_.clear();
}

velnor::Status WavWriter::commit() {
    // Pushes out the tail of the buffer, which for a short recording still holds the placeholder
    // header.
    flush();
    if (!failed_) {
        // Its room goes back at once: the clip file is written next.
        file_.abandon();
        return failed_;
    }
    // The sizes are written only now, from samples_, because the length is not known until the
    // last append.
    const std::vector<std::uint8_t> header = wav_header(samples_);
    if (auto sized = file_.write_at(0, header); !sized) return sized;
    return file_.commit();
}

std::uint64_t journal_keep_free(const std::optional<std::filesystem::path>& data_dir) {
    // A reserve for the WAV writer's unflushed buffer plus the clip file's rewrite.
    return wav_write_buffer + clip_file_room(data_dir);
}

velnor::Status save_wav(const std::optional<std::filesystem::path>& data_dir, std::string_view id,
                        std::span<const float> samples) {
    auto writer = WavWriter::open(data_dir, id);
    if (!writer) return velnor::Status::err(writer.error());
    // A block over kLongestRecording makes commit fail with the too-long error and leaves no file.
    writer->append(samples);
    return writer->commit();
}

velnor::Result<WavReader> WavReader::open(const std::filesystem::path& path) {
    using R = velnor::Result<WavReader>;
    // Opened at the end so that tellg gives the file size, then read whole into bytes_; every
    // later access indexes that copy.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return R::err("cannot open " + path.string());
    WavReader reader;
    reader.bytes_.resize(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(reader.bytes_.data()),
            static_cast<std::streamsize>(reader.bytes_.size()));
    if (!in) return R::err("cannot read " + path.string());
    const std::span<const std::uint8_t> b = reader.bytes_;
    // RIFF at 0 and WAVE at 8; the RIFF size field at 4 is not checked, so a file with a wrong
    // total size still opens.
    if (b.size() < 12 || !tag_at(b, 0, "RIFF") || !tag_at(b, 8, "WAVE")) {
        return R::err("not a WAV file");
    }
    bool have_format = false;
    std::size_t at = 12;
    // Walks chunks, each an 8-byte id-and-size header followed by its body, and stops at data;
    // chunks of any other name are skipped.
    while (at + 8 <= b.size()) {
        const std::uint32_t size = get_u32(b, at + 4);
        const std::size_t body = at + 8;
        if (tag_at(b, at, "fmt ")) {
            // Reads format tag, channels, rate and bits per sample, skipping the byte rate and
            // block align at offsets 8 and 12.
            if (size < 16 || body + 16 > b.size()) return R::err("broken format chunk");
            reader.format_tag_ = get_u16(b, body);
            reader.channels_ = get_u16(b, body + 2);
            reader.rate_ = get_u32(b, body + 4);
            reader.bits_ = get_u16(b, body + 14);
            // In WAVE_FORMAT_EXTENSIBLE the GUID begins 24 bytes into the body, after cbSize,
            // valid bits and channel mask.
            if (reader.format_tag_ == format_extensible && size >= 40 && body + 26 <= b.size()) {
                // The sub-format GUID starts with the plain format tag.
                reader.format_tag_ = get_u16(b, body + 24);
            }
            have_format = true;
        } else if (tag_at(b, at, "data")) {
            if (!have_format) return R::err("data chunk before the format chunk");
            // Zero bits or channels would make the width zero and the division below undefined.
            if (reader.channels_ == 0 || reader.bits_ == 0) return R::err("broken format chunk");
            // Bytes per sample, rounded up: 8 bits give 1, 12 give 2, 24 give 3.
            const std::size_t width = (reader.bits_ + 7u) / 8u;
            reader.data_offset_ = body;
            // A data chunk cut short (or announcing more than the file holds) gives what is there.
            const std::size_t available = std::min<std::size_t>(size, b.size() - body);
            // Counts single samples across all channels, not frames; 1001 bytes at width 2 give
            // 500, and the odd byte is dropped.
            reader.count_ = available / width;
            return R::ok(std::move(reader));
        }
        // Chunks are padded to an even size.
        at = body + size + (size & 1u);
    }
    // Reached when the walk runs off the end, including after a chunk size that points past the
    // file.
    return R::err(have_format ? "no data chunk" : "no format chunk");
}

std::optional<velnor::Result<std::int16_t>> WavReader::next_sample() {
    using R = velnor::Result<std::int16_t>;
    if (next_ >= count_) return std::nullopt;
    // The index advances even when an error is returned, so each call uses up exactly one sample.
    const std::size_t index = next_++;
    const std::size_t width = (bits_ + 7u) / 8u;
    const std::size_t at = data_offset_ + index * width;
    // Checked for each sample, so a float or unknown-encoding file opens but fails on its first
    // sample.
    if (format_tag_ != format_pcm) {
        return R::err(format_tag_ == format_float ? "floating-point samples are not 16-bit"
                                                  : "unsupported sample encoding");
    }
    // Takes the stored two's-complement bits as a signed value.
    if (bits_ == 16) return R::ok(static_cast<std::int16_t>(get_u16(bytes_, at)));
    // Byte 0 gives -32768, 128 gives 0 and 255 gives 32512.
    if (bits_ == 8) {
        // 8-bit WAV data is unsigned; widen it to the 16-bit scale.
        return R::ok(static_cast<std::int16_t>((bytes_[at] - 128) * 256));
    }
    // Any other width, including 12, 24 and 32 bits, ends here.
    return R::err("sample too wide for 16 bits");
}

}  // namespace store
