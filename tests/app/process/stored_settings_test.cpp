// The real program started on settings files a user may have: one the store refuses is kept aside and
// changes nothing outside itself; the trigger the pages are told is the one that works.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/process/child.hpp"
#include "common/json.hpp"
// After the project headers: the X11 headers it brings define macros such as Status.
#include "app/process/app_fixture.hpp"
#include "support/x11/x11_test_support.hpp"

namespace {

using namespace apptest;

std::string user_settings(const std::string& hotkey) {
    return "{\n  \"dictationHotkey\": " + Json(hotkey).dump() +
           ",\n  \"runOnStartup\": false,\n  \"installId\": \"4f7c1d2e-0000-4000-8000-000000000001\",\n"
           "  \"telemetryChannel\": \"beta\"\n}";
}

// A settings file over the reader's bound, and one with a byte that is not UTF-8: both are kept aside
// whole, named in the log, and the user's `runOnStartup: false` is not overruled by the defaults: no
// login item is written. The program runs on the defaults.
TEST_F(AppProcess, RefusedSettingsAreKeptAsideAndChangeNothingElse) {
    struct Case {
        const char* what;
        std::string content;
        std::string line;  // what the log says after the path
    };
    const Case cases[] = {
        {"over the bound", user_settings("Ctrl" + std::string(1 << 20, ' ') + "D"),
         " cannot be read (larger than 1048576 bytes); backing up to .corrupt"},
        {"not UTF-8", user_settings("Ctrl Alt D") + "\xfe",
         " failed to parse (not UTF-8 text); backing up to .corrupt"},
    };
    const fs::path config = root_ / "config" / "com.velnor.app";
    const fs::path file = config / "settings.json";
    const fs::path autostart = root_ / "config/autostart/com.velnor.app.desktop";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(config);
        fs::create_directories(config);
        std::ofstream(file, std::ios::binary) << c.content;

        auto app = launch();
        const auto settings = report(*app, "index", "get_settings");
        ASSERT_TRUE(settings) << output(*app);
        const Json view = Json::parse((*settings)["text"].get<std::string>());
        EXPECT_EQ(view["dictationHotkey"], "Right \u2318") << "the defaults, and the trigger they register";
        const std::string line = "[settings] " + file.string() + c.line;
        EXPECT_TRUE(app->wait_line([&](const std::string& l) { return l == line; }, kLimit)) << output(*app);
        // Compared, not printed: the first case is a megabyte.
        EXPECT_TRUE(read_bytes(config / "settings.json.corrupt") == c.content) << "kept aside whole";
        EXPECT_TRUE(read_bytes(file) == c.content) << "left in place until a save replaces it";
        EXPECT_FALSE(fs::exists(autostart)) << "no login item on the strength of the defaults";
        EXPECT_TRUE(app->running());
    }
}

// The trigger a stored text registers is the one the pages are told, and the one the keyboard works:
// a combination that does not parse registers the fallback Alt + Space, and a million-byte text that
// parses as Ctrl + D registers that. The file keeps what the user stored.
TEST_F(AppProcess, ThePagesAreToldTheTriggerThatIsRegistered) {
    struct Case {
        const char* what;
        std::string stored;
        const char* shown;
        std::vector<const char*> keys;  // held in this order, the last one tapped
    };
    const Case cases[] = {
        {"unparsable", "Hyper Meta Q", "\u2325 Space", {"Alt_L", "space"}},
        {"a million bytes", "Ctrl" + std::string(1'000'000, ' ') + "D", "\u2303 D", {"Control_L", "d"}},
    };
    const fs::path file = root_ / "config" / "com.velnor.app" / "settings.json";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(file.parent_path());
        const std::string content = "{\"dictationHotkey\": " + Json(c.stored).dump() + "}";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;

        auto app = launch({"--start-minimized"});
        const auto settings = report(*app, "index", "get_settings");
        ASSERT_TRUE(settings) << output(*app);
        EXPECT_EQ(Json::parse((*settings)["text"].get<std::string>())["dictationHotkey"], c.shown);
        ASSERT_TRUE(report(*app, "hud", "loaded")) << output(*app);

        x11test::FakeInput keys;
        ASSERT_TRUE(keys.ok());
        keys.down(c.keys[0]);
        keys.down(c.keys[1]);
        EXPECT_EQ(report(*app, "hud", "event:phase"), Json("recording")) << "the shown combination works";
        keys.up(c.keys[1]);
        keys.up(c.keys[0]);
        EXPECT_EQ(nth_report(*app, "hud", "event:phase", 2), Json("transcribing"));
        EXPECT_TRUE(read_bytes(file) == content) << "what the user stored stays";
    }
}

}  // namespace
