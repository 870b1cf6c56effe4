// Start-up recovery of an interrupted recording.
#include "store/recovery.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <system_error>
#include <thread>

#include "audio/audio.hpp"
#include "common/thread.hpp"
#include "store/paths.hpp"
#include "store/wav.hpp"

namespace store {
namespace {

constexpr std::size_t kHeader = 10;
constexpr std::string_view kRecovered = "Recovered recording";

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
    const std::size_t count = (bytes.size() - kHeader) / 4;
    j.samples.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        j.samples[i] = std::bit_cast<float>(le32(bytes.data() + kHeader + 4 * i));
    }
    return j;
}

bool is_silent(const std::vector<float>& samples) {
    return std::all_of(samples.begin(), samples.end(), [](float x) { return x == 0.0f; });
}

bool recover_partial(const RecoveryContext& ctx) {
    const auto journal_path = partial_path(ctx.data_dir);
    if (!journal_path) return false;
    auto bytes = read_whole_file(*journal_path);
    if (!bytes) return false;  // an unreadable journal stays where it is
    auto journal = parse_journal(*bytes);
    if (!journal) return false;  // so does a short or foreign one
    bytes.reset();

    std::error_code ignored;
    std::filesystem::remove(*journal_path, ignored);

    std::vector<float> samples = audio::process_raw(journal->samples, journal->channels, journal->rate);
    journal->samples = {};
    if (samples.empty() || is_silent(samples)) return false;

    velnor::spawn_thread(
        "",
        {.area = "store",
         .what = "recovery",
         .body = [ctx, samples = std::move(samples)]() mutable { run_recovery(ctx, std::move(samples)); }})
        .detach();
    return true;
}

void run_recovery(const RecoveryContext& ctx, std::vector<float> samples) {
    const ClipStamp stamp = clip_stamp_now(kRecordingLetter);
    ClipRecord clip;
    clip.id = stamp.id;
    clip.created_at = stamp.created_at;
    clip.dur = dur_text(samples.size());
    clip.has_audio = save_wav(ctx.data_dir, clip.id, samples).has_value();

    for (int i = 0; i < ctx.model_checks; ++i) {
        const auto state = ctx.speech.model_state();
        if (state == kModelReady || state == kModelFailed) break;
        std::this_thread::sleep_for(ctx.check_interval);
    }
    std::string transcript;
    if (ctx.speech.model_state() == kModelReady) transcript = ctx.speech.transcribe(std::move(samples));

    clip.text = trim_unicode_space(transcript).empty() ? std::string(kRecovered) : std::move(transcript);
    clip.empty = false;

    insert_clip(ctx.data_dir, ctx.clips, clip);
    ctx.events.emit("clip", clip_json(clip));
}

}  // namespace store
