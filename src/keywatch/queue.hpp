#pragma once
// Unbounded first-in-first-out queue between threads; sending never waits.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace keywatch {

template <typename T>
class Queue {
  public:
    enum class Wait { Item, TimedOut, Closed };

    // False when the receiving side is gone.
    bool send(T item) {
        {
            std::lock_guard lock(mutex_);
            if (!receiver_alive_) return false;
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
        return true;
    }

    // No more items will come (the sending side is gone).
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

    void drop_receiver() {
        std::lock_guard lock(mutex_);
        receiver_alive_ = false;
        items_.clear();
    }

    std::optional<T> try_recv() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    // Waits up to `timeout` for an item; queued items are handed out before a close is reported.
    Wait recv_for(std::chrono::milliseconds timeout, T& out) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, timeout, [this] { return !items_.empty() || closed_; });
        if (!items_.empty()) {
            out = std::move(items_.front());
            items_.pop_front();
            return Wait::Item;
        }
        return closed_ ? Wait::Closed : Wait::TimedOut;
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    bool closed_ = false;
    bool receiver_alive_ = true;
};

}  // namespace keywatch
