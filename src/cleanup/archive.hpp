// Unpacking a gzip-compressed tar stream into a directory, never writing outside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/result.hpp"

namespace cleanup {

// Fills `buffer` (up to `capacity` bytes) with the next bytes of the stream; returns the count, 0 at the
// end, or an error text.
using ReadFn = std::function<velnor::Result<size_t>(char* buffer, size_t capacity)>;

// Bounds on what an archive may unpack to, well above the real bundle (six files, about 450 MB).
struct UnpackLimits {
    std::uint64_t max_total_bytes = std::uint64_t{4} << 30;  // every file at its full size, holes included
    std::uint64_t max_file_bytes = std::uint64_t{2} << 30;   // an ONNX graph file cannot be larger
    std::uint64_t max_entries = 1024;
};

// Entries whose path is absolute, climbs out with "..", runs through a symbolic link, or (for links)
// leads outside `target` are skipped. An archive past one of the limits is refused.
velnor::Status unpack_tgz(const ReadFn& read, const std::filesystem::path& target,
                          const UnpackLimits& limits = {});

}  // namespace cleanup
