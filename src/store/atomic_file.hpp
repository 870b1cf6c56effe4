// Atomic replacement of a file: readers see either the old or the new content.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "common/result.hpp"

namespace store {

// The sibling written before the rename: the target with its last extension replaced by "tmp"
// ("clips.json" -> "clips.tmp", "r1.wav" -> "r1.tmp"; "name" -> "name.tmp").
std::filesystem::path temporary_sibling(const std::filesystem::path& path);

// Writes the sibling, syncs its data to the storage device and renames it over `path`. The
// first error is returned as the system's text; the sibling is then removed and `path` keeps its
// previous content.
velnor::Status write_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
velnor::Status write_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace store
