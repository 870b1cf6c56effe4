// clips.json: the whole-file writer, used after every change of the history.
#include <exception>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "store/clips.hpp"

namespace store {

namespace {

// Room for the new clip's own record, beyond the file as it is: its text and the keys around it.
constexpr std::uint64_t kNewClipRoom = 64 * 1024;

}  // namespace

std::uint64_t clip_file_room(const std::optional<std::filesystem::path>& data_dir) {
    std::uint64_t file = 0;
    if (data_dir) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(*data_dir / "clips.json", ec);
        if (!ec) file = size;
    }
    return file + kNewClipRoom;
}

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

}  // namespace store
