// The clip-file reader on arbitrary bytes: it answers a list or nothing, and what it reads writes back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/clips.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto clips = store::parse_clips(text);
    if (clips) {
        // Whatever was read is written back in the file's layout and reads back the same.
        const auto again = store::parse_clips(store::clips_file_text(*clips));
        if (!again || *again != *clips) std::abort();
    }
    return 0;
}
