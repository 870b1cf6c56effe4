// Dictation triggers: the hold and toggle rules shared by the global shortcut handler and the
// modifier-key listener, and the hotkey commands.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/events.hpp"
#include "common/guarded.hpp"
#include "common/result.hpp"
#include "keywatch/manager.hpp"
#include "keywatch/types.hpp"
#include "platform/global_shortcuts.hpp"
#include "platform/keyboard_tap.hpp"

namespace dictation {

struct TriggerState {
    std::atomic<bool>& key_held;
    std::atomic<bool>& toggle_mode;
    std::atomic<bool>& is_recording;
    std::atomic<bool>& modkey_running;
    velnor::Guarded<std::optional<platform::HotkeyCombo>>& dictation_combo;
    velnor::Guarded<std::optional<platform::HotkeyCombo>>& assistant_combo;
    // The modifier-only trigger serves dictation.
    std::atomic<bool>& modkey_enabled;
};

struct TriggerServices {
    std::function<void(bool assistant)> begin_recording;
    std::function<void()> end_recording;
    // Discards the recording in progress, as the HUD's Cancel does.
    std::function<void()> cancel_recording;
    platform::GlobalShortcuts* shortcuts = nullptr;
    velnor::EventSink* events = nullptr;
    // Each a read-modify-write of its one settings field; the settings store's error text on failure.
    std::function<velnor::Status(const std::string& combo)> store_dictation_hotkey;
    std::function<velnor::Status(const std::string& combo)> store_assistant_hotkey;
    std::function<velnor::Status(bool toggle)> store_toggle_mode;
    platform::KeyboardTapFactory tap_factory;
    std::chrono::milliseconds poll_period{8};
    // Kept alive as long as the triggers: what the state references point into.
    std::shared_ptr<const void> anchor;
};

class Triggers : public std::enable_shared_from_this<Triggers> {
  public:
    static std::shared_ptr<Triggers> create(TriggerState state, TriggerServices services);

    void on_pressed(bool assistant);
    void on_released();
    // While the modifier-only trigger is held, a key went down: the hold was a shortcut of the
    // desktop's or another program's, not a dictation. The recording it would end is cancelled and
    // its release ends nothing.
    void on_chorded();

    // The global-shortcut service's handler.
    void on_shortcut(const platform::HotkeyCombo& combo, platform::ShortcutState state);

    velnor::Status set_hotkey(const std::string& combo);
    velnor::Status set_assistant_hotkey(const std::string& combo);
    velnor::Status set_recording_mode(bool toggle);
    void start_modkey_listener();
    void spawn_modkey_listener();

  private:
    Triggers(TriggerState state, TriggerServices services) : state_(state), services_(std::move(services)) {}
    static void modkey_loop(const std::weak_ptr<Triggers>& weak);
    void modkey_cycle(keywatch::HotkeyManager& manager, const keywatch::Hotkey& right_command,
                      std::optional<keywatch::HotkeyId>& registered);

    TriggerState state_;
    TriggerServices services_;
    std::atomic<bool> chorded_{false};  // the current hold is a chord
};

}  // namespace dictation
