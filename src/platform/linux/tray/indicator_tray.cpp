#include "platform/linux/tray/indicator_tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <fstream>
#include <optional>
#include <system_error>

#include "platform/linux/tray/symbolic_svg.hpp"
#include "platform/linux/tray/xembed_tray.hpp"

namespace platform::indicator {

namespace {

constexpr const char* kIconName = "velnor-tray";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// Follows whether the desktop draws status-notifier items: the watcher on the session bus and its
// IsStatusNotifierHostRegistered, read again whenever a host registers or goes. Without a watcher the
// library's fallback icon shows where an XEmbed tray is. All on the main thread.
class HostWatch {
  public:
    explicit HostWatch(std::function<void(bool)> changed) : changed_(std::move(changed)) {
        watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, &appeared,
                                  &vanished, this, nullptr);
    }
    ~HostWatch() {
        g_cancellable_cancel(cancel_);
        g_object_unref(cancel_);
        unsubscribe();
        if (watch_) g_bus_unwatch_name(watch_);
    }
    HostWatch(const HostWatch&) = delete;
    HostWatch& operator=(const HostWatch&) = delete;

  private:
    static void appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer p) {
        auto* self = static_cast<HostWatch*>(p);
        self->unsubscribe();
        self->bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
        self->signal_ = g_dbus_connection_signal_subscribe(bus, kWatcherName, kWatcherName, nullptr, kWatcherPath,
                                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &watcher_signal,
                                                           self, nullptr);
        self->ask();
    }
    static void vanished(GDBusConnection*, const gchar*, gpointer p) {
        auto* self = static_cast<HostWatch*>(p);
        self->unsubscribe();
        self->report(xembed_tray_present());
    }
    static void watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                               GVariant*, gpointer p) {
        const std::string_view name = member ? member : "";
        if (name.starts_with("StatusNotifierHost")) static_cast<HostWatch*>(p)->ask();
    }
    void ask() {
        if (!bus_) return;
        g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                               G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, cancel_, &answered,
                               this);
    }
    static void answered(GObject* bus, GAsyncResult* result, gpointer p) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
        if (!reply) {
            const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            g_error_free(error);
            if (!cancelled) static_cast<HostWatch*>(p)->report(false);  // a watcher that cannot say has no host
            return;
        }
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        const bool hosted = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        if (value) g_variant_unref(value);
        g_variant_unref(reply);
        static_cast<HostWatch*>(p)->report(hosted);
    }
    void unsubscribe() {
        if (!bus_) return;
        if (signal_) g_dbus_connection_signal_unsubscribe(bus_, signal_);
        signal_ = 0;
        g_object_unref(bus_);
        bus_ = nullptr;
    }
    void report(bool shown) {
        if (last_ == shown) return;
        last_ = shown;
        if (changed_) changed_(shown);
    }

    std::function<void(bool)> changed_;
    guint watch_ = 0;
    GDBusConnection* bus_ = nullptr;
    guint signal_ = 0;
    GCancellable* cancel_ = g_cancellable_new();
    std::optional<bool> last_;
};

class IndicatorTray final : public TrayService {
  public:
    IndicatorTray(std::string app_id, std::filesystem::path icon_dir)
        : app_id_(std::move(app_id)), icon_dir_(std::move(icon_dir)) {}

    ~IndicatorTray() override {
        watch_.reset();
        if (indicator_) g_object_unref(indicator_);
        if (menu_) g_object_unref(menu_);
    }

    velnor::Status build_menu(const std::vector<TrayMenuEntry>& entries) override {
        if (menu_) return velnor::Status::err("the menu is already built");
        menu_ = GTK_MENU(gtk_menu_new());
        g_object_ref_sink(menu_);
        for (const auto& entry : entries) {
            GtkWidget* item = entry.is_separator() ? gtk_separator_menu_item_new()
                                                   : gtk_menu_item_new_with_label(entry.text.c_str());
            if (!entry.is_separator()) {
                g_object_set_data_full(G_OBJECT(item), "velnor-id", g_strdup(entry.id.c_str()), g_free);
                g_signal_connect(item, "activate", G_CALLBACK(&IndicatorTray::activated), this);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
            gtk_widget_show(item);
        }
        return {};
    }

    velnor::Status build_item(TrayItem item) override {
        if (!menu_) return velnor::Status::err("no menu");
        if (indicator_) return velnor::Status::err("the item is already built");
        if (item.icon.width <= 0 || item.icon.height <= 0 ||
            item.icon.rgba.size() != static_cast<std::size_t>(item.icon.width) * item.icon.height * 4) {
            return velnor::Status::err("bad icon image");
        }
        std::error_code ec;
        std::filesystem::create_directories(icon_dir_, ec);
        if (ec) return velnor::Status::err(icon_dir_.string() + ": " + ec.message());
        on_menu_ = std::move(item.on_menu);
        icon_ = std::move(item.icon.rgba);
        // A template image is a mask that the desktop colours: as a symbolic SVG the host draws it in
        // the panel's foreground colour, light on a dark panel and dark on a light one. No plain image
        // lies beside it: Plasma's loader, which falls back from "name-symbolic" to "name", would take
        // that black one first.
        std::string icon_name = kIconName;
        std::error_code gone;
        if (item.icon.template_image) {
            icon_name += "-symbolic";
            std::filesystem::remove(icon_dir_ / (std::string(kIconName) + ".png"), gone);
            if (auto saved = save_text(icon_name + ".svg", symbolic_svg(item.icon.width, item.icon.height, icon_));
                !saved)
                return saved;
        } else if (auto saved = save_png(kIconName, icon_, item.icon.width, item.icon.height); !saved) {
            return saved;
        }
        // Written by earlier versions, found before the SVG by some hosts.
        std::filesystem::remove(icon_dir_ / (std::string(kIconName) + "-symbolic.symbolic.png"), gone);
        add_to_icon_search_path(icon_dir_.string());
        indicator_ = app_indicator_new_with_path(
            app_id_.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir_.c_str());
        if (!indicator_) return velnor::Status::err("the status-bar item could not be created");
        app_indicator_set_title(indicator_, item.tooltip.c_str());
        // The menu opens on any click of the item; there is no separate click action.
        app_indicator_set_menu(indicator_, menu_);
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        watch_ = std::make_unique<HostWatch>(std::move(item.on_shown));
        return {};
    }

  private:
    velnor::Status save_text(const std::string& name, const std::string& text) {
        const std::filesystem::path file = icon_dir_ / name;
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (out) return {};
        return velnor::Status::err("cannot write " + file.string());
    }

    // Written as `name`.png into the icon directory.
    velnor::Status save_png(const std::string& name, std::vector<std::uint8_t>& rgba, int width, int height) {
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, width, height,
                                                     width * 4, nullptr, nullptr);
        const std::string file = (icon_dir_ / (name + ".png")).string();
        GError* error = nullptr;
        const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
        g_object_unref(pixbuf);
        if (saved) return {};
        std::string text = error ? error->message : "cannot write " + file;
        if (error) g_error_free(error);
        return velnor::Status::err(text);
    }

    // Without a status-notifier host the library falls back to a GtkStatusIcon and, on every icon
    // or status change, scans the theme search path for the item's icon directory; that scan only
    // stops inside the list when it finds the directory and otherwise reads past the list's end.
    // With the directory already on the path the scan always ends on it.
    static void add_to_icon_search_path(const std::string& dir) {
        GtkIconTheme* theme = gtk_icon_theme_get_default();
        if (!theme) return;
        gchar** path = nullptr;
        gint count = 0;
        gtk_icon_theme_get_search_path(theme, &path, &count);
        bool present = false;
        for (gint i = 0; i < count && !present; ++i) present = dir == path[i];
        g_strfreev(path);
        if (!present) gtk_icon_theme_append_search_path(theme, dir.c_str());
    }

    static void activated(GtkMenuItem* item, gpointer self) {
        auto* tray = static_cast<IndicatorTray*>(self);
        const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "velnor-id"));
        if (tray->on_menu_ && id) tray->on_menu_(id);
    }

    std::string app_id_;
    std::filesystem::path icon_dir_;
    GtkMenu* menu_ = nullptr;
    AppIndicator* indicator_ = nullptr;
    std::vector<std::uint8_t> icon_;
    std::function<void(std::string_view)> on_menu_;
    std::unique_ptr<HostWatch> watch_;
};

}  // namespace

std::unique_ptr<TrayService> make_tray(std::string app_id, std::filesystem::path icon_dir) {
    return std::make_unique<IndicatorTray>(std::move(app_id), std::move(icon_dir));
}

}  // namespace platform::indicator
