#include "platform/linux/keystrokes/xtest_keystrokes.hpp"

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/linux/x11/display.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace platform {
namespace {

using namespace std::chrono_literals;

// Between two synthetic key events, and before a rebinding is undone: time for the focused client.
constexpr auto key_pause = 1ms;
constexpr auto rebind_settle = 100ms;

// The keysym X uses for a Unicode scalar value.
KeySym keysym_of(char32_t c) {
    if (c == U'\n') return XK_Return;
    if (c == U'\t') return XK_Tab;
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
    return 0x01000000 | c;
}

std::vector<char32_t> decode(std::string_view utf8) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
        char32_t c = length == 1   ? lead
                     : length == 2 ? (lead & 0x1F)
                     : length == 3 ? (lead & 0x0F)
                                   : (lead & 0x07);
        for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k) {
            c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        }
        out.push_back(c);
        i += length;
    }
    return out;
}

struct Place {
    KeyCode keycode;
    bool shifted;
};

class XTestConnection final : public KeystrokeConnection {
  public:
    explicit XTestConnection(x11::Display display) : display_(std::move(display)) { read_keymap(); }

    ~XTestConnection() override {
        if (display_.lost()) return;
        if (!bound_.empty()) {
            std::this_thread::sleep_for(rebind_settle);
            for (const auto& [keycode, keysym] : bound_) bind(keycode, NoSymbol);
        }
        if (relock_caps_) XkbLockModifiers(display_.get(), XkbUseCoreKbd, LockMask, LockMask);
        XSync(display_.get(), False);
    }

    velnor::Result<void> type_unicode(std::string_view utf8) override {
        for (char32_t c : decode(utf8)) {
            if (display_.lost()) break;
            const auto place = place_of(keysym_of(c));
            if (!place) return velnor::Result<void>::err("no spare key code left to type the text");
            if (place->shifted) XTestFakeKeyEvent(display_.get(), shift_, True, CurrentTime);
            XTestFakeKeyEvent(display_.get(), place->keycode, True, CurrentTime);
            XTestFakeKeyEvent(display_.get(), place->keycode, False, CurrentTime);
            if (place->shifted) XTestFakeKeyEvent(display_.get(), shift_, False, CurrentTime);
            XSync(display_.get(), False);
            std::this_thread::sleep_for(key_pause);
        }
        if (display_.lost()) return velnor::Result<void>::err("the connection to the X display is lost");
        return velnor::Result<void>::ok();
    }

  private:
    // Where each keysym of the active group sits, on its plain or shifted level. Caps Lock is released
    // while the connection types (toolkits apply it to bound characters too) and locked again at the end.
    void read_keymap() {
        XkbStateRec state{};
        if (XkbGetState(display_.get(), XkbUseCoreKbd, &state) == Success) {
            group_ = state.group;
            if (state.locked_mods & LockMask) {
                XkbLockModifiers(display_.get(), XkbUseCoreKbd, LockMask, 0);
                XSync(display_.get(), False);
                relock_caps_ = true;
            }
        }
        XDisplayKeycodes(display_.get(), &min_keycode_, &max_keycode_);
        int per_keycode = 0;
        KeySym* map = XGetKeyboardMapping(display_.get(), static_cast<KeyCode>(min_keycode_),
                                          max_keycode_ - min_keycode_ + 1, &per_keycode);
        if (map) {
            for (int keycode = min_keycode_; keycode <= max_keycode_; ++keycode) {
                const KeySym* syms = map + (keycode - min_keycode_) * per_keycode;
                bool empty = true;
                for (int level = 0; level < per_keycode; ++level) empty = empty && syms[level] == NoSymbol;
                if (empty) spare_.push_back(static_cast<KeyCode>(keycode));
            }
            XFree(map);
        }
        for (int keycode = min_keycode_; keycode <= max_keycode_; ++keycode) {
            const auto code = static_cast<KeyCode>(keycode);
            const KeySym plain = XkbKeycodeToKeysym(display_.get(), code, static_cast<int>(group_), 0);
            const KeySym shifted = XkbKeycodeToKeysym(display_.get(), code, static_cast<int>(group_), 1);
            if (plain != NoSymbol && !places_.contains(plain)) places_.emplace(plain, Place{code, false});
            if (shifted != NoSymbol && !places_.contains(shifted))
                places_.emplace(shifted, Place{code, true});
        }
        shift_ = XKeysymToKeycode(display_.get(), XK_Shift_L);
    }

    // A spare key holds both cases of a letter: the plain and the shifted level.
    void bind(KeyCode keycode, KeySym keysym) {
        KeySym lower = keysym, upper = keysym;
        if (keysym != NoSymbol) XConvertCase(keysym, &lower, &upper);
        KeySym both[2] = {lower, upper};
        XChangeKeyboardMapping(display_.get(), keycode, 2, both, 1);
    }

    std::optional<Place> place_of(KeySym keysym) {
        if (auto found = places_.find(keysym); found != places_.end()) {
            if (!found->second.shifted || shift_ != 0) return found->second;
        }
        if (spare_.empty()) {
            if (bound_.empty()) return std::nullopt;
            // Reuse the oldest binding once the client had time to read what it was.
            std::this_thread::sleep_for(rebind_settle);
            const auto [keycode, old] = bound_.front();
            bound_.pop_front();
            KeySym lower = old, upper = old;
            XConvertCase(old, &lower, &upper);
            places_.erase(lower);
            places_.erase(upper);
            spare_.push_back(keycode);
        }
        const KeyCode keycode = spare_.back();
        spare_.pop_back();
        bind(keycode, keysym);
        XSync(display_.get(), False);
        bound_.emplace_back(keycode, keysym);
        KeySym lower = keysym, upper = keysym;
        XConvertCase(keysym, &lower, &upper);
        if (lower != upper) {
            places_.emplace(lower, Place{keycode, false});
            places_.emplace(upper, Place{keycode, true});
        } else {
            places_.emplace(keysym, Place{keycode, false});
        }
        return places_.at(keysym);
    }

    x11::Display display_;
    unsigned group_ = 0;
    bool relock_caps_ = false;
    int min_keycode_ = 8;
    int max_keycode_ = 255;
    KeyCode shift_ = 0;
    std::unordered_map<KeySym, Place> places_;
    std::vector<KeyCode> spare_;
    std::deque<std::pair<KeyCode, KeySym>> bound_;  // oldest first
};

}  // namespace

velnor::Result<std::unique_ptr<KeystrokeConnection>> open_x11_keystrokes() {
    using Opened = velnor::Result<std::unique_ptr<KeystrokeConnection>>;
    auto display = x11::Display::open();
    if (!display) return Opened::err(display.error());
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display.value().get(), &event_base, &error_base, &major, &minor)) {
        return Opened::err("the X display does not accept synthetic input (no XTEST extension)");
    }
    return Opened(std::make_unique<XTestConnection>(std::move(display.value())));
}

}  // namespace platform
