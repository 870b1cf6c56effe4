// Unpacking a gzip-compressed tar stream into a directory, never writing outside it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "common/result.hpp"

namespace cleanup {

// Fills `buffer` (up to `capacity` bytes) with the next bytes of the stream; returns the count, 0 at the
// end, or an error text.
using ReadFn = std::function<velnor::Result<size_t>(char* buffer, size_t capacity)>;

// Entries whose path is absolute, climbs out with "..", runs through a symbolic link, or (for links)
// points outside `target` are skipped.
velnor::Status unpack_tgz(const ReadFn& read, const std::filesystem::path& target);

}  // namespace cleanup
