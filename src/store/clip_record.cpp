// Identifier, time stamp, duration text and JSON forms of a clip.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

#include "audio/rate.hpp"
#include "store/clips.hpp"

namespace store {
namespace {

__extension__ typedef unsigned __int128 u128;

std::string decimal(u128 v) {
    std::string digits;
    do {
        digits.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    std::reverse(digits.begin(), digits.end());
    return digits;
}

// Length of the well-formed UTF-8 sequence at s[at] (no overlong forms, no surrogates, nothing above
// U+10FFFF), or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (at + length > s.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
    }
    return length;
}

// Standard JSON escaping, as the JSON library writes it: the short forms, \u00xx for the other control
// characters, everything else as it is. Text that is not UTF-8 goes through the library, whose
// U+FFFD replacements keep the whole file writable.
// Whether any of the 8 bytes is a control character, a quotation mark, a backslash or not ASCII.
bool needs_care(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const auto zero_byte = [&](std::uint64_t v) { return (v - ones) & ~v & highs; };
    const std::uint64_t below_space = (w - 0x20 * ones) & ~w & highs;
    return ((w & highs) | below_space | zero_byte(w ^ ('"' * ones)) | zero_byte(w ^ ('\\' * ones))) != 0;
}

void append_string(std::string& out, const std::string& s) {
    const std::size_t start = out.size();
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < s.size();) {
        std::uint64_t word = 0;
        if (i + sizeof word <= s.size()) {
            std::memcpy(&word, s.data() + i, sizeof word);
            if (!needs_care(word)) {
                i += sizeof word;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const std::size_t length = utf8_sequence(s, i);
            if (length == 0) {
                out.resize(start);
                out += velnor::Json(s).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
                return;
            }
            i += length;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        out.append(s, run, i - run);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(escape, sizeof escape);
            }
        }
        run = ++i;
    }
    out.append(s, run, s.size() - run);
    out += '"';
}

void append_optional(std::string& out, const std::optional<std::string>& s) {
    if (s) {
        append_string(out, *s);
    } else {
        out += "null";
    }
}

// Each key as written: the separator before it (none before the first), the quoted name, the colon.
struct Keys {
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
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, c.created_at);
    out.append(digits, written.ptr);
}

}  // namespace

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
    if (std::timespec_get(&now, TIME_UTC) != TIME_UTC) now = {};
    return clip_stamp(letter, now);
}

std::string not_kept_json(std::string_view id, std::string_view cause) {
    std::string out = "{\"id\":";
    append_string(out, std::string(id));
    out += ",\"cause\":";
    append_string(out, std::string(cause));
    out += "}";
    return out;
}

std::optional<ClipStamp> stamp_of(std::string_view id) {
    if (id.size() < 2 || id.size() > 39) return std::nullopt;
    u128 nanos = 0;
    for (char c : id.substr(1)) {
        if (c < '0' || c > '9') return std::nullopt;
        nanos = nanos * 10 + static_cast<unsigned>(c - '0');
    }
    return ClipStamp{std::string(id), static_cast<std::uint64_t>(nanos / 1'000'000)};
}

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
    if (clips.empty()) return "[]";
    // Room for the whole text at once (it is the strings plus about 130 bytes of keys and layout
    // per clip, more where characters are escaped): growing by doubling would copy megabytes.
    std::size_t room = 2;
    for (const auto& clip : clips) {
        room += 160 + clip.id.size() + clip.text.size() + clip.dur.size() +
                (clip.raw ? clip.raw->size() : 0) + (clip.app ? clip.app->size() : 0);
    }
    std::string out;
    out.reserve(room + room / 16);
    out += '[';
    bool first = true;
    for (const auto& clip : clips) {
        out += first ? "\n  {\n    " : ",\n  {\n    ";
        first = false;
        append_fields(out, clip, pretty_keys());
        out += "\n  }";
    }
    out += "\n]";
    return out;
}

}  // namespace store
