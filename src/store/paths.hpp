// Where recordings and the recording journal lie in the local data directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace store {

// An id taken from a page is used only as one file-name component: empty ids, ids holding "/"
// (or a NUL, which would cut the name short) and the ids "." and ".." name no recording.
bool is_plain_file_name(std::string_view id);

// `dir`/recordings/`id`.wav; none when `id` is not a plain file name.
std::optional<std::filesystem::path> wav_path_in(const std::filesystem::path& dir, std::string_view id);

// `data_dir`/recordings/recording.partial; none without a data directory. Creates nothing.
std::optional<std::filesystem::path> partial_path(const std::optional<std::filesystem::path>& data_dir);

// Deletes the journal; a missing file or a failed deletion is ignored.
void clear_partial(const std::optional<std::filesystem::path>& data_dir);

}  // namespace store
