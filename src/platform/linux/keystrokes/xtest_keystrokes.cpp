#include "platform/linux/keystrokes/xtest_keystrokes.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/text.hpp"
#include "platform/linux/keystrokes/held_modifiers.hpp"
#include "platform/linux/x11/display.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace platform {
namespace {

using namespace std::chrono_literals;

// Before a binding of a spare key code is undone or reused: time for the focused client to read the
// key events that used it.
constexpr auto rebind_settle = 100ms;

// The keysym X uses for a Unicode scalar value.
KeySym keysym_of(char32_t c) {
    if (c == U'\n') return XK_Return;
    if (c == U'\t') return XK_Tab;
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
    return 0x01000000 | c;
}

struct Place {
    KeyCode keycode;
    bool shifted;
};

class XTestConnection final : public KeystrokeConnection {
  public:
    XTestConnection(x11::Display display, X11KeystrokeOptions options)
        : display_(std::move(display)), own_keys_(std::move(options.own_keys)) {
        read_keymap();
        held_.emplace(
            display_, [this](KeyCode keycode, bool press) { fake(keycode, press); }, options.held_key_wait);
    }

    ~XTestConnection() override {
        if (display_.lost()) return;
        if (!touched_.empty()) {
            std::this_thread::sleep_for(rebind_settle);
            std::vector<std::pair<KeyCode, KeySym>> cleared;
            for (KeyCode keycode : touched_) cleared.emplace_back(keycode, NoSymbol);
            map_codes(cleared);
        }
        if (relock_caps_) XkbLockModifiers(display_.get(), XkbUseCoreKbd, LockMask, LockMask);
        held_->restore();
        XSync(display_.get(), False);
    }

    // The characters the layout lacks are bound first, as many at once as there are spare key codes;
    // then the key events go out without waiting, and one round trip at the end has the server take
    // them all. When the spare codes run out, every binding is given up at once after the client had
    // time to read the key events that used them.
    velnor::Result<void> type_unicode(std::string_view utf8) override {
        const std::vector<char32_t> text = velnor::text::decode(utf8);
        std::size_t next = 0;
        while (next < text.size() && !display_.lost()) {
            bind_missing(std::span(text).subspan(next));
            for (; next < text.size() && placed(keysym_of(text[next])); ++next) {
                // Checked before every key: the user may press a modifier while typing runs.
                if (auto cleared = held_->clear(); !cleared) return cleared;
                press(places_.at(keysym_of(text[next])));
            }
            if (next < text.size()) {
                if (bound_.empty())
                    return velnor::Result<void>::err("no spare key code left to type the text");
                release_bindings();
            }
        }
        if (!display_.lost()) XSync(display_.get(), False);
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

    // A spare key holds both cases of a letter: the plain and the shifted level. Neighbouring key
    // codes change in one request, so the focused client re-reads the key map once for them.
    void map_codes(std::vector<std::pair<KeyCode, KeySym>> codes) {
        std::sort(codes.begin(), codes.end());
        for (std::size_t first = 0; first < codes.size();) {
            std::size_t end = first + 1;
            while (end < codes.size() && codes[end].first == codes[end - 1].first + 1) ++end;
            std::vector<KeySym> levels;
            for (std::size_t i = first; i < end; ++i) {
                KeySym lower = codes[i].second, upper = codes[i].second;
                if (codes[i].second != NoSymbol) XConvertCase(codes[i].second, &lower, &upper);
                levels.push_back(lower);
                levels.push_back(upper);
            }
            XChangeKeyboardMapping(display_.get(), codes[first].first, 2, levels.data(),
                                   static_cast<int>(end - first));
            first = end;
        }
    }

    void remember(KeyCode keycode, KeySym keysym) {
        bound_.emplace_back(keycode, keysym);
        if (std::find(touched_.begin(), touched_.end(), keycode) == touched_.end())
            touched_.push_back(keycode);
        KeySym lower = keysym, upper = keysym;
        XConvertCase(keysym, &lower, &upper);
        if (lower != upper) {
            places_.emplace(lower, Place{keycode, false});
            places_.emplace(upper, Place{keycode, true});
        } else {
            places_.emplace(keysym, Place{keycode, false});
        }
    }

    bool placed(KeySym keysym) const {
        const auto found = places_.find(keysym);
        return found != places_.end() && (!found->second.shifted || shift_ != 0);
    }

    // Binds every character of `text` the key map lacks to a spare key code of its own while spare
    // codes last.
    void bind_missing(std::span<const char32_t> text) {
        std::vector<std::pair<KeyCode, KeySym>> codes;
        for (char32_t c : text) {
            const KeySym keysym = keysym_of(c);
            if (placed(keysym) || spare_.empty()) continue;
            const KeyCode keycode = spare_.back();
            spare_.pop_back();
            codes.emplace_back(keycode, keysym);
            remember(keycode, keysym);
        }
        if (codes.empty()) return;
        map_codes(codes);
        XSync(display_.get(), False);
    }

    void fake(KeyCode keycode, bool press) {
        if (own_keys_) own_keys_->sent(keycode, press);
        XTestFakeKeyEvent(display_.get(), keycode, press ? True : False, CurrentTime);
    }

    void press(Place place) {
        if (place.shifted) fake(shift_, true);
        fake(place.keycode, true);
        fake(place.keycode, false);
        if (place.shifted) fake(shift_, false);
    }

    // The bound codes become spare again once the client had time to read what they were.
    void release_bindings() {
        XSync(display_.get(), False);
        std::this_thread::sleep_for(rebind_settle);
        for (const auto& [keycode, keysym] : bound_) {
            KeySym lower = keysym, upper = keysym;
            XConvertCase(keysym, &lower, &upper);
            places_.erase(lower);
            places_.erase(upper);
            spare_.push_back(keycode);
        }
        bound_.clear();
    }

    x11::Display display_;
    std::shared_ptr<x11::SyntheticKeys> own_keys_;
    std::optional<HeldModifiers> held_;
    unsigned group_ = 0;
    bool relock_caps_ = false;
    int min_keycode_ = 8;
    int max_keycode_ = 255;
    KeyCode shift_ = 0;
    std::unordered_map<KeySym, Place> places_;
    std::vector<KeyCode> spare_;
    std::vector<std::pair<KeyCode, KeySym>> bound_;  // codes bound to characters now
    std::vector<KeyCode> touched_;                   // every code bound since the start, to clear at the end
};

using Opened = velnor::Result<std::unique_ptr<KeystrokeConnection>>;

Opened open_connection(const X11KeystrokeOptions& options) {
    auto display = x11::Display::open();
    if (!display) return Opened::err(display.error());
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display.value().get(), &event_base, &error_base, &major, &minor)) {
        return Opened::err("the X display does not accept synthetic input (no XTEST extension)");
    }
    return Opened(std::make_unique<XTestConnection>(std::move(display.value()), options));
}

}  // namespace

velnor::Result<std::unique_ptr<KeystrokeConnection>> open_x11_keystrokes() {
    return open_connection({});
}

KeystrokeOpener x11_keystrokes(X11KeystrokeOptions options) {
    return [options]() { return open_connection(options); };
}

}  // namespace platform
