/*
 * Replaces a file through a temporary sibling: create opens the sibling, write and write_at fill
 * it, commit syncs, closes and renames it over the target, and abandon or the destructor remove it
 * when no commit succeeded. The write_atomic helpers run that sequence on one buffer, and
 * rename_durably adds the directory sync after the rename.
 */
#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "common/paths.hpp"
#include "common/write_all.hpp"

namespace velnor {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The file is taken by value, so on an early return after a failed write it is destroyed here and
// its sibling removed.
Status write_whole(Result<AtomicFile> file, std::span<const std::uint8_t> bytes) {
    if (!file) return Status::err(file.error());
    if (auto written = file->write(bytes); !written) return written;
    return file->commit();
}

}  // namespace

std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
    std::filesystem::path sibling = path;
    // Only the last extension is replaced, and a name without one gets ".tmp" appended.
    sibling.replace_extension("tmp");
    return sibling;
}

Result<AtomicFile> AtomicFile::create(const std::filesystem::path& path) {
    return create(path, temporary_sibling(path));
}

Result<AtomicFile> AtomicFile::create(const std::filesystem::path& path, std::filesystem::path tmp,
                                      unsigned mode) {
    // O_TRUNC discards whatever an earlier run left in the sibling, and O_CLOEXEC keeps the
    // descriptor out of child processes.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (!fd) return error(paths::system_error_text(errno));
    return AtomicFile(path, std::move(tmp), std::move(fd));
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
    if (this != &other) {
        // The pending replacement being overwritten is given up first, so its sibling does not
        // outlive it.
        abandon();
        path_ = std::move(other.path_);
        tmp_ = std::move(other.tmp_);
        fd_ = std::move(other.fd_);
    }
    return *this;
}

AtomicFile::~AtomicFile() {
    abandon();
}

// A half-written sibling would only hold space on a disk that is likely full already.
void AtomicFile::abandon() {
    // Returns without touching the disk once the descriptor is gone.
    if (!fd_) return;
    fd_.reset();
    (void)::unlink(tmp_.c_str());
}

Status AtomicFile::write(std::span<const std::uint8_t> bytes) {
    if (!fd_) return Status::err("the file is closed");
    return write_all(fd_.get(), bytes);
}

Status AtomicFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (!fd_) return Status::err("the file is closed");
    return write_all_at(fd_.get(), offset, bytes);
}

Status AtomicFile::commit() {
    if (!fd_) return Status::err("the file is closed");
    if (auto synced = paths::full_sync(fd_.get()); !synced) {
        // A sibling that could not be synced is dropped together with its descriptor.
        abandon();
        return synced;
    }
    // Closing reports the last write-back error on some file systems, so it is checked.
    Status done = fd_.close();
    if (done) done = rename_durably(tmp_, path_);
    // Either the close or the rename failed, so the sibling is removed here and the target keeps
    // its previous content.
    if (!done) (void)::unlink(tmp_.c_str());
    return done;
}

std::optional<std::uint64_t> AtomicFile::free_bytes() const {
    if (!fd_) return std::nullopt;
    return paths::free_bytes(fd_.get());
}

Status write_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    return write_whole(AtomicFile::create(path), bytes);
}

Status write_atomic(const std::filesystem::path& path, std::string_view bytes) {
    return write_whole(AtomicFile::create(path), bytes_of(bytes));
}

Status write_atomic(const std::filesystem::path& path, const std::filesystem::path& tmp,
                    std::string_view bytes, unsigned mode) {
    return write_whole(AtomicFile::create(path, tmp, mode), bytes_of(bytes));
}

Status rename_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return Error{paths::system_error_text(errno)};
    (void)paths::sync_dir(to.parent_path().empty() ? "." : to.parent_path());
    return {};
}

}  // namespace velnor
