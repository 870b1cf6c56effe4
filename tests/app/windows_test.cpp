// Window commands and the compiled-in window table, against the fake shell.
#include <gtest/gtest.h>

#include "app/windows.hpp"
#include "platform/fake/shell/fake_shell.hpp"

namespace {

using Requests = std::vector<std::string>;

// Each command runs against a fresh fake shell that holds main plus every window in the table. The
// requests it sends are compared in order.
TEST(WindowCommands, SendTheirRequestsInOrder) {
    struct Case {
        const char* name;
        void (*command)(platform::Shell&);
        Requests expected;
    };
    const Case cases[] = {
        {"show_main", app::show_main, {"show main", "unminimize main", "focus main"}},
        {"open_settings", app::open_settings, {"center settings", "show settings", "focus settings"}},
        {"close_settings", app::close_settings, {"hide settings"}},
        {"close_panel", app::close_panel, {"hide panel"}},
    };
    for (const auto& c : cases) {
        platform::fake::FakeShell shell;
        // With false the main window starts hidden, as the table test shows, yet it exists, so
        // show_main has a target.
        ASSERT_TRUE(shell.create_window(app::main_window_config(false)));
        for (const auto& w : app::window_table()) ASSERT_TRUE(shell.create_window(w));
        // Drops the requests made while creating the windows, so only the command's own requests
        // are compared.
        shell.clear_requests();
        c.command(shell);
        EXPECT_EQ(shell.requests(), c.expected) << c.name;
    }
}

// With no windows, show_main and open_settings create nothing. Hiding windows that are already
// hidden keeps them hidden. The centring check assumes the fake screen is 1920 by 1080: the
// settings window of 480 by 420 lands at 720, 330.
TEST(WindowCommands, MissingOrHiddenWindowsChangeNothing) {
    platform::fake::FakeShell shell;
    app::show_main(shell);
    app::open_settings(shell);
    EXPECT_FALSE(shell.has_window("main"));
    EXPECT_FALSE(shell.has_window("settings"));

    for (const auto& w : app::window_table()) ASSERT_TRUE(shell.create_window(w));
    app::close_settings(shell);
    app::close_panel(shell);
    EXPECT_FALSE(shell.window("settings")->visible);
    EXPECT_FALSE(shell.window("panel")->visible);

    app::open_settings(shell);
    const auto settings = shell.window("settings");
    EXPECT_TRUE(settings->visible);
    EXPECT_EQ(settings->x, (1920 - 480) / 2);
    EXPECT_EQ(settings->y, (1080 - 420) / 2);
}

// A minimise done by the user has to be undone: show_main must clear minimized as well as show the
// window.
TEST(WindowCommands, ShowMainRestoresAMinimisedWindow) {
    platform::fake::FakeShell shell;
    ASSERT_TRUE(shell.create_window(app::main_window_config(false)));
    shell.user_minimize("main");
    app::show_main(shell);
    EXPECT_TRUE(shell.window("main")->visible);
    EXPECT_FALSE(shell.window("main")->minimized);
}

// With TrayPresence true, a close request hides main but keeps it, so show_main can bring it back.
TEST(WindowCommands, ClosingMainHidesIt) {
    platform::fake::FakeShell shell;
    ASSERT_TRUE(shell.create_window(app::main_window_config(true)));
    app::keep_main_on_close(shell, std::make_shared<app::TrayPresence>(app::TrayPresence{true}));
    shell.request_close("main");
    ASSERT_TRUE(shell.has_window("main"));
    EXPECT_FALSE(shell.window("main")->visible);
    app::show_main(shell);
    EXPECT_TRUE(shell.window("main")->visible);
}

TEST(WindowTable, AttributesAsConfigured) {
    const auto main = app::main_window_config(true);
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.page, "index.html");
    EXPECT_EQ(main.title, "velnor");
    EXPECT_EQ(main.size.width, 940);
    EXPECT_EQ(main.size.height, 620);
    ASSERT_TRUE(main.min_size);
    EXPECT_EQ(main.min_size->width, 720);
    EXPECT_EQ(main.min_size->height, 480);
    EXPECT_TRUE(main.visible);
    EXPECT_FALSE(app::main_window_config(false).visible);
    ASSERT_TRUE(main.background);
    EXPECT_EQ(main.background->r, 22);
    EXPECT_EQ(main.background->g, 21);
    EXPECT_EQ(main.background->b, 26);
    EXPECT_EQ(main.background->a, 255);
    // The main window sets none of these flags. Each of them is left false.
    EXPECT_FALSE(main.resizable || main.decorations || main.always_on_top || main.focus_on_create ||
                 main.focusable || main.overlay)
        << "main keeps the shell's defaults";

    struct Row {
        const char *label, *page, *title;
        int width, height;
        std::optional<std::pair<int, int>> min;
        bool resizable, focus_on_create, always_on_top, overlay;
    };
    const Row rows[] = {
        {"hud", "hud.html", "velnor HUD", 660, 220, std::nullopt, false, false, true, true},
        {"panel", "panel.html", "velnor \u2014 Ask AI", 480, 580, std::make_pair(360, 320), true, true, true,
         false},
        {"settings", "settings.html", "velnor \u2014 Settings", 480, 420, std::nullopt, false, true, false,
         false},
    };
    const auto table = app::window_table();
    // The table has to list hud, panel and settings in this order, because the rows are matched to
    // it by index.
    ASSERT_EQ(table.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& w = table[i];
        const auto& r = rows[i];
        SCOPED_TRACE(r.label);
        EXPECT_EQ(w.label, r.label);
        EXPECT_EQ(w.page, r.page);
        EXPECT_EQ(w.title, r.title);
        EXPECT_EQ(w.size.width, r.width);
        EXPECT_EQ(w.size.height, r.height);
        // Checks that a minimum size is present or absent as the row says, before its value is
        // compared.
        EXPECT_EQ(w.min_size.has_value(), r.min.has_value());
        if (r.min) {
            EXPECT_EQ(std::make_pair(w.min_size->width, w.min_size->height), *r.min);
        }
        EXPECT_EQ(w.resizable, r.resizable);
        EXPECT_EQ(w.focus_on_create, r.focus_on_create);
        // Every window in the table is focusable, has no decorations, is transparent, starts
        // hidden, accepts dropped files and has no background colour.
        EXPECT_EQ(w.focusable, true);
        EXPECT_EQ(w.always_on_top, r.always_on_top);
        EXPECT_EQ(w.overlay, r.overlay);
        EXPECT_EQ(w.decorations, false);
        EXPECT_TRUE(w.transparent);
        EXPECT_FALSE(w.visible);
        EXPECT_TRUE(w.file_drop);
        EXPECT_FALSE(w.background);
    }
}

}  // namespace
