/*
 * Implements the application shell on GTK and WebKitGTK. One web context serves the embedded
 * assets under a custom scheme, a map keyed by label holds the windows, and a task queue carries
 * work from any thread onto the GTK main thread. Calls from other threads post closures:
 * with_window does not wait, while on_main blocks until the closure has run. Page messages arrive
 * from WebWindow as JSON text; they are validated, tried against the built-in shell commands, then
 * passed to the application's invoke handler. A window may wait for another page to be ready
 * before loading; page_ready releases it. labels_ mirrors the window labels under a mutex, so
 * has_window can answer from any thread.
 */
#include "platform/linux/shell/gtk_shell.hpp"

#include <webkit2/webkit2.h>

#include <cmath>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/thread.hpp"
#include "platform/linux/shell/asset_store.hpp"
#include "platform/linux/shell/bridge_script.hpp"
#include "platform/linux/shell/gobject_ptr.hpp"
#include "platform/linux/shell/web_window.hpp"

namespace platform::gtk {

namespace {

using Json = nlohmann::ordered_json;

// Work handed to the main thread, one idle source per task. The tasks travel through this queue and
// every source carries the same pointer, set before any other thread exists: the queue's lock shows
// the hand-over to thread checkers, which do not see GLib's own locking.
struct TaskQueue {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
};

// Each post adds one idle source, and each source runs one task from the front of the queue, so
// tasks run in the order they were posted.
gboolean run_next_task(gpointer p) {
    TaskQueue& queue = *static_cast<TaskQueue*>(p);
    std::function<void()> fn;
    {
        std::lock_guard lock(queue.mutex);
        if (queue.tasks.empty()) return G_SOURCE_REMOVE;
        fn = std::move(queue.tasks.front());
        queue.tasks.pop_front();
    }
    // Nothing may unwind into GTK's main loop: a task that fails is that task's end.
    (void)velnor::run_guarded("shell", "main-loop task", fn);
    // Always removed: each source is one-shot, and the next task has its own source.
    return G_SOURCE_REMOVE;
}

// The pages load their own scripts, style sheets and fonts, and talk to the core through the bridge,
// which is no network request; nothing else is theirs to reach, loopback servers included. Inline
// scripts and styles, eval and plugins are refused too: the pages use none of them.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// g_bytes_new copies the body, so the string may end with this call. The response handles are
// released at scope end, after the request has been finished.
void respond(WebKitURISchemeRequest* request, int status, const char* mime, std::string body) {
    GBytesPtr bytes{g_bytes_new(body.data(), body.size())};
    GObjectPtr<GInputStream> stream{g_memory_input_stream_new_from_bytes(bytes.get())};
    GObjectPtr<WebKitURISchemeResponse> response{
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size()))};
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), mime);
    // Pages read the type from the headers too (fetch), not only the loader.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", mime);
    soup_message_headers_replace(headers, "Cache-Control", "no-cache");
    soup_message_headers_replace(headers, "Content-Security-Policy", kContentSecurityPolicy);
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// "invalid args `{key}` for command `{name}`: {detail}", as for the application's commands.
std::string args_error(std::string_view key, std::string_view command, std::string_view detail) {
    std::string text = "invalid args `";
    text.append(key).append("` for command `").append(command).append("`: ").append(detail);
    return text;
}

// Returns the rounded size. On any problem it sends the rejection itself and returns none, so the
// caller only stops. For example, 800.4 gives 800, 0.5 is out of range, and "800" as a string is
// not a number.
std::optional<int> size_arg(const Json& args, const char* key, std::string_view command, const Reply& reply) {
    const auto it = args.find(key);
    if (it == args.end()) {
        reply.reject(args_error(
            key, command, std::string("command ") + std::string(command) + " missing required key " + key));
        return std::nullopt;
    }
    if (!it->is_number()) {
        reply.reject(args_error(key, command, std::string("expected a number, found ") + it->type_name()));
        return std::nullopt;
    }
    const double value = it->get<double>();
    if (!std::isfinite(value) || value < 1 || value > 16384) {
        reply.reject(args_error(key, command, "size out of range"));
        return std::nullopt;
    }
    // lround rounds halves away from zero: 1.5 gives 2.
    return static_cast<int>(std::lround(value));
}

// Every window created from now on carries these, as _NET_WM_ICON with one image per size.
void set_window_icons(const std::vector<IconImage>& icons) {
    GList* list = nullptr;
    for (const IconImage& icon : icons) {
        // Icons whose byte count is not size*size*4 are skipped; for example, a 16-pixel icon
        // needs 1024 bytes.
        if (icon.size <= 0 || icon.rgba.size() != static_cast<std::size_t>(icon.size) * icon.size * 4) continue;
        GBytesPtr bytes{g_bytes_new(icon.rgba.data(), icon.rgba.size())};
        // Each pixbuf has alpha, 8 bits per channel and a row stride of size*4 bytes.
        list = g_list_append(list, gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, icon.size,
                                                             icon.size, icon.size * 4));
    }
    if (!list) return;
    gtk_window_set_default_icon_list(list);
    // The list and this code's references to the pixbufs are released after the call.
    g_list_free_full(list, g_object_unref);
}

class GtkShell final : public Shell, public WindowHost {
  public:
    // assets_ reads options_.assets, which is already constructed because options_ is declared
    // before assets_.
    explicit GtkShell(ShellOptions options) : options_(std::move(options)), assets_(options_.assets) {
        GObjectPtr<WebKitWebsiteDataManager> data;
        // An empty directory gives an ephemeral data manager, so the pages keep nothing on disk.
        if (options_.website_data_dir.empty()) {
            data.reset(webkit_website_data_manager_new_ephemeral());
        } else {
            std::error_code ignored;
            // A failure to create the directory is ignored here.
            std::filesystem::create_directories(options_.website_data_dir, ignored);
            const std::string data_dir = options_.website_data_dir.string();
            const std::string cache_dir = (options_.website_data_dir / "cache").string();
            data.reset(WEBKIT_WEBSITE_DATA_MANAGER(
                g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir.c_str(),
                             "base-cache-directory", cache_dir.c_str(), nullptr)));
        }
        // data is released at the end of the constructor; from then on the context holds the data
        // manager.
        context_.reset(WEBKIT_WEB_CONTEXT(
            g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(), nullptr)));
        webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
        webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
        // serve receives this shell as user data, so the shell must outlive the context's
        // requests.
        webkit_web_context_register_uri_scheme(context_.get(), kScheme, &GtkShell::serve, this, nullptr);
        set_window_icons(options_.window_icons);
    }

    // The windows are moved out before they are destroyed, so any call back into destroyed during
    // teardown finds windows_ already empty.
    ~GtkShell() override {
        auto windows = std::move(windows_);
        windows.clear();
        // Tasks still waiting would run on a shell that is gone.
        while (g_source_remove_by_user_data(&tasks_)) {
        }
    }

    // Shell --------------------------------------------------------------------------

    void set_invoke_handler(InvokeHandler handler) override {
        // Capturing by reference holds because on_main waits for the closure.
        on_main([&] { handler_ = std::move(handler); });
    }

    // Runs on the main thread and waits. A label that already exists is an error, and nothing is
    // created.
    velnor::Status create_window(const WindowConfig& config) override {
        velnor::Status status;
        on_main([&] {
            if (windows_.count(config.label)) {
                status = velnor::Status::err("a window labelled " + config.label + " already exists");
                return;
            }
            // The first window in label order is passed as the related view; there is none for the
            // first window created.
            WebKitWebView* related = windows_.empty() ? nullptr : windows_.begin()->second->view();
            // The window waits when it is not shown-gated and its page_after page is not ready
            // yet. For example, page_after "main" with "main" not ready: the window is built
            // without loading and filed under "main". The last constructor argument loads the page
            // now only when neither gate applies.
            const bool waits = !config.page_when_shown && !config.page_after.empty() &&
                               !ready_pages_.count(config.page_after);
            auto window =
                std::make_unique<WebWindow>(*this, context_.get(), related, config, kOrigin,
                                            options_.page_console, !waits && !config.page_when_shown);
            windows_.emplace(config.label, std::move(window));
            if (waits) waiting_pages_.emplace(config.page_after, config.label);
            std::lock_guard lock(labels_mutex_);
            labels_.insert(config.label);
        });
        return status;
    }

    // Reads only labels_ under its lock, so it works from any thread.
    bool has_window(std::string_view label) const override {
        std::lock_guard lock(labels_mutex_);
        return labels_.count(label) > 0;
    }

    // These window operations queue a task and return at once; a label with no window is ignored
    // when the task runs.
    void show(std::string_view label) override {
        with_window(label, [](WebWindow& w) { w.show(); });
    }
    void hide(std::string_view label) override {
        with_window(label, [](WebWindow& w) { w.hide(); });
    }
    void minimize(std::string_view label, std::function<void()> off_screen) override {
        with_window(label, [off_screen = std::move(off_screen)](WebWindow& w) { w.minimize(off_screen); });
    }
    void show_minimized(std::string_view label) override {
        with_window(label, [](WebWindow& w) { w.show_minimized(); });
    }
    void unminimize(std::string_view label) override {
        with_window(label, [](WebWindow& w) { gtk_window_deiconify(w.window()); });
    }
    void focus(std::string_view label) override {
        with_window(label, [](WebWindow& w) {
            GtkWidget* widget = GTK_WIDGET(w.window());
            GdkWindow* gdk = gtk_widget_get_window(widget);
            if (gdk && gtk_widget_get_visible(widget)) gdk_window_focus(gdk, GDK_CURRENT_TIME);
        });
    }
    void center(std::string_view label) override {
        with_window(label, [](WebWindow& w) { w.center(); });
    }
    void set_size(std::string_view label, LogicalSize size) override {
        with_window(label, [size](WebWindow& w) { w.set_logical_size(size); });
    }
    void set_position(std::string_view label, int x, int y) override {
        with_window(label, [x, y](WebWindow& w) {
            // Physical coordinates are divided by the scale: at scale 2, x=1000 moves to 500.
            // Integer division drops odd remainders.
            const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w.window())));
            w.move(x / scale, y / scale);
        });
    }

    std::optional<Monitor> current_monitor(std::string_view label) override {
        std::optional<Monitor> result;
        on_main([&] {
            WebWindow* w = find(label);
            if (!w) return;
            GtkWidget* widget = GTK_WIDGET(w->window());
            // Realizing ensures a GdkWindow exists, so the monitor lookup works before the window
            // is shown.
            gtk_widget_realize(widget);
            GdkDisplay* display = gtk_widget_get_display(widget);
            GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(widget));
            if (!monitor) return;
            GdkRectangle frame;
            gdk_monitor_get_geometry(monitor, &frame);
            const int scale = gdk_monitor_get_scale_factor(monitor);
            GdkRectangle work;
            gdk_monitor_get_workarea(monitor, &work);
            // GDK gives geometry in logical units; multiplying by the scale gives physical pixels.
            // For example, 1920×1080 at scale 2 becomes 3840×2160.
            const auto physical = [scale](const GdkRectangle& r) {
                return Rect{r.x * scale, r.y * scale, r.width * scale, r.height * scale};
            };
            result = Monitor{physical(frame), physical(work), static_cast<double>(scale)};
        });
        return result;
    }

    std::optional<PhysicalSize> outer_size(std::string_view label) override {
        std::optional<PhysicalSize> result;
        on_main([&] {
            WebWindow* w = find(label);
            if (!w) return;
            GtkWidget* widget = GTK_WIDGET(w->window());
            const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
            GdkWindow* gdk = gtk_widget_get_window(widget);
            // A mapped window reports its frame extents, decorations included; otherwise the size
            // comes from gtk_window_get_size.
            if (gdk && gtk_widget_get_mapped(widget)) {
                GdkRectangle frame;
                gdk_window_get_frame_extents(gdk, &frame);
                result = PhysicalSize{frame.width * scale, frame.height * scale};
            } else {
                int width = 0, height = 0;
                gtk_window_get_size(w->window(), &width, &height);
                result = PhysicalSize{width * scale, height * scale};
            }
        });
        return result;
    }

    void on_close_requested(std::string_view label, std::function<bool()> handler) override {
        on_main([&] { close_handlers_[std::string(label)] = std::move(handler); });
    }

    // Callable from any thread: the task is pushed under the lock, then one idle source is added
    // for it.
    void post(std::function<void()> fn) override {
        {
            std::lock_guard lock(tasks_.mutex);
            tasks_.tasks.push_back(std::move(fn));
        }
        g_idle_add_full(G_PRIORITY_DEFAULT, &run_next_task, &tasks_, nullptr);
    }

    // Blocks in gtk_main until the task posted by exit quits it.
    int run() override {
        gtk_main();
        return exit_code_;
    }

    // exit is queued as a task, so tasks posted before it still run first.
    void exit(int code) override {
        post([this, code] {
            exit_code_ = code;
            gtk_main_quit();
        });
    }

    // EventSink ----------------------------------------------------------------------

    void emit(std::string_view name, std::string payload_json) override {
        // Payloads that are not JSON are dropped without a word.
        if (!Json::accept(payload_json)) return;  // pasted into a script: only JSON passes
        post([this, script = event_script(name, payload_json)] {
            for (auto& [label, window] : windows_) window->run_script(script);
        });
    }

    void emit_to(std::string_view window_label, std::string_view name, std::string payload_json) override {
        if (!Json::accept(payload_json)) return;
        post([this, gate = std::string(window_label), script = event_script(name, payload_json)] {
            if (!windows_.count(gate)) return;
            for (auto& [label, window] : windows_) window->run_script(script);
        });
    }

    // WindowHost ---------------------------------------------------------------------

    void page_message(const std::string& label, std::string message, const Reply& reply) override {
        // The size check runs before any parsing.
        if (message.size() > kMaxMessageBytes) {
            reply.reject("message too large");
            return;
        }
        // A message must be a JSON object with a string "cmd". "args" is optional and defaults to
        // an empty object.
        auto parsed = velnor::parse_json_strict(message);
        if (!parsed || !parsed->is_object()) {
            reply.reject("malformed message: not a JSON object");
            return;
        }
        const auto cmd = parsed->find("cmd");
        if (cmd == parsed->end() || !cmd->is_string()) {
            reply.reject("malformed message: no command name");
            return;
        }
        Invocation call{label, cmd->get<std::string>(), Json::object()};
        if (const auto args = parsed->find("args"); args != parsed->end()) {
            if (!args->is_object()) {
                reply.reject("malformed message: arguments must be a JSON object");
                return;
            }
            call.args = std::move(*args);
        }
        // Built-in commands take precedence over the application handler; a handler that returns
        // false leads to the "not found" rejection.
        if (shell_command(call, reply)) return;
        if (!handler_ || !handler_(call, reply)) reply.reject("Command " + call.command + " not found");
    }

    // No registered handler, or an empty function, answers false; otherwise the handler's own
    // answer is returned.
    bool close_requested(const std::string& label) override {
        const auto it = close_handlers_.find(label);
        return it != close_handlers_.end() && it->second && it->second();
    }

    void destroyed(const std::string& label) override {
        {
            std::lock_guard lock(labels_mutex_);
            labels_.erase(label);
        }
        // Marks the label ready, so windows waiting on it load now and later windows gated on it
        // do not wait.
        page_ready(label);  // nothing waits for a window that is gone
        const auto it = windows_.find(label);
        if (it == windows_.end()) return;
        // Dropped from the registry at once; freed once GTK is done with the signal.
        auto dying = std::move(it->second);
        windows_.erase(it);
        // The window is freed when this queued task runs and its closure is destroyed. A
        // shared_ptr is used because std::function needs a copyable callable.
        post([held = std::shared_ptr<WebWindow>(std::move(dying))] {});
    }

    void post_to_main(std::function<void()> fn) override { post(std::move(fn)); }

    // The waiting labels are copied out and their entries erased before any load_page runs, so the
    // multimap is not being walked while pages load.
    void page_ready(const std::string& label) override {
        ready_pages_.insert(label);
        const auto [begin, end] = waiting_pages_.equal_range(label);
        std::vector<std::string> released;
        for (auto it = begin; it != end; ++it) released.push_back(it->second);
        waiting_pages_.erase(begin, end);
        for (const auto& waiting : released) {
            // A waiting window that has already gone is skipped.
            if (WebWindow* w = find(waiting)) w->load_page();
        }
    }

    void open_link(const std::string& uri) override {
        // run_guarded keeps a failure in the callback from unwinding into GTK.
        if (options_.open_link) (void)velnor::run_guarded("shell", "link", [&] { options_.open_link(uri); });
    }

  private:
    // Only URIs that start with kOrigin are looked up; anything else, and any unknown path, gets a
    // 404. A corrupt asset gets a 500 with the decode error as its body.
    static void serve(WebKitURISchemeRequest* request, gpointer p) {
        auto* self = static_cast<GtkShell*>(p);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        const char* path = webkit_uri_scheme_request_get_path(request);
        const EmbeddedAsset* asset = nullptr;
        if (uri && path && std::string_view(uri).rfind(kOrigin, 0) == 0) asset = self->assets_.find(path);
        if (!asset) {
            respond(request, 404, "text/plain; charset=utf-8", "not found");
            return;
        }
        auto body = AssetStore::decode(*asset);
        if (!body) {
            respond(request, 500, "text/plain; charset=utf-8", body.error());
            return;
        }
        // mime is copied into a std::string so c_str yields a terminated string.
        const std::string mime(asset->mime);
        respond(request, 200, mime.c_str(), std::move(*body));
    }

    // Returns true whenever the command is a built-in, even when it was rejected. set_size and
    // center resolve null even when the calling window is gone.
    bool shell_command(const Invocation& call, const Reply& reply) {
        if (call.command == kVersionCommand) {
            reply.resolve(options_.version);
            return true;
        }
        if (call.command == kSetSizeCommand) {
            // Width is checked before height, and the first bad key is the one reported.
            const auto width = size_arg(call.args, "width", call.command, reply);
            if (!width) return true;
            const auto height = size_arg(call.args, "height", call.command, reply);
            if (!height) return true;
            if (WebWindow* w = find(call.window)) w->set_logical_size({*width, *height});
            reply.resolve(nullptr);
            return true;
        }
        if (call.command == kCenterCommand) {
            if (WebWindow* w = find(call.window)) w->center();
            reply.resolve(nullptr);
            return true;
        }
        return false;
    }

    WebWindow* find(std::string_view label) {
        const auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : it->second.get();
    }

    // The label is copied into a string because the caller's view may not outlive the queued task.
    template <typename F>
    void with_window(std::string_view label, F fn) {
        post([this, label = std::string(label), fn] {
            if (WebWindow* w = find(label)) fn(*w);
        });
    }

    // Runs fn on the main thread and waits for it.
    template <typename F>
    void on_main(F&& fn) {
        // On the main thread the closure runs directly. Posting it and then waiting would block
        // the loop that has to run it.
        if (std::this_thread::get_id() == main_thread_) {
            fn();
            return;
        }
        std::promise<void> done;
        // The references stay valid because this thread waits below until set_value.
        post([&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }

    ShellOptions options_;
    AssetStore assets_;
    TaskQueue tasks_;
    // The thread that constructs the shell is treated as the main thread by on_main.
    std::thread::id main_thread_ = std::this_thread::get_id();
    GObjectPtr<WebKitWebContext> context_;
    // std::less<> lets string_view keys find entries without building a std::string.
    std::map<std::string, std::unique_ptr<WebWindow>, std::less<>> windows_;
    std::map<std::string, std::function<bool()>, std::less<>> close_handlers_;
    std::set<std::string, std::less<>> ready_pages_;
    std::multimap<std::string, std::string, std::less<>> waiting_pages_;  // gate label -> waiting window
    InvokeHandler handler_;
    int exit_code_ = 0;
    // labels_ is the only state that is read off the main thread (by has_window), which is why it
    // has its own lock.
    mutable std::mutex labels_mutex_;
    std::set<std::string, std::less<>> labels_;
};

}  // namespace

// Names the program before GTK starts. A display that cannot be opened returns an error and
// creates no shell.
velnor::Result<std::unique_ptr<Shell>> make_shell(ShellOptions options) {
    // The window class names the application whatever the executable's file is called.
    g_set_prgname("velnor");
    gdk_set_program_class("velnor");
    if (!gtk_init_check(nullptr, nullptr)) {
        return velnor::Result<std::unique_ptr<Shell>>::err("cannot open the display");
    }
    std::unique_ptr<Shell> shell = std::make_unique<GtkShell>(std::move(options));
    return velnor::Result<std::unique_ptr<Shell>>::ok(std::move(shell));
}

}  // namespace platform::gtk
