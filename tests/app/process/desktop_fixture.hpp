// The composed program on a desktop of its own: a private X server with a real window manager (xfwm4,
// with or without its compositor, or openbox) and, where asked, xfce4-panel with its status tray, the
// product's pages in the program, watched by a script (desktop_watch.js).
#pragma once

#include <fstream>
#include <regex>
#include <sstream>

#include "app/settings.hpp"
// After the project headers: the X11 headers it brings define macros such as Status.
#include "app/process/app_fixture.hpp"

namespace apptest {

// Named by DISPLAY before the program fixture opens its connection: grabs, focus and the window
// manager are this test's own, and the shared server of the other tests never changes.
struct OwnServer {
    x11test::OwnDisplay server{"1920x1080x24"};
};

enum class Manager { Xfwm4Composited, Xfwm4, Openbox };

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
        // Before the directories they write into go.
        panel_.reset();
        manager_.reset();
        xfconf_.reset();
        AppProcess::TearDown();
    }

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
    std::string manager_output() const { return manager_ ? output(*manager_) : ""; }

    // The program with the product's pages.
    std::unique_ptr<Child> launch_desktop(std::vector<std::string> args = {}) {
        return std::make_unique<Child>(VELNOR_DESKTOP_APP, args, env_);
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

    static std::string hex(const std::string& text) {
        std::string out;
        for (const unsigned char c : text) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", c);
            out += pair;
        }
        return out;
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

    std::unique_ptr<Child> xfconf_, manager_, panel_;
};

}  // namespace apptest
