/*
 * Stands in for the desktop's global-shortcut service with a mutex-guarded list of registered
 * combinations, a one-shot queued failure and a trigger that plays a key event. register_combo
 * checks the queued failure first, then validity, then duplicates. trigger reaches the handler
 * only for combinations still on the list.
 */
#include "platform/fake/global_shortcuts/fake_global_shortcuts.hpp"

#include <algorithm>

namespace platform::fake {

velnor::Result<void> FakeGlobalShortcuts::register_combo(const HotkeyCombo& combo) {
    std::lock_guard lock(mutex_);
    // A queued failure wins over every other check and is used up by this one call, so the next
    // register goes through the normal checks.
    if (next_failure_) {
        std::string text = std::move(*next_failure_);
        next_failure_.reset();
        return velnor::Result<void>::err(std::move(text));
    }
    if (!combo.valid()) return velnor::Result<void>::err("not a valid shortcut: " + combo_text(combo));
    if (std::find(registered_.begin(), registered_.end(), combo) != registered_.end()) {
        return velnor::Result<void>::err("the shortcut " + combo_text(combo) + " is already registered");
    }
    registered_.push_back(combo);
    return velnor::Result<void>::ok();
}

velnor::Result<void> FakeGlobalShortcuts::unregister_combo(const HotkeyCombo& combo) {
    std::lock_guard lock(mutex_);
    auto found = std::find(registered_.begin(), registered_.end(), combo);
    if (found == registered_.end()) {
        return velnor::Result<void>::err("the shortcut " + combo_text(combo) + " is not registered");
    }
    registered_.erase(found);
    return velnor::Result<void>::ok();
}

void FakeGlobalShortcuts::fail_next_register(std::string text) {
    std::lock_guard lock(mutex_);
    next_failure_ = std::move(text);
}

std::vector<HotkeyCombo> FakeGlobalShortcuts::registered() const {
    std::lock_guard lock(mutex_);
    return registered_;
}

bool FakeGlobalShortcuts::trigger(const HotkeyCombo& combo, ShortcutState state) {
    {
        std::lock_guard lock(mutex_);
        if (std::find(registered_.begin(), registered_.end(), combo) == registered_.end()) return false;
    }
    if (handler_) handler_(combo, state);
    return true;
}

}  // namespace platform::fake
