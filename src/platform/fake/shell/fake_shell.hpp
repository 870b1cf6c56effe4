// A shell without a display for unit tests: windows are records, requests are logged in
// order, events are recorded, posted work runs when the test pumps it.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/events.hpp"
#include "platform/shell.hpp"
#include "platform/single_instance.hpp"
#include "platform/tray.hpp"

namespace platform::fake {

struct FakeWindow {
    WindowConfig config;
    bool visible = false;
    bool minimized = false;
    int x = 0, y = 0;
};

class FakeShell final : public Shell {
  public:
    FakeShell() = default;

    // Shell
    void set_invoke_handler(InvokeHandler handler) override;
    velnor::Status create_window(const WindowConfig& config) override;
    bool has_window(std::string_view label) const override;
    void show(std::string_view label) override;
    void hide(std::string_view label) override;
    void minimize(std::string_view label, std::function<void()> off_screen) override;
    void show_minimized(std::string_view label) override;
    void unminimize(std::string_view label) override;
    void focus(std::string_view label) override;
    void center(std::string_view label) override;
    void set_size(std::string_view label, LogicalSize size) override;
    void set_position(std::string_view label, int x, int y) override;
    std::optional<Monitor> current_monitor(std::string_view label) override;
    std::optional<PhysicalSize> outer_size(std::string_view label) override;
    void on_close_requested(std::string_view label, std::function<bool()> handler) override;
    void post(std::function<void()> fn) override;
    int run() override;  // runs posted work until exit() or nothing is left; -1 without exit()
    void exit(int code) override;
    void emit(std::string_view event, std::string payload_json) override;
    void emit_to(std::string_view window_label, std::string_view event, std::string payload_json) override;

    // Test side
    void run_pending();
    // A page of `window` calls a command; the reply, when given before this returns.
    std::optional<velnor::Result<nlohmann::ordered_json>> call(
        const std::string& window, const std::string& command,
        nlohmann::ordered_json args = nlohmann::ordered_json::object());
    // The user closes a window: the handler decides, without one it is destroyed.
    void request_close(const std::string& label);
    void user_minimize(const std::string& label);  // not a request: the user does it
    std::optional<FakeWindow> window(const std::string& label) const;
    std::vector<std::string> requests() const;  // "show main", "focus main", ...
    void clear_requests();
    std::vector<velnor::RecordedEvent> delivered() const;  // what reached the pages
    std::optional<int> exit_code() const;
    std::optional<Monitor> monitor = Monitor{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1.0};

  private:
    void request(std::string what, std::string_view label, const std::function<void(FakeWindow&)>& change);

    mutable std::mutex mutex_;
    std::map<std::string, FakeWindow, std::less<>> windows_;
    std::map<std::string, std::function<bool()>, std::less<>> close_handlers_;
    std::vector<std::string> requests_;
    std::vector<velnor::RecordedEvent> delivered_;
    std::deque<std::function<void()>> posted_;
    InvokeHandler handler_;
    std::optional<int> exit_code_;
};

// A status-bar item that records what it was built with; click() plays the user.
class FakeTray final : public TrayService {
  public:
    velnor::Status build_menu(const std::vector<TrayMenuEntry>& entries) override;
    velnor::Status build_item(TrayItem built) override;
    void click(std::string_view id) const;
    void desktop_shows(bool shown) const;  // the desktop's answer whether it draws the item

    std::vector<TrayMenuEntry> menu;
    std::optional<TrayItem> item;
    std::optional<std::string> fail_menu;  // set to make the step fail with this text
    std::optional<std::string> fail_item;
};

}  // namespace platform::fake
