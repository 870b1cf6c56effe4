/*
 * Redirects file descriptor 2 into a fresh mkstemp file for the object's lifetime, keeping a
 * duplicate of the old descriptor so the destructor can restore it before deleting the file. text
 * rereads the whole file on each call, and wait_for polls it every 10 ms.
 */
#include "audio/support/stderr_capture.hpp"

#include "support/temp_dir.hpp"
#include "support/wait.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

namespace testsupport {

StderrCapture::StderrCapture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velnor-stderr-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    path_ = pattern;
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
}

StderrCapture::~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::unlink(path_.c_str());
}

std::string StderrCapture::text() const {
    return read_bytes(path_);
}

bool StderrCapture::wait_for(const std::string& needle, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return text().find(needle) != std::string::npos; }, timeout,
                      std::chrono::milliseconds(10));
}

}  // namespace testsupport
