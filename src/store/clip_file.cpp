// clips.json: the whole-file writer, used after every change of the history.
#include <exception>
#include <system_error>

#include "common/log.hpp"
#include "store/atomic_file.hpp"
#include "store/clips.hpp"

namespace store {

void save_clips(const std::optional<std::filesystem::path>& data_dir, const std::vector<ClipRecord>& clips) {
    if (!data_dir) return;
    std::error_code ec;
    std::filesystem::create_directories(*data_dir, ec);  // a failure shows in the write below
    std::string text;
    try {
        text = clips_file_text(clips);
    } catch (const std::exception& e) {
        velnor::log_line(std::string("[store] serialize clips: ") + e.what());
        return;
    }
    if (auto written = write_atomic(*data_dir / "clips.json", text); !written) {
        velnor::log_line("[store] save clips: " + written.error());
    }
}

void insert_clip(const std::optional<std::filesystem::path>& data_dir, ClipList& clips,
                 const ClipRecord& clip) {
    auto list = clips.lock();
    list->insert(list->begin(), clip);
    save_clips(data_dir, *list);
}

}  // namespace store
