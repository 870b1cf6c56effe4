// The fixture of the composed-program tests: the real program under Xvfb with the bridge test pages,
// a private home, data and session bus, the typing target, the virtual microphone, and the pages'
// reports read from the program's output.
#pragma once

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/process/child.hpp"
#include "common/json.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/x11/x11_test_support.hpp"
#include "support/x11/x11_windows.hpp"

namespace apptest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::read_bytes;
using velnor::Json;

// Start-up under a loaded machine can take a while; nothing here waits for a fixed time.
constexpr auto kLimit = 90s;

// Right Super held down for a scope; a failed assertion inside must not leave it down for the tests after.
struct HeldKey {
    explicit HeldKey(x11test::FakeInput& k) : keys(k) { keys.down("Super_R"); }
    ~HeldKey() { keys.up("Super_R"); }
    HeldKey(const HeldKey&) = delete;
    HeldKey& operator=(const HeldKey&) = delete;
    x11test::FakeInput& keys;
};

// What AppProcess::start_scene sets up.
struct Scene {
    bool typing_target = true;                           // with the focus, before the program starts
    std::vector<std::string> args{"--start-minimized"};  // the program's
    std::string program = VELNOR_TEST_APP;
    Json model = "ready";  // its model's state, reported before the tone plays
};

class AppProcess : public ::testing::Test {
  protected:
    void SetUp() override {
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

    void TearDown() override {
        end_scene();
        if (mounted_) ::umount2(data_dir().c_str(), MNT_DETACH);
    }

    fs::path data_dir() const { return root_ / "data/com.velnor.app"; }
    fs::path recordings() const { return data_dir() / "recordings"; }

    // The program's data directory on a file system of its own, `size` big (mount options "size=...").
    // Mounting needs root; without it the caller skips.
    bool mount_data_dir(const std::string& size) {
        fs::create_directories(data_dir());
        if (::mount("tmpfs", data_dir().c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) return false;
        mounted_ = true;
        return true;
    }

    Json stored_clips() const {
        const std::string text = read_bytes(data_dir() / "clips.json");
        return text.empty() ? Json::array() : Json::parse(text);
    }

    // The journals on disk: clip id -> size in bytes.
    std::map<std::string, std::uintmax_t> journals() const {
        std::map<std::string, std::uintmax_t> found;
        std::error_code ec;
        for (fs::directory_iterator it(recordings(), ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().extension() != ".partial") continue;
            // The recovery may remove it meanwhile.
            std::error_code gone;
            const auto size = fs::file_size(it->path(), gone);
            if (!gone) found[it->path().stem().string()] = size;
        }
        return found;
    }

    // The names in a directory, sorted; none when it does not exist.
    static std::vector<std::string> names_in(const fs::path& dir) {
        std::vector<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            names.push_back(it->path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Waits until the main window shows with the focus, so that keys tapped go to its page.
    void wait_main_focused(apptest::Child& app) {
        const auto main = x_.wait_for(
            "main", [](const auto& f) { return f.viewable; }, kLimit, app.pid());
        ASSERT_TRUE(main) << output(app);
        ASSERT_TRUE(testsupport::wait_until([&] { return x_.focused() == main->id; }, kLimit));
    }

    // Files left behind by an interrupted atomic write anywhere in the data directory.
    std::vector<std::string> temporaries() const {
        std::vector<std::string> found;
        for (const auto& e : fs::recursive_directory_iterator(data_dir())) {
            if (e.path().extension() == ".tmp") found.push_back(e.path().string());
        }
        return found;
    }

    // A sine tone file for the virtual microphone.
    fs::path make_tone() {
        const fs::path tone = root_ / "tone.wav";
        EXPECT_EQ(apptest::Child("/usr/bin/sox",
                                 {"-n", "-r", "16000", "-c", "1", "-b", "16", tone.string(), "synth", "120",
                                  "sine", "440", "vol", "0.5"},
                                 {})
                      .wait_exit(kLimit),
                  0);
        return tone;
    }

    // Counts the page's reports of one kind so far.
    static std::size_t count_reports(const apptest::Child& app, const std::string& page,
                                     const std::string& what) {
        std::size_t n = 0;
        for (const auto& l : app.lines()) {
            const auto j = parse_report(l);
            n += j && (*j)["page"] == page && (*j)["what"] == what;
        }
        return n;
    }
    // Waits until the page has reported `what` at least n times; the n-th value.
    static std::optional<Json> nth_report(apptest::Child& app, const std::string& page,
                                          const std::string& what, std::size_t n) {
        const auto line = app.wait_nth_line(
            [&](const std::string& l) {
                const auto j = parse_report(l);
                return j && (*j)["page"] == page && (*j)["what"] == what;
            },
            n, kLimit);
        if (!line) return std::nullopt;
        return (*parse_report(*line))["value"];
    }

    // Holds right Super until the HUD hears the microphone, then `more` of it.
    static void dictate_heard(apptest::Child& app, x11test::FakeInput& keys, std::chrono::milliseconds more) {
        const HeldKey held(keys);
        ASSERT_TRUE(report(app, "hud", "heard")) << output(app);
        std::this_thread::sleep_for(more);
    }

    // Holds right Super for `held`, once the n-th recording has started.
    void dictate(apptest::Child& app, x11test::FakeInput& keys, std::size_t n,
                 std::chrono::milliseconds held) {
        keys.down("Super_R");
        const auto phase = nth_report(app, "index", "event:phase", 2 * n - 1);
        std::this_thread::sleep_for(held);
        keys.up("Super_R");
        EXPECT_EQ(phase, Json("recording")) << output(app);
    }

    // Another client: a GTK window with a text entry that reports its text.
    static std::unique_ptr<apptest::Child> typing_target() {
        return std::make_unique<apptest::Child>(
            TYPING_TARGET, std::vector<std::string>{},
            std::map<std::string, std::string>{{"GTK_IM_MODULE", "gtk-im-context-simple"},
                                               {"NO_AT_BRIDGE", "1"},
                                               {"GDK_BACKEND", "x11"},
                                               {"ASAN_OPTIONS", "detect_leaks=0"}});
    }

    // The typing target's report of its text: "text " and the UTF-8 bytes in hex.
    static std::string typed_line(const std::string& text) {
        std::string line = "text ";
        for (const unsigned char c : text) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", c);
            line += hex;
        }
        return line;
    }
    // The text it reported last in these lines; empty when none.
    static std::string last_text(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& l : lines) {
            if (l.rfind("text ", 0) != 0) continue;
            text.clear();
            for (std::size_t i = 5; i + 1 < l.size(); i += 2)
                text += static_cast<char>(std::stoi(l.substr(i, 2), nullptr, 16));
        }
        return text;
    }

    bool mounted_ = false;

    std::unique_ptr<apptest::Child> launch(std::vector<std::string> args = {},
                                           const std::string& program = VELNOR_TEST_APP) {
        return std::make_unique<apptest::Child>(program, args, env_);
    }

    // A dictation into another program: `start_scene` sets it all up in this order, a test that needs
    // something between the steps calls them itself. What they start stays until the test ends.
    void start_scene(const Scene& scene = {}) {
        if (scene.typing_target) {
            ASSERT_NO_FATAL_FAILURE(start_typing_target());
        }
        ASSERT_NO_FATAL_FAILURE(start_program(scene));
        play_tone();
        ASSERT_NO_FATAL_FAILURE(take_keyboard());
    }
    void start_typing_target() {
        entry_ = typing_target();
        ASSERT_TRUE(entry_->wait_line([](const std::string& l) { return l == "ready"; }, kLimit))
            << "the entry has the focus";
    }
    void start_program(const Scene& scene = {}) {
        app_ = launch(scene.args, scene.program);
        ASSERT_EQ(report(*app_, "index", "model"), scene.model) << output(*app_);
    }
    // The tone at the virtual microphone, from now on.
    void play_tone() {
        player_ = std::make_unique<apptest::Child>("/usr/bin/paplay",
                                                   std::vector<std::string>{make_tone().string()},
                                                   std::map<std::string, std::string>{});
    }
    void take_keyboard() {
        keys_ = std::make_unique<x11test::FakeInput>();
        ASSERT_TRUE(keys_->ok());
    }
    // Ends what the scene started, the last started first, as a test's own objects would end.
    void end_scene() {
        keys_.reset();
        player_.reset();
        app_.reset();
        entry_.reset();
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

    testsupport::TempDir root_dir_;
    fs::path root_ = root_dir_.path();
    apptest::SessionBus bus_;
    std::map<std::string, std::string> env_;
    testsupport::XDisplay x_;
    // The scene: the typing target, the program, the tone's player, the synthetic keyboard.
    std::unique_ptr<apptest::Child> entry_, app_, player_;
    std::unique_ptr<x11test::FakeInput> keys_;
};

}  // namespace apptest
