// Identifier, time stamp, duration text and JSON forms of a clip.
#include <algorithm>
#include <string>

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

// Standard JSON escaping; bytes that are not UTF-8 become U+FFFD instead of making the whole file unwritable.
void append_string(std::string& out, const std::string& s) {
    out += velnor::Json(s).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

void append_optional(std::string& out, const std::optional<std::string>& s) {
    if (s) {
        append_string(out, *s);
    } else {
        out += "null";
    }
}

// Writes the keys in the record's order; `sep` goes before every key but the first.
void append_fields(std::string& out, const ClipRecord& c, std::string_view sep, std::string_view colon) {
    auto key = [&](std::string_view name, bool first = false) {
        if (!first) out += sep;
        out += '"';
        out += name;
        out += '"';
        out += colon;
    };
    key("id", true);
    append_string(out, c.id);
    key("text");
    append_string(out, c.text);
    if (c.raw) {
        key("raw");
        append_string(out, *c.raw);
    }
    key("empty");
    out += c.empty ? "true" : "false";
    key("app");
    append_optional(out, c.app);
    key("hasAudio");
    out += c.has_audio ? "true" : "false";
    key("dur");
    append_string(out, c.dur);
    key("createdAt");
    out += std::to_string(c.created_at);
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
    const std::uint64_t minutes = samples / 960'000;
    const std::uint64_t seconds = (samples / 16'000) % 60;
    return std::to_string(minutes) + (seconds < 10 ? ":0" : ":") + std::to_string(seconds);
}

std::string clip_json(const ClipRecord& clip) {
    std::string out = "{";
    append_fields(out, clip, ",", ":");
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
    std::string out;
    out.reserve(128);
    out += '[';
    bool first = true;
    for (const auto& clip : clips) {
        out += first ? "\n  {\n    " : ",\n  {\n    ";
        first = false;
        append_fields(out, clip, ",\n    ", ": ");
        out += "\n  }";
    }
    out += "\n]";
    return out;
}

}  // namespace store
