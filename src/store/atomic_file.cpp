#include "store/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "common/paths.hpp"

namespace store {

namespace {

velnor::Status system_error(int err) {
    return velnor::Status::err(velnor::paths::system_error_text(err));
}

// Writes all bytes at `offset`, or at the end of what was written when none.
velnor::Status write_all(int fd, std::span<const std::uint8_t> bytes, const std::uint64_t* offset) {
    const std::uint8_t* data = bytes.data();
    std::size_t left = bytes.size();
    std::uint64_t at = offset ? *offset : 0;
    while (left > 0) {
        const ssize_t n = offset ? ::pwrite(fd, data, left, static_cast<off_t>(at)) : ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error(errno);
        }
        data += n;
        at += static_cast<std::uint64_t>(n);
        left -= static_cast<std::size_t>(n);
    }
    return velnor::Status::ok();
}

}  // namespace

std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
    std::filesystem::path sibling = path;
    sibling.replace_extension("tmp");
    return sibling;
}

velnor::Result<AtomicFile> AtomicFile::create(const std::filesystem::path& path) {
    std::filesystem::path tmp = temporary_sibling(path);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return velnor::error(velnor::paths::system_error_text(errno));
    return AtomicFile(path, std::move(tmp), fd);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)), tmp_(std::move(other.tmp_)), fd_(std::exchange(other.fd_, -1)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
    if (this != &other) {
        abandon();
        path_ = std::move(other.path_);
        tmp_ = std::move(other.tmp_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

AtomicFile::~AtomicFile() {
    abandon();
}

// A half-written sibling would only hold space on a disk that is likely full already.
void AtomicFile::abandon() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    (void)::unlink(tmp_.c_str());
}

velnor::Status AtomicFile::write(std::span<const std::uint8_t> bytes) {
    if (fd_ < 0) return velnor::Status::err("the file is closed");
    return write_all(fd_, bytes, nullptr);
}

velnor::Status AtomicFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (fd_ < 0) return velnor::Status::err("the file is closed");
    return write_all(fd_, bytes, &offset);
}

velnor::Status AtomicFile::commit() {
    if (fd_ < 0) return velnor::Status::err("the file is closed");
    if (auto synced = velnor::paths::full_sync(fd_); !synced) {
        abandon();
        return velnor::Status::err(synced.error());
    }
    // Closing reports the last write-back error on some file systems, so it is checked.
    const int closed = ::close(std::exchange(fd_, -1));
    if (closed != 0 || ::rename(tmp_.c_str(), path_.c_str()) != 0) {
        const int err = errno;
        (void)::unlink(tmp_.c_str());
        return system_error(err);
    }
    // The rename itself becomes durable with the directory; the content is already in place, so a
    // failure here is not reported as a failed write.
    (void)velnor::paths::sync_dir(path_.parent_path().empty() ? "." : path_.parent_path());
    return velnor::Status::ok();
}

velnor::Status write_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    auto file = AtomicFile::create(path);
    if (!file) return velnor::Status::err(file.error());
    if (auto written = file->write(bytes); !written) return written;
    return file->commit();
}

velnor::Status write_atomic(const std::filesystem::path& path, std::string_view bytes) {
    return write_atomic(path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace store
