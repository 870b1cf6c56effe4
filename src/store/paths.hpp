// Where the clip file, the recordings and the recording journals lie in the local data directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace store {

// An id taken from a page is used only as one file-name component: empty ids, ids holding "/"
// (or a NUL, which would cut the name short) and the ids "." and ".." name no recording.
bool is_plain_file_name(std::string_view id);

// The clip history: `data_dir`/clips.json.
std::filesystem::path clips_path(const std::filesystem::path& data_dir);

// `dir`/recordings/`id`.wav; none when `id` is not a plain file name.
std::optional<std::filesystem::path> wav_path_in(const std::filesystem::path& dir, std::string_view id);

// The journal's name as earlier versions wrote it, one for every recording:
// `data_dir`/recordings/recording.partial; none without a data directory. Creates nothing.
std::optional<std::filesystem::path> partial_path(const std::optional<std::filesystem::path>& data_dir);

// The journal of one recording: `data_dir`/recordings/`id`.partial, the id being the recording's
// clip id, so that the journal, its WAV file and its clip share one name. None without a data
// directory or for an id that is not a plain file name.
std::optional<std::filesystem::path> journal_path(const std::optional<std::filesystem::path>& data_dir,
                                                  std::string_view id);

// The clip id a journal's name carries ("r" and decimal digits, as the recordings' ids are); none
// for any other name, the earlier versions' "recording.partial" among them.
std::optional<std::string> journal_id(const std::filesystem::path& journal);

// Every journal in `data_dir`/recordings, oldest first: an earlier version's "recording.partial"
// first, then by the time in the ids.
std::vector<std::filesystem::path> journals_in(const std::filesystem::path& data_dir);

// Deletes one journal; a missing file or a failed deletion is ignored.
void remove_journal(const std::optional<std::filesystem::path>& journal);

}  // namespace store
