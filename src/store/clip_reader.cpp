// clips.json: the strict reader.
#include <cerrno>
#include <limits>

#include "common/file_read.hpp"
#include "common/keep_aside.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "store/clip_fields.hpp"
#include "store/clips.hpp"
#include "store/paths.hpp"

namespace store {
namespace {

// Far above any history: a clip is a few hundred bytes, an hour-long import some tens of kilobytes.
// A file over it is kept aside like a broken one, never read into memory.
constexpr std::size_t kMaxClipsFile = std::size_t{64} << 20;

constexpr unsigned kBackupNames = 1000;

// Required text; an absent or mistyped value fails the parse.
bool read_value(const velnor::Json& obj, std::string_view key, std::string& out) {
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// Optional text: missing and null both mean absent.
bool read_value(const velnor::Json& obj, std::string_view key, std::optional<std::string>& out) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
        out.reset();
        return true;
    }
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool read_value(const velnor::Json& obj, std::string_view key, bool& out) {
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}

// A non-negative integer that fits in 64 bits; fractions and exponents are not integers.
bool read_value(const velnor::Json& obj, std::string_view key, std::uint64_t& out) {
    const auto it = obj.find(key);
    if (it == obj.end()) return false;
    if (it->is_number_unsigned()) {
        out = it->get<std::uint64_t>();
        return true;
    }
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        out = static_cast<std::uint64_t>(it->get<std::int64_t>());
        return true;
    }
    return false;
}

std::optional<ClipRecord> read_clip(const velnor::Json& obj) {
    if (!obj.is_object()) return std::nullopt;
    ClipRecord c;
    const bool read =
        clip_fields::all_of([&](const auto& field) { return read_value(obj, field.key, c.*field.member); });
    if (!read) return std::nullopt;
    return c;
}

velnor::Result<std::vector<ClipRecord>> read_clips(std::string_view text) {
    // The reader takes plain UTF-8 text; a byte-order mark is not JSON.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return velnor::Error{"a byte-order mark before the JSON text"};
    auto doc = velnor::parse_json(text);
    if (!doc) return velnor::Error{doc.error()};
    if (!doc->is_array()) return velnor::Error{"not a JSON array"};
    std::vector<ClipRecord> clips;
    clips.reserve(doc->size());
    for (const auto& item : *doc) {
        auto clip = read_clip(item);
        if (!clip) return velnor::Error{"clip " + std::to_string(clips.size()) + " is not a clip record"};
        clips.push_back(std::move(*clip));
    }
    return clips;
}

// A history that cannot be taken is moved aside before any save can replace it.
void keep_aside(const std::filesystem::path& file, const std::string& problem) {
    // The first free of "clips.json.corrupt", "clips.json.corrupt.1", ...: each holds a history of its own.
    const velnor::KeptAside kept = velnor::keep_aside(file, {velnor::Aside::Move, kBackupNames});
    const std::string line = "[store] " + file.string() + " " + problem + "; ";
    switch (kept.outcome) {
        case velnor::KeptAside::Outcome::Kept:
            velnor::log_line(line + "backing up to " + kept.backup.filename().string());
            break;
        case velnor::KeptAside::Outcome::NoFreeName:
            velnor::log_line(line + "could not back it up (" + velnor::paths::system_error_text(EEXIST) +
                             ")");
            break;
        case velnor::KeptAside::Outcome::Failed:
            velnor::log_line(line + "could not back it up (" + kept.error + ")");
            break;
    }
}

}  // namespace

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    return velnor::read_regular_file(path, std::numeric_limits<std::size_t>::max()).bytes;
}

std::optional<std::vector<ClipRecord>> parse_clips(std::string_view text) {
    auto clips = read_clips(text);
    if (!clips) return std::nullopt;
    return std::move(clips).value();
}

std::vector<ClipRecord> load_clips(const std::optional<std::filesystem::path>& data_dir) {
    if (!data_dir) return {};
    const std::filesystem::path file = clips_path(*data_dir);
    // A FIFO or a device in its place holds no history: it is neither read nor kept.
    const velnor::FileRead read = velnor::read_regular_file(file, kMaxClipsFile);
    if (!read.bytes) {
        if (read.failure == velnor::ReadFailure::TooLarge || read.failure == velnor::ReadFailure::Failed) {
            keep_aside(file, "cannot be read (" + read.error + ")");
        }
        return {};
    }
    auto clips = read_clips(*read.bytes);
    if (!clips) {
        keep_aside(file, "failed to parse (" + clips.error() + ")");
        return {};
    }
    return std::move(clips).value();
}

}  // namespace store
