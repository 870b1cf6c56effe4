#include "platform/linux/shell/web_window.hpp"

#include <gdk/gdkx.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

#include "common/thread.hpp"
#include "platform/linux/shell/bridge_script.hpp"

namespace platform::gtk {

namespace {

WebWindow* self_of(gpointer p) {
    return static_cast<WebWindow*>(p);
}

GdkAtom uri_list_atom() {
    return gdk_atom_intern_static_string("text/uri-list");
}

// GTK's CSS reads a point as the decimal separator whatever the locale; printf would write the
// locale's, a comma in many.
std::string css_colour(const Rgba& c) {
    char alpha[16];
    const auto written = std::to_chars(alpha, alpha + sizeof alpha, c.a / 255.0, std::chars_format::fixed, 4);
    return "window { background-color: rgba(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," +
           std::to_string(c.b) + "," + std::string(alpha, written.ptr) + "); }";
}

GdkRGBA gdk_colour(const Rgba& c) {
    return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
}

bool is_web_link(std::string_view uri) {
    return uri.starts_with("https://") || uri.starts_with("http://");
}

// Iconifying is a request to the window manager; without one on an X display nothing would happen.
bool can_iconify(GtkWidget* widget) {
    GdkScreen* screen = gtk_widget_get_screen(widget);
    if (!GDK_IS_X11_SCREEN(screen)) return true;
    return std::strcmp(gdk_x11_screen_get_window_manager_name(screen), "unknown") != 0;
}

template <typename F>
void connect(gpointer instance, const char* signal, F* handler, gpointer data) {
    g_signal_connect(instance, signal, reinterpret_cast<GCallback>(handler), data);
}

}  // namespace

WebWindow::WebWindow(WindowHost& host, WebKitWebContext* context, WebKitWebView* related,
                     const WindowConfig& config, const std::string& origin, bool page_console, bool load_now)
    : host_(host),
      label_(config.label),
      origin_(origin),
      page_uri_(origin + config.page),
      file_drop_(config.file_drop),
      overlay_(config.overlay) {
    build_window(config);
    paint_window(config);
    install_bridge();
    build_view(context, related, config, page_console);
    connect_signals();

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    if (load_now) load_page();
    if (config.visible) gtk_widget_show(GTK_WIDGET(window_));
}

// The toplevel and what the window manager reads off it.
void WebWindow::build_window(const WindowConfig& config) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, config.title.c_str());
    gtk_window_set_role(window_, label_.c_str());
    gtk_window_set_default_size(window_, config.size.width, config.size.height);
    if (config.resizable) gtk_window_set_resizable(window_, *config.resizable);
    if (config.min_size) {
        min_size_ = *config.min_size;
        GdkGeometry hints{};
        hints.min_width = config.min_size->width;
        hints.min_height = config.min_size->height;
        gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (config.focus_on_create) gtk_window_set_focus_on_map(window_, *config.focus_on_create);
    if (config.focusable) gtk_window_set_accept_focus(window_, *config.focusable);
    if (config.always_on_top) gtk_window_set_keep_above(window_, *config.always_on_top);
    if (config.decorations) gtk_window_set_decorated(window_, *config.decorations);
    if (overlay_) {
        // What a desktop reads off a window that floats over the others: no input (the window
        // manager never gives it the focus, and GTK declines the focus it is offered), no entry in the
        // taskbar or pager, and the type of a notification, which managers never focus on their own.
        gtk_window_set_accept_focus(window_, FALSE);
        gtk_window_set_focus_on_map(window_, FALSE);
        gtk_window_set_skip_taskbar_hint(window_, TRUE);
        gtk_window_set_skip_pager_hint(window_, TRUE);
        gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    }
}

// What shows where the page does not paint: a transparent visual or the background colour.
void WebWindow::paint_window(const WindowConfig& config) {
    GtkWidget* widget = GTK_WIDGET(window_);
    screen_ = gtk_widget_get_screen(widget);
    connect(screen_, "composited-changed", &on_composited_changed, this);
    if (config.transparent) {
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) {
            gtk_widget_set_visual(widget, visual);
        }
        gtk_widget_set_app_paintable(widget, TRUE);
    }
    if (config.background) {
        GObjectPtr<GtkCssProvider> css{gtk_css_provider_new()};
        const std::string rule = css_colour(*config.background);
        gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css.get()),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
}

// The bridge script every page starts with, and the channels its messages arrive on.
void WebWindow::install_bridge() {
    content_.reset(webkit_user_content_manager_new());
    GObjectPtr<WebKitUserScript> script{
        webkit_user_script_new(kBridgeScript.data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)};
    webkit_user_content_manager_add_script(content_.get(), script.get());
    webkit_user_script_unref(script.release());
    webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), kInvokeHandler,
                                                                           nullptr);
    webkit_user_content_manager_register_script_message_handler(content_.get(), kDragHandler);
    webkit_user_content_manager_register_script_message_handler(content_.get(), kShownHandler);
    webkit_user_content_manager_register_script_message_handler(content_.get(), kShapeHandler);
    connect(content_.get(), "script-message-with-reply-received::velnor", &on_invoke_message, this);
    connect(content_.get(), "script-message-received::velnorDrag", &on_drag_message, this);
    connect(content_.get(), "script-message-received::velnorShown", &on_shown_message, this);
    connect(content_.get(), "script-message-received::velnorShape", &on_shape_message, this);
}

void WebWindow::build_view(WebKitWebContext* context, WebKitWebView* related, const WindowConfig& config,
                           bool page_console) {
    // A related view shares its web process (and so its context): a process per window would
    // cost about 200 MiB each, for pages of one origin.
    view_ = WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                   "user-content-manager", content_.get(), nullptr)
                                    : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                   "user-content-manager", content_.get(), nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, page_console);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    if (config.transparent) {
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view_, &clear);
    } else if (config.background) {
        const GdkRGBA colour = gdk_colour(*config.background);
        webkit_web_view_set_background_color(view_, &colour);
    }
    if (config.resizable && !*config.resizable) {
        // A fixed-size GTK window takes its size from its content's request.
        fixed_size_ = true;
        gtk_widget_set_size_request(GTK_WIDGET(view_), config.size.width, config.size.height);
    }
}

void WebWindow::connect_signals() {
    connect(window_, "delete-event", &on_delete, this);
    connect(window_, "destroy", &on_destroy, this);
    connect(window_, "hide", &on_hide, this);
    connect(window_, "unmap-event", &on_unmap_event, this);
    connect(window_, "map-event", &on_map_event, this);
    connect(window_, "configure-event", &on_configure_event, this);
    connect(window_, "window-state-event", &on_window_state, this);
    connect(view_, "load-changed", &on_load_changed, this);
    connect(view_, "decide-policy", &on_decide_policy, this);
    connect(view_, "context-menu", &on_context_menu, this);
    connect(view_, "web-process-terminated", &on_web_process_terminated, this);
    connect(view_, "drag-motion", &on_drag_motion, this);
    connect(view_, "drag-leave", &on_drag_leave, this);
    connect(view_, "drag-drop", &on_drag_drop, this);
    connect(view_, "drag-data-received", &on_drag_data_received, this);
}

WebWindow::~WebWindow() {
    if (pending_leave_) g_source_remove(pending_leave_);
    if (ready_fallback_) g_source_remove(ready_fallback_);
    if (recenter_) g_source_remove(recenter_);
    g_signal_handlers_disconnect_by_data(content_.get(), this);
    g_signal_handlers_disconnect_by_data(screen_, this);
    if (!destroyed_) destroy();
}

void WebWindow::destroy() {
    if (destroyed_) return;
    destroyed_ = true;
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(screen_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
}

void WebWindow::show() {
    load_page();
    GtkWidget* widget = GTK_WIDGET(window_);
    if (gtk_widget_get_visible(widget)) return;
    // Hidden and shown again, a window would otherwise be placed anew by the window manager.
    if (remembered_.size) gtk_window_resize(window_, remembered_.size->width, remembered_.size->height);
    if (remembered_.position)
        gtk_window_move(window_, remembered_.position->first, remembered_.position->second);
    remembered_ = {};
    // A click once gave the window a user time, which GTK would hand on to every later map, and a
    // window manager would give such a window the focus.
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (overlay_ && gdk && GDK_IS_X11_WINDOW(gdk)) gdk_x11_window_set_user_time(gdk, 0);
    gtk_widget_show(widget);
}

void WebWindow::show_minimized() {
    GtkWidget* widget = GTK_WIDGET(window_);
    if (gtk_widget_get_visible(widget) || !can_iconify(widget)) return;
    // Asked before the map, the window is mapped iconic: it never shows or takes the focus on its way.
    gtk_window_iconify(window_);
    show();
}

void WebWindow::hide() {
    GtkWidget* widget = GTK_WIDGET(window_);
    if (gtk_widget_get_mapped(widget)) {
        int x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_position(window_, &x, &y);
        gtk_window_get_size(window_, &width, &height);
        remembered_ = {std::make_pair(x, y), LogicalSize{width, height}};
    }
    gtk_widget_hide(widget);
}

void WebWindow::move(int x, int y) {
    remembered_.position.reset();
    center_on_map_ = false;
    center_at_size_.reset();
    gtk_window_move(window_, x, y);
}

void WebWindow::load_page() {
    if (page_requested_) return;
    page_requested_ = true;
    webkit_web_view_load_uri(view_, page_uri_.c_str());
}

void WebWindow::run_script(const std::string& script) {
    // Until its page has loaded a view would run the script in the blank document before it, and
    // the page would never hear the event: held, and run in order once it has loaded.
    if (!page_loaded_) {
        if (held_scripts_.size() == kMaxHeldScripts) held_scripts_.erase(held_scripts_.begin());
        held_scripts_.push_back(script);
        return;
    }
    evaluate(script);
}

void WebWindow::evaluate(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void WebWindow::set_logical_size(LogicalSize size) {
    if (size.width <= 0 || size.height <= 0) return;
    remembered_.size.reset();
    asked_size_ = size;
    if (fixed_size_) gtk_widget_set_size_request(GTK_WIDGET(view_), size.width, size.height);
    gtk_window_resize(window_, size.width, size.height);
}

void WebWindow::center() {
    GtkWidget* widget = GTK_WIDGET(window_);
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    GdkMonitor* monitor =
        gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    // The size the window is about to have: a resize just asked for has not reached the window yet.
    int width = 0, height = 0;
    gtk_window_get_size(window_, &width, &height);
    if (asked_size_) {
        width = std::max(asked_size_->width, min_size_.width);
        height = std::max(asked_size_->height, min_size_.height);
    }
    // The window as the user sees it: the frame the window manager adds, known once it has framed the
    // window; before that, centred again when it first shows.
    int frame_width = 0, frame_height = 0;
    const bool framed = gdk && gtk_widget_get_mapped(widget);
    std::optional<LogicalSize> again;
    if (framed) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        frame_width = frame.width - gdk_window_get_width(gdk);
        frame_height = frame.height - gdk_window_get_height(gdk);
        // Some window managers apply the move before the resize and keep the old centre through it:
        // centred once more when the window has its new size.
        if (gdk_window_get_width(gdk) != width || gdk_window_get_height(gdk) != height)
            again = LogicalSize{width, height};
        asked_size_.reset();
    }
    // A move places the frame's top-left corner.
    const int x = area.x + (area.width - width - frame_width) / 2;
    const int y = area.y + (area.height - height - frame_height) / 2;
    move(x, y);
    center_on_map_ = !framed;
    center_at_size_ = again;
    // A hidden window that was shown before keeps its X window: move that at once too, so the next
    // map does not happen at the old place before GTK gets round to applying the move.
    if (gdk && !gtk_widget_get_mapped(widget)) gdk_window_move(gdk, x, y);
}

gboolean WebWindow::on_configure_event(GtkWidget*, GdkEventConfigure* event, gpointer p) {
    auto* self = self_of(p);
    const auto& size = self->center_at_size_;
    if (size && event->width == size->width && event->height == size->height) {
        self->center_at_size_.reset();
        // After GTK has taken the new size in.
        if (!self->recenter_) {
            self->recenter_ = g_idle_add(
                [](gpointer q) {
                    self_of(q)->recenter_ = 0;
                    self_of(q)->center();
                    return G_SOURCE_REMOVE;
                },
                self);
        }
    }
    return FALSE;
}

gboolean WebWindow::on_map_event(GtkWidget*, GdkEvent*, gpointer p) {
    auto* self = self_of(p);
    if (self->center_on_map_) self->center();
    return FALSE;
}

void WebWindow::minimize(std::function<void()> off_screen) {
    GtkWidget* widget = GTK_WIDGET(window_);
    const bool iconified = gtk_widget_get_window(widget) &&
                           (gdk_window_get_state(gtk_widget_get_window(widget)) & GDK_WINDOW_STATE_ICONIFIED);
    if (!gtk_widget_get_mapped(widget) || iconified) {
        if (off_screen) off_screen();
        return;
    }
    if (off_screen) off_screen_.push_back(std::move(off_screen));
    if (can_iconify(widget)) {
        gtk_window_iconify(window_);
    } else {
        gtk_widget_hide(widget);
    }
}

// Called for the X server's own notice, so the unmapping (and the focus moving away with it) has
// happened by then, not only been asked for.
void WebWindow::left_screen() {
    auto waiting = std::move(off_screen_);
    off_screen_.clear();
    for (auto& fn : waiting) fn();
}

gboolean WebWindow::on_unmap_event(GtkWidget*, GdkEvent*, gpointer p) {
    self_of(p)->left_screen();
    return FALSE;
}

gboolean WebWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer p) {
    if (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) self_of(p)->left_screen();
    return FALSE;
}


gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer p) {
    auto* self = self_of(p);
    return self->host_.close_requested(self->label_) ? TRUE : FALSE;
}

void WebWindow::on_destroy(GtkWidget*, gpointer p) {
    auto* self = self_of(p);
    self->destroyed_ = true;
    // The host drops this object; nothing of it may be touched afterwards.
    self->host_.destroyed(self->label_);
}

gboolean WebWindow::on_invoke_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer p) {
    auto* self = self_of(p);
    // The bridge sends JSON text; anything else a page posts is judged by its JSON form.
    std::string message;
    if (jsc_value_is_string(value)) {
        if (GCharPtr text{jsc_value_to_string(value)}) message = text.get();
    } else if (GCharPtr json{jsc_value_to_json(value, 0)}) {
        message = json.get();
    }

    // The reply may be answered later, from any thread: it travels back to the main loop.
    std::shared_ptr<WebKitScriptMessageReply> held(webkit_script_message_reply_ref(reply),
                                                   webkit_script_message_reply_unref);
    std::shared_ptr<JSCContext> context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))),
                                        [](JSCContext* c) { g_object_unref(c); });
    WindowHost& host = self->host_;
    Reply answer([&host, held, context](velnor::Result<nlohmann::ordered_json> result) {
        nlohmann::ordered_json wire;
        if (result) {
            wire["ok"] = std::move(*result);
        } else {
            wire["err"] = result.error();
        }
        std::string text = wire.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        host.post_to_main([held, context, text = std::move(text)] {
            GObjectPtr<JSCValue> reply_value{jsc_value_new_string(context.get(), text.c_str())};
            webkit_script_message_reply_return_value(held.get(), reply_value.get());
        });
    });

    const char* uri = webkit_web_view_get_uri(self->view_);
    if (!uri || std::string_view(uri).rfind(self->origin_, 0) != 0) {
        answer.reject("calls are accepted only from the application's pages");
        return TRUE;
    }
    // A call that fails is rejected with the failure, rather than unwinding into WebKit.
    (void)velnor::run_guarded(
        "shell", "page call", [&] { self->host_.page_message(self->label_, std::move(message), answer); },
        [&answer](const std::string& error) { answer.reject(error); });
    return TRUE;
}

void WebWindow::on_drag_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer p) {
    self_of(p)->begin_move_drag();
}

void WebWindow::on_shown_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer p) {
    self_of(p)->ready();
}

void WebWindow::on_shape_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
    auto* self = self_of(p);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    GCharPtr text{jsc_value_to_string(value)};
    auto boxes = text ? parse_window_shape(text.get()) : std::nullopt;
    if (!boxes) return;
    if (boxes->empty()) {
        self->shape_.reset();
    } else {
        self->shape_ = shape_rectangles(*boxes);
    }
    self->apply_shape();
}

void WebWindow::on_composited_changed(GdkScreen*, gpointer p) {
    self_of(p)->apply_shape();
}

// Clicks outside the boxes reach the windows below. Without a compositor the window's transparent
// parts would be drawn black, so there the window is cut to the boxes as well; with one, their
// edges stay soft and the shadows show.
void WebWindow::apply_shape() {
    GtkWidget* widget = GTK_WIDGET(window_);
    if (!shape_) {
        gtk_widget_input_shape_combine_region(widget, nullptr);
        gtk_widget_shape_combine_region(widget, nullptr);
        return;
    }
    cairo_region_t* region = cairo_region_create();
    for (const ShapeRect& r : *shape_) {
        const cairo_rectangle_int_t rect{r.x, r.y, r.width, r.height};
        cairo_region_union_rectangle(region, &rect);
    }
    gtk_widget_input_shape_combine_region(widget, region);
    gtk_widget_shape_combine_region(widget, gdk_screen_is_composited(screen_) ? nullptr : region);
    cairo_region_destroy(region);
}

void WebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer p) {
    auto* self = self_of(p);
    if (event != WEBKIT_LOAD_FINISHED) return;
    if (!self->page_loaded_) {
        self->page_loaded_ = true;
        auto held = std::move(self->held_scripts_);
        self->held_scripts_.clear();
        for (const auto& script : held) self->evaluate(script);
    }
    // A hidden page paints no frame to wait for; a shown one that never gets to paint (obscured,
    // or never mapped) must not hold up the pages waiting for it.
    if (!gtk_widget_get_visible(GTK_WIDGET(self->window_))) {
        self->ready();
    } else if (!self->page_ready_ && !self->ready_fallback_) {
        self->ready_fallback_ = g_timeout_add(kReadyFallbackMs, &WebWindow::ready_fallback, self);
    }
}

gboolean WebWindow::ready_fallback(gpointer p) {
    auto* self = self_of(p);
    self->ready_fallback_ = 0;
    self->ready();
    return G_SOURCE_REMOVE;
}

void WebWindow::on_hide(GtkWidget*, gpointer p) {
    auto* self = self_of(p);
    if (self->page_loaded_) self->ready();
}

void WebWindow::ready() {
    if (page_ready_) return;
    page_ready_ = true;
    host_.page_ready(label_);
}

void WebWindow::begin_move_drag() {
    GtkWidget* widget = GTK_WIDGET(window_);
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer || !gtk_widget_get_visible(widget)) return;
    GdkModifierType mask{};
    gdk_device_get_state(pointer, gtk_widget_get_window(widget), nullptr, &mask);
    if (!(mask & GDK_BUTTON1_MASK)) return;  // released before the request arrived
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer p) {
    auto* self = self_of(p);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    const bool own = uri && std::string_view(uri).rfind(self->origin_, 0) == 0;
    if (own && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Pages never leave the application's origin and open no windows of their own; a web link the
    // user clicked goes to the desktop's browser instead. WebKit hands over URIs with the scheme in
    // lower case.
    const bool clicked =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        webkit_navigation_action_is_user_gesture(action);
    if (!own && clicked && is_web_link(uri ? uri : "")) self->host_.open_link(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean WebWindow::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) {
    return TRUE;
}

void WebWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer p) {
    auto* self = self_of(p);
    webkit_web_view_load_uri(self->view_, self->page_uri_.c_str());
}

bool WebWindow::is_file_drag(GdkDragContext* context) const {
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
    }
    return false;
}

void WebWindow::emit_drag_event(const char* name, const std::vector<std::string>& paths) {
    const nlohmann::ordered_json payload{{"paths", paths}};
    run_script(
        event_script(name, payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
}

gboolean WebWindow::on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                                   gpointer p) {
    auto* self = self_of(p);
    if (!self->file_drop_ || !self->is_file_drag(context)) return FALSE;
    if (self->pending_leave_) {
        g_source_remove(self->pending_leave_);
        self->pending_leave_ = 0;
    }
    if (self->drag_state_ == DragState::Idle) {
        self->drag_state_ = DragState::Entering;
        gtk_drag_get_data(widget, context, uri_list_atom(), time);
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

void WebWindow::on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer p) {
    auto* self = self_of(p);
    if (self->drag_state_ == DragState::Idle) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // GTK also sends a leave right before a drop; only a leave without a drop counts.
    if (!self->pending_leave_) self->pending_leave_ = g_idle_add(&WebWindow::emit_pending_leave, self);
}

gboolean WebWindow::emit_pending_leave(gpointer p) {
    auto* self = self_of(p);
    self->pending_leave_ = 0;
    if (self->drag_state_ == DragState::Entering || self->drag_state_ == DragState::Hovering) {
        self->drag_state_ = DragState::Idle;
        self->drag_paths_.clear();
        self->emit_drag_event("drag-leave", {});
    }
    return G_SOURCE_REMOVE;
}

gboolean WebWindow::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                                 gpointer p) {
    auto* self = self_of(p);
    if (self->drag_state_ == DragState::Idle) return FALSE;
    if (self->pending_leave_) {
        g_source_remove(self->pending_leave_);
        self->pending_leave_ = 0;
    }
    self->drag_state_ = DragState::Dropping;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
    return TRUE;
}

void WebWindow::on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                      GtkSelectionData* data, guint, guint time, gpointer p) {
    auto* self = self_of(p);
    if (self->drag_state_ == DragState::Idle) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::vector<std::string> paths;
    if (gchar** uris = gtk_selection_data_get_uris(data)) {
        for (gchar** u = uris; *u; ++u) {
            if (GCharPtr path{g_filename_from_uri(*u, nullptr, nullptr)}) paths.emplace_back(path.get());
        }
        g_strfreev(uris);
    }
    if (self->drag_state_ == DragState::Entering) {
        self->drag_state_ = DragState::Hovering;
        self->drag_paths_ = paths;
        self->emit_drag_event("drag-enter", paths);
    } else if (self->drag_state_ == DragState::Dropping) {
        self->drag_state_ = DragState::Idle;
        self->drag_paths_.clear();
        gtk_drag_finish(context, TRUE, FALSE, time);
        self->emit_drag_event("drag-drop", paths);
    }
}

}  // namespace platform::gtk
