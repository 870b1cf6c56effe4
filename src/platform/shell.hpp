// The web-view application shell: windows holding pages, the command bridge from
// pages to the core, events from the core to the pages, and the main loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/events.hpp"
#include "common/result.hpp"

namespace platform {

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
};

struct LogicalSize {
    int width = 0;
    int height = 0;
};

struct PhysicalSize {
    int width = 0;
    int height = 0;
};

struct Rect {
    int x = 0, y = 0;
    int width = 0, height = 0;
};

struct Monitor {
    Rect frame;  // physical pixels, the monitor's full frame
    // Physical pixels: the part of the frame that windows may cover, without the desktop's panels and docks.
    Rect work_area;
    double scale = 1.0;
};

// Images of the application's own icon, one per size, that every window carries for the desktop's
// title bars, taskbars and switchers.
struct IconImage {
    int size = 0;                    // square
    std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes per pixel, not premultiplied
};

// Attributes a window is created with; an unset optional keeps the shell default.
struct WindowConfig {
    std::string label;
    std::string page;  // asset path, e.g. "index.html"
    std::string title;
    LogicalSize size;
    std::optional<LogicalSize> min_size;
    std::optional<bool> resizable;
    std::optional<bool> focus_on_create;
    std::optional<bool> focusable;
    std::optional<bool> always_on_top;
    std::optional<bool> decorations;
    // Floats over the user's application without ever taking its keyboard, whatever `focusable`
    // says: neither showing it nor a click on it gives it the focus, and it has no entry in the
    // desktop's taskbar or pager.
    bool overlay = false;
    bool transparent = false;
    std::optional<Rgba> background;
    bool visible = false;
    bool file_drop = true;
    // When set, the page waits for the window with this label: it starts loading once that
    // window's page has been shown (or has loaded while that window is hidden), or once this
    // window is shown, whichever comes first. The window itself exists from its creation.
    std::string page_after;
    // When set, the page loads only once this window is first shown.
    bool page_when_shown = false;
};

// One page asset, stored Brotli-compressed.
struct EmbeddedAsset {
    std::string_view path;  // without leading slash, e.g. "assets/app.js"
    std::string_view mime;
    std::span<const unsigned char> brotli;
    std::size_t size = 0;  // decompressed size
};
using AssetTable = std::span<const EmbeddedAsset>;

// The one answer to a page's call. Copies share the call; the first answer wins and
// later ones are ignored. Safe to answer from any thread; the sink decides where the
// answer travels.
class Reply {
  public:
    using Sink = std::function<void(velnor::Result<nlohmann::ordered_json>)>;
    explicit Reply(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

    void resolve(nlohmann::ordered_json value) const {
        send(velnor::Result<nlohmann::ordered_json>::ok(std::move(value)));
    }
    void reject(std::string text) const {
        send(velnor::Result<nlohmann::ordered_json>::err(std::move(text)));
    }
    void send(velnor::Result<nlohmann::ordered_json> result) const {
        if (state_->answered.exchange(true)) return;
        state_->sink(std::move(result));
    }
    bool answered() const { return state_->answered.load(); }

  private:
    struct State {
        explicit State(Sink s) : sink(std::move(s)) {}
        Sink sink;
        std::atomic<bool> answered{false};
    };
    std::shared_ptr<State> state_;
};

struct Invocation {
    std::string window;  // label of the calling window
    std::string command;
    nlohmann::ordered_json args;  // always an object
};

// Returns false when the command is not its own; the shell then rejects the call
// with "Command {name} not found".
using InvokeHandler = std::function<bool(const Invocation&, const Reply&)>;

// Window requests are fire-and-forget: posted to the main loop, a missing window or
// a failing request is ignored. Every member may be called from any thread.
class Shell : public velnor::EventSink {
  public:
    ~Shell() override = default;

    virtual void set_invoke_handler(InvokeHandler handler) = 0;

    // Creates a window on the main thread (waits when called from another thread).
    virtual velnor::Status create_window(const WindowConfig& config) = 0;
    virtual bool has_window(std::string_view label) const = 0;

    virtual void show(std::string_view label) = 0;
    virtual void hide(std::string_view label) = 0;
    // `off_screen`, when set, runs on the main thread once the window no longer shows (iconified or
    // unmapped; at once when it was not showing); it is dropped when the window is missing or goes
    // first.
    virtual void minimize(std::string_view label, std::function<void()> off_screen) = 0;
    // A hidden window is shown minimised, where the desktop's taskbar or dash lists it; a shown one is
    // left as it is. Without a window manager, which alone could minimise it, it stays hidden.
    virtual void show_minimized(std::string_view label) = 0;
    virtual void unminimize(std::string_view label) = 0;
    virtual void focus(std::string_view label) = 0;
    virtual void center(std::string_view label) = 0;
    virtual void set_size(std::string_view label, LogicalSize size) = 0;
    virtual void set_position(std::string_view label, int x, int y) = 0;  // physical

    virtual std::optional<Monitor> current_monitor(std::string_view label) = 0;
    virtual std::optional<PhysicalSize> outer_size(std::string_view label) = 0;

    // Called on the main thread for a close request; returning true keeps the window
    // (the request is prevented). Without a handler the window is destroyed.
    virtual void on_close_requested(std::string_view label, std::function<bool()> handler) = 0;

    // Runs fn on the main thread, in posting order.
    virtual void post(std::function<void()> fn) = 0;

    // Runs the main loop until exit(); returns the exit code.
    virtual int run() = 0;
    virtual void exit(int code) = 0;
};

// What every shell is built with.
struct ShellOptions {
    std::string app_id;   // "com.velnor.app"
    std::string version;  // answered to "plugin:app|version"
    AssetTable assets;
    std::filesystem::path website_data_dir;  // persistent, shared by all pages; empty: kept in memory
    bool page_console = false;               // page console messages go to standard output
    // Opens a web link a user clicked in a page (http and https only), outside the application; unset,
    // such links open nothing. Called on the main thread.
    std::function<void(const std::string&)> open_link;
    std::vector<IconImage> window_icons;
};

// Command names of the shell itself that pages may use.
inline constexpr std::string_view kVersionCommand = "plugin:app|version";
inline constexpr std::string_view kSetSizeCommand = "plugin:window|set_size";
inline constexpr std::string_view kCenterCommand = "plugin:window|center";

}  // namespace platform
