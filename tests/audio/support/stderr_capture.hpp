// Sends standard error to a temporary file while alive; the text can be read at any time, also
// while other threads still write to it.
#pragma once

#include <chrono>
#include <string>

namespace testsupport {

class StderrCapture {
  public:
    StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    ~StderrCapture();

    std::string text() const;
    // Waits until the captured text contains `needle`; false on time-out.
    bool wait_for(const std::string& needle, std::chrono::milliseconds timeout) const;

  private:
    int saved_ = -1;
    std::string path_;
};

}  // namespace testsupport
