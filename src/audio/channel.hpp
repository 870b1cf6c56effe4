// A small multi-producer, single-consumer queue with closing semantics: the queue is closed for
// the receiver once every sender is gone, and for senders once the receiver is gone.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace audio {

namespace detail {

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}

    std::mutex mutex;
    std::condition_variable readable;
    std::condition_variable writable;
    std::deque<T> items;
    std::size_t capacity;  // 0: unbounded
    std::size_t senders = 1;
    bool receiver_alive = true;

    bool full() const { return capacity != 0 && items.size() >= capacity; }
};

}  // namespace detail

enum class SendResult { Sent, Full, Closed };

template <class T>
class Sender {
  public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { close(); }

    // Never waits: a full queue or a vanished receiver refuses the item.
    SendResult try_send(T item) const {
        if (!state_) return SendResult::Closed;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return SendResult::Closed;
            if (state_->full()) return SendResult::Full;
            state_->items.push_back(std::move(item));
        }
        state_->readable.notify_one();
        return SendResult::Sent;
    }

    // Waits while the queue is full; false when the receiver is gone.
    bool send(T item) const {
        if (!state_) return false;
        {
            std::unique_lock lock(state_->mutex);
            state_->writable.wait(lock, [&] { return !state_->receiver_alive || !state_->full(); });
            if (!state_->receiver_alive) return false;
            state_->items.push_back(std::move(item));
        }
        state_->readable.notify_one();
        return true;
    }

    // Drops this sending end now.
    void close() {
        if (!state_) return;
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->readable.notify_all();
        state_.reset();
    }

  private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
  public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = delete;
    Receiver(const Receiver&) = delete;
    ~Receiver() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->items.clear();
        }
        state_->writable.notify_all();
    }

    // Waits for the next item; none once the queue is empty and every sender is gone.
    std::optional<T> recv() {
        std::unique_lock lock(state_->mutex);
        state_->readable.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
        if (state_->items.empty()) return std::nullopt;
        T item = std::move(state_->items.front());
        state_->items.pop_front();
        lock.unlock();
        state_->writable.notify_one();
        return item;
    }

  private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

// capacity 0 makes the queue unbounded.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = 0) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace audio
