/*
 * Passes bytes from a writer thread to a reader thread through one string capped at `capacity_`
 * and guarded by one mutex. Every change wakes all waiters on one condition variable, so push and
 * read block on each other, while close and stop_reading end the exchange from either side.
 */
#include "cleanup/body_pipe.hpp"

#include <algorithm>
#include <cstring>

namespace cleanup {

velnor::Status BodyPipe::push(std::string_view piece) {
    std::unique_lock lock(mutex_);
    while (!piece.empty()) {
        changed_.wait(lock, [&] { return reader_gone_ || buffer_.size() < capacity_; });
        if (reader_gone_) return velnor::error(kReaderGone);
        // Only what fits is copied, so the buffer never exceeds the capacity; a larger piece goes
        // in over several waits, each resumed after read drains bytes.
        const size_t n = std::min(piece.size(), capacity_ - buffer_.size());
        buffer_.append(piece.substr(0, n));
        piece.remove_prefix(n);
        changed_.notify_all();
    }
    return {};
}

void BodyPipe::close(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    closed_ = true;
    error_ = std::move(error);
    changed_.notify_all();
}

velnor::Result<size_t> BodyPipe::read(char* out, size_t capacity) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || !buffer_.empty(); });
    // Bytes still buffered are handed out before a close's error or the end is reported.
    if (!buffer_.empty()) {
        const size_t n = std::min(capacity, buffer_.size());
        std::memcpy(out, buffer_.data(), n);
        buffer_.erase(0, n);
        changed_.notify_all();
        return n;
    }
    if (error_) return velnor::error(*error_);
    return size_t{0};
}

void BodyPipe::stop_reading() {
    std::lock_guard lock(mutex_);
    reader_gone_ = true;
    changed_.notify_all();
}

}  // namespace cleanup
