// clips.json: the whole-file writer, used after every change of the history.
#include <exception>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "store/clips.hpp"

namespace store {

velnor::Status write_clips(const std::optional<std::filesystem::path>& data_dir,
                           const std::vector<ClipRecord>& clips) {
    if (!data_dir) return velnor::Status::ok();
    std::error_code ec;
    std::filesystem::create_directories(*data_dir, ec);  // a failure shows in the write below
    std::string text;
    try {
        text = clips_file_text(clips);
    } catch (const std::exception& e) {
        return velnor::Status::err(std::string("serialize clips: ") + e.what());
    }
    if (auto written = velnor::write_atomic(*data_dir / "clips.json", text); !written) {
        return velnor::Status::err("save clips: " + written.error());
    }
    return velnor::Status::ok();
}

void save_clips(const std::optional<std::filesystem::path>& data_dir, const std::vector<ClipRecord>& clips) {
    if (auto written = write_clips(data_dir, clips); !written) velnor::log("store", written.error());
}

void insert_clip(const std::optional<std::filesystem::path>& data_dir, ClipList& clips,
                 const ClipRecord& clip) {
    if (auto stored = store_clip(data_dir, clips, clip); !stored) velnor::log("store", stored.error());
}

velnor::Status store_clip(const std::optional<std::filesystem::path>& data_dir, ClipList& clips,
                          const ClipRecord& clip) {
    auto list = clips.lock();
    list->insert(list->begin(), clip);
    return write_clips(data_dir, *list);
}

}  // namespace store
