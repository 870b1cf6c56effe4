#pragma once
// The hotkeys whose events the listener withholds from other applications.

#include <functional>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "keywatch/types.hpp"

namespace keywatch {

class BlockingSet {
  public:
    // Both are skipped silently once the set is broken (a change failed half-way).
    void add(const Hotkey& hotkey);
    void remove(const Hotkey& hotkey);

    // Whether an event with these held modifiers and this key matches a hotkey of the set; false once broken.
    bool should_block(Modifiers held, std::optional<Key> key) const;

    std::vector<Hotkey> snapshot() const;

    // Called after every change, under the set's lock; must not take other locks.
    void set_on_change(std::function<void()> on_change);

  private:
    void changed();

    mutable std::mutex mutex_;
    std::unordered_set<Hotkey> hotkeys_;
    bool broken_ = false;
    std::function<void()> on_change_;
};

}  // namespace keywatch
