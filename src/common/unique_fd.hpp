// The one owner of a file descriptor: closed when its owner goes, handed on by a move.
#pragma once

#include <utility>

#include "common/result.hpp"

namespace velnor {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // The descriptor is the caller's from here on.
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);
    // Closes at once with the system's answer: some file systems report the last write-back error
    // only here.
    Status close();

  private:
    int fd_ = -1;
};

// The two ends of a pipe.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// A pipe with pipe2's `flags` (O_CLOEXEC, O_NONBLOCK); errors are the system's text.
Result<Pipe> open_pipe(int flags);

}  // namespace velnor
