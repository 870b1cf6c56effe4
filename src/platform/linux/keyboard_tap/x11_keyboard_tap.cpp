#include "platform/linux/keyboard_tap/x11_keyboard_tap.hpp"

#include "common/log.hpp"
#include "common/thread.hpp"
#include "platform/linux/keyboard_tap/keysym_codes.hpp"
#include "platform/linux/x11/display.hpp"
#include "platform/linux/x11/keyboards.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int slice_ms = 100;
// How long a grabbed press waits for its raw event before it is let through unjudged.
constexpr auto verdict_wait = std::chrono::milliseconds(50);

bool is_modifier_code(std::int64_t code) {
    return (code >= tap_code::command_right && code <= tap_code::function && code != tap_code::caps_lock);
}

// The flags of a set of held modifier codes.
std::uint64_t flags_of(const std::set<std::int64_t>& held, bool caps_on) {
    std::uint64_t flags = caps_on ? tap_flag::caps_lock : 0;
    for (std::int64_t code : held) {
        switch (code) {
            case tap_code::command_left:
            case tap_code::command_right:
                flags |= tap_flag::command;
                break;
            case tap_code::shift_left:
            case tap_code::shift_right:
                flags |= tap_flag::shift;
                break;
            case tap_code::control_left:
            case tap_code::control_right:
                flags |= tap_flag::control;
                break;
            case tap_code::option_left:
            case tap_code::option_right:
                flags |= tap_flag::option;
                break;
            case tap_code::function:
                flags |= tap_flag::function;
                break;
            default:
                break;
        }
    }
    return flags;
}

class Pipe {
  public:
    Pipe() {
        if (::pipe2(fds_.data(), O_NONBLOCK | O_CLOEXEC) != 0) fds_ = {-1, -1};
    }
    ~Pipe() {
        for (int fd : fds_) {
            if (fd >= 0) ::close(fd);
        }
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    bool ok() const { return fds_[0] >= 0; }
    int read_end() const { return fds_[0]; }
    void poke() const {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(fds_[1], &byte, 1);  // a full pipe already wakes the reader
    }
    void drain() const {
        char buffer[64];
        while (::read(fds_[0], buffer, sizeof buffer) > 0) {
        }
    }

  private:
    std::array<int, 2> fds_{-1, -1};
};

class X11KeyboardTap final : public KeyboardTap {
  public:
    explicit X11KeyboardTap(std::shared_ptr<x11::SyntheticKeys> own_keys) : own_keys_(std::move(own_keys)) {}
    ~X11KeyboardTap() override {
        running_.store(false, std::memory_order_release);
        wake_.poke();
        if (thread_.joinable()) thread_.join();
    }
    void refresh_withheld(std::vector<std::int64_t> codes, std::uint64_t generation) override {
        {
            std::lock_guard lock(pending_mutex_);
            pending_ = Pending{std::move(codes), generation};
        }
        wake_.poke();
    }

    // Opens the display on the tap thread and reports how that went.
    TapStart start(TapHooks hooks) {
        std::promise<TapStart> report;
        auto reported = report.get_future();
        auto shared = std::make_shared<std::promise<TapStart>>(std::move(report));
        thread_ = velnor::spawn_thread(
            "",
            {.area = "modkey",
             .what = "keyboard tap",
             .body = [this, hooks = std::move(hooks), shared]() mutable { run(std::move(hooks), *shared); },
             .on_failure =
                 [this, shared](const std::string& error) {
                     velnor::settle(*shared, TapStart{nullptr, TapFailure::Failed, error});
                     hooks_ = {};  // as when the display goes away: the hooks learn no events come
                 }});
        TapStart result = reported.get();
        return result;
    }

  private:
    struct Verdict {
        int keycode;
        Time time;
        bool withheld;
    };

    void run(TapHooks hooks, std::promise<TapStart>& report) {
        auto opened = x11::Display::open();
        if (!opened) {
            report.set_value({nullptr, TapFailure::PermissionDenied, opened.error()});
            return;
        }
        x11::Display display = std::move(opened.value());
        int event_base = 0, error_base = 0;
        int major = 2, minor = 2;
        if (!XQueryExtension(display.get(), "XInputExtension", &xi_opcode_, &event_base, &error_base) ||
            XIQueryVersion(display.get(), &major, &minor) != Success || major < 2 ||
            (major == 2 && minor < 2)) {
            report.set_value({nullptr, TapFailure::PermissionDenied, "the X display has no XInput 2.2"});
            return;
        }
        if (!wake_.ok()) {
            report.set_value({nullptr, TapFailure::Failed, "cannot create the wake-up pipe"});
            return;
        }
        select_events(display);
        load_keymap(display);
        read_held_state(display);
        synthetic_ = x11::core_keyboards(display).xtest;
        hooks_ = std::move(hooks);
        regrab(display);
        report.set_value({nullptr, TapFailure::NoFailure, {}});

        loop(display);

        if (!display.lost()) ungrab_all(display);
        hooks_ = {};  // whatever the hooks own learns that no more events come
    }

    void select_events(const x11::Display& display) {
        std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> raw{};
        XISetMask(raw.data(), XI_RawKeyPress);
        XISetMask(raw.data(), XI_RawKeyRelease);
        XISetMask(raw.data(), XI_RawButtonPress);
        XISetMask(raw.data(), XI_RawButtonRelease);
        std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> hierarchy{};
        XISetMask(hierarchy.data(), XI_HierarchyChanged);
        std::array<XIEventMask, 2> masks{{
            {XIAllMasterDevices, static_cast<int>(raw.size()), raw.data()},
            {XIAllDevices, static_cast<int>(hierarchy.size()), hierarchy.data()},
        }};
        XISelectEvents(display.get(), display.root(), masks.data(), static_cast<int>(masks.size()));
        XFlush(display.get());
    }

    void load_keymap(const x11::Display& display) {
        int min_code = 0, max_code = 0;
        XDisplayKeycodes(display.get(), &min_code, &max_code);
        codes_.assign(256, tap_code::unknown);
        for (int keycode = min_code; keycode <= max_code && keycode < 256; ++keycode) {
            const KeySym keysym = XkbKeycodeToKeysym(display.get(), static_cast<KeyCode>(keycode), 0, 0);
            codes_[keycode] = keysym == NoSymbol ? tap_code::unknown : x11::tap_code_of_keysym(keysym);
        }
    }

    std::int64_t code_of(int keycode) const {
        return keycode >= 0 && keycode < static_cast<int>(codes_.size()) ? codes_[keycode]
                                                                         : tap_code::unknown;
    }

    std::set<std::int64_t> held_from_keymap(const x11::Display& display) const {
        std::array<char, 32> keys{};
        XQueryKeymap(display.get(), keys.data());
        std::set<std::int64_t> held;
        for (int keycode = 0; keycode < 256; ++keycode) {
            if ((keys[keycode / 8] >> (keycode % 8)) & 1) {
                const std::int64_t code = code_of(keycode);
                if (is_modifier_code(code)) held.insert(code);
            }
        }
        return held;
    }

    bool caps_lock_on(const x11::Display& display) const {
        XkbStateRec state{};
        if (XkbGetState(display.get(), XkbUseCoreKbd, &state) != Success) return false;
        return (state.locked_mods & LockMask) != 0;
    }

    void read_held_state(const x11::Display& display) {
        held_ = held_from_keymap(display);
        caps_on_ = caps_lock_on(display);
    }

    // Grabs exactly the keycodes whose tap code is to be withheld.
    void regrab(const x11::Display& display) {
        std::set<int> wanted;
        for (int keycode = 0; keycode < static_cast<int>(codes_.size()); ++keycode) {
            if (codes_[keycode] != tap_code::unknown &&
                std::find(withheld_.begin(), withheld_.end(), codes_[keycode]) != withheld_.end()) {
                wanted.insert(keycode);
            }
        }
        for (auto it = grabbed_.begin(); it != grabbed_.end();) {
            if (!wanted.contains(*it)) {
                XUngrabKey(display.get(), *it, AnyModifier, display.root());
                it = grabbed_.erase(it);
            } else {
                ++it;
            }
        }
        for (int keycode : wanted) {
            if (grabbed_.contains(keycode)) continue;
            x11::ErrorTrap trap(display);
            XGrabKey(display.get(), keycode, AnyModifier, display.root(), False, GrabModeAsync, GrabModeSync);
            if (auto error = trap.sync()) {
                velnor::log("keywatch", "key " + std::to_string(keycode) +
                                            " cannot be withheld, another client grabs it: " +
                                            x11::error_text(display, *error));
                continue;
            }
            grabbed_.insert(keycode);
        }
        XFlush(display.get());
    }

    void ungrab_all(const x11::Display& display) {
        for (int keycode : grabbed_) XUngrabKey(display.get(), keycode, AnyModifier, display.root());
        grabbed_.clear();
        XSync(display.get(), False);
    }

    void loop(const x11::Display& display) {
        while (running_.load(std::memory_order_acquire) && !display.lost()) {
            if (!XPending(display.get())) {
                std::array<pollfd, 2> fds{{{display.fd(), POLLIN, 0}, {wake_.read_end(), POLLIN, 0}}};
                const int timeout = frozen_ ? static_cast<int>(verdict_wait.count()) : slice_ms;
                ::poll(fds.data(), fds.size(), timeout);
                if (fds[1].revents & POLLIN) wake_.drain();
                // Readable with nothing to read is how a closed connection shows; a round trip tells.
                if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !XPending(display.get())) {
                    XSync(display.get(), False);
                }
            }
            std::optional<Pending> pending;
            {
                std::lock_guard lock(pending_mutex_);
                pending.swap(pending_);
            }
            if (pending) {
                withheld_ = std::move(pending->codes);
                regrab(display);
                if (hooks_.withheld_applied) hooks_.withheld_applied(pending->generation);
            }
            while (!display.lost() && XPending(display.get())) {
                XEvent event;
                XNextEvent(display.get(), &event);
                dispatch(display, event);
            }
            if (frozen_ && Clock::now() - frozen_->since > verdict_wait) {
                // No judgement came for a frozen press: never keep the keyboard frozen for it.
                release_frozen(display, false);
            }
            if (XPending(display.get()) == 0 && display.lost()) break;
        }
    }

    void dispatch(const x11::Display& display, XEvent& event) {
        if (event.type == GenericEvent && event.xcookie.extension == xi_opcode_) {
            if (!XGetEventData(display.get(), &event.xcookie)) return;
            switch (event.xcookie.evtype) {
                case XI_RawKeyPress:
                case XI_RawKeyRelease:
                    on_raw_key(display, *static_cast<XIRawEvent*>(event.xcookie.data),
                               event.xcookie.evtype == XI_RawKeyPress);
                    break;
                case XI_RawButtonPress:
                case XI_RawButtonRelease:
                    on_raw_button(*static_cast<XIRawEvent*>(event.xcookie.data),
                                  event.xcookie.evtype == XI_RawButtonPress);
                    break;
                case XI_HierarchyChanged:
                    synthetic_ = x11::core_keyboards(display).xtest;
                    resync(display);
                    break;
                default:
                    break;
            }
            XFreeEventData(display.get(), &event.xcookie);
            return;
        }
        switch (event.type) {
            case KeyPress:
                if (grabbed_.contains(static_cast<int>(event.xkey.keycode)))
                    on_grabbed_press(display, event.xkey);
                break;
            case MappingNotify:
                if (event.xmapping.request == MappingKeyboard) {
                    XRefreshKeyboardMapping(&event.xmapping);
                    load_keymap(display);
                    // Keycodes may have moved under the grabs.
                    ungrab_all(display);
                    regrab(display);
                }
                break;
            default:
                break;
        }
    }

    bool judge(const TapEvent& tap_event) { return hooks_.on_event ? hooks_.on_event(tap_event) : false; }

    // A key event of the program's own typing. Only the synthetic keyboard's events are looked up, so a
    // key the user presses at the same moment is never taken for one.
    bool own_key(const XIRawEvent& raw, bool press) {
        if (!own_keys_) return false;
        if (synthetic_ && raw.sourceid != *synthetic_) return false;
        return own_keys_->take(raw.detail, press);
    }

    void on_raw_key(const x11::Display& display, const XIRawEvent& raw, bool press) {
        if (own_key(raw, press)) {
            // Never the user's hands: the held state stays theirs, and a withheld key is let through.
            if (press && grabbed_.contains(raw.detail)) give_verdict(display, raw, false);
            return;
        }
        const std::int64_t code = code_of(raw.detail);
        TapEvent tap_event;
        tap_event.keycode = code;
        if (is_modifier_code(code)) {
            if (press) {
                held_.insert(code);
            } else {
                held_.erase(code);
            }
            tap_event.type = TapEventType::FlagsChanged;
        } else if (code == tap_code::caps_lock) {
            if (!press) return;  // the lock changes on the press
            caps_on_ = !caps_on_;
            tap_event.type = TapEventType::FlagsChanged;
        } else {
            tap_event.type = press ? TapEventType::KeyDown : TapEventType::KeyUp;
        }
        tap_event.flags = flags_of(held_, caps_on_);
        const bool withheld = judge(tap_event);
        if (press && grabbed_.contains(raw.detail)) give_verdict(display, raw, withheld);
    }

    void give_verdict(const x11::Display& display, const XIRawEvent& raw, bool withheld) {
        verdicts_.push_back({raw.detail, raw.time, withheld});
        if (verdicts_.size() > 16) verdicts_.pop_front();
        if (frozen_ && frozen_->keycode == raw.detail && frozen_->time == raw.time) {
            release_frozen(display, take_verdict(raw.detail, raw.time).value_or(false));
        }
    }

    void on_raw_button(const XIRawEvent& raw, bool press) {
        TapEvent tap_event;
        tap_event.flags = flags_of(held_, caps_on_);
        switch (raw.detail) {
            case 1:
                tap_event.type = press ? TapEventType::LeftMouseDown : TapEventType::LeftMouseUp;
                break;
            case 3:
                tap_event.type = press ? TapEventType::RightMouseDown : TapEventType::RightMouseUp;
                break;
            default:
                tap_event.type = press ? TapEventType::OtherMouseDown : TapEventType::OtherMouseUp;
                // Middle is 2 as in the listener's numbering; back and forward (8, 9) are its 3 and 4;
                // the wheel (4 to 7) and the rest come after them.
                tap_event.button = raw.detail == 2   ? 2
                                   : raw.detail == 8 ? 3
                                   : raw.detail == 9 ? 4
                                   : raw.detail < 8  ? raw.detail + 1
                                                     : raw.detail;
                break;
        }
        judge(tap_event);
    }

    // Input devices came or went: what is held may have changed unseen.
    void resync(const x11::Display& display) {
        TapEvent tap_event;
        tap_event.type = TapEventType::DisabledByUserInput;
        tap_event.flags = flags_of(held_, caps_on_);
        read_held_state(display);
        tap_event.source_flags = flags_of(held_, caps_on_);
        judge(tap_event);
    }

    std::optional<bool> take_verdict(int keycode, Time time) {
        for (auto it = verdicts_.begin(); it != verdicts_.end(); ++it) {
            if (it->keycode == keycode && it->time == time) {
                const bool withheld = it->withheld;
                verdicts_.erase(it);
                return withheld;
            }
        }
        return std::nullopt;
    }

    void on_grabbed_press(const x11::Display& display, const XKeyEvent& key) {
        frozen_ = Frozen{static_cast<int>(key.keycode), key.time, Clock::now()};
        if (auto withheld = take_verdict(frozen_->keycode, key.time)) release_frozen(display, *withheld);
    }

    void release_frozen(const x11::Display& display, bool withheld) {
        const Time time = frozen_->time;
        frozen_.reset();
        if (withheld) {
            // The press stays with us. Ending the grab thaws the keyboard, and what was typed meanwhile goes
            // to the focused window as usual (thawing first would hand it to us under the grab).
            XUngrabKeyboard(display.get(), time);
        } else {
            XAllowEvents(display.get(), ReplayKeyboard, time);
        }
        XFlush(display.get());
    }

    struct Frozen {
        int keycode;
        Time time;
        Clock::time_point since;
    };

    struct Pending {
        std::vector<std::int64_t> codes;
        std::uint64_t generation;
    };

    std::atomic<bool> running_{true};
    std::mutex pending_mutex_;
    std::optional<Pending> pending_;
    Pipe wake_;
    std::thread thread_;

    const std::shared_ptr<x11::SyntheticKeys> own_keys_;

    // Tap thread only.
    TapHooks hooks_;
    std::optional<int> synthetic_;  // the device XTest's keys come from
    int xi_opcode_ = 0;
    std::vector<std::int64_t> codes_;  // X keycode -> tap code
    std::set<std::int64_t> held_;      // modifier codes held
    bool caps_on_ = false;
    std::vector<std::int64_t> withheld_;  // tap codes
    std::set<int> grabbed_;
    std::deque<Verdict> verdicts_;
    std::optional<Frozen> frozen_;
};

}  // namespace

TapStart start_x11_keyboard_tap(TapHooks hooks, std::shared_ptr<x11::SyntheticKeys> own_keys) {
    auto tap = std::make_unique<X11KeyboardTap>(std::move(own_keys));
    TapStart start = tap->start(std::move(hooks));
    if (start.failure == TapFailure::NoFailure) start.tap = std::move(tap);
    return start;
}

}  // namespace platform
