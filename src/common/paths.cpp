/*
 * Resolves the application's XDG directories from the environment and wraps the system calls for
 * error text, free space and syncing to storage.
 */
#include "common/paths.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace velnor::paths {
namespace {

std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* home_fallback) {
    // A relative or empty value is ignored: with the variable unset and HOME=/h, config_dir()
    // gives /h/.config/com.velnor.app.
    if (const char* value = std::getenv(variable); value && value[0] == '/') {
        return std::filesystem::path(value) / kAppId;
    }
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        return std::filesystem::path(home) / home_fallback / kAppId;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> config_dir() {
    return xdg_dir("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> local_data_dir() {
    return xdg_dir("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> cache_dir() {
    return xdg_dir("XDG_CACHE_HOME", ".cache");
}

std::string system_error_text(int errnum) {
    // The returned pointer is copied into the std::string before buffer goes out of scope.
    char buffer[256];
    // GNU strerror_r returns the text, which may not be in buffer.
    return ::strerror_r(errnum, buffer, sizeof buffer);
}

std::optional<std::uint64_t> free_bytes(int fd) {
    struct statvfs fs {};
    if (::fstatvfs(fd, &fs) != 0) return std::nullopt;
    // Blocks available to unprivileged users times the fragment size, widened to 64 bits before
    // multiplying so the product does not overflow.
    return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

Status full_sync(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return Error{system_error_text(errno)};
    }
    return {};
}

Status sync_dir(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error{system_error_text(errno)};
    // The descriptor is closed whatever the sync gave, and the sync's status is returned.
    Status status = full_sync(fd);
    ::close(fd);
    return status;
}

}  // namespace velnor::paths
