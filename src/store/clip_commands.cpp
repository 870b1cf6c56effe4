// Page commands over the clip history.
#include <algorithm>
#include <system_error>

#include "common/log.hpp"
#include "store/clips.hpp"
#include "store/paths.hpp"

namespace store {

// Converts a snapshot held in the local `copy` vector, so building the JSON does not touch the
// shared list.
velnor::Json get_clips(ClipList& clips) {
    const std::vector<ClipRecord> copy = clips.get();
    velnor::Json out = velnor::Json::array();
    for (const auto& clip : copy) out.push_back(clip_value(clip));
    return out;
}

void delete_recording(const std::optional<std::filesystem::path>& data_dir, ClipList& clips,
                      std::string_view id) {
    // The WAV is removed before the list is locked, and any failure to remove it is ignored. An id
    // that is not a plain file name gets no path, so only its clips are dropped.
    if (data_dir) {
        if (const auto wav = wav_path_in(*data_dir, id)) {
            std::error_code ignored;
            std::filesystem::remove(*wav, ignored);
        }
    }
    // The lock stays held through both the erase and the save, because the list must be locked
    // while clips.json is rewritten.
    auto list = clips.lock();
    std::erase_if(*list, [&](const ClipRecord& c) { return c.id == id; });
    if (velnor::Status written = save_clips(data_dir, *list); !written) {
        velnor::log("store", written.error());
    }
}

}  // namespace store
