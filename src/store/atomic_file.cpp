#include "store/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/paths.hpp"

namespace store {

namespace {

velnor::Status system_error(int err) {
    return velnor::Status::err(velnor::paths::system_error_text(err));
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closing reports the last write-back error on some file systems, so it is checked.
    int close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd);
    }

  private:
    int fd_;
};

}  // namespace

std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
    std::filesystem::path sibling = path;
    sibling.replace_extension("tmp");
    return sibling;
}

namespace {

velnor::Status write_sibling(const std::filesystem::path& path, const std::filesystem::path& tmp,
                             std::span<const std::uint8_t> bytes) {
    Fd file(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.get() < 0) return system_error(errno);

    const std::uint8_t* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(file.get(), data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error(errno);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (auto synced = velnor::paths::full_sync(file.get()); !synced) {
        return velnor::Status::err(synced.error());
    }
    if (file.close() != 0) return system_error(errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return system_error(errno);
    return velnor::Status::ok();
}

}  // namespace

velnor::Status write_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    const std::filesystem::path tmp = temporary_sibling(path);
    if (auto written = write_sibling(path, tmp, bytes); !written) {
        // A half-written sibling would only hold space on a disk that is likely full already.
        (void)::unlink(tmp.c_str());
        return written;
    }
    // The rename itself becomes durable with the directory; the content is already in place, so
    // a failure here is not reported as a failed write.
    (void)velnor::paths::sync_dir(path.parent_path().empty() ? "." : path.parent_path());
    return velnor::Status::ok();
}

velnor::Status write_atomic(const std::filesystem::path& path, std::string_view bytes) {
    return write_atomic(path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace store
