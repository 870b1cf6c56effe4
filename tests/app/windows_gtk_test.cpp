// The window table and the window commands on the real GTK shell, looked at through X11.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "app/windows.hpp"
#include "platform/linux/shell/gtk_shell.hpp"
#include "platform/linux/shell/rendering.hpp"
#include "support/main_loop.hpp"
#include "support/temp_dir.hpp"
#include "support/x11/x11_windows.hpp"

namespace velnor_assets {
// Returns the asset table passed to make_shell, from which the test pages are served.
platform::AssetTable app();
}

namespace {

using namespace std::chrono_literals;
using testsupport::XWindowFacts;

using testsupport::pump_until;

// One GTK shell serves the whole suite. It is created, with every window hidden, in SetUpTestSuite
// and deleted in TearDownTestSuite, so window state and loaded_ carry over from one test to the
// next.
class WindowsOnGtk : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // As the program chooses at its start.
        platform::gtk::choose_rendering();
        auto made = platform::gtk::make_shell({"com.velnor.test", "0.0.0", velnor_assets::app(), {}});
        ASSERT_TRUE(made) << made.error();
        // Takes the shell out of made so it lives past this function; TearDownTestSuite deletes
        // it.
        shell_ = std::move(*made).release();
        // Every test page asks for an unknown command once it has loaded.
        shell_->set_invoke_handler([](const platform::Invocation& call, const platform::Reply&) {
            loaded_.insert(call.window);
            return false;
        });
        ASSERT_TRUE(shell_->create_window(app::main_window_config(false)));
        for (const auto& w : app::window_table()) ASSERT_TRUE(shell_->create_window(w));
    }
    static void TearDownTestSuite() { delete shell_; }

    // Pumps the main loop until a window with this role, owned by this process, satisfies pred.
    // The facts are returned only if the last poll passed, so a timeout yields nullopt rather than
    // stale facts.
    std::optional<XWindowFacts> wait_window(const std::string& role,
                                            const std::function<bool(const XWindowFacts&)>& pred) {
        std::optional<XWindowFacts> facts;
        pump_until([&] {
            facts = x_.find_by_role(role, getpid());
            return facts && pred(*facts);
        });
        return facts && pred(*facts) ? facts : std::nullopt;
    }

    static bool has_state(const XWindowFacts& f, const std::string& atom) {
        return std::find(f.net_state.begin(), f.net_state.end(), atom) != f.net_state.end();
    }

    // Static inline members are shared by all tests in the suite. A page that loaded in an earlier
    // test therefore still counts as loaded.
    static inline platform::Shell* shell_ = nullptr;
    static inline std::set<std::string> loaded_;
    testsupport::XDisplay x_;
};

// Each window is checked for the first time it is mapped, against the row for its label. Frameless
// means decorated is false, and transparent means a 32-bit visual. No focus on map means a user
// time of 0. An overlay takes no input, skips taskbar and pager, and has the notification type.
TEST_F(WindowsOnGtk, AttributesAsTheDesktopSeesThem) {
    for (const char* label : {"main", "hud", "panel", "settings"}) {
        EXPECT_FALSE(x_.find_by_role(label, getpid())) << label << " is created hidden, never mapped";
        shell_->show(label);
    }
    struct Row {
        const char* label;
        const char* title;
        int width, height;
        std::optional<std::pair<int, int>> min, max;
        bool above, frameless, transparent, focus_on_map;
        bool overlay;  // takes no input, has no taskbar or pager entry
    };
    const Row rows[] = {
        {"main", "velnor", 940, 620, std::make_pair(720, 480), std::nullopt, false, false, false, true,
         false},
        {"hud", "velnor HUD", 660, 220, std::make_pair(660, 220), std::make_pair(660, 220), true, true, true,
         false, true},
        {"panel", "velnor \u2014 Ask AI", 480, 580, std::make_pair(360, 320), std::nullopt, true, true, true,
         true, false},
        {"settings", "velnor \u2014 Settings", 480, 420, std::make_pair(480, 420), std::make_pair(480, 420),
         false, true, true, true, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        // Waits for the expected size as well as for mapping, so the properties are read only once
        // the window is fully set up.
        const auto f = wait_window(r.label, [&](const XWindowFacts& w) {
            return w.viewable && w.width == r.width && w.height == r.height;
        });
        ASSERT_TRUE(f);
        EXPECT_EQ(f->title, r.title);
        EXPECT_EQ(f->min_size, r.min);
        EXPECT_EQ(f->max_size, r.max);
        EXPECT_EQ(has_state(*f, "_NET_WM_STATE_ABOVE"), r.above);
        EXPECT_EQ(f->decorated == std::optional<bool>(false), r.frameless);
        EXPECT_EQ(f->depth == 32, r.transparent);
        EXPECT_EQ(f->accepts_input, !r.overlay) << "every window but the HUD can take focus";
        EXPECT_EQ(f->user_time == std::optional<unsigned long>(0), !r.focus_on_map);
        EXPECT_EQ(has_state(*f, "_NET_WM_STATE_SKIP_TASKBAR"), r.overlay);
        EXPECT_EQ(has_state(*f, "_NET_WM_STATE_SKIP_PAGER"), r.overlay);
        EXPECT_EQ(f->net_type == std::vector<std::string>{"_NET_WM_WINDOW_TYPE_NOTIFICATION"}, r.overlay);
    }
    // main stays shown; the other three are hidden and must become unviewable.
    for (const char* label : {"hud", "panel", "settings"}) shell_->hide(label);
    for (const char* label : {"hud", "panel", "settings"}) {
        EXPECT_TRUE(wait_window(label, [](const XWindowFacts& w) { return !w.viewable; })) << label;
    }
}

// What a process has mapped, one path per line.
std::string mapped_files(pid_t pid) {
    // Substring searches on this text are enough to tell whether a library is mapped.
    return testsupport::read_bytes("/proc/" + std::to_string(pid) + "/maps");
}

// Scans the numeric entries of /proc for children of parent named as the web process. The kernel
// truncates a process name to 15 characters, so the name is compared in that form. The name sits
// in parentheses and may itself contain ')', so the last ')' ends it. Skipping ") " leaves the
// state letter followed by the parent pid.
std::vector<pid_t> web_processes_of(pid_t parent) {
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        const auto open = line.find('(');
        if (close == std::string::npos || open == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && line.substr(open + 1, close - open - 1) == "WebKitWebProces") {
            out.push_back(std::stoi(name));
        }
    }
    return out;
}

// Without a GPU the pages paint, yet this process never loads the software GL: only the web process,
// which needs it to start, does; and the environment it was started with is as it was.
TEST_F(WindowsOnGtk, WithoutAGpuOnlyTheWebProcessLoadsTheSoftwareGl) {
    // The test applies only when no render node exists under /dev/dri.
    if (platform::gtk::has_render_node("/dev/dri")) GTEST_SKIP() << "this machine has a GPU";
    shell_->show("main");
    ASSERT_TRUE(pump_until([] { return loaded_.count("main") > 0; }, 60s));
    const auto main = wait_window("main", [](const XWindowFacts& w) { return w.viewable; });
    ASSERT_TRUE(main);
    std::vector<unsigned long> pixels;
    // The region counts as painted once it holds more than one distinct pixel value.
    ASSERT_TRUE(pump_until(
        [&] {
            pixels = x_.screen_pixels(main->x + 100, main->y + 100, 660, 220);
            return std::set<unsigned long>(pixels.begin(), pixels.end()).size() > 1;
        },
        30s))
        << "the page paints";

    const std::string own = mapped_files(getpid());
    // This process must not map the software GL libraries, the web process must map libEGL_mesa,
    // and the EGL vendor variable must be unset here.
    for (const char* library : {"libLLVM", "swrast_dri", "libgallium", "libEGL_mesa"}) {
        EXPECT_EQ(own.find(library), std::string::npos) << library << " is mapped in this process";
    }
    const auto web = web_processes_of(getpid());
    ASSERT_FALSE(web.empty());
    EXPECT_NE(mapped_files(web.front()).find("libEGL_mesa"), std::string::npos)
        << "the web process has its GL vendor";
    EXPECT_EQ(std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES"), nullptr);
}

TEST_F(WindowsOnGtk, ShowMainRestoresAMinimisedWindowAndFocusesIt) {
    shell_->show("main");
    auto main = wait_window("main", [](const XWindowFacts& w) { return w.viewable; });
    ASSERT_TRUE(main);
    // Unmapping directly makes the window unviewable the way a minimise does. The 200 ms pump lets
    // that settle before show_main runs.
    x_.unmap(main->id);  // what a window manager does when minimising
    ASSERT_TRUE(wait_window("main", [](const XWindowFacts& w) { return !w.viewable; }));
    pump_until([] { return false; }, 200ms);
    app::show_main(*shell_);
    ASSERT_TRUE(wait_window("main", [](const XWindowFacts& w) { return w.viewable; }));
    EXPECT_TRUE(pump_until([&] { return x_.focused() == main->id; }, 10s));
}

// Without a compositor the X server keeps no picture of a covered window: once a window above it
// goes, the part it covered must be drawn again. The main window's pixels under the HUD, before the
// HUD shows and after it hides, are the same.
TEST_F(WindowsOnGtk, HidingAWindowLeavesTheOneBelowPainted) {
    shell_->show("main");
    const auto main = wait_window("main", [](const XWindowFacts& w) { return w.viewable; });
    ASSERT_TRUE(main);
    ASSERT_TRUE(pump_until([] { return loaded_.count("main") > 0; }, 60s));
    // The same 660×220 region, 100 px inside the main window, is compared in every round below.
    const int x = main->x + 100, y = main->y + 100, width = 660, height = 220;
    // Drawn once the picture stays the same for a second.
    std::vector<unsigned long> before;
    // The page counts as drawn when two reads one second apart are equal. This is tried for up to
    // 30 rounds.
    for (int round = 0; round < 30; ++round) {
        auto now = x_.screen_pixels(x, y, width, height);
        if (!now.empty() && now == before) break;
        before = std::move(now);
        pump_until([] { return false; }, 1s);
    }
    ASSERT_GT(std::set<unsigned long>(before.begin(), before.end()).size(), 1u)
        << "the page's text shows there";
    for (const char* label : {"hud", "panel", "settings"}) {
        SCOPED_TRACE(label);
        // Each window is placed at the region's top-left corner, so it must change the region
        // while shown. After it hides, the region must return to the saved pixels within 5 s.
        shell_->set_position(label, x, y);
        shell_->show(label);
        ASSERT_TRUE(
            wait_window(label, [&](const XWindowFacts& w) { return w.viewable && w.x == x && w.y == y; }));
        pump_until([] { return false; }, 500ms);
        ASSERT_NE(x_.screen_pixels(x, y, width, height), before) << "the window covers the main window";
        shell_->hide(label);
        ASSERT_TRUE(wait_window(label, [](const XWindowFacts& w) { return !w.viewable; }));
        std::vector<unsigned long> after;
        pump_until(
            [&] {
                after = x_.screen_pixels(x, y, width, height);
                return after == before;
            },
            5s);
        ASSERT_EQ(after.size(), before.size());
        std::size_t differing = 0, first = after.size();
        for (std::size_t i = 0; i < after.size(); ++i) {
            if (after[i] == before[i]) continue;
            ++differing;
            first = std::min(first, i);
        }
        // The first differing index becomes (column, row) by dividing by width; for example, index
        // 1325 with width 660 gives (5, 2).
        EXPECT_EQ(differing, 0u) << "of " << before.size() << " pixels differ; the first at ("
                                 << first % width << ", " << first / width << ") is " << std::hex
                                 << after[first] << ", was " << before[first];
    }
}

// The expected position centres a 480×420 window on a 1920×1080 screen: (720, 330), within 2 px.
TEST_F(WindowsOnGtk, OpenSettingsCentresItAndDragRegionsMoveIt) {
    app::open_settings(*shell_);
    const auto settings = wait_window("settings", [](const XWindowFacts& w) { return w.viewable; });
    ASSERT_TRUE(settings);
    EXPECT_NEAR(settings->x, (1920 - 480) / 2, 2);
    EXPECT_NEAR(settings->y, (1080 - 420) / 2, 2);

    // Once the page runs, press in its header (data-drag-region) and move.
    ASSERT_TRUE(pump_until([] { return loaded_.count("settings") > 0; }, 60s));
    // The press lands 200 px in and 20 px down, inside the page's drag region. The 800 ms hold
    // before moving gives the drag time to begin.
    const int start_x = settings->x + 200, start_y = settings->y + 20;
    x_.pointer_move(start_x, start_y);
    pump_until([] { return false; }, 200ms);
    x_.button(1, true);
    pump_until([] { return false; }, 800ms);
    // Ten steps of (-10, +8) move the pointer by (-100, +80) in total, so the window is expected
    // at that offset within 3 px.
    for (int step = 1; step <= 10; ++step) {
        x_.pointer_move(start_x - 10 * step, start_y + 8 * step);
        pump_until([] { return false; }, 50ms);
    }
    x_.button(1, false);
    const auto moved = wait_window("settings", [&](const XWindowFacts& w) {
        return std::abs(w.x - (settings->x - 100)) <= 3 && std::abs(w.y - (settings->y + 80)) <= 3;
    });
    EXPECT_TRUE(moved) << "now at " << x_.find_by_role("settings", getpid())->x << ","
                       << x_.find_by_role("settings", getpid())->y;
    app::close_settings(*shell_);
    EXPECT_TRUE(wait_window("settings", [](const XWindowFacts& w) { return !w.viewable; }));
}

}  // namespace
