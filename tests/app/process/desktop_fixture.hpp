// The composed program on a desktop of its own: a private X server with a real window manager (xfwm4,
// with or without its compositor, or openbox) and, where asked, xfce4-panel with its status tray; or a
// whole KDE Plasma (kwin_x11, kded5 with its status-notifier watcher, plasmashell with a 64-pixel panel
// along the bottom holding only its system tray) in Breeze or Breeze Dark; or GNOME Shell in its X11
// mode, which has no status-notifier host. The product's pages in the program, watched by a script
// (desktop_watch.js).
#pragma once

#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <utility>

#include "app/settings.hpp"
// After the project headers: the X11 headers it brings define macros such as Status.
#include "app/process/app_fixture.hpp"

namespace apptest {

// Named by DISPLAY before the program fixture opens its connection: grabs, focus and the window
// manager are this test's own, and the shared server of the other tests never changes.
struct OwnServer {
    x11test::OwnDisplay server{"1920x1080x24"};
};

enum class Manager { Xfwm4Composited, Xfwm4, Openbox, Plasma, PlasmaDark, Gnome };

struct ManagerNames {
    const char* test;  // in test names
    const char* text;  // in messages
};

inline ManagerNames names_of(Manager m) {
    switch (m) {
        case Manager::Xfwm4Composited:
            return {"Xfwm4Composited", "xfwm4 with its compositor"};
        case Manager::Xfwm4:
            return {"Xfwm4", "xfwm4 without a compositor"};
        case Manager::Openbox:
            return {"Openbox", "openbox"};
        case Manager::Plasma:
            return {"Plasma", "KDE Plasma in Breeze"};
        case Manager::PlasmaDark:
            return {"PlasmaDark", "KDE Plasma in Breeze Dark"};
        case Manager::Gnome:
            return {"Gnome", "GNOME Shell"};
    }
    return {"Unknown", "?"};
}

inline std::string manager_test_name(const ::testing::TestParamInfo<Manager>& param) {
    return names_of(param.param).test;
}

class DesktopProcess : protected OwnServer, public AppProcess {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << "no private X server";
        AppProcess::SetUp();
        desktop_env_ = env_;
        desktop_env_.erase("VELNOR_MODEL_DIR");
        desktop_env_.erase("VELNOR_PAGE_CONSOLE");
        // The programs a shortcut starts are GTK programs too.
        desktop_env_["GTK_IM_MODULE"] = "gtk-im-context-simple";
        desktop_env_["GDK_BACKEND"] = "x11";
        desktop_env_["ASAN_OPTIONS"] = "detect_leaks=0";
        // xfconf first, with this test's configuration directory: started on demand by the session bus it
        // would read (and write) the settings of whoever runs the tests.
        std::ifstream service("/usr/share/dbus-1/services/org.xfce.Xfconf.service");
        std::string line, xfconfd;
        while (std::getline(service, line))
            if (line.rfind("Exec=", 0) == 0) xfconfd = line.substr(5);
        ASSERT_FALSE(xfconfd.empty()) << "xfconf is not installed";
        write_panel_config();
        xfconf_ = std::make_unique<Child>(xfconfd, std::vector<std::string>{}, desktop_env_);
        ASSERT_TRUE(bus_name_owned("org.xfce.Xfconf")) << "xfconfd did not start";
    }

    void TearDown() override {
        // Before the directories they write into go; the test's own programs before the desktop.
        end_scene();
        panel_.reset();
        kded_.reset();
        manager_.reset();
        xfconf_.reset();
        system_bus_.reset();
        AppProcess::TearDown();
    }

    // The height of the Plasma panel along the bottom of the screen.
    static constexpr int kPlasmaPanel = 64;

    // Starts the window manager and waits until it manages the screen. For openbox, `super_e`, when
    // given, is the command its Super+E shortcut runs (its default configuration binds the key).
    void start_manager(Manager m, const std::string& super_e = "") {
        std::vector<KeyBinding> bindings;
        if (!super_e.empty()) bindings.push_back({"W-e", super_e});
        start_manager(m, bindings);
    }

    // An openbox key binding ("W-e", "S-h", "C-a") and the command it runs.
    struct KeyBinding {
        std::string key;
        std::string command;
    };

    // As above, openbox running a command of its own for each of these bindings.
    void start_manager(Manager m, const std::vector<KeyBinding>& bindings) {
        if (m == Manager::Plasma || m == Manager::PlasmaDark) return start_plasma(m == Manager::PlasmaDark);
        if (m == Manager::Gnome) return start_gnome();
        std::vector<std::string> args;
        std::string program = "/usr/bin/xfwm4";
        if (m == Manager::Openbox) {
            program = "/usr/bin/openbox";
            args = {"--config-file", openbox_config(bindings).string()};
        } else {
            args = {m == Manager::Xfwm4Composited ? "--compositor=on" : "--compositor=off"};
        }
        manager_ = std::make_unique<Child>(program, args, desktop_env_);
        ASSERT_TRUE(testsupport::wait_until([&] { return x_.window_manager_running(); }, kLimit) &&
                    x_.window_manager_ready(kLimit))
            << names_of(m).text << " did not start\n"
            << output(*manager_);
        if (m == Manager::Xfwm4Composited) {
            ASSERT_TRUE(testsupport::wait_until([&] { return x_.compositing(); }, kLimit))
                << "xfwm4's compositor did not start\n"
                << output(*manager_);
        }
    }

    // xfce4-panel along the top of the screen, its status tray the one item; `theme` as GTK_THEME.
    void start_panel(const std::string& theme) {
        auto env = desktop_env_;
        if (!theme.empty()) env["GTK_THEME"] = theme;
        panel_ = std::make_unique<Child>("/usr/bin/xfce4-panel", std::vector<std::string>{}, env);
        ASSERT_TRUE(bus_name_owned("org.kde.StatusNotifierWatcher"))
            << "the panel's status tray did not start\n"
            << output(*panel_);
    }
    void stop_panel() { panel_.reset(); }

    // GNOME Shell's overview shown or left, as the Super key does.
    bool set_overview(bool shown) {
        return testsupport::wait_until(
            [&] {
                Child ask("/usr/bin/dbus-send",
                          {"--session", "--print-reply", "--dest=org.gnome.Shell", "/org/gnome/Shell",
                           "org.freedesktop.DBus.Properties.Set", "string:org.gnome.Shell", "string:OverviewActive",
                           std::string("variant:boolean:") + (shown ? "true" : "false")},
                          desktop_env_);
                return ask.wait_exit(kLimit) == 0 && overview_active() == shown;
            },
            kLimit);
    }


    // What a status-notifier watcher on the session bus says of the hosts: none without a watcher.
    bool status_notifier_host() {
        Child query("/usr/bin/dbus-send",
                    {"--session", "--print-reply", "--dest=org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                     "org.freedesktop.DBus.Properties.Get", "string:org.kde.StatusNotifierWatcher",
                     "string:IsStatusNotifierHostRegistered"},
                    desktop_env_);
        const auto answer = query.wait_line(
            [](const std::string& l) { return l.find("boolean ") != std::string::npos || l.rfind("Error", 0) == 0; },
            kLimit);
        return answer && answer->find("boolean true") != std::string::npos;
    }
    std::string manager_output() const { return manager_ ? output(*manager_) : ""; }

    // The main window once it has stood still a while at `size` (by default the onboarding's, which the
    // page gives it and centres it at; none: at whatever size it takes).
    std::optional<testsupport::XWindowFacts> settled_main(
        Child& app, std::optional<std::pair<int, int>> size = std::pair{720, 560}) {
        std::optional<testsupport::XWindowFacts> main;
        auto still_since = std::chrono::steady_clock::now();
        const bool settled = testsupport::wait_until(
            [&] {
                const auto now = x_.find_by_role("main", app.pid());
                const auto same = [](const auto& a, const auto& b) {
                    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
                };
                if (!now || !now->viewable) return false;
                if (size && (now->width != size->first || now->height != size->second)) return false;
                if (!main || !same(*main, *now)) {
                    main = now;
                    still_since = std::chrono::steady_clock::now();
                }
                return std::chrono::steady_clock::now() - still_since > 1s;
            },
            kLimit);
        return settled ? main : std::nullopt;
    }

    // The program with the product's pages.
    std::unique_ptr<Child> launch_desktop(std::vector<std::string> args = {}) {
        return launch(args, VELNOR_DESKTOP_APP);
    }
    // The same, onboarded: the main window opens on the main view.
    std::unique_ptr<Child> launch_onboarded(std::vector<std::string> args = {}) {
        return launch(args, VELNOR_DESKTOP_ONBOARDED_APP);
    }

    void set_toggle_mode() {
        ASSERT_TRUE(app::settings::update(root_ / "config" / "com.velnor.app",
                                          [](app::settings::Settings& s) { s.toggleMode = true; }));
    }

    bool bus_name_owned(const std::string& name) {
        return testsupport::wait_until(
            [&] {
                Child query("/usr/bin/dbus-send",
                            {"--session", "--print-reply", "--dest=org.freedesktop.DBus",
                             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
                            desktop_env_);
                const auto answer = query.wait_line(
                    [](const std::string& l) {
                        return l.find("boolean ") != std::string::npos || l.rfind("Error", 0) == 0;
                    },
                    kLimit);
                return answer && answer->find("true") != std::string::npos;
            },
            kLimit);
    }

    // Every value the page has reported of this kind, in order.
    static std::vector<Json> reports_of(const Child& app, const std::string& page, const std::string& what) {
        std::vector<Json> found;
        for (const auto& l : app.lines()) {
            const auto j = parse_report(l);
            if (j && (*j)["page"] == page && (*j)["what"] == what) found.push_back((*j)["value"]);
        }
        return found;
    }

    // What the generated model hears in the tone.
    static constexpr const char* kTranscript = "the answer is 42";

    std::map<std::string, std::string> desktop_env_;

  private:
    void write_panel_config() {
        const fs::path dir = root_ / "config/xfce4/xfconf/xfce-perchannel-xml";
        fs::create_directories(dir);
        std::ofstream(dir / "xfce4-panel.xml") << R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)";
    }

    // openbox's own configuration with these bindings in place of any it has for their keys.
    fs::path openbox_config(const std::vector<KeyBinding>& bindings) {
        std::ifstream in("/etc/xdg/openbox/rc.xml");
        std::stringstream text;
        text << in.rdbuf();
        std::string rc = text.str();
        for (const KeyBinding& b : bindings) {
            std::string escaped;
            for (const char c : b.command) {
                switch (c) {
                    case '&':
                        escaped += "&amp;";
                        break;
                    case '<':
                        escaped += "&lt;";
                        break;
                    case '>':
                        escaped += "&gt;";
                        break;
                    default:
                        escaped += c;
                }
            }
            const std::string binding = "<keybind key=\"" + b.key + "\"><action name=\"Execute\"><command>" +
                                        escaped + "</command></action></keybind>";
            const std::regex existing("<keybind key=\"" + b.key + "\">[\\s\\S]*?</keybind>");
            rc = std::regex_search(rc, existing)
                     ? std::regex_replace(rc, existing, binding)
                     : std::regex_replace(rc, std::regex("<keyboard>"), "<keyboard>" + binding);
        }
        const fs::path file = root_ / "openbox-rc.xml";
        std::ofstream(file) << rc;
        return file;
    }

    // kwin_x11, then kded5 with its status-notifier watcher, then plasmashell, as a Plasma session starts
    // them, with a configuration of this test's own.
    void start_plasma(bool dark) {
        write_plasma_config(dark);
        auto env = desktop_env_;
        env["XDG_CURRENT_DESKTOP"] = "KDE";
        env["KDE_FULL_SESSION"] = "true";
        env["KDE_SESSION_VERSION"] = "5";
        env["KDE_DEBUG"] = "1";  // no crash dialogue over the desktop
        manager_ = std::make_unique<Child>("/usr/bin/kwin_x11", std::vector<std::string>{"--replace"}, env);
        ASSERT_TRUE(testsupport::wait_until([&] { return x_.window_manager_running(); }, kLimit) &&
                    x_.window_manager_ready(kLimit))
            << "kwin_x11 did not start\n"
            << output(*manager_);
        kded_ = std::make_unique<Child>("/usr/bin/kded5", std::vector<std::string>{}, env);
        ASSERT_TRUE(bus_name_owned("org.kde.kded5")) << "kded5 did not start\n" << output(*kded_);
        // ksmserver's second phase would load it; there is no session manager here.
        // Asked again until it answers: under load kded5 may own its name before its /kded object is there,
        // or take longer than one call's reply time to load its first modules.
        std::string refused;
        ASSERT_TRUE(testsupport::wait_until(
            [&] {
                Child load("/usr/bin/dbus-send",
                           {"--session", "--print-reply", "--reply-timeout=60000", "--dest=org.kde.kded5", "/kded",
                            "org.kde.kded5.loadModule", "string:statusnotifierwatcher"},
                           desktop_env_);
                if (load.wait_exit(kLimit) == 0) return true;
                refused = output(load);
                return false;
            },
            kLimit))
            << "kded5 did not load its status-notifier watcher\n"
            << refused;
        ASSERT_TRUE(bus_name_owned("org.kde.StatusNotifierWatcher")) << output(*kded_);
        panel_ = std::make_unique<Child>("/usr/bin/plasmashell", std::vector<std::string>{}, env);
        ASSERT_TRUE(testsupport::wait_until(
            [&] {
                const auto area = x_.work_area();
                return status_notifier_host() && area && (*area)[3] == 1080 - kPlasmaPanel;
            },
            kLimit))
            << "plasmashell did not show its panel with the system tray\n"
            << output(*panel_);
    }

    // gnome-shell --x11 on a system bus of its own (it asks for logind there, which is absent), out of
    // the overview it starts in.
    void start_gnome() {
        system_bus_ = std::make_unique<SessionBus>();
        auto env = desktop_env_;
        env["DBUS_SYSTEM_BUS_ADDRESS"] = system_bus_->address();
        env["XDG_SESSION_TYPE"] = "x11";
        env["XDG_CURRENT_DESKTOP"] = "GNOME";
        manager_ = std::make_unique<Child>("/usr/bin/gnome-shell", std::vector<std::string>{"--x11", "--replace"}, env);
        ASSERT_TRUE(testsupport::wait_until([&] { return x_.window_manager_running(); }, kLimit) &&
                    x_.window_manager_ready(kLimit))
            << "gnome-shell did not start\n"
            << output(*manager_);
        ASSERT_TRUE(bus_name_owned("org.gnome.Shell")) << output(*manager_);
        // It enters the overview once it has started; left before, it would come back to it.
        ASSERT_TRUE(testsupport::wait_until([&] { return overview_active(); }, kLimit)) << output(*manager_);
        ASSERT_TRUE(set_overview(false)) << "GNOME Shell stays in its overview\n" << output(*manager_);
    }

    bool overview_active() {
        Child ask("/usr/bin/dbus-send",
                  {"--session", "--print-reply", "--dest=org.gnome.Shell", "/org/gnome/Shell",
                   "org.freedesktop.DBus.Properties.Get", "string:org.gnome.Shell", "string:OverviewActive"},
                  desktop_env_);
        const auto answer =
            ask.wait_line([](const std::string& l) { return l.find("boolean ") != std::string::npos; }, kLimit);
        return answer && answer->find("boolean true") != std::string::npos;
    }

    // A panel along the bottom holding only the system tray, which shows status-notifier items and none
    // of its own plasmoids; Breeze Dark as the colour scheme when asked.
    void write_plasma_config(bool dark) {
        const fs::path config = root_ / "config";
        std::ofstream(config / "plasma-org.kde.plasma.desktop-appletsrc") << R"([Containments][2]
activityId=
formfactor=2
immutability=1
lastScreen=0
location=4
plugin=org.kde.panel
wallpaperplugin=org.kde.image

[Containments][2][Applets][3]
immutability=1
plugin=org.kde.plasma.systemtray

[Containments][2][Applets][3][Configuration]
SystrayContainmentId=4

[Containments][2][General]
AppletOrder=3

[Containments][4]
activityId=
formfactor=2
immutability=1
lastScreen=0
location=4
plugin=org.kde.plasma.private.systemtray
wallpaperplugin=org.kde.image

[Containments][4][General]
extraItems=
knownItems=org.kde.plasma.battery,org.kde.plasma.clipboard,org.kde.plasma.devicenotifier,org.kde.plasma.keyboardlayout,org.kde.plasma.manage-inputmethod,org.kde.plasma.mediacontroller,org.kde.plasma.notifications,touchpad
)";
        std::ofstream(config / "plasmashellrc") << "[PlasmaViews][Panel 2][Defaults]\nthickness=" << kPlasmaPanel
                                                << "\n";
        if (!dark) return;
        // kdeglobals holds the scheme's colours themselves, as the colour settings write them.
        std::ifstream scheme("/usr/share/color-schemes/BreezeDark.colors");
        std::ofstream globals(config / "kdeglobals");
        globals << "[General]\nColorScheme=BreezeDark\n\n";
        bool general = false;
        for (std::string line; std::getline(scheme, line);) {
            if (!line.empty() && line.front() == '[') general = line == "[General]";
            if (!general) globals << line << "\n";
        }
    }

    std::unique_ptr<Child> xfconf_, manager_, panel_, kded_;
    std::unique_ptr<SessionBus> system_bus_;
};

}  // namespace apptest
