#include "platform/linux/keystrokes/held_modifiers.hpp"

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "platform/linux/x11/keyboards.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr auto poll_period = 10ms;

// Keys whose lone release a desktop may take for a tap of its own (a menu, an overview, a menu bar).
bool waits_for_release(KeySym keysym) {
    switch (keysym) {
        case XK_Super_L:
        case XK_Super_R:
        case XK_Alt_L:
        case XK_Alt_R:
        case XK_Meta_L:
        case XK_Meta_R:
        case XK_Hyper_L:
        case XK_Hyper_R:
            return true;
        default:
            return false;
    }
}

// Locks change state on a press and hold nothing: typing deals with Caps Lock on its own.
bool is_lock(KeySym keysym) {
    return keysym == XK_Caps_Lock || keysym == XK_Shift_Lock || keysym == XK_Num_Lock ||
           keysym == XK_Scroll_Lock;
}

x11::KeyVector core_keys(const x11::Display& display) {
    x11::KeyVector keys{};
    XQueryKeymap(display.get(), keys.data());
    return keys;
}

}  // namespace

HeldModifiers::HeldModifiers(const x11::Display& display, Fake fake, std::chrono::milliseconds wait)
    : display_(display), fake_(std::move(fake)), wait_left_(wait) {
    read_modifier_keys();
    release_stale();
}

void HeldModifiers::read_modifier_keys() {
    std::unique_ptr<XModifierKeymap, decltype(&XFreeModifiermap)> map(XGetModifierMapping(display_.get()),
                                                                      XFreeModifiermap);
    if (!map) return;
    for (int i = 0; i < 8 * map->max_keypermod; ++i) {
        const KeyCode keycode = map->modifiermap[i];
        if (keycode == 0 || std::any_of(keys_.begin(), keys_.end(),
                                        [&](const ModifierKey& k) { return k.keycode == keycode; }))
            continue;
        const KeySym keysym = XkbKeycodeToKeysym(display_.get(), keycode, 0, 0);
        if (is_lock(keysym)) continue;
        const char* name = XKeysymToString(keysym);
        keys_.push_back({keycode, waits_for_release(keysym), name ? name : std::to_string(keycode)});
    }
}

void HeldModifiers::release_stale() {
    const auto synthetic = x11::core_keyboards(display_).xtest;
    if (!synthetic) return;
    const auto held = x11::keys_held_by(display_, *synthetic);
    if (!held) return;
    const x11::KeyVector core = core_keys(display_);
    for (const ModifierKey& key : keys_) {
        if (x11::is_down(*held, key.keycode) && !x11::is_down(core, key.keycode)) fake_(key.keycode, false);
    }
}

velnor::Result<void> HeldModifiers::clear() {
    for (;;) {
        const x11::KeyVector core = core_keys(display_);
        const ModifierKey* waiting = nullptr;
        for (const ModifierKey& key : keys_) {
            if (!x11::is_down(core, key.keycode)) continue;
            if (key.waits) {
                waiting = &key;
            } else {
                fake_(key.keycode, false);
                released_.insert(key.keycode);
            }
        }
        if (!waiting) return velnor::Result<void>::ok();
        if (wait_left_ <= 0ms) {
            return velnor::Result<void>::err("the text was not typed: " + waiting->name +
                                             " was held down for as long as typing waits");
        }
        XFlush(display_.get());
        const auto slept_from = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(poll_period);
        wait_left_ -= std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            slept_from);
        if (display_.lost()) return velnor::Result<void>::err("the connection to the X display is lost");
    }
}

void HeldModifiers::restore() {
    if (released_.empty() || display_.lost()) return;
    const x11::CoreKeyboards keyboards = x11::core_keyboards(display_);
    std::vector<x11::KeyVector> hands;
    for (int device : keyboards.others) {
        if (auto held = x11::keys_held_by(display_, device)) hands.push_back(*held);
    }
    const x11::KeyVector core = core_keys(display_);
    for (KeyCode keycode : released_) {
        const bool held = std::any_of(hands.begin(), hands.end(), [&](const x11::KeyVector& keys) {
            return x11::is_down(keys, keycode);
        });
        if (held && !x11::is_down(core, keycode)) fake_(keycode, true);
    }
    released_.clear();
}

}  // namespace platform
