#include "store/paths.hpp"

#include <string>
#include <system_error>

namespace store {

bool is_plain_file_name(std::string_view id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
}

std::optional<std::filesystem::path> wav_path_in(const std::filesystem::path& dir, std::string_view id) {
    if (!is_plain_file_name(id)) return std::nullopt;
    return dir / "recordings" / (std::string(id) + ".wav");
}

std::optional<std::filesystem::path> partial_path(const std::optional<std::filesystem::path>& data_dir) {
    if (!data_dir) return std::nullopt;
    return *data_dir / "recordings" / "recording.partial";
}

void clear_partial(const std::optional<std::filesystem::path>& data_dir) {
    if (auto path = partial_path(data_dir)) {
        std::error_code ignored;
        std::filesystem::remove(*path, ignored);
    }
}

}  // namespace store
