// clips.json: the strict reader.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "store/clips.hpp"

namespace store {
namespace {

constexpr const char* kClipsFile = "clips.json";

// Required text; an absent or mistyped value fails the parse.
bool read_text(const velnor::Json& obj, const char* key, std::string& out) {
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// Optional text: missing and null both mean absent.
bool read_optional(const velnor::Json& obj, const char* key, std::optional<std::string>& out) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) {
        out.reset();
        return true;
    }
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool read_bool(const velnor::Json& obj, const char* key, bool& out) {
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}

// A non-negative integer that fits in 64 bits; fractions and exponents are not integers.
bool read_u64(const velnor::Json& obj, const char* key, std::uint64_t& out) {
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
    if (!read_text(obj, "id", c.id) || !read_text(obj, "text", c.text) || !read_optional(obj, "raw", c.raw) ||
        !read_bool(obj, "empty", c.empty) || !read_optional(obj, "app", c.app) ||
        !read_bool(obj, "hasAudio", c.has_audio) || !read_text(obj, "dur", c.dur) ||
        !read_u64(obj, "createdAt", c.created_at)) {
        return std::nullopt;
    }
    return c;
}

}  // namespace

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    std::array<char, 64 * 1024> buf;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) {
            bytes.append(buf.data(), static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            ::close(fd);
            if (n < 0) return std::nullopt;
            return bytes;
        }
    }
}

std::optional<std::vector<ClipRecord>> parse_clips(std::string_view text) {
    // The reader takes plain UTF-8 text; a byte-order mark is not JSON.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
    const auto doc = velnor::parse_json_strict(text);
    if (!doc || !doc->is_array()) return std::nullopt;
    std::vector<ClipRecord> clips;
    clips.reserve(doc->size());
    for (const auto& item : *doc) {
        auto clip = read_clip(item);
        if (!clip) return std::nullopt;
        clips.push_back(std::move(*clip));
    }
    return clips;
}

std::vector<ClipRecord> load_clips(const std::optional<std::filesystem::path>& data_dir) {
    if (!data_dir) return {};
    const auto text = read_whole_file(*data_dir / kClipsFile);
    if (!text) return {};
    return parse_clips(*text).value_or(std::vector<ClipRecord>{});
}

}  // namespace store
