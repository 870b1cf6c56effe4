#include "common/unique_fd.hpp"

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

}  // namespace velnor
