#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/paths.hpp"

namespace velnor {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Status UniqueFd::close() {
    // Never retried after EINTR: on Linux the descriptor is gone whatever close answers.
    if (::close(release()) != 0) return Error{paths::system_error_text(errno)};
    return {};
}

Result<Pipe> open_pipe(int flags) {
    int fds[2];
    if (::pipe2(fds, flags) != 0) return error(paths::system_error_text(errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace velnor
