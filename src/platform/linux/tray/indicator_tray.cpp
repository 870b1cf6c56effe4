#include "platform/linux/tray/indicator_tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <system_error>

namespace platform::indicator {

namespace {

constexpr const char* kIconName = "velnor-tray";

class IndicatorTray final : public TrayService {
  public:
    IndicatorTray(std::string app_id, std::filesystem::path icon_dir)
        : app_id_(std::move(app_id)), icon_dir_(std::move(icon_dir)) {}

    ~IndicatorTray() override {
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
        if (auto saved = save_png(kIconName, icon_, item.icon.width, item.icon.height); !saved) return saved;
        // A template image is a mask that the desktop colours. GTK's form of it is a symbolic PNG,
        // black with the mask in alpha: the host loads it in the panel's foreground colour, light on a
        // dark panel and dark on a light one. The drawn pixels stay under the plain name for hosts that
        // drop the "-symbolic" suffix when they find no such icon.
        std::string icon_name = kIconName;
        if (item.icon.template_image) {
            std::vector<std::uint8_t> mask(icon_.size(), 0);
            for (std::size_t i = 3; i < mask.size(); i += 4) mask[i] = icon_[i];
            icon_name += "-symbolic";
            if (auto saved = save_png(icon_name + ".symbolic", mask, item.icon.width, item.icon.height);
                !saved)
                return saved;
        }
        add_to_icon_search_path(icon_dir_.string());
        indicator_ = app_indicator_new_with_path(
            app_id_.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir_.c_str());
        if (!indicator_) return velnor::Status::err("the status-bar item could not be created");
        app_indicator_set_title(indicator_, item.tooltip.c_str());
        // The menu opens on any click of the item; there is no separate click action.
        app_indicator_set_menu(indicator_, menu_);
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        return {};
    }

  private:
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
};

}  // namespace

std::unique_ptr<TrayService> make_tray(std::string app_id, std::filesystem::path icon_dir) {
    return std::make_unique<IndicatorTray>(std::move(app_id), std::move(icon_dir));
}

}  // namespace platform::indicator
