#pragma once
// The hotkeys whose events the listener withholds from other applications.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "keywatch/types.hpp"

namespace keywatch {

class BlockingSet {
  public:
    using OnChange = std::function<void(const std::vector<Hotkey>& hotkeys, std::uint64_t generation)>;

    // Both are skipped silently once the set is broken (a change failed half-way).
    void add(const Hotkey& hotkey);
    void remove(const Hotkey& hotkey);

    // Whether an event with these held modifiers and this key matches a hotkey of the set; false once broken.
    bool should_block(Modifiers held, std::optional<Key> key) const;

    // Called with the new contents after every change, under the set's lock; must not take other locks.
    // Setting one attaches a tap; clearing it detaches it.
    void set_on_change(OnChange on_change);

    // The attached tap has put this generation of the set into effect.
    void mark_applied(std::uint64_t generation);
    // Waits until the attached tap has put the latest change into effect (at most `limit`); returns at
    // once when no tap is attached.
    void wait_applied(std::chrono::milliseconds limit);

  private:
    void changed();

    mutable std::mutex mutex_;
    std::unordered_set<Hotkey> hotkeys_;
    bool broken_ = false;
    std::uint64_t generation_ = 0;
    OnChange on_change_;

    std::mutex applied_mutex_;
    std::condition_variable applied_changed_;
    std::uint64_t applied_ = 0;
    bool attached_ = false;
};

}  // namespace keywatch
