/*
 * Writes a whole buffer to a descriptor, at its position or at a given offset, looping until every
 * byte is written. The public functions differ only in the offset they pass to write_loop.
 */
#include "common/write_all.hpp"

#include <unistd.h>

#include <cerrno>

#include "common/paths.hpp"

namespace velnor {
namespace {

// `offset` null: at the descriptor's position.
Status write_loop(int fd, std::span<const std::uint8_t> bytes, const std::uint64_t* offset) {
    const std::uint8_t* data = bytes.data();
    std::size_t left = bytes.size();
    std::uint64_t at = offset ? *offset : 0;
    while (left > 0) {
        const ssize_t n = offset ? ::pwrite(fd, data, left, static_cast<off_t>(at)) : ::write(fd, data, left);
        if (n < 0) {
            // A signal retries the same write; any other error stops the loop with the system's
            // text, and bytes already written stay written.
            if (errno == EINTR) continue;
            return Error{paths::system_error_text(errno)};
        }
        data += n;
        // A short write moves on: after 3 of 10 bytes, the next call starts at byte 3 and at
        // offset plus 3, with 7 left.
        at += static_cast<std::uint64_t>(n);
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

Status write_all(int fd, std::span<const std::uint8_t> bytes) {
    return write_loop(fd, bytes, nullptr);
}

Status write_all(int fd, std::string_view bytes) {
    return write_loop(fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                      nullptr);
}

Status write_all_at(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    return write_loop(fd, bytes, &offset);
}

}  // namespace velnor
