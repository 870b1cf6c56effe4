/*
 * Keeps the hotkeys to withhold under one mutex and gives an attached listener the full contents,
 * with a rising generation number, after each change. The listener reports back through
 * mark_applied. wait_applied blocks until the generation current at its call is reported or no
 * listener is attached. A second mutex and condition variable guard only the applied count and the
 * attached flag. An insertion that throws marks the set broken.
 */
#include "keywatch/blocking_set.hpp"

#include <algorithm>

namespace keywatch {

void BlockingSet::add(const Hotkey& hotkey) {
    std::lock_guard lock(mutex_);
    if (broken_) return;
    try {
        hotkeys_.insert(hotkey);
    } catch (...) {
        // From here on add and remove do nothing and should_block answers false.
        broken_ = true;
        return;
    }
    changed();
}

void BlockingSet::remove(const Hotkey& hotkey) {
    std::lock_guard lock(mutex_);
    if (broken_) return;
    hotkeys_.erase(hotkey);
    changed();
}

bool BlockingSet::should_block(Modifiers held, std::optional<Key> key) const {
    std::lock_guard lock(mutex_);
    if (broken_) return false;
    for (const Hotkey& hotkey : hotkeys_) {
        if (Modifiers::matches(hotkey.modifiers, held) && hotkey.key == key) return true;
    }
    return false;
}

void BlockingSet::set_on_change(OnChange on_change) {
    // Locks are taken as mutex_ then applied_mutex_. Attaching counts every earlier generation as
    // applied, so a wait does not hang on changes made before this listener existed.
    std::lock_guard lock(mutex_);
    {
        std::lock_guard applied_lock(applied_mutex_);
        attached_ = static_cast<bool>(on_change);
        applied_ = generation_;
    }
    applied_changed_.notify_all();
    on_change_ = std::move(on_change);
    // A new listener gets the current contents at once, under a new generation.
    if (on_change_ && !hotkeys_.empty()) changed();
}

void BlockingSet::changed() {
    ++generation_;
    if (on_change_) on_change_({hotkeys_.begin(), hotkeys_.end()}, generation_);
}

void BlockingSet::mark_applied(std::uint64_t generation) {
    {
        std::lock_guard lock(applied_mutex_);
        // The max keeps applied_ from moving back when reports arrive out of order.
        applied_ = std::max(applied_, generation);
    }
    applied_changed_.notify_all();
}

void BlockingSet::wait_applied(std::chrono::milliseconds limit) {
    std::uint64_t target = 0;
    {
        std::lock_guard lock(mutex_);
        target = generation_;
    }
    std::unique_lock lock(applied_mutex_);
    // The wait also ends when the listener is detached meanwhile, and a timeout returns without
    // any sign.
    applied_changed_.wait_for(lock, limit, [&] { return !attached_ || applied_ >= target; });
}

}  // namespace keywatch
