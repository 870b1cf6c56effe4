/*
 * Plays the desktop shell in memory: windows are records in a label-keyed map, each window request
 * is logged as "verb label" before it is applied, events are collected, and posted work waits in a
 * queue. One mutex guards all of it. Invoke handlers, posted work and close handlers run after it
 * is released, so they can call back into the shell. Tests drive the user side through call,
 * request_close and user_minimize, then inspect the records and logs.
 */
#include "platform/fake/shell/fake_shell.hpp"

namespace platform::fake {

void FakeShell::set_invoke_handler(InvokeHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

velnor::Status FakeShell::create_window(const WindowConfig& config) {
    std::lock_guard lock(mutex_);
    if (windows_.count(config.label))
        return velnor::Status::err("a window labelled " + config.label + " already exists");
    // A new window is visible as its config says, not minimized, and at 0,0.
    windows_[config.label] = FakeWindow{config, config.visible, false};
    requests_.push_back("create " + config.label);
    return {};
}

bool FakeShell::has_window(std::string_view label) const {
    std::lock_guard lock(mutex_);
    return windows_.count(label) > 0;
}

void FakeShell::request(std::string what, std::string_view label,
                        const std::function<void(FakeWindow&)>& change) {
    std::lock_guard lock(mutex_);
    // The request is logged even for an unknown label; only an existing window is changed.
    requests_.push_back(what + " " + std::string(label));
    if (auto it = windows_.find(label); it != windows_.end()) change(it->second);
}

void FakeShell::show(std::string_view label) {
    request("show", label, [](FakeWindow& w) { w.visible = true; });
}
void FakeShell::hide(std::string_view label) {
    request("hide", label, [](FakeWindow& w) { w.visible = false; });
}
void FakeShell::minimize(std::string_view label, std::function<void()> off_screen) {
    bool found = false;
    request("minimize", label, [&found](FakeWindow& w) {
        w.minimized = true;
        found = true;
    });
    // off_screen runs after request has released the lock, and only when the window exists.
    if (found && off_screen) off_screen();
}
void FakeShell::show_minimized(std::string_view label) {
    request("show_minimized", label, [](FakeWindow& w) {
        // An already visible window is left as it is, whether minimized or not.
        if (w.visible) return;
        w.visible = true;
        w.minimized = true;
    });
}
void FakeShell::unminimize(std::string_view label) {
    request("unminimize", label, [](FakeWindow& w) { w.minimized = false; });
}
void FakeShell::focus(std::string_view label) {
    request("focus", label, [](FakeWindow&) {});
}
void FakeShell::center(std::string_view label) {
    request("center", label, [this](FakeWindow& w) {
        if (monitor) {
            const Rect& area = monitor->work_area;
            // With a work area at 0,0 sized 1920×1080 and an 800×600 window, x = 560 and y = 240;
            // without a monitor the position is kept.
            w.x = area.x + (area.width - w.config.size.width) / 2;
            w.y = area.y + (area.height - w.config.size.height) / 2;
        }
    });
}
void FakeShell::set_size(std::string_view label, LogicalSize size) {
    request("set_size", label, [size](FakeWindow& w) { w.config.size = size; });
}
void FakeShell::set_position(std::string_view label, int x, int y) {
    request("set_position", label, [x, y](FakeWindow& w) {
        w.x = x;
        w.y = y;
    });
}

std::optional<Monitor> FakeShell::current_monitor(std::string_view label) {
    return has_window(label) ? monitor : std::nullopt;
}

std::optional<PhysicalSize> FakeShell::outer_size(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    // The logical size is passed on unchanged; the monitor's scale factor is not applied.
    return PhysicalSize{it->second.config.size.width, it->second.config.size.height};
}

void FakeShell::on_close_requested(std::string_view label, std::function<bool()> handler) {
    std::lock_guard lock(mutex_);
    close_handlers_[std::string(label)] = std::move(handler);
}

void FakeShell::post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(fn));
}

// Takes one item at a time and unlocks while it runs, so work may post more work, which this same
// loop also runs before returning.
void FakeShell::run_pending() {
    while (true) {
        std::function<void()> next;
        {
            std::lock_guard lock(mutex_);
            if (posted_.empty()) return;
            next = std::move(posted_.front());
            posted_.pop_front();
        }
        next();
    }
}

int FakeShell::run() {
    run_pending();
    std::lock_guard lock(mutex_);
    // -1 when exit() was never called; the queue is drained either way.
    return exit_code_.value_or(-1);
}

void FakeShell::exit(int code) {
    std::lock_guard lock(mutex_);
    requests_.push_back("exit " + std::to_string(code));
    exit_code_ = code;
}

void FakeShell::emit(std::string_view event, std::string payload_json) {
    std::lock_guard lock(mutex_);
    // Recorded with an empty window label, which tells it apart from events sent with emit_to.
    delivered_.push_back({"", std::string(event), std::move(payload_json)});
}

void FakeShell::emit_to(std::string_view window_label, std::string_view event, std::string payload_json) {
    std::lock_guard lock(mutex_);
    // An event for an unknown window is dropped without a record.
    if (!windows_.count(window_label)) return;
    delivered_.push_back({std::string(window_label), std::string(event), std::move(payload_json)});
}

std::optional<velnor::Result<nlohmann::ordered_json>> FakeShell::call(const std::string& window,
                                                                      const std::string& command,
                                                                      nlohmann::ordered_json args) {
    // The answer lives in shared storage that the reply holds a copy of, so a reply the handler
    // keeps and uses after this call returns still has its storage; such a late answer is not seen
    // here, and the result is none.
    auto answer = std::make_shared<std::optional<velnor::Result<nlohmann::ordered_json>>>();
    Reply reply([answer](velnor::Result<nlohmann::ordered_json> r) { *answer = std::move(r); });
    InvokeHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
    }
    // When there is no handler, or the handler does not take the command, the call is rejected as
    // not found.
    if (!handler || !handler(Invocation{window, command, std::move(args)}, reply)) {
        reply.reject("Command " + command + " not found");
    }
    return *answer;
}

void FakeShell::request_close(const std::string& label) {
    std::function<bool()> handler;
    {
        std::lock_guard lock(mutex_);
        if (!windows_.count(label)) return;
        if (auto it = close_handlers_.find(label); it != close_handlers_.end()) handler = it->second;
    }
    // A handler returning true keeps the window; otherwise the window is erased, while its close
    // handler stays registered for the label.
    if (handler && handler()) return;
    std::lock_guard lock(mutex_);
    windows_.erase(label);
}

void FakeShell::user_minimize(const std::string& label) {
    std::lock_guard lock(mutex_);
    // Only the record changes; nothing is added to requests.
    if (auto it = windows_.find(label); it != windows_.end()) it->second.minimized = true;
}

std::optional<FakeWindow> FakeShell::window(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> FakeShell::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FakeShell::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

std::vector<velnor::RecordedEvent> FakeShell::delivered() const {
    std::lock_guard lock(mutex_);
    return delivered_;
}

std::optional<int> FakeShell::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

velnor::Status FakeTray::build_menu(const std::vector<TrayMenuEntry>& entries) {
    // A set failure leaves the earlier menu in place.
    if (fail_menu) return velnor::Status::err(*fail_menu);
    menu = entries;
    return {};
}

velnor::Status FakeTray::build_item(TrayItem built) {
    if (fail_item) return velnor::Status::err(*fail_item);
    item = std::move(built);
    return {};
}

void FakeTray::click(std::string_view id) const {
    // Does nothing until an item with a menu callback has been built.
    if (item && item->on_menu) item->on_menu(id);
}

void FakeTray::desktop_shows(bool shown) const {
    if (item && item->on_shown) item->on_shown(shown);
}

}  // namespace platform::fake
