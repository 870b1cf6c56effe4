// Identifier, time stamp, duration text and JSON forms of a clip.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>

#include "audio/rate.hpp"
#include "common/text.hpp"
#include "store/clips.hpp"

namespace store {
namespace {

// 128 bits hold any non-negative `tv_sec` times 10^9: 2^63 × 10^9 is below 2^93.
__extension__ typedef unsigned __int128 u128;

// Collects the digits from the lowest one up and then reverses them. The do-while writes "0" for
// zero, so an id always has at least one digit.
std::string decimal(u128 v) {
    std::string digits;
    do {
        digits.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    std::reverse(digits.begin(), digits.end());
    return digits;
}

// Standard JSON escaping, as the JSON library writes it. Text that is not UTF-8 goes through the
// library, whose U+FFFD replacements keep the whole file writable.
void append_string(std::string& out, std::string_view s) {
    velnor::text::append_json_string(out, s, velnor::text::NotUtf8::replaced);
}

// Writes null when the value is absent. This suits `app`; `raw` is instead left out by its caller
// when absent.
void append_optional(std::string& out, const std::optional<std::string>& s) {
    if (s) {
        append_string(out, *s);
    } else {
        out += "null";
    }
}

// Each key as written: the separator before it (none before the first), the quoted name, the colon.
struct Keys {
    // Each token is built once, with its separator and colon included. For example, the pretty
    // `text` token is `,\n    "text": `.
    std::string id, text, raw, empty, app, has_audio, dur, created_at;

    Keys(std::string_view sep, std::string_view colon)
        : id(token("", "id", colon)),
          text(token(sep, "text", colon)),
          raw(token(sep, "raw", colon)),
          empty(token(sep, "empty", colon)),
          app(token(sep, "app", colon)),
          has_audio(token(sep, "hasAudio", colon)),
          dur(token(sep, "dur", colon)),
          created_at(token(sep, "createdAt", colon)) {}

    static std::string token(std::string_view sep, std::string_view name, std::string_view colon) {
        return std::string(sep) + '"' + std::string(name) + '"' + std::string(colon);
    }
};

// The function-local statics are built on first use, and the language makes that first
// construction happen only once even across threads.
const Keys& compact_keys() {
    static const Keys keys(",", ":");
    return keys;
}

const Keys& pretty_keys() {
    static const Keys keys(",\n    ", ": ");
    return keys;
}

// Writes the keys in the record's order.
void append_fields(std::string& out, const ClipRecord& c, const Keys& k) {
    // The order here matches clip_value and the key order in clip_fields.
    out += k.id;
    append_string(out, c.id);
    out += k.text;
    append_string(out, c.text);
    if (c.raw) {
        out += k.raw;
        append_string(out, *c.raw);
    }
    out += k.empty;
    out += c.empty ? "true" : "false";
    out += k.app;
    append_optional(out, c.app);
    out += k.has_audio;
    out += c.has_audio ? "true" : "false";
    out += k.dur;
    append_string(out, c.dur);
    out += k.created_at;
    // 24 bytes are enough, because the largest 64-bit value has 20 decimal digits.
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, c.created_at);
    out.append(digits, written.ptr);
}

}  // namespace

// If either field is negative, the whole reading counts as 0. For example, with letter 'r', tv_sec
// 1 and tv_nsec 500000000, nanos is 1500000000, the id is "r1500000000" and millis is 1500.
ClipStamp clip_stamp(char letter, std::timespec reading) {
    u128 nanos = 0;
    std::uint64_t millis = 0;
    if (reading.tv_sec >= 0 && reading.tv_nsec >= 0) {
        const auto secs = static_cast<std::uint64_t>(reading.tv_sec);
        const auto sub = static_cast<std::uint64_t>(reading.tv_nsec);
        nanos = static_cast<u128>(secs) * 1'000'000'000u + sub;
        millis = secs * 1000u + sub / 1'000'000u;
    }
    std::string id = decimal(nanos);
    id.insert(id.begin(), letter);
    return {std::move(id), millis};
}

ClipStamp clip_stamp_now(char letter) {
    std::timespec now{};
    // If the clock cannot be read, the stamp falls back to time 0.
    if (std::timespec_get(&now, TIME_UTC) != TIME_UTC) now = {};
    return clip_stamp(letter, now);
}

std::optional<ClipStamp> stamp_of(std::string_view id) {
    // The limit of 39 is one leading character plus 38 digits. Any 38-digit number is below 2^128
    // (about 3.4×10^38), so the loop cannot overflow. The first character itself is never checked.
    if (id.size() < 2 || id.size() > 39) return std::nullopt;
    u128 nanos = 0;
    for (char c : id.substr(1)) {
        if (c < '0' || c > '9') return std::nullopt;
        nanos = nanos * 10 + static_cast<unsigned>(c - '0');
    }
    // Integer division gives the same millisecond value as clip_stamp, e.g. "r1500000000" → 1500.
    return ClipStamp{std::string(id), static_cast<std::uint64_t>(nanos / 1'000'000)};
}

// Partial seconds are dropped. For example, 1,040,000 samples at 16 kHz is 65 s, which gives
// "1:05".
std::string dur_text(std::uint64_t samples) {
    const std::uint64_t whole_seconds = samples / audio::target_rate;
    const std::uint64_t minutes = whole_seconds / 60;
    const std::uint64_t seconds = whole_seconds % 60;
    return std::to_string(minutes) + (seconds < 10 ? ":0" : ":") + std::to_string(seconds);
}

std::string clip_json(const ClipRecord& clip) {
    std::string out = "{";
    append_fields(out, clip, compact_keys());
    out += '}';
    return out;
}

// Uses the same keys and absence rules as append_fields, but builds a JSON value instead of text.
velnor::Json clip_value(const ClipRecord& clip) {
    velnor::Json v = velnor::Json::object();
    v["id"] = clip.id;
    v["text"] = clip.text;
    if (clip.raw) v["raw"] = *clip.raw;
    v["empty"] = clip.empty;
    v["app"] = clip.app ? velnor::Json(*clip.app) : velnor::Json(nullptr);
    v["hasAudio"] = clip.has_audio;
    v["dur"] = clip.dur;
    v["createdAt"] = clip.created_at;
    return v;
}

std::string clips_file_text(const std::vector<ClipRecord>& clips) {
    // An empty history is written as "[]" on one line, with no inner line breaks.
    if (clips.empty()) return "[]";
    // Room for the whole text at once (it is the strings plus about 130 bytes of keys and layout
    // per clip, more where characters are escaped): growing by doubling would copy megabytes.
    std::size_t room = 2;
    // The 160 bytes per clip cover the roughly 130 bytes of keys and layout with some spare.
    for (const auto& clip : clips) {
        room += 160 + clip.id.size() + clip.text.size() + clip.dur.size() +
                (clip.raw ? clip.raw->size() : 0) + (clip.app ? clip.app->size() : 0);
    }
    std::string out;
    // The extra sixteenth leaves room for escaped characters, so the string seldom has to grow.
    out.reserve(room + room / 16);
    out += '[';
    bool first = true;
    for (const auto& clip : clips) {
        // Each object after the first is preceded by a comma. Objects start on their own line at a
        // two-space indent, with fields indented four spaces.
        out += first ? "\n  {\n    " : ",\n  {\n    ";
        first = false;
        append_fields(out, clip, pretty_keys());
        out += "\n  }";
    }
    out += "\n]";
    return out;
}

}  // namespace store
