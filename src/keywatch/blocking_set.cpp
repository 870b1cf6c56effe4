#include "keywatch/blocking_set.hpp"

namespace keywatch {

void BlockingSet::add(const Hotkey& hotkey) {
    std::lock_guard lock(mutex_);
    if (broken_) return;
    try {
        hotkeys_.insert(hotkey);
    } catch (...) {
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

std::vector<Hotkey> BlockingSet::snapshot() const {
    std::lock_guard lock(mutex_);
    if (broken_) return {};
    return {hotkeys_.begin(), hotkeys_.end()};
}

void BlockingSet::set_on_change(std::function<void()> on_change) {
    std::lock_guard lock(mutex_);
    on_change_ = std::move(on_change);
}

void BlockingSet::changed() {
    if (on_change_) on_change_();
}

}  // namespace keywatch
