// One toplevel GTK window holding one web view.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/shell/gobject_ptr.hpp"
#include "platform/linux/shell/window_shape.hpp"
#include "platform/shell.hpp"

namespace platform::gtk {

// What a window needs from the shell that owns it. All calls on the main thread.
class WindowHost {
  public:
    virtual ~WindowHost() = default;
    // A message posted by the page through the invoke channel; message is its JSON text
    // (empty when the value could not be turned into JSON).
    virtual void page_message(const std::string& label, std::string message, const Reply& reply) = 0;
    virtual bool close_requested(const std::string& label) = 0;  // true keeps the window
    virtual void destroyed(const std::string& label) = 0;
    virtual void post_to_main(std::function<void()> fn) = 0;  // callable from any thread
    // The window's page has been shown once, or has loaded while the window is hidden; once per
    // window.
    virtual void page_ready(const std::string& label) = 0;
    // A user clicked a web link in the page; the page itself stays where it is.
    virtual void open_link(const std::string& uri) = 0;
};

class WebWindow {
  public:
    // `related`, when given, is a live view whose web process the new view shares. Without
    // `load_now` the page waits for load_page().
    WebWindow(WindowHost& host, WebKitWebContext* context, WebKitWebView* related, const WindowConfig& config,
              const std::string& origin, bool page_console, bool load_now);
    ~WebWindow();
    WebWindow(const WebWindow&) = delete;
    WebWindow& operator=(const WebWindow&) = delete;

    const std::string& label() const { return label_; }
    GtkWindow* window() const { return window_; }
    WebKitWebView* view() const { return view_; }

    void load_page();  // once; later calls do nothing
    // Shown where and as big as it was when last hidden, unless moved or resized meanwhile.
    void show();
    // Shown minimised when hidden, where a window manager can minimise it.
    void show_minimized();
    void hide();
    void move(int x, int y);                     // logical
    void run_script(const std::string& script);  // held until the page has loaded
    void set_logical_size(LogicalSize size);
    // Centres the window as the user sees it, frame included, on its monitor's work area.
    void center();
    // Iconifies the window (unmaps it where no window manager could); off_screen runs once it no longer
    // shows.
    void minimize(std::function<void()> off_screen);
    void destroy();

  private:
    enum class DragState { Idle, Entering, Hovering, Dropping };

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_invoke_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer self);
    static void on_drag_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
    static void on_shown_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
    static void on_shape_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
    static void on_composited_changed(GdkScreen*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void on_hide(GtkWidget*, gpointer self);
    static gboolean ready_fallback(gpointer self);
    static gboolean on_unmap_event(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_map_event(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_configure_event(GtkWidget*, GdkEventConfigure* event, gpointer self);

    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                     gpointer self);
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
    static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint, gint, guint time, gpointer self);
    static void on_drag_leave(GtkWidget*, GdkDragContext*, guint time, gpointer self);
    static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint time, gpointer self);
    static void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint info,
                                      guint time, gpointer self);
    static gboolean emit_pending_leave(gpointer self);

    // The phases of construction.
    void build_window(const WindowConfig& config);
    void paint_window(const WindowConfig& config);
    void install_bridge();
    void build_view(WebKitWebContext* context, WebKitWebView* related, const WindowConfig& config,
                    bool page_console);
    void connect_signals();

    bool is_file_drag(GdkDragContext* context) const;
    void emit_drag_event(const char* name, const std::vector<std::string>& paths);
    void begin_move_drag();
    void ready();
    void evaluate(const std::string& script);
    void left_screen();
    void apply_shape();

    struct Geometry {
        std::optional<std::pair<int, int>> position;
        std::optional<LogicalSize> size;
    };

    WindowHost& host_;
    std::string label_;
    std::string origin_;
    std::string page_uri_;
    bool file_drop_ = true;
    bool fixed_size_ = false;
    bool overlay_ = false;
    GtkWindow* window_ = nullptr;  // owned by GTK's toplevel list until destroyed
    WebKitWebView* view_ = nullptr;
    GObjectPtr<WebKitUserContentManager> content_;
    DragState drag_state_ = DragState::Idle;
    std::vector<std::string> drag_paths_;
    guint pending_leave_ = 0;
    static constexpr std::size_t kMaxHeldScripts = 512;
    static constexpr guint kReadyFallbackMs = 1000;
    std::vector<std::string> held_scripts_;  // events for a page still loading
    guint ready_fallback_ = 0;
    bool page_requested_ = false;
    bool page_loaded_ = false;
    bool page_ready_ = false;
    bool destroyed_ = false;
    std::vector<std::function<void()>> off_screen_;  // minimise requests waiting for the window to go
    Geometry remembered_;                            // taken at the last hide
    std::optional<LogicalSize> asked_size_;          // by the last set_logical_size, until a centring
    LogicalSize min_size_;
    bool center_on_map_ = false;  // centred before the window manager had framed it
    std::optional<LogicalSize> center_at_size_;  // centred before a resize asked for had reached the window
    guint recenter_ = 0;
    std::optional<std::vector<ShapeRect>> shape_;    // none: the whole window
    GdkScreen* screen_ = nullptr;
};

}  // namespace platform::gtk
