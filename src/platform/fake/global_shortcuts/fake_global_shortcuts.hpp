#pragma once
// Global shortcuts without a desktop: registrations are recorded, presses are made by the test.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/global_shortcuts.hpp"

namespace platform::fake {

class FakeGlobalShortcuts final : public GlobalShortcuts {
  public:
    explicit FakeGlobalShortcuts(ShortcutHandler handler) : handler_(std::move(handler)) {}

    velnor::Result<void> register_combo(const HotkeyCombo& combo) override;
    velnor::Result<void> unregister_combo(const HotkeyCombo& combo) override;

    // The next register_combo fails with this text (as when another application holds the combination).
    void fail_next_register(std::string text);
    std::vector<HotkeyCombo> registered() const;
    // Delivers to the handler on the calling thread; false when the combination is not registered.
    bool trigger(const HotkeyCombo& combo, ShortcutState state);

  private:
    ShortcutHandler handler_;
    mutable std::mutex mutex_;
    std::vector<HotkeyCombo> registered_;
    std::optional<std::string> next_failure_;
};

}  // namespace platform::fake
