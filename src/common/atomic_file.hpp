// Atomic replacement of a file: readers see either the old or the new content, and after a power loss
// the new content is whole or the old one is still there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace velnor {

// The sibling written before the rename: the target with its last extension replaced by "tmp"
// ("clips.json" -> "clips.tmp", "r1.wav" -> "r1.tmp"; "name" -> "name.tmp").
std::filesystem::path temporary_sibling(const std::filesystem::path& path);

// A replacement written piece by piece: the content goes to the temporary sibling, and commit syncs
// it to the storage device, renames it over the target and syncs the directory. Until then the target
// keeps its previous content; a replacement dropped uncommitted, or whose commit failed, removes its
// sibling. Errors are the system's text.
class AtomicFile {
  public:
    static Result<AtomicFile> create(const std::filesystem::path& path);
    // Through a sibling of the caller's naming, created with `mode` before the umask.
    static Result<AtomicFile> create(const std::filesystem::path& path, std::filesystem::path tmp,
                                     unsigned mode = 0666);

    AtomicFile(AtomicFile&& other) noexcept = default;
    AtomicFile& operator=(AtomicFile&& other) noexcept;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile();

    // Appends at the end of what was written.
    Status write(std::span<const std::uint8_t> bytes);
    // Overwrites bytes written before (a header whose sizes are known at the end).
    Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    Status commit();
    // Gives up the replacement: the sibling is removed, the target keeps its content (as when dropped
    // uncommitted).
    void abandon();
    // Free bytes of the file system the replacement is written on; none when it cannot be asked.
    std::optional<std::uint64_t> free_bytes() const;

  private:
    AtomicFile(std::filesystem::path path, std::filesystem::path tmp, UniqueFd fd)
        : path_(std::move(path)), tmp_(std::move(tmp)), fd_(std::move(fd)) {}

    std::filesystem::path path_;
    std::filesystem::path tmp_;
    UniqueFd fd_;
};

// The whole content at once through an AtomicFile.
Status write_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
Status write_atomic(const std::filesystem::path& path, std::string_view bytes);
Status write_atomic(const std::filesystem::path& path, const std::filesystem::path& tmp,
                    std::string_view bytes, unsigned mode = 0666);

// Puts a file already written and synced in the target's place, and syncs the directory so that the
// rename survives a power loss. Only the rename's failure is reported: once it is done, the content is
// in place.
Status rename_durably(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace velnor
