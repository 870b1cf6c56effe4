// The clip history: the clip record, its JSON forms, the clip file and the page commands over the list.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace store {

struct ClipRecord {
    std::string id;                  // also the base name of the clip's WAV file
    std::string text;                // transcript (cleaned when cleanup ran) or a message
    std::optional<std::string> raw;  // uncleaned transcript, only when cleanup changed it
    bool empty = false;              // no transcript of speech
    std::optional<std::string> app;  // front application, or the imported file's name
    bool has_audio = false;          // a WAV recording was written
    std::string dur;                 // "m:ss"
    std::uint64_t created_at = 0;    // milliseconds since the Unix epoch

    bool operator==(const ClipRecord&) const = default;
};

// Newest first; new clips go to index 0.
using ClipList = velnor::Guarded<std::vector<ClipRecord>>;

// `id` and `createdAt` of a new clip, from one clock reading.
struct ClipStamp {
    std::string id;
    std::uint64_t created_at = 0;
};

inline constexpr char kRecordingLetter = 'r';
inline constexpr char kImportLetter = 'f';

// From a reading of the system clock; a reading before the epoch counts as time 0.
ClipStamp clip_stamp(char letter, std::timespec reading);
ClipStamp clip_stamp_now(char letter);
// The stamp an id made by clip_stamp carries back: `createdAt` from the nanoseconds after the
// letter. None for an id that is not a letter and decimal digits.
std::optional<ClipStamp> stamp_of(std::string_view id);

// The duration text of every clip, from its count of 16 kHz samples: minutes, ":", two-digit seconds
// (0:07, 1:05, 12:00).
std::string dur_text(std::uint64_t samples);

// The compact form, as the `clip` event and `get_clips` carry it.
std::string clip_json(const ClipRecord& clip);
velnor::Json clip_value(const ClipRecord& clip);

// The whole clip file: a pretty array, two-space indent, no final line break ("[]" when empty).
std::string clips_file_text(const std::vector<ClipRecord>& clips);

// Strict reading: duplicate keys, missing or mistyped required keys, or trailing text give none.
std::optional<std::vector<ClipRecord>> parse_clips(std::string_view text);

// The whole content of a regular file; none when it is not one (a directory, a FIFO) or cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// `data_dir` is the local data directory; none when it cannot be resolved.
std::vector<ClipRecord> load_clips(const std::optional<std::filesystem::path>& data_dir);

// The free space a rewrite of clips.json with one more clip needs: the new file is written whole beside
// the old one before it takes its place. The files of a recording in progress leave this much free.
std::uint64_t clip_file_room(const std::optional<std::filesystem::path>& data_dir);

// Rewrites clips.json; the cause when the file could not be written (nothing is logged). Call with
// the list's lock held. Without a data directory there is nothing to write and it succeeds.
velnor::Status write_clips(const std::optional<std::filesystem::path>& data_dir,
                           const std::vector<ClipRecord>& clips);

// write_clips, with a failure reported on standard error only.
void save_clips(const std::optional<std::filesystem::path>& data_dir, const std::vector<ClipRecord>& clips);

// Command `get_clips`: a copy of the history as a JSON array.
velnor::Json get_clips(ClipList& clips);

// Command `delete_recording`: removes the WAV file (when the id is a plain file name) and every clip with
// this id, then rewrites the file.
void delete_recording(const std::optional<std::filesystem::path>& data_dir, ClipList& clips,
                      std::string_view id);

}  // namespace store
