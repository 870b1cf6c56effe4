// A value and the mutex that guards it, so the value cannot be reached without the lock.
#pragma once

#include <mutex>
#include <utility>

namespace velnor {

template <class T>
class Guarded {
  public:
    class Access {
      public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

      private:
        friend class Guarded;
        Access(std::mutex& m, T* value) : lock_(m), value_(value) {}
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Holds the lock until the accessor goes away. Take no other application lock while holding it.
    Access lock() { return Access(mutex_, &value_); }

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

  private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace velnor
