/*
 * Provides global shortcuts and an Escape grab on X11 by grabbing keys on the root window. One
 * service thread owns the display connection. register_combo, unregister_combo, take and give_back
 * queue a Request under requests_mutex_, poke the wake pipe, and wait for a promise that the
 * thread fulfils. The service thread polls the connection and the pipe, serves the queued
 * requests, and turns key events into events for Deliveries, whose own thread calls the handlers
 * in order. start has to succeed before any request is answered. The destructor stops the service
 * thread, which releases its grabs while the connection is still alive.
 */
#include "platform/linux/global_shortcuts/x11_global_shortcuts.hpp"

#include "common/log.hpp"
#include "common/thread.hpp"
#include "platform/linux/x11/display.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {
namespace {

// How long a caller waits for the service thread before trying to withdraw its request.
constexpr std::chrono::seconds request_wait{5};

unsigned x11_mask(std::uint8_t modifiers) {
    unsigned mask = 0;
    if (modifiers & HotkeyCombo::alt) mask |= Mod1Mask;
    if (modifiers & HotkeyCombo::control) mask |= ControlMask;
    // Command maps to Mod4, the bit Super usually occupies.
    if (modifiers & HotkeyCombo::command) mask |= Mod4Mask;
    if (modifiers & HotkeyCombo::shift) mask |= ShiftMask;
    return mask;
}

// Only these bits are compared in on_key, so CapsLock, NumLock and other modifier bits do not stop
// a match.
constexpr unsigned combo_mask_bits = Mod1Mask | ControlMask | Mod4Mask | ShiftMask;

// A self-pipe that lets other threads interrupt the service thread's poll.
class WakePipe {
  public:
    WakePipe() {
        // Non-blocking, so poke never stalls on a full pipe and drain stops once the pipe is
        // empty. If creation fails, both ends stay -1; ok() then reports false and start refuses
        // to run.
        if (::pipe2(fds_.data(), O_NONBLOCK | O_CLOEXEC) != 0) fds_ = {-1, -1};
    }
    ~WakePipe() {
        for (int fd : fds_) {
            if (fd >= 0) ::close(fd);
        }
    }
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;
    bool ok() const { return fds_[0] >= 0; }
    int read_end() const { return fds_[0]; }
    void poke() const {
        const char byte = 1;
        // A failed write on a full pipe does no harm, because the unread bytes already wake the
        // poll.
        [[maybe_unused]] ssize_t n = ::write(fds_[1], &byte, 1);
    }
    void drain() const {
        char buffer[64];
        // Reads until the pipe is empty, so a single wake-up consumes every poke that piled up.
        while (::read(fds_[0], buffer, sizeof buffer) > 0) {
        }
    }

  private:
    std::array<int, 2> fds_{-1, -1};
};

// Runs the handlers on a thread of its own, in the order the keys came. A handler may wait for
// other threads (a press asks the main thread where the HUD goes) while one of those waits for a
// grab to change; the thread that serves the grabs therefore never runs a handler.
class Deliveries {
  public:
    Deliveries(ShortcutHandler handler, EscapeHandler on_escape)
        : queue_(std::make_shared<Queue>(std::move(handler), std::move(on_escape))) {}
    Deliveries(const Deliveries&) = delete;
    Deliveries& operator=(const Deliveries&) = delete;

    // What is still queued is dropped. Dropped from within the handler, the thread ends by itself
    // once the handler returns.
    ~Deliveries() {
        {
            std::lock_guard lock(queue_->mutex);
            // Set under the lock, so run cannot miss it between its check and its wait.
            queue_->stopping = true;
        }
        queue_->wake.notify_all();
        if (!thread_.joinable()) return;
        // A thread cannot join itself. When the destructor runs inside a handler, the thread is
        // detached and ends after the handler returns.
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }

    void start() {
        thread_ = velnor::spawn_thread(
            "",
            {.area = "shortcuts", .what = "shortcut delivery", .body = [queue = queue_] { run(*queue); }});
    }

    void push(const HotkeyCombo& combo, ShortcutState state) { push(Event{combo, state, false}); }
    // An Escape event carries an empty combo, which run never reads.
    void push_escape() { push(Event{{}, ShortcutState::Pressed, true}); }

  private:
    struct Event {
        HotkeyCombo combo;
        ShortcutState state;
        bool escape;
    };
    struct Queue {
        Queue(ShortcutHandler h, EscapeHandler e) : handler(std::move(h)), on_escape(std::move(e)) {}
        ShortcutHandler handler;
        EscapeHandler on_escape;
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Event> events;
        bool stopping = false;
    };

    void push(Event event) {
        {
            std::lock_guard lock(queue_->mutex);
            queue_->events.push_back(event);
        }
        queue_->wake.notify_one();
    }

    static void run(Queue& queue) {
        std::unique_lock lock(queue.mutex);
        for (;;) {
            queue.wake.wait(lock, [&] { return queue.stopping || !queue.events.empty(); });
            // stopping is checked before the queue, so events still queued at shutdown are
            // dropped.
            if (queue.stopping) return;
            const Event event = queue.events.front();
            queue.events.pop_front();
            // The lock is released while a handler runs, so push from the X thread never waits on
            // a slow handler.
            lock.unlock();
            // A handler that throws loses its own press only; later ones are still delivered.
            if (event.escape && queue.on_escape) {
                (void)velnor::run_guarded("shortcuts", "Escape handler", [&] { queue.on_escape(); });
            } else if (!event.escape && queue.handler) {
                (void)velnor::run_guarded("shortcuts", "shortcut handler",
                                          [&] { queue.handler(event.combo, event.state); });
            }
            lock.lock();
        }
    }

    std::shared_ptr<Queue> queue_;
    std::thread thread_;
};

class X11GlobalShortcuts final : public GlobalShortcuts, public EscapeGrab {
  public:
    X11GlobalShortcuts(ShortcutHandler handler, EscapeHandler on_escape)
        : deliveries_(std::move(handler), std::move(on_escape)) {}

    ~X11GlobalShortcuts() override {
        // The poke wakes the thread's poll at once, rather than after its 100 ms timeout. The join
        // happens before any member is destroyed, so the thread never pushes into a destroyed
        // deliveries_.
        running_.store(false, std::memory_order_release);
        wake_.poke();
        if (thread_.joinable()) thread_.join();
    }

    velnor::Result<void> start() {
        if (!wake_.ok()) return velnor::Result<void>::err("cannot create the wake-up pipe");
        // The delivery thread starts first, so keys arriving right after the grabs have somewhere
        // to go.
        deliveries_.start();
        std::promise<velnor::Result<void>> report;
        auto reported = report.get_future();
        // The promise is shared by the body and the failure callback; whichever runs reports to
        // the caller blocked below.
        auto shared = std::make_shared<std::promise<velnor::Result<void>>>(std::move(report));
        thread_ = velnor::spawn_thread("", {.area = "shortcuts",
                                            .what = "global shortcuts",
                                            .body = [this, shared] { run(*shared); },
                                            .on_failure =
                                                [this, shared](const std::string& error) {
                                                    // If the thread fails, start gets the error, and
                                                    // queued requests are failed rather than left
                                                    // waiting.
                                                    velnor::settle(*shared, velnor::Result<void>::err(error));
                                                    end_requests();
                                                }});
        // Blocks until run has opened the display or failed to.
        return reported.get();
    }

    velnor::Result<void> register_combo(const HotkeyCombo& combo) override {
        // Invalid combos are refused here, without waking the service thread.
        if (!combo.valid()) return velnor::Result<void>::err("not a valid shortcut: " + combo_text(combo));
        return request(Change::Add, combo);
    }
    velnor::Result<void> unregister_combo(const HotkeyCombo& combo) override {
        if (!combo.valid()) return velnor::Result<void>::err("not a valid shortcut: " + combo_text(combo));
        return request(Change::Remove, combo);
    }
    velnor::Result<void> take() override { return request(Change::TakeEscape, {}); }
    // give_back has no result, so a failure is dropped.
    void give_back() override { (void)request(Change::GiveBackEscape, {}); }

  private:
    enum class Change { Add, Remove, TakeEscape, GiveBackEscape };
    struct Request {
        std::uint64_t id;
        Change change;
        HotkeyCombo combo;
        std::promise<velnor::Result<void>> done;
    };

    struct Registered {
        HotkeyCombo combo;
        KeyCode keycode;
        unsigned mask;
        bool pressed = false;
    };

    velnor::Result<void> request(Change change, const HotkeyCombo& combo) {
        std::future<velnor::Result<void>> done;
        std::uint64_t id = 0;
        {
            std::lock_guard lock(requests_mutex_);
            // Checked under the same lock that end_requests takes. A request queued after
            // end_requests had emptied the queue would never be answered.
            if (ended_) return velnor::Result<void>::err("the connection to the X display is lost");
            // Ids are unique per object and are what withdraw uses to find the request.
            id = next_request_++;
            requests_.push_back({id, change, combo, {}});
            done = requests_.back().done.get_future();
        }
        wake_.poke();
        // On a timeout the request is withdrawn if it is still queued. If the thread has already
        // taken it, the code falls through and waits for its answer with no time limit.
        if (done.wait_for(request_wait) != std::future_status::ready && withdraw(id)) {
            return velnor::Result<void>::err("the X display did not answer");
        }
        return done.get();
    }

    // A request the service thread has not taken yet is taken back, so that a caller told it
    // failed never sees it carried out later; one already taken is being served and is waited for.
    bool withdraw(std::uint64_t id) {
        std::lock_guard lock(requests_mutex_);
        for (auto it = requests_.begin(); it != requests_.end(); ++it) {
            if (it->id == id) {
                requests_.erase(it);
                return true;
            }
        }
        return false;
    }

    void run(std::promise<velnor::Result<void>>& report) {
        auto opened = x11::Display::open();
        if (!opened) {
            end_requests();
            report.set_value(velnor::Result<void>::err(opened.error()));
            return;
        }
        x11::Display display = std::move(opened.value());
        Bool supported = False;
        // With detectable auto-repeat, a held key sends repeated KeyPress events but no KeyRelease
        // until the key is really let go, so Released is delivered once.
        XkbSetDetectableAutoRepeat(display.get(), True, &supported);
        // Computed before success is reported, so every grab made later covers all the variants.
        lock_variants_ = lock_variants(display);
        report.set_value(velnor::Result<void>::ok());

        while (running_.load(std::memory_order_acquire) && !display.lost()) {
            // Polls only when Xlib's own queue is empty. Events already read into that queue would
            // not make the socket readable.
            if (!XPending(display.get())) {
                std::array<pollfd, 2> fds{{{display.fd(), POLLIN, 0}, {wake_.read_end(), POLLIN, 0}}};
                ::poll(fds.data(), fds.size(), 100);
                if (fds[1].revents & POLLIN) wake_.drain();
                if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !XPending(display.get())) {
                    XSync(display.get(), False);  // tells a closed connection apart
                }
            }
            // Requests are served before events, so a grab change does not wait behind a burst of
            // key events.
            serve_requests(display);
            while (!display.lost() && XPending(display.get())) {
                XEvent event;
                XNextEvent(display.get(), &event);
                if (event.type == KeyPress || event.type == KeyRelease) on_key(event.xkey);
            }
        }
        // Grabs are released only on a live connection; when a client's connection closes, the
        // server drops that client's grabs itself.
        if (!display.lost()) {
            for (const Registered& entry : registered_) ungrab(display, entry);
            give_back_escape(display);
            XSync(display.get(), False);
        }
        // Fails any request queued after the loop ended, and every later one through ended_.
        end_requests();
    }

    // NumLock's modifier bit on this keyboard (usually Mod2).
    std::vector<unsigned> lock_variants(const x11::Display& display) {
        unsigned num_lock = 0;
        const KeyCode num_lock_code = XKeysymToKeycode(display.get(), XK_Num_Lock);
        if (XModifierKeymap* map = XGetModifierMapping(display.get())) {
            // Scans the 8 modifier rows for the NumLock keycode. A keycode of 0 means the keyboard
            // has no NumLock, and nothing matches.
            for (int modifier = 0; modifier < 8; ++modifier) {
                for (int i = 0; i < map->max_keypermod; ++i) {
                    if (num_lock_code &&
                        map->modifiermap[modifier * map->max_keypermod + i] == num_lock_code) {
                        num_lock = 1u << modifier;
                    }
                }
            }
            XFreeModifiermap(map);
        }
        // X matches grab modifiers exactly, so each grab is repeated for every on/off state of
        // CapsLock and NumLock. With NumLock on Mod2 the variants are 0, Lock, Mod2 and Mod2|Lock,
        // which makes four XGrabKey calls per combo.
        std::vector<unsigned> variants{0, LockMask};
        if (num_lock) {
            variants.push_back(num_lock);
            variants.push_back(num_lock | LockMask);
        }
        return variants;
    }

    void end_requests() {
        std::deque<Request> pending;
        {
            // ended_ is never cleared, so from here on request fails at once.
            std::lock_guard lock(requests_mutex_);
            ended_ = true;
            pending.swap(requests_);
        }
        for (Request& request : pending) {
            // Promises are fulfilled outside the lock, after the queue has been swapped out.
            request.done.set_value(velnor::Result<void>::err("the connection to the X display is lost"));
        }
    }

    void serve_requests(const x11::Display& display) {
        std::deque<Request> pending;
        {
            std::lock_guard lock(requests_mutex_);
            // Swapped out, so callers can keep queuing while this thread talks to the server. A
            // request already withdrawn is not in pending.
            pending.swap(requests_);
        }
        for (Request& request : pending) request.done.set_value(serve(display, request));
    }

    velnor::Result<void> serve(const x11::Display& display, const Request& request) {
        switch (request.change) {
            case Change::Add:
                return add(display, request.combo);
            case Change::Remove:
                return remove(display, request.combo);
            case Change::TakeEscape:
                return take_escape(display);
            case Change::GiveBackEscape:
                give_back_escape(display);
                // The sync makes the ungrabs reach the server before the caller is told they are
                // done.
                XSync(display.get(), False);
                return velnor::Result<void>::ok();
        }
        return velnor::Result<void>::ok();
    }

    Registered* find(const HotkeyCombo& combo) {
        for (Registered& entry : registered_) {
            if (entry.combo == combo) return &entry;
        }
        return nullptr;
    }

    void ungrab(const x11::Display& display, const Registered& entry) {
        for (unsigned variant : lock_variants_) {
            XUngrabKey(display.get(), entry.keycode, entry.mask | variant, display.root());
        }
    }

    velnor::Result<void> add(const x11::Display& display, const HotkeyCombo& combo) {
        const std::string text = combo_text(combo);
        if (find(combo)) return velnor::Result<void>::err("the shortcut " + text + " is already registered");
        // A letter key maps by its offset from XK_a: 'C' gives XK_a + 2, which is XK_c.
        const KeySym keysym = combo.key == HotkeyCombo::space ? XK_space : XK_a + (combo.key - 'A');
        const KeyCode keycode = XKeysymToKeycode(display.get(), keysym);
        if (keycode == 0)
            return velnor::Result<void>::err("the keyboard has no key for the shortcut " + text);
        Registered entry{combo, keycode, x11_mask(combo.modifiers)};
        // Errors from all the variant grabs are gathered and checked once by sync.
        x11::ErrorTrap trap(display);
        for (unsigned variant : lock_variants_) {
            XGrabKey(display.get(), keycode, entry.mask | variant, display.root(), False, GrabModeAsync,
                     GrabModeAsync);
        }
        if (auto error = trap.sync()) {
            ungrab(display, entry);  // the variants that were granted
            // BadAccess means another client already holds one of these grabs.
            if (*error == BadAccess) {
                return velnor::Result<void>::err("the shortcut " + text +
                                                 " is already taken by another application");
            }
            return velnor::Result<void>::err("the shortcut " + text +
                                             " cannot be registered: " + x11::error_text(display, *error));
        }
        registered_.push_back(entry);
        return velnor::Result<void>::ok();
    }

    velnor::Result<void> remove(const x11::Display& display, const HotkeyCombo& combo) {
        Registered* entry = find(combo);
        if (!entry)
            return velnor::Result<void>::err("the shortcut " + combo_text(combo) + " is not registered");
        ungrab(display, *entry);
        XSync(display.get(), False);
        // The index comes from the pointer's offset into registered_, which find returned.
        registered_.erase(registered_.begin() + (entry - registered_.data()));
        return velnor::Result<void>::ok();
    }

    // Escape alone, and with Super: the modifier-only trigger's key is down while a hold dictates. Other
    // modifiers leave it to the desktop, whose shortcuts (Ctrl+Escape, Alt+Escape) are often on it.
    velnor::Result<void> take_escape(const x11::Display& display) {
        // Taking Escape again while it is already held succeeds without new grabs.
        if (!escape_masks_.empty()) return velnor::Result<void>::ok();
        escape_code_ = XKeysymToKeycode(display.get(), XK_Escape);
        if (escape_code_ == 0) return velnor::Result<void>::err("the keyboard has no Escape key");
        for (const unsigned mask : {0u, static_cast<unsigned>(Mod4Mask)}) {
            x11::ErrorTrap trap(display);
            for (unsigned variant : lock_variants_) {
                XGrabKey(display.get(), escape_code_, mask | variant, display.root(), False, GrabModeAsync,
                         GrabModeAsync);
            }
            if (auto error = trap.sync()) {
                for (unsigned variant : lock_variants_)
                    XUngrabKey(display.get(), escape_code_, mask | variant, display.root());
                const std::string refused =
                    *error == BadAccess ? "taken by another application" : x11::error_text(display, *error);
                // Failing on plain Escape fails take with nothing held. Failing on Super+Escape is
                // only logged, and take still succeeds.
                if (mask == 0) return velnor::Result<void>::err("Escape is " + refused);
                velnor::log("shortcuts", "Super+Escape is left to the desktop: " + refused);
                continue;
            }
            escape_masks_.push_back(mask);
        }
        return velnor::Result<void>::ok();
    }

    void give_back_escape(const x11::Display& display) {
        for (const unsigned mask : escape_masks_) {
            for (unsigned variant : lock_variants_)
                XUngrabKey(display.get(), escape_code_, mask | variant, display.root());
        }
        // Cleared so that take grabs again next time; escape_code_ is looked up afresh then.
        escape_masks_.clear();
    }

    void on_key(const XKeyEvent& key) {
        // While a combination's keys are held the keyboard is ours: Escape comes here whatever the
        // modifiers, and counts the same.
        if (!escape_masks_.empty() && key.keycode == escape_code_) {
            // A release of Escape is ignored; only presses are delivered.
            if (key.type == KeyPress) deliveries_.push_escape();
            return;
        }
        for (Registered& entry : registered_) {
            if (entry.keycode != key.keycode) continue;
            if (key.type == KeyPress) {
                // Exact equality after masking: Ctrl+Shift+A does not fire a Ctrl+A combo, but
                // CapsLock and NumLock are ignored.
                if ((key.state & combo_mask_bits) != entry.mask) continue;
                entry.pressed = true;
                deliver(entry.combo, ShortcutState::Pressed);
            } else if (entry.pressed) {
                // Whatever modifiers are left by now: the key coming up ends the shortcut.
                entry.pressed = false;
                deliver(entry.combo, ShortcutState::Released);
            }
        }
    }

    // Only queues the event, so the service thread never waits on a handler.
    void deliver(const HotkeyCombo& combo, ShortcutState state) { deliveries_.push(combo, state); }

    Deliveries deliveries_;
    std::atomic<bool> running_{true};
    WakePipe wake_;
    std::thread thread_;

    std::mutex requests_mutex_;
    std::deque<Request> requests_;
    std::uint64_t next_request_ = 0;
    // Guarded by requests_mutex_, like requests_ and next_request_.
    bool ended_ = false;

    // Service thread only.
    std::vector<unsigned> lock_variants_;
    std::vector<Registered> registered_;
    KeyCode escape_code_ = 0;
    std::vector<unsigned> escape_masks_;  // the modifiers Escape is taken with; empty while not taken
};

}  // namespace

velnor::Result<std::unique_ptr<GlobalShortcuts>> open_x11_global_shortcuts(ShortcutHandler handler) {
    // No Escape handler is given, so any Escape press that gets queued is skipped by
    // Deliveries::run.
    auto service = std::make_unique<X11GlobalShortcuts>(std::move(handler), nullptr);
    if (auto started = service->start(); !started) {
        return velnor::Result<std::unique_ptr<GlobalShortcuts>>::err(started.error());
    }
    return velnor::Result<std::unique_ptr<GlobalShortcuts>>(std::move(service));
}

velnor::Result<ShortcutService> open_x11_shortcut_service(ShortcutHandler handler, EscapeHandler on_escape) {
    auto service = std::make_shared<X11GlobalShortcuts>(std::move(handler), std::move(on_escape));
    if (auto started = service->start(); !started)
        return velnor::Result<ShortcutService>::err(started.error());
    // The same shared object is passed once for each interface it implements.
    return ShortcutService{service, service};
}

}  // namespace platform
