// A bounded hand-over of a response body from the transfer thread to the archive reader.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace cleanup {

class BodyPipe {
  public:
    // The error a transfer ends with when the reader stopped first.
    static constexpr const char* kReaderGone = "archive reader stopped";

    explicit BodyPipe(size_t capacity) : capacity_(capacity) {}

    // Transfer side: blocks while the buffer is full; fails once the reader has stopped.
    velnor::Status push(std::string_view piece);
    // Transfer side: no more data; `error` when the transfer failed.
    void close(std::optional<std::string> error);

    // Reader side: up to `capacity` bytes, 0 at the end, or the transfer's error.
    velnor::Result<size_t> read(char* out, size_t capacity);
    // Reader side: nothing more will be read.
    void stop_reading();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string buffer_;  // guarded by mutex_, as are the flags below
    size_t capacity_;
    bool closed_ = false;
    bool reader_gone_ = false;
    std::optional<std::string> error_;
};

}  // namespace cleanup
