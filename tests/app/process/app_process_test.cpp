// The real program under Xvfb with the bridge test pages: windows seen from outside through
// X11, pages reporting through their console, second launches, the status-bar menu over a
// private session bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/process/child.hpp"
#include "app/settings.hpp"
#include "common/json.hpp"
#include "import/audio_files.hpp"
#include "support/x11/x11_dnd.hpp"
#include "support/x11/x11_windows.hpp"
#include "x11support/x11_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velnor::Json;

// Start-up under a loaded machine can take a while; nothing here waits for a fixed time.
constexpr auto kLimit = 90s;

class AppProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("velnor-app-test-" + std::to_string(getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        for (const char* d : {"home", "config", "data", "cache", "run"}) fs::create_directories(root_ / d);
        fs::permissions(root_ / "run", fs::perms::owner_all);
        env_ = {{"HOME", (root_ / "home").string()},
                {"XDG_CONFIG_HOME", (root_ / "config").string()},
                {"XDG_DATA_HOME", (root_ / "data").string()},
                {"XDG_CACHE_HOME", (root_ / "cache").string()},
                {"XDG_RUNTIME_DIR", (root_ / "run").string()},
                {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                {"NO_AT_BRIDGE", "1"},
                {"VELNOR_PAGE_CONSOLE", "1"},
                // The generated model: the program never downloads the published one here.
                {"VELNOR_MODEL_DIR", VELNOR_FIXTURE_DIR "/speech/model"}};
    }

    void TearDown() override { fs::remove_all(root_); }

    std::unique_ptr<apptest::Child> launch(std::vector<std::string> args = {}) {
        return std::make_unique<apptest::Child>(VELNOR_TEST_APP, args, env_);
    }

    // The page reports: "... CONSOLE LOG velnor-page {json}".
    static std::optional<Json> report(apptest::Child& app, const std::string& page, const std::string& what,
                                      std::chrono::milliseconds limit = kLimit) {
        const auto line = app.wait_line(
            [&](const std::string& l) {
                const auto j = parse_report(l);
                return j && (*j)["page"] == page && (*j)["what"] == what;
            },
            limit);
        if (!line) return std::nullopt;
        return (*parse_report(*line))["value"];
    }

    static std::optional<Json> parse_report(const std::string& line) {
        const auto at = line.find("velnor-page ");
        if (at == std::string::npos) return std::nullopt;
        return velnor::parse_json_strict(line.substr(at + 12));
    }

    static std::string output(const apptest::Child& child) {
        std::string text;
        for (const auto& l : child.lines()) text += l + "\n";
        return text;
    }

    fs::path root_;
    apptest::SessionBus bus_;
    std::map<std::string, std::string> env_;
    testsupport::XDisplay x_;
};

TEST_F(AppProcess, FreshStartPagesWindowsAndSecondLaunch) {
    auto app = launch();
    for (const char* page : {"index", "hud", "panel", "settings"}) {
        const auto loaded = report(*app, page, "loaded");
        ASSERT_TRUE(loaded) << page << "\n" << output(*app);
        EXPECT_EQ((*loaded)["version"], Json::parse(R"({"ok":"0.2.16"})")) << page;
    }
    EXPECT_EQ(report(*app, "index", "unknown"), Json::parse(R"({"err":"Command get_setting not found"})"));
    const std::string fresh =
        "{\"proxyUrl\":" + Json(app::settings::default_proxy_url()).dump() +
        ",\"assistantHotkey\":\"\u2325 \u21e7 Space\",\"dictationHotkey\":\"Right \u2318\","
        "\"assistantEnabled\":false,\"telemetryEnabled\":false,\"cleanupEnabled\":false,"
        "\"toggleMode\":false,\"runOnStartup\":true,\"startMinimized\":true,\"dev\":false}";
    EXPECT_EQ(report(*app, "index", "get_settings"), Json({{"text", fresh}}))
        << "byte for byte, as the page sees it";
    EXPECT_EQ(report(*app, "index", "missing_arg"),
              Json({{"err",
                     "invalid args `enabled` for command `set_start_minimized`: command set_start_minimized "
                     "missing required key enabled"}}));
    const auto wrong = report(*app, "index", "wrong_type");
    ASSERT_TRUE(wrong && wrong->contains("err"));
    EXPECT_EQ((*wrong)["err"].get<std::string>().rfind(
                  "invalid args `enabled` for command `set_start_minimized`: ", 0),
              0u);
    EXPECT_EQ(report(*app, "settings", "storage"), "from index") << "one origin, one storage for all pages";

    const auto main = x_.wait_for(
        "main", [](const auto& f) { return f.viewable; }, kLimit, app->pid());
    ASSERT_TRUE(main);
    EXPECT_EQ(main->title, "velnor");
    EXPECT_EQ(main->wm_class, "Velnor");
    EXPECT_EQ(main->width, 940);
    EXPECT_EQ(main->height, 620);
    EXPECT_EQ(main->min_size, std::make_pair(720, 480));
    for (const char* hidden : {"hud", "panel", "settings"}) {
        const auto w = x_.find_by_role(hidden, app->pid());
        EXPECT_TRUE(!w || !w->viewable) << hidden << " is created hidden";
    }
    EXPECT_TRUE(fs::exists(root_ / "data/com.velnor.app/tray/velnor-tray.png"));
    // A fresh install runs at login, started in the background.
    std::ifstream autostart(root_ / "config/autostart/com.velnor.app.desktop");
    ASSERT_TRUE(autostart) << "no autostart entry";
    const std::string entry((std::istreambuf_iterator<char>(autostart)), {});
    EXPECT_NE(entry.find("Exec="), std::string::npos);
    EXPECT_NE(entry.find("--start-minimized"), std::string::npos) << entry;

    // For people to look at.
    const fs::path shots = fs::path(VELNOR_FIXTURE_DIR).parent_path() / "screenshots";
    fs::create_directories(shots);
    const std::string shot =
        "import -window " + std::to_string(main->id) + " " + (shots / "main-window.png").string();
    EXPECT_EQ(std::system(shot.c_str()), 0);

    // Closing hides; the process lives on.
    x_.send_close(main->id);
    EXPECT_TRUE(x_.wait_for(
        "main", [](const auto& f) { return !f.viewable; }, kLimit, app->pid()));
    EXPECT_FALSE(app->wait_exit(500ms));

    // A second launch hands over and ends; the running instance shows its window.
    auto second = launch();
    EXPECT_EQ(second->wait_exit(kLimit), 0);
    EXPECT_TRUE(x_.wait_for(
        "main", [](const auto& f) { return f.viewable; }, kLimit, app->pid()));
    EXPECT_TRUE(app->running());
    EXPECT_TRUE(x_.all(second->pid()).empty()) << "the second launch never opened a window";
}

// Files dragged from another client onto `main`: its page hears the enter with the paths and a
// leave; a second pass drops them.
TEST_F(AppProcess, FilesDraggedOntoMainReachItsPage) {
    // A space and a non-ASCII letter travel percent-encoded in the URI list.
    const fs::path first = root_ / "home" / "a clip \u00e9.wav";
    const fs::path second = root_ / "home" / "notes.m4a";
    for (const fs::path& f : {first, second}) std::ofstream(f) << "x";
    auto app = launch();
    ASSERT_TRUE(report(*app, "index", "loaded")) << output(*app);
    const auto main = x_.wait_for(
        "main", [](const auto& f) { return f.viewable; }, kLimit, app->pid());
    ASSERT_TRUE(main);
    const int x = main->x + main->width / 2;
    const int y = main->y + main->height / 2;
    const Json paths{{"paths", {first.string(), second.string()}}};

    testsupport::XdndSource drag({first, second});
    ASSERT_TRUE(drag.hover(main->id, x, y, kLimit)) << "the window accepts a copy of files";
    EXPECT_EQ(report(*app, "index", "event:drag-enter"), paths);
    drag.leave();
    EXPECT_EQ(report(*app, "index", "event:drag-leave"), Json({{"paths", Json::array()}}));

    ASSERT_TRUE(drag.hover(main->id, x, y, kLimit));
    EXPECT_TRUE(drag.drop(kLimit)) << "the drop is reported finished and taken";
    EXPECT_EQ(report(*app, "index", "event:drag-drop"), paths);
    const std::vector<std::string> lines = app->lines();
    const auto leaves = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        const auto j = parse_report(l);
        return j && (*j)["what"] == "event:drag-leave";
    });
    EXPECT_EQ(leaves, 1) << "the leave GTK sends before a drop is not the page's";
}

// A file whose header says 1 Hz (2 MB would be 16 x 10^9 samples at 16 kHz) dropped on the main window:
// the page's import ends in its error, the history stays as it was, and the program answers the page's
// next command.
TEST_F(AppProcess, HostileDropIsRefused) {
    const fs::path file = root_ / "home" / "one-hz.wav";
    std::ofstream(file, std::ios::binary)
        << importtest::wav_bytes(1, 1, 1, 16, std::string(2'000'000, '\x11'));
    const fs::path history = root_ / "data/com.velnor.app/clips.json";
    fs::create_directories(history.parent_path());
    const std::string kept =
        R"([{"id":"r1","text":"kept","empty":false,"app":null,"hasAudio":false,"dur":"0:03","createdAt":1000}])";
    std::ofstream(history) << kept;
    auto app = launch();
    ASSERT_TRUE(report(*app, "index", "loaded")) << output(*app);
    const auto main = x_.wait_for(
        "main", [](const auto& f) { return f.viewable; }, kLimit, app->pid());
    ASSERT_TRUE(main);
    testsupport::XdndSource drag({file});
    ASSERT_TRUE(drag.hover(main->id, main->x + main->width / 2, main->y + main->height / 2, kLimit));
    ASSERT_TRUE(drag.drop(kLimit));
    EXPECT_EQ(report(*app, "index", "import_file"), Json({{"ok", nullptr}})) << output(*app);
    const auto refused = report(*app, "index", "import:error");
    ASSERT_TRUE(refused) << output(*app);
    EXPECT_EQ(*refused, Json({{"phase", "error"},
                              {"pct", 0.0},
                              {"file", "one-hz.wav"},
                              {"error", "unsupported sample rate: 1 Hz"}}));
    const auto clips = report(*app, "index", "clips");
    ASSERT_TRUE(clips) << output(*app);
    ASSERT_EQ((*clips)["ok"].size(), 1u);
    EXPECT_EQ((*clips)["ok"][0]["text"], "kept");
    EXPECT_TRUE(app->running());
    std::ifstream in(history);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), kept) << "the history is not rewritten";
}

// Hold a key, speak, release: with the entry of another program focused and the microphone
// hearing a tone, holding right Super (the right Command key) types the transcript into that
// entry and keeps it as a clip.
TEST_F(AppProcess, HoldingRightSuperTypesIntoTheFocusedEntry) {
    const fs::path tone = root_ / "tone.wav";
    ASSERT_EQ(apptest::Child("/usr/bin/sox",
                             {"-n", "-r", "16000", "-c", "1", "-b", "16", tone.string(), "synth", "60",
                              "sine", "440", "vol", "0.5"},
                             {})
                  .wait_exit(kLimit),
              0);
    apptest::Child entry(TYPING_TARGET, {},
                         {{"GTK_IM_MODULE", "gtk-im-context-simple"},
                          {"NO_AT_BRIDGE", "1"},
                          {"GDK_BACKEND", "x11"},
                          {"ASAN_OPTIONS", "detect_leaks=0"}});
    ASSERT_TRUE(entry.wait_line([](const std::string& l) { return l == "ready"; }, kLimit))
        << "the entry has the focus";
    // In the background: no window of the program takes the focus.
    auto app = launch({"--start-minimized"});
    ASSERT_EQ(report(*app, "index", "model"), Json("ready")) << output(*app);

    apptest::Child player("/usr/bin/paplay", {tone.string()}, {});
    x11test::FakeInput keys;
    ASSERT_TRUE(keys.ok());
    keys.down("Super_R");
    const auto hud = x_.wait_for(
        "hud", [](const auto& f) { return f.viewable; }, kLimit, app->pid());
    EXPECT_TRUE(hud) << "the HUD shows while the key is held\n" << output(*app);
    // Once the HUD hears the tone, a second more of it.
    EXPECT_TRUE(report(*app, "hud", "heard"));
    std::this_thread::sleep_for(1s);
    keys.up("Super_R");

    std::string expected = "text ";
    for (const unsigned char c : std::string("the answer is 42")) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", c);
        expected += hex;
    }
    EXPECT_TRUE(entry.wait_line([&](const std::string& l) { return l == expected; }, kLimit))
        << "the generated model's transcript typed into the entry\n"
        << output(*app);
    EXPECT_TRUE(x_.wait_for(
        "hud", [](const auto& f) { return !f.viewable; }, kLimit, app->pid()));
    std::ifstream stored(root_ / "data/com.velnor.app/clips.json");
    const Json clips = Json::parse(std::string((std::istreambuf_iterator<char>(stored)), {}));
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0]["text"], "the answer is 42");
    EXPECT_EQ(clips[0]["app"], "Typing_target") << "the focused program, named by its window class";
    EXPECT_EQ(clips[0]["hasAudio"], true);
    EXPECT_TRUE(
        fs::exists(root_ / "data/com.velnor.app/recordings" / (clips[0]["id"].get<std::string>() + ".wav")));
}

TEST_F(AppProcess, StartMinimizedShowsNothingUntilLaunchedAgain) {
    auto app = launch({"--start-minimized"});
    ASSERT_TRUE(report(*app, "index", "loaded")) << output(*app);
    ASSERT_TRUE(report(*app, "settings", "storage"));
    for (const char* label : {"main", "hud", "panel", "settings"}) {
        const auto w = x_.find_by_role(label, app->pid());
        EXPECT_TRUE(!w || !w->viewable) << label;
    }
    EXPECT_TRUE(app->running());

    auto second = launch({"--start-minimized"});
    EXPECT_EQ(second->wait_exit(kLimit), 0);
    EXPECT_TRUE(x_.wait_for(
        "main", [](const auto& f) { return f.viewable; }, kLimit, app->pid()))
        << "a second launch shows the window whatever its arguments";
}

// startMinimized false shows the window anyway; runOnStartup false removes the login item.
TEST_F(AppProcess, BothStartupFlagsFalse) {
    const app::settings::ConfigDir dir = root_ / "config" / "com.velnor.app";
    ASSERT_TRUE(app::settings::update(dir, [](app::settings::Settings& s) {
        s.startMinimized = false;
        s.runOnStartup = false;
    }));
    const fs::path entry = root_ / "config/autostart/com.velnor.app.desktop";
    fs::create_directories(entry.parent_path());
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nExec=velnor --start-minimized\n";
    auto app = launch({"--start-minimized"});
    ASSERT_TRUE(report(*app, "index", "loaded")) << output(*app);
    EXPECT_TRUE(x_.wait_for(
        "main", [](const auto& f) { return f.viewable; }, kLimit, app->pid()));
    EXPECT_FALSE(fs::exists(entry)) << "the login item is removed at start";
}

TEST_F(AppProcess, TrayMenuOpensAndQuitsWithCodeZero) {
    auto app = launch();
    ASSERT_TRUE(report(*app, "index", "loaded")) << output(*app);
    const auto main = x_.wait_for(
        "main", [](const auto& f) { return f.viewable; }, kLimit, app->pid());
    ASSERT_TRUE(main);
    x_.send_close(main->id);
    ASSERT_TRUE(x_.wait_for(
        "main", [](const auto& f) { return !f.viewable; }, kLimit, app->pid()));

    // The desktop's side of the status-bar item, clicking as a user would.
    apptest::Child host("/usr/bin/python3",
                        {VELNOR_SOURCE_DIR "/tests/app/sni_host.py", "--pause", "5", "--timeout", "120",
                         "Open velnor", "Quit velnor"},
                        env_);
    ASSERT_TRUE(host.wait_line([](const std::string& l) { return l == "item velnor"; }, kLimit))
        << "the item registers with the tooltip as its title";
    ASSERT_TRUE(host.wait_line([](const std::string& l) { return l == "clicked Open velnor"; }, kLimit));
    EXPECT_TRUE(x_.wait_for(
        "main", [](const auto& f) { return f.viewable; }, 4s, app->pid()));
    ASSERT_TRUE(host.wait_line([](const std::string& l) { return l == "clicked Quit velnor"; }, kLimit));
    EXPECT_EQ(app->wait_exit(kLimit), 0);
    EXPECT_EQ(host.wait_exit(kLimit), 0);
}

}  // namespace
