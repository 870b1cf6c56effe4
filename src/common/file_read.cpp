/*
 * Reads a whole regular file through one descriptor. It opens without blocking and sorts any open
 * failure into a kind. It then checks the type and size on the open descriptor with fstat and
 * reads 64 KiB chunks until end of file. The bound is checked before reading and again as bytes
 * arrive. Success is marked by bytes being set; failure then holds Missing, which means nothing
 * there.
 */
#include "common/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/paths.hpp"
#include "common/unique_fd.hpp"

namespace velnor {
namespace {

FileRead failed(ReadFailure failure, std::string error = {}) {
    return FileRead{std::nullopt, failure, std::move(error)};
}

std::string too_large(std::size_t max_bytes) {
    return "larger than " + std::to_string(max_bytes) + " bytes";
}

}  // namespace

FileRead read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        // Saved first, because the stat() below can overwrite errno.
        const int saved = errno;
        if (saved == ENOENT || saved == ENOTDIR) return failed(ReadFailure::Missing);
        struct stat st {};
        // The open failed for another reason: stat() picks out a target that is not a regular
        // file, and anything else reports the open's own errno.
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return failed(ReadFailure::NotRegular);
        return failed(ReadFailure::Failed, paths::system_error_text(saved));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failed(ReadFailure::Failed, paths::system_error_text(errno));
    if (!S_ISREG(st.st_mode)) return failed(ReadFailure::NotRegular);
    // A negative size is refused before the unsigned cast; a 2048-byte file against a bound of
    // 1024 gives "larger than 1024 bytes".
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
        return failed(ReadFailure::TooLarge, too_large(max_bytes));
    }

    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::array<char, 64 * 1024> buffer;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(ReadFailure::Failed, paths::system_error_text(errno));
        }
        if (n == 0) break;
        // The file may grow while it is read.
        if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) {
            return failed(ReadFailure::TooLarge, too_large(max_bytes));
        }
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return FileRead{std::move(bytes), ReadFailure::Missing, {}};
}

std::string failure_text(const FileRead& read) {
    switch (read.failure) {
        // Missing stores no text, so the system's words for ENOENT stand for it.
        case ReadFailure::Missing:
            return paths::system_error_text(ENOENT);
        case ReadFailure::NotRegular:
            return "not a regular file";
        case ReadFailure::TooLarge:
        case ReadFailure::Failed:
            break;
    }
    return read.error;
}

}  // namespace velnor
