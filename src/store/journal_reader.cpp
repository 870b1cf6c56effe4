// Reading a recording journal: its header, and its samples converted to 16 kHz mono as they are read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <exception>

#include "audio/audio.hpp"
#include "common/log.hpp"
#include "common/unique_fd.hpp"
#include "store/recovery.hpp"

namespace store {
namespace {

constexpr std::size_t kHeader = 10;
// Read this much of a journal at a time (a multiple of the sample size).
constexpr std::size_t kReadChunk = std::size_t{1} << 20;
// The converted audio may not exceed what kMaxJournalBytes holds at 16 kHz mono either: a low
// rate would otherwise multiply the samples.
constexpr std::uint64_t kMaxConvertedSamples = kMaxJournalBytes / 4;

std::uint32_t le32(const char* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

std::uint16_t le16(const char* p) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) |
                                      (static_cast<unsigned char>(p[1]) << 8));
}

void decode_samples(const char* bytes, std::size_t count, std::vector<float>& out) {
    out.resize(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = std::bit_cast<float>(le32(bytes + 4 * i));
}

// Reads up to `size` bytes, retrying after signals; the count read, or -1.
ssize_t read_some(int fd, char* into, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, into, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

}  // namespace

struct JournalReader::State {
    State(velnor::UniqueFd fd, std::uint16_t channels, std::uint32_t rate, std::uint64_t bytes)
        : file(std::move(fd)), converter(channels, rate), left(bytes), buffer(kReadChunk) {}
    velnor::UniqueFd file;
    audio::StreamConverter converter;
    std::uint64_t left;  // sample bytes still to read
    std::vector<char> buffer;
    std::size_t carried = 0;     // bytes of a sample cut by the previous read
    std::vector<float> samples;  // one read's samples as stored
    bool ended = false;
};

JournalReader::JournalReader(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}

JournalReader JournalReader::open(const std::filesystem::path& path) {
    try {
        // Non-blocking, so that a FIFO or a device in the journal's place is never waited on.
        velnor::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!file) return JournalReader(Kind::Unreadable);
        struct stat st {};
        if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return JournalReader(Kind::Unreadable);
        const auto size = static_cast<std::uint64_t>(st.st_size);

        char header[kHeader];
        const ssize_t got = read_some(file.get(), header, kHeader);
        if (got != static_cast<ssize_t>(kHeader)) {
            if (got < 0 || size >= kHeader) return JournalReader(Kind::Unreadable);
            const std::string_view begun(header, std::min<std::size_t>(static_cast<std::size_t>(got), 4));
            return JournalReader(std::string_view("VLJ1").starts_with(begun) ? Kind::Headless
                                                                             : Kind::Foreign);
        }
        if (std::string_view(header, 4) != "VLJ1") return JournalReader(Kind::Foreign);
        const std::uint32_t rate = le32(header + 4);
        const std::uint16_t channels = le16(header + 8);
        const std::string format = std::to_string(rate) + " Hz, " + std::to_string(channels) + " channels";
        if (!audio::plausible_format(rate, channels))
            return JournalReader(Kind::Damaged, "no recording has " + format);
        if (size > kMaxJournalBytes) {
            return JournalReader(Kind::Damaged, std::to_string(size) + " bytes, more than any recording");
        }
        const std::uint64_t frames = ((size - kHeader) / 4 + channels - 1) / channels;
        if (static_cast<double>(frames) * audio::target_rate / rate >
            static_cast<double>(kMaxConvertedSamples)) {
            return JournalReader(
                Kind::Damaged, std::to_string(size) + " bytes at " + format + ", longer than any recording");
        }
        JournalReader reader(Kind::Audio);
        reader.state_ = std::make_shared<State>(std::move(file), channels, rate, size - kHeader);
        return reader;
    } catch (const std::exception& e) {
        velnor::log("store", "cannot read " + path.string() + ": " + e.what());
        return JournalReader(Kind::Unreadable);
    }
}

bool JournalReader::next(std::vector<float>& out) {
    out.clear();
    if (kind_ != Kind::Audio || state_->ended) return false;
    try {
        return read_block(out);
    } catch (const std::exception& e) {
        velnor::log("store", std::string("cannot read a journal: ") + e.what());
        out.clear();
        kind_ = Kind::Unreadable;
        return false;
    }
}

bool JournalReader::read_block(std::vector<float>& out) {
    State& st = *state_;
    if (st.left > 0) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(st.left, kReadChunk - st.carried));
        const ssize_t n = read_some(st.file.get(), st.buffer.data() + st.carried, want);
        if (n < 0) {
            kind_ = Kind::Unreadable;
            return false;
        }
        if (n > 0) {
            st.left -= static_cast<std::uint64_t>(n);
            const std::size_t have = st.carried + static_cast<std::size_t>(n);
            decode_samples(st.buffer.data(), have / 4, st.samples);
            st.converter.push(st.samples, out);
            st.carried = have % 4;
            std::memmove(st.buffer.data(), st.buffer.data() + have - st.carried, st.carried);
            return true;
        }
        // Shorter than it was: whatever was read is the recording.
    }
    st.converter.finish(out);
    st.ended = true;
    return false;
}

}  // namespace store
