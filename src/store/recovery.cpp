// Start-up recovery of an interrupted recording.
#include "store/recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "audio/audio.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/thread.hpp"
#include "store/paths.hpp"
#include "store/wav.hpp"

namespace store {
namespace {

constexpr std::size_t kHeader = 10;
constexpr std::string_view kRecovered = "Recovered recording";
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

// Length of the UTF-8 white space character at the start of `s`, or 0.
std::size_t space_at_start(std::string_view s) {
    static constexpr std::string_view kMultiByte[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
        "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    if (s.empty()) return 0;
    const char c = s.front();
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    for (auto ws : kMultiByte) {
        if (s.starts_with(ws)) return ws.size();
    }
    return 0;
}

std::size_t space_at_end(std::string_view s) {
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        const auto tail = s.substr(s.size() - len);
        if (space_at_start(tail) == len) return len;
    }
    return 0;
}

void decode_samples(const char* bytes, std::size_t count, std::vector<float>& out) {
    out.resize(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = std::bit_cast<float>(le32(bytes + 4 * i));
}

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads up to `size` bytes, retrying after signals; the count read, or -1.
ssize_t read_some(int fd, char* into, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, into, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

JournalReading damaged(std::string reason) {
    JournalReading r;
    r.kind = JournalReading::Kind::Damaged;
    r.reason = std::move(reason);
    return r;
}

JournalReading read_journal_unguarded(const std::filesystem::path& path) {
    JournalReading unreadable;
    JournalReading foreign;
    foreign.kind = JournalReading::Kind::Foreign;
    // Non-blocking, so that a FIFO or a device in the journal's place is never waited on.
    Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (file.fd < 0) return unreadable;
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return unreadable;
    const auto size = static_cast<std::uint64_t>(st.st_size);

    char header[kHeader];
    if (read_some(file.fd, header, kHeader) != static_cast<ssize_t>(kHeader)) {
        return size < kHeader ? foreign : unreadable;
    }
    if (std::string_view(header, 4) != "VLJ1") return foreign;
    const std::uint32_t rate = le32(header + 4);
    const auto channels = static_cast<std::uint16_t>(static_cast<unsigned char>(header[8]) |
                                                     (static_cast<unsigned char>(header[9]) << 8));
    const std::string format = std::to_string(rate) + " Hz, " + std::to_string(channels) + " channels";
    if (!audio::plausible_format(rate, channels)) return damaged("no recording has " + format);
    if (size > kMaxJournalBytes) return damaged(std::to_string(size) + " bytes, more than any recording");
    const std::uint64_t frames = ((size - kHeader) / 4 + channels - 1) / channels;
    if (static_cast<double>(frames) * audio::target_rate / rate > static_cast<double>(kMaxConvertedSamples)) {
        return damaged(std::to_string(size) + " bytes at " + format + ", longer than any recording");
    }

    JournalReading audio_read;
    audio_read.kind = JournalReading::Kind::Audio;
    audio::StreamConverter converter(channels, rate);
    std::vector<char> buffer(kReadChunk);
    std::vector<float> samples;
    std::size_t carried = 0;  // bytes of a sample cut by the previous read
    std::uint64_t left = size - kHeader;
    while (left > 0) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, kReadChunk - carried));
        const ssize_t n = read_some(file.fd, buffer.data() + carried, want);
        if (n < 0) return unreadable;
        if (n == 0) break;  // shorter than it was: whatever was read is the recording
        left -= static_cast<std::uint64_t>(n);
        const std::size_t have = carried + static_cast<std::size_t>(n);
        decode_samples(buffer.data(), have / 4, samples);
        converter.push(samples, audio_read.samples);
        carried = have % 4;
        std::memmove(buffer.data(), buffer.data() + have - carried, carried);
    }
    // One to three bytes left over at the end are a sample cut by the crash.
    converter.finish(audio_read.samples);
    return audio_read;
}

// Keeps a damaged journal aside the way an unparsable settings file is kept: one copy, never
// overwritten.
void set_aside(const std::filesystem::path& journal, const std::string& reason) {
    std::filesystem::path corrupt = journal;
    corrupt += ".corrupt";
    std::error_code ec;
    if (std::filesystem::exists(corrupt, ec)) {
        velnor::log("store", journal.string() + " is not a recording (" + reason +
                                 "); .corrupt copy already exists — keeping it");
        return;
    }
    velnor::log("store", journal.string() + " is not a recording (" + reason + "); moving it to .corrupt");
    std::filesystem::rename(journal, corrupt, ec);
}

// The journal's own id; an earlier version's journal first gets one, by a rename, so that a second
// run finds the clip this one stores.
std::optional<std::filesystem::path> named_journal(const std::filesystem::path& dir,
                                                   const std::filesystem::path& journal) {
    if (journal_id(journal)) return journal;
    const auto renamed = journal_path(dir, clip_stamp_now(kRecordingLetter).id);
    std::error_code ec;
    if (!renamed || (std::filesystem::rename(journal, *renamed, ec), ec)) return std::nullopt;
    return renamed;
}

std::optional<ClipRecord> stored_clip(ClipList& clips, std::string_view id) {
    auto list = clips.lock();
    const auto it = std::find_if(list->begin(), list->end(), [&](const ClipRecord& c) { return c.id == id; });
    if (it == list->end()) return std::nullopt;
    return *it;
}

// A clip stored before its WAV file could be written gets it now; the journal goes once both are
// on disk.
void complete_stored(const RecoveryContext& ctx, const PendingRecording& r, const ClipRecord& clip) {
    if (clip.empty || clip.has_audio) {
        remove_journal(r.journal);
        return;
    }
    if (auto saved = save_wav(ctx.data_dir, clip.id, r.samples); !saved) {
        velnor::log("store", "recording " + clip.id + " kept for the next start: " + saved.error());
        return;
    }
    velnor::Status written = velnor::Status::ok();
    {
        auto list = ctx.clips.lock();
        for (ClipRecord& c : *list) {
            if (c.id == clip.id) c.has_audio = true;
        }
        written = write_clips(ctx.data_dir, *list);
    }
    if (written) {
        remove_journal(r.journal);
    } else {
        velnor::log("store", written.error());
    }
}

void recover_one(const RecoveryContext& ctx, PendingRecording r) {
    if (auto stored = stored_clip(ctx.clips, r.stamp.id)) {
        complete_stored(ctx, r, *stored);
        return;
    }
    ClipRecord clip;
    clip.id = r.stamp.id;
    clip.created_at = r.stamp.created_at;
    clip.dur = dur_text(r.samples.size());
    // Audio too long for the format can never be kept; any other failure (a full or read-only
    // disk) may pass, so the journal waits for the next start.
    if (auto wav = encode_wav(r.samples); !wav) {
        clip.has_audio = false;
    } else if (auto saved = save_wav(ctx.data_dir, clip.id, r.samples); !saved) {
        velnor::log("store", "recording " + clip.id + " kept for the next start: " + saved.error());
        return;
    } else {
        clip.has_audio = true;
    }

    for (int i = 0; i < ctx.model_checks; ++i) {
        const auto state = ctx.speech.model_state();
        if (state == kModelReady || state == kModelFailed) break;
        std::this_thread::sleep_for(ctx.check_interval);
    }
    std::string transcript;
    if (ctx.speech.model_state() == kModelReady) transcript = ctx.speech.transcribe(std::move(r.samples));

    clip.text = trim_unicode_space(transcript).empty() ? std::string(kRecovered) : std::move(transcript);
    clip.empty = false;

    const velnor::Status stored = store_clip(ctx.data_dir, ctx.clips, clip);
    if (stored) {
        remove_journal(r.journal);
    } else {
        velnor::log("store", stored.error());
    }
    if (!stored) ctx.events.emit(kNotKeptEvent, not_kept_json(clip.id, stored.error()));
    ctx.events.emit("clip", clip_json(clip));
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    while (std::size_t n = space_at_start(text)) text.remove_prefix(n);
    while (std::size_t n = space_at_end(text)) text.remove_suffix(n);
    return text;
}

std::optional<Journal> parse_journal(std::string_view bytes) {
    if (bytes.size() < kHeader || bytes.substr(0, 4) != "VLJ1") return std::nullopt;
    Journal j;
    j.rate = le32(bytes.data() + 4);
    j.channels = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[8]) |
                                            (static_cast<unsigned char>(bytes[9]) << 8));
    // A sample cut by the crash (one to three stray bytes) is dropped.
    decode_samples(bytes.data() + kHeader, (bytes.size() - kHeader) / 4, j.samples);
    return j;
}

JournalReading read_journal(const std::filesystem::path& path) {
    try {
        return read_journal_unguarded(path);
    } catch (const std::exception& e) {
        JournalReading unreadable;
        velnor::log("store", "cannot read " + path.string() + ": " + e.what());
        return unreadable;
    }
}

bool is_silent(const std::vector<float>& samples) {
    return std::all_of(samples.begin(), samples.end(), [](float x) { return x == 0.0f; });
}

bool recover_partial(const RecoveryContext& ctx) {
    if (!ctx.data_dir) return false;
    std::vector<PendingRecording> pending;
    for (const std::filesystem::path& found : journals_in(*ctx.data_dir)) {
        JournalReading reading = read_journal(found);
        switch (reading.kind) {
            case JournalReading::Kind::Unreadable:
            case JournalReading::Kind::Foreign:
                continue;  // left where it is, as a file that is no journal
            case JournalReading::Kind::Damaged:
                set_aside(found, reading.reason);
                continue;
            case JournalReading::Kind::Audio:
                break;
        }
        if (reading.samples.empty() || is_silent(reading.samples)) {
            remove_journal(found);
            continue;
        }
        const auto journal = named_journal(*ctx.data_dir, found);
        if (!journal) continue;  // no name of its own to store it under: the next start tries again
        const auto stamp = stamp_of(*journal_id(*journal));
        pending.push_back({*journal, *stamp, std::move(reading.samples)});
    }
    if (pending.empty()) return false;
    velnor::spawn_thread(
        "",
        {.area = "store",
         .what = "recovery",
         .body = [ctx, pending = std::move(pending)]() mutable { run_recovery(ctx, std::move(pending)); }})
        .detach();
    return true;
}

void run_recovery(const RecoveryContext& ctx, std::vector<PendingRecording> recordings) {
    for (PendingRecording& r : recordings) recover_one(ctx, std::move(r));
}

}  // namespace store
