/*
 * Turns key events from global shortcuts and from a modifier-key listener thread into starts,
 * stops and cancels of recordings, and changes which combos trigger them. on_pressed, on_released
 * and on_chorded share key_held and chorded_: a repeated press is ignored, and a press that became
 * a chord cancels instead of stopping. set_hotkey and set_assistant_hotkey unregister the old
 * combo, register the new one, then store and announce it. The listener thread polls a keywatch
 * manager, holding the triggers only weakly between cycles, and registers right Command only while
 * modkey_enabled is set.
 */
#include "dictation/triggers.hpp"

#include <thread>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/thread.hpp"
#include "dictation/hotkey.hpp"
#include "keywatch/keywatch.hpp"

namespace dictation {

std::shared_ptr<Triggers> Triggers::create(TriggerState state, TriggerServices services) {
    // Owned by a shared_ptr from the start, so weak_from_this works for the listener thread.
    return std::shared_ptr<Triggers>(new Triggers(state, std::move(services)));
}

void Triggers::on_pressed(bool assistant) {
    // exchange answers the previous value, so every press after the first is ignored until a
    // release clears key_held.
    if (state_.key_held.exchange(true)) return;  // auto-repeat
    chorded_.store(false);
    // In toggle mode a press during a recording ends it; otherwise each press begins one.
    if (state_.toggle_mode.load() && state_.is_recording.load()) {
        services_.end_recording();
    } else {
        services_.begin_recording(assistant);
    }
}

void Triggers::on_released() {
    state_.key_held.store(false);
    // The release after a chord is swallowed, since the chord already cancelled; the exchange also
    // clears chorded_ for the next press.
    if (chorded_.exchange(false)) return;
    // Toggle mode ends recordings on the next press, never on a release.
    if (state_.toggle_mode.load()) return;
    services_.end_recording();
}

void Triggers::on_chorded() {
    // Acts only while the key is held and only once per press.
    if (!state_.key_held.load() || chorded_.exchange(true)) return;
    if (services_.cancel_recording) services_.cancel_recording();
}

void Triggers::on_shortcut(const platform::HotkeyCombo& combo, platform::ShortcutState state) {
    if (state == platform::ShortcutState::Released) {
        on_released();
        return;
    }
    bool assistant = false;
    {
        auto registered = state_.assistant_combo.lock();
        // A press of the registered assistant combo starts an assistant recording; any other press
        // starts a dictation.
        assistant = registered->has_value() && **registered == combo;
    }
    on_pressed(assistant);
}

velnor::Status Triggers::set_hotkey(const std::string& combo) {
    // Refused before anything changes: the trigger in use stays.
    if (auto refused = oversized_combo_error(combo)) return velnor::Error{*refused};
    {
        auto registered = state_.dictation_combo.lock();
        // The old combo is released before the new one is tried, and the slot is cleared even
        // without shortcuts.
        if (registered->has_value() && services_.shortcuts)
            (void)services_.shortcuts->unregister_combo(**registered);
        registered->reset();
    }
    // Disabling first makes the listener unregister right Command on its next cycle when the new
    // trigger is a combo.
    state_.modkey_enabled.store(false);
    if (is_modifier_only_trigger(combo)) {
        state_.modkey_enabled.store(true);
        spawn_modkey_listener();
    } else {
        auto parsed = parse_hotkey(combo);
        if (!parsed) return velnor::Error{"unsupported hotkey: " + combo};
        if (!services_.shortcuts) return velnor::Error{"global shortcuts are not available"};
        if (auto registered = services_.shortcuts->register_combo(*parsed); !registered) {
            return velnor::Error{registered.error()};
        }
        // Recorded only after registration succeeded.
        state_.dictation_combo.set(*parsed);
    }
    // Stored after the new trigger already serves, so a failed store answers an error while the
    // new trigger stays in use.
    if (auto saved = services_.store_dictation_hotkey(combo); !saved) return saved;
    if (services_.events) services_.events->emit("dictation-hotkey", velnor::to_compact(velnor::Json(combo)));
    return {};
}

velnor::Status Triggers::set_assistant_hotkey(const std::string& combo) {
    if (auto refused = oversized_combo_error(combo)) return velnor::Error{*refused};
    if (is_modifier_only_trigger(combo)) {
        return velnor::Error{combo + " is a single-modifier trigger — not supported for the assistant"};
    }
    auto parsed = parse_hotkey(combo);
    if (!parsed) return velnor::Error{"unsupported hotkey: " + combo};
    // Compares as optionals: with no dictation combo registered, nothing is refused here.
    if (state_.dictation_combo.get() == parsed)
        return velnor::Error{"that combo is already the dictation hotkey"};
    {
        auto registered = state_.assistant_combo.lock();
        if (registered->has_value() && services_.shortcuts)
            (void)services_.shortcuts->unregister_combo(**registered);
        registered->reset();
    }
    if (!services_.shortcuts) return velnor::Error{"global shortcuts are not available"};
    if (auto registered = services_.shortcuts->register_combo(*parsed); !registered) {
        return velnor::Error{registered.error()};
    }
    state_.assistant_combo.set(*parsed);
    if (auto saved = services_.store_assistant_hotkey(combo); !saved) return saved;
    if (services_.events) services_.events->emit("assistant-hotkey", velnor::to_compact(velnor::Json(combo)));
    return {};
}

velnor::Status Triggers::set_recording_mode(bool toggle) {
    state_.toggle_mode.store(toggle, std::memory_order_release);
    return services_.store_toggle_mode(toggle);
}

void Triggers::start_modkey_listener() {
    if (state_.modkey_enabled.load()) spawn_modkey_listener();
}

void Triggers::spawn_modkey_listener() {
    // The exchange keeps only one listener thread running at a time.
    if (state_.modkey_running.exchange(true)) return;
    // The thread holds the triggers only for one poll cycle at a time: in the application they live as
    // long as the process, and a test that drops them ends the thread.
    std::weak_ptr<Triggers> weak = weak_from_this();
    velnor::spawn_thread("", {.area = "modkey",
                              .what = "modifier listener",
                              .body = [weak] { modkey_loop(weak); },
                              // Stopped: start_modkey_listener may start it again.
                              .on_failure =
                                  [weak](const std::string&) {
                                      // Cleared on failure so that start_modkey_listener can spawn
                                      // a new thread later.
                                      if (auto self = weak.lock()) self->state_.modkey_running.store(false);
                                  }})
        .detach();
}

void Triggers::modkey_loop(const std::weak_ptr<Triggers>& weak) {
    std::optional<keywatch::Expected<keywatch::HotkeyManager>> manager;
    {
        auto self = weak.lock();
        if (!self) return;
        // One manager per thread, built while the triggers are briefly locked.
        manager.emplace(keywatch::HotkeyManager::new_with_blocking(self->services_.tap_factory));
        if (!*manager) {
            velnor::log("modkey", "keywatch manager failed to start: " + manager->error().text());
            // Cleared so a later start may try again.
            self->state_.modkey_running.store(false);
            return;
        }
    }
    const keywatch::Hotkey right_command{keywatch::Modifiers{keywatch::Modifiers::cmd_right}, std::nullopt};
    std::optional<keywatch::HotkeyId> registered;
    for (;;) {
        auto self = weak.lock();
        if (!self) return;
        self->modkey_cycle(manager->value(), right_command, registered);
        std::chrono::milliseconds period = self->services_.poll_period;
        // Released before the sleep, so the triggers can be destroyed meanwhile; the next lock
        // then fails and the thread returns.
        self.reset();
        std::this_thread::sleep_for(period);
    }
}

void Triggers::modkey_cycle(keywatch::HotkeyManager& manager, const keywatch::Hotkey& right_command,
                            std::optional<keywatch::HotkeyId>& registered) {
    const bool enabled = state_.modkey_enabled.load();
    // A failed registration is retried on every cycle while the trigger stays enabled.
    if (enabled && !registered) {
        auto id = manager.register_hotkey(right_command);
        if (id) {
            registered = id.value();
        } else {
            velnor::log("modkey", "failed to register modifier hotkey: " + id.error().text());
        }
    } else if (!enabled && registered) {
        (void)manager.unregister(*registered);
        registered.reset();
    }
    while (auto event = manager.try_recv()) {
        // Events that arrive while disabled are drained but ignored.
        if (!state_.modkey_enabled.load()) continue;
        switch (event->state) {
            case keywatch::HotkeyState::Pressed:
                // The modifier-only trigger always starts a dictation, never the assistant.
                on_pressed(false);
                break;
            case keywatch::HotkeyState::Released:
                on_released();
                break;
            case keywatch::HotkeyState::Chorded:
                on_chorded();
                break;
        }
    }
}

}  // namespace dictation
