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

// A replacement written piece by piece: the content goes to the temporary sibling, and commit syncs
// it to the storage device and renames it over the target. Until then the target keeps its previous
// content; a replacement dropped uncommitted, or whose commit failed, removes its sibling. Errors are
// the system's text.
class AtomicFile {
  public:
    static velnor::Result<AtomicFile> create(const std::filesystem::path& path);

    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&& other) noexcept;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile();

    // Appends at the end of what was written.
    velnor::Status write(std::span<const std::uint8_t> bytes);
    // Overwrites bytes written before (a header whose sizes are known at the end).
    velnor::Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    velnor::Status commit();

  private:
    AtomicFile(std::filesystem::path path, std::filesystem::path tmp, int fd)
        : path_(std::move(path)), tmp_(std::move(tmp)), fd_(fd) {}
    void abandon();

    std::filesystem::path path_;
    std::filesystem::path tmp_;
    int fd_ = -1;
};

// The whole content at once through an AtomicFile.
velnor::Status write_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
velnor::Status write_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace store
