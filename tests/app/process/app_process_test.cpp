// The real program under Xvfb with the bridge test pages: windows seen from outside through
// X11, pages reporting through their console, second launches, the status-bar menu over a
// private session bus.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/process/child.hpp"
#include "app/settings.hpp"
#include "common/json.hpp"
#include "deployment.hpp"
#include "import/audio_files.hpp"
#include "support/decimal_comma_locale.hpp"
#include "support/scoped_env.hpp"
// After the project headers: the X11 headers it brings define macros such as Status.
#include "app/process/app_fixture.hpp"
#include "support/x11/x11_dnd.hpp"
#include "support/x11/x11_test_support.hpp"
#include "support/x11/x11_windows.hpp"
#include "support/wait.hpp"

namespace {

using namespace apptest;

TEST_F(AppProcess, FreshStartPagesWindowsAndSecondLaunch) {
    auto app = launch();
    for (const char* page : {"index", "hud"}) {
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
    // The hud's page loaded with the main page; the settings and (with the assistant off) panel pages
    // load only once their windows are first shown.
    for (const char* later : {"panel", "settings"}) {
        EXPECT_FALSE(report(*app, later, "loaded", 1s)) << later << " loaded while hidden";
    }
    // The status-bar icon, a symbolic SVG that the desktop colours; no black image beside it.
    EXPECT_TRUE(fs::exists(root_ / "data/com.velnor.app/tray/velnor-tray-symbolic.svg"));
    EXPECT_FALSE(fs::exists(root_ / "data/com.velnor.app/tray/velnor-tray.png"));
    // A fresh install runs at login, started in the background.
    const fs::path autostart = root_ / "config/autostart/com.velnor.app.desktop";
    ASSERT_TRUE(fs::exists(autostart)) << "no autostart entry";
    const std::string entry = read_bytes(autostart);
    EXPECT_NE(entry.find("Exec="), std::string::npos);
    EXPECT_NE(entry.find("--start-minimized"), std::string::npos) << entry;

    // For people to look at.
    const fs::path shots = fs::path(VELNOR_FIXTURE_DIR).parent_path() / "screenshots";
    fs::create_directories(shots);
    const std::string shot =
        "import -window " + std::to_string(main->id) + " " + (shots / "main-window.png").string();
    EXPECT_EQ(std::system(shot.c_str()), 0);

    ASSERT_TRUE(testsupport::wait_until([&] { return x_.focused() == main->id; }, kLimit));
    x11test::FakeInput keys;
    ASSERT_TRUE(keys.ok());
    keys.tap("F9");  // the main page opens the settings window
    EXPECT_TRUE(x_.wait_for(
        "settings", [](const auto& f) { return f.viewable; }, kLimit, app->pid()));
    const auto settings = report(*app, "settings", "loaded");
    ASSERT_TRUE(settings) << output(*app);
    EXPECT_EQ((*settings)["version"], Json::parse(R"({"ok":"0.2.16"})"));
    EXPECT_EQ(report(*app, "settings", "storage"), "from index") << "one origin, one storage for all pages";
    EXPECT_FALSE(report(*app, "panel", "loaded", 500ms));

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
    EXPECT_EQ(read_bytes(history), kept) << "the history is not rewritten";
}

// Stored files in hostile shapes: settings.json a FIFO nobody writes, a history with a value nested a
// hundred thousand levels under an unknown key, a journal that is a FIFO. The start neither hangs nor
// crashes: the model loads and the page is answered.
TEST_F(AppProcess, HostileStoredFilesDoNotStopTheStart) {
    const fs::path config = root_ / "config" / "com.velnor.app";
    fs::create_directories(config);
    ASSERT_EQ(::mkfifo((config / "settings.json").c_str(), 0600), 0);
    fs::create_directories(recordings());
    std::ofstream(data_dir() / "clips.json")
        << R"([{"id":"r1","text":"kept","x":)" << std::string(100'000, '[') << std::string(100'000, ']')
        << "}]";
    ASSERT_EQ(::mkfifo((recordings() / "r1700000000000000000.partial").c_str(), 0600), 0);

    auto app = launch();
    EXPECT_EQ(report(*app, "index", "model"), Json("ready")) << output(*app);
    const auto settings = report(*app, "index", "get_settings");
    ASSERT_TRUE(settings) << output(*app);
    EXPECT_TRUE((*settings).contains("text")) << *settings;
    EXPECT_TRUE(fs::exists(data_dir() / "clips.json.corrupt")) << "the unreadable history is kept aside";
    EXPECT_TRUE(app->running());
}

// Hold a key, speak, release: with the entry of another program focused and the microphone
// hearing a tone, holding right Super (the right Command key) types the transcript into that
// entry and keeps it as a clip.
TEST_F(AppProcess, HoldingRightSuperTypesIntoTheFocusedEntry) {
    // In the background: no window of the program takes the focus.
    ASSERT_NO_FATAL_FAILURE(start_scene());
    const auto& entry = entry_;
    const auto& app = app_;
    x11test::FakeInput& keys = *keys_;
    keys.down("Super_R");
    const auto hud = x_.wait_for(
        "hud", [](const auto& f) { return f.viewable; }, kLimit, app->pid());
    EXPECT_TRUE(hud) << "the HUD shows while the key is held\n" << output(*app);
    // Once the HUD hears the tone, a second more of it.
    EXPECT_TRUE(report(*app, "hud", "heard"));
    std::this_thread::sleep_for(1s);
    keys.up("Super_R");

    const std::string expected = typed_line("the answer is 42");
    EXPECT_TRUE(entry->wait_line([&](const std::string& l) { return l == expected; }, kLimit))
        << "the generated model's transcript typed into the entry\n"
        << output(*app);
    EXPECT_TRUE(x_.wait_for(
        "hud", [](const auto& f) { return !f.viewable; }, kLimit, app->pid()));
    const Json clips = Json::parse(read_bytes(root_ / "data/com.velnor.app/clips.json"));
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0]["text"], "the answer is 42");
    EXPECT_EQ(clips[0]["app"], "Typing_target") << "the focused program, named by its window class";
    EXPECT_EQ(clips[0]["hasAudio"], true);
    EXPECT_TRUE(
        fs::exists(root_ / "data/com.velnor.app/recordings" / (clips[0]["id"].get<std::string>() + ".wav")));
}

// The model's optimized copies are made beside its files at the first start and are what the next start
// builds the recogniser from: each start types the dictation's transcript, the second without making
// them again.
TEST_F(AppProcess, TheNextStartBuildsTheModelFromTheCopiesTheFirstMade) {
    const fs::path model = root_ / "model";
    fs::create_directories(model);
    for (const char* name : {"vocab.txt", "encoder-model.onnx", "decoder_joint-model.onnx"})
        fs::copy_file(fs::path(VELNOR_FIXTURE_DIR) / "speech/model" / name, model / name);
    env_["VELNOR_MODEL_DIR"] = model.string();
    const fs::path tone = make_tone();
    const auto copies = [&] {
        std::map<std::string, bool> found;  // each with whether it still holds the mark left in it
        for (const auto& e : fs::directory_iterator(model / "optimized"))
            found[e.path().filename().string()] = fs::exists(e.path() / "mark");
        return found;
    };
    std::string expected = "text ";
    for (const unsigned char c : std::string("the answer is 42")) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", c);
        expected += hex;
    }
    for (int start = 0; start < 2; ++start) {
        const auto entry = typing_target();
        ASSERT_TRUE(entry->wait_line([](const std::string& l) { return l == "ready"; }, kLimit));
        auto app = launch({"--start-minimized"});
        ASSERT_EQ(report(*app, "index", "model"), Json("ready")) << output(*app);
        const auto found = copies();
        ASSERT_EQ(found.size(), 2u) << output(*app);
        for (const auto& [name, marked] : found) EXPECT_EQ(marked, start == 1) << name << ", start " << start;
        for (const auto& [name, marked] : found)
            testsupport::write_file(model / "optimized" / name / "mark", "");

        apptest::Child player("/usr/bin/paplay", {tone.string()}, {});
        x11test::FakeInput keys;
        ASSERT_TRUE(keys.ok());
        ASSERT_NO_FATAL_FAILURE(dictate_heard(*app, keys, 1s));
        EXPECT_TRUE(entry->wait_line([&](const std::string& l) { return l == expected; }, kLimit))
            << "start " << start << "\n"
            << output(*app);
    }
}

// Under a locale that writes a decimal comma the program writes its numbers for machines as anywhere:
// GTK reads the windows' colours without a parsing error, the HUD hears the level, and the pages get
// the model's state and the clip.
TEST_F(AppProcess, ADecimalCommaLocaleChangesNothingItWrites) {
    const testsupport::ScopedEnv locpath("LOCPATH", std::getenv("LOCPATH"));
    ASSERT_EQ(testsupport::provide_decimal_comma_locale(root_ / "locales"), "");
    env_["LC_ALL"] = testsupport::kDecimalCommaLocale;
    ASSERT_NO_FATAL_FAILURE(start_program({.args = {}}));
    const auto& app = app_;
    ASSERT_NO_FATAL_FAILURE(wait_main_focused(*app));
    ASSERT_NO_FATAL_FAILURE(take_keyboard());
    play_tone();
    dictate_heard(*app, *keys_, 1s);
    const auto clip = nth_report(*app, "index", "event:clip", 1);
    ASSERT_TRUE(clip) << output(*app);
    EXPECT_EQ((*clip)["text"], "the answer is 42");
    for (const auto& line : app->lines())
        EXPECT_EQ(line.find("Theme parsing error"), std::string::npos) << line;
}

// Two dictations back to back, the second begun while the first is still being transcribed (by the slow
// generated model), and the program killed during the second: at the next start both are clips with all
// of their audio. The first's worker must not have removed the second's journal, nor the second's start
// the first's.
TEST_F(AppProcess, BackToBackDictationsSurviveAKill) {
    env_["VELNOR_MODEL_DIR"] = VELNOR_FIXTURE_DIR "/speech/slow";
    ASSERT_NO_FATAL_FAILURE(start_scene({.typing_target = false}));
    const auto& app = app_;
    x11test::FakeInput& keys = *keys_;

    ASSERT_NO_FATAL_FAILURE(dictate_heard(*app, keys, 1s));
    const HeldKey second(keys);  // at once: the first is being transcribed now
    ASSERT_EQ(nth_report(*app, "index", "event:phase", 3), Json("recording"));
    // The second recording's journal holds a second of audio.
    testsupport::wait_until(
        [&] { return journals().size() == 2 && journals().rbegin()->second > 10 + 4 * 16'000; }, kLimit,
        20ms);
    ASSERT_EQ(journals().size(), 2u) << output(*app);
    ASSERT_EQ(stored_clips().size(), 0u) << "the first must still be transcribing when the program dies";
    ::kill(app->pid(), SIGKILL);
    ASSERT_EQ(app->wait_exit(kLimit), -SIGKILL);
    const auto left = journals();
    ASSERT_EQ(left.size(), 2u);

    env_["VELNOR_MODEL_DIR"] = VELNOR_FIXTURE_DIR "/speech/model";
    // The recovery runs before the pages listen: its clips are seen on disk.
    auto again = launch({"--start-minimized"});
    testsupport::wait_until([&] { return journals().empty() && stored_clips().size() >= 2; }, kLimit, 20ms);
    const Json clips = stored_clips();
    ASSERT_EQ(clips.size(), 2u) << output(*again);
    // Newest first; each clip is named as its journal and holds exactly the journal's audio.
    EXPECT_EQ(clips[0]["id"], left.rbegin()->first);
    EXPECT_EQ(clips[1]["id"], left.begin()->first);
    for (const auto& clip : clips) {
        const std::string id = clip["id"].get<std::string>();
        EXPECT_EQ(clip["hasAudio"], true) << id;
        EXPECT_EQ(clip["text"], "the answer is 42") << id;
        const std::uintmax_t samples = (left.at(id) - 10) / 4;
        EXPECT_EQ(fs::file_size(recordings() / (id + ".wav")), 44 + 2 * samples) << id;
    }
    EXPECT_GT(left.begin()->second, 10u + 4 * 16'000) << "the first recording heard its second of tone";
    EXPECT_TRUE(journals().empty());
    EXPECT_TRUE(temporaries().empty());
}

// On a nearly full disk the journals never take the clips' room: every dictation that was not reported
// as not kept is on disk, with its audio, after a kill and a new start; nothing temporary is left.
TEST_F(AppProcess, FullDiskKeepsEveryDictationItDidNotReport) {
    if (!mount_data_dir("3m")) GTEST_SKIP() << "mounting a small file system for the data needs root";
    ASSERT_NO_FATAL_FAILURE(start_program());
    const auto& app = app_;
    // Leave about 400 KB: room for a few WAV files of two and a half seconds.
    struct statvfs fs_info {};
    ASSERT_EQ(::statvfs(data_dir().c_str(), &fs_info), 0);
    const auto free_bytes = static_cast<std::uintmax_t>(fs_info.f_bavail) * fs_info.f_frsize;
    ASSERT_GT(free_bytes, 400'000u);
    std::ofstream(data_dir() / "filler", std::ios::binary) << std::string(free_bytes - 400'000, 'x');

    play_tone();
    ASSERT_NO_FATAL_FAILURE(take_keyboard());
    x11test::FakeInput& keys = *keys_;
    std::vector<std::string> kept, reported;
    for (std::size_t n = 1; n <= 14 && reported.size() < 2; ++n) {
        dictate(*app, keys, n, 2500ms);
        const auto clip = nth_report(*app, "index", "event:clip", n);
        ASSERT_TRUE(clip) << output(*app);
        const std::string id = (*clip)["id"].get<std::string>();
        // The report of a clip not kept comes before the clip itself.
        bool not_kept = false;
        for (std::size_t i = 1; i <= count_reports(*app, "index", "event:clip-not-kept"); ++i) {
            not_kept |= (*nth_report(*app, "index", "event:clip-not-kept", i))["id"] == id;
        }
        if (not_kept) {
            reported.push_back(id);
        } else if ((*clip)["empty"] == false) {  // a clip with no transcript keeps no audio anyway
            kept.push_back(id);
        }
    }
    ASSERT_EQ(::statvfs(data_dir().c_str(), &fs_info), 0);
    ASSERT_EQ(reported.size(), 2u) << "the disk filled up: " << kept.size() << " kept, "
                                   << static_cast<std::uintmax_t>(fs_info.f_bavail) * fs_info.f_frsize
                                   << " bytes free\n"
                                   << output(*app);
    ASSERT_GE(kept.size(), 3u);
    ::kill(app->pid(), SIGKILL);
    ASSERT_EQ(app->wait_exit(kLimit), -SIGKILL);

    auto again = launch({"--start-minimized"});
    ASSERT_EQ(report(*again, "index", "model"), Json("ready")) << output(*again);
    const Json clips = stored_clips();
    for (const std::string& id : kept) {
        const auto it =
            std::find_if(clips.begin(), clips.end(), [&](const Json& c) { return c["id"] == id; });
        ASSERT_NE(it, clips.end()) << id << " was not reported, so it is kept";
        EXPECT_EQ((*it)["hasAudio"], true) << id;
        EXPECT_GT(fs::file_size(recordings() / (id + ".wav")), 44u) << id;
    }
    EXPECT_TRUE(temporaries().empty()) << temporaries().front();
}

// With the data directory read-only a dictation still types its text; the failure is logged once, with
// its cause, and no stored file changes.
TEST_F(AppProcess, ReadOnlyDataDirectoryStillTypesAndChangesNothing) {
    if (!mount_data_dir("4m")) GTEST_SKIP() << "mounting a read-only file system for the data needs root";
    fs::create_directories(recordings());
    const std::string clips_text =
        "[\n  {\n    \"id\": \"r1700000000000000000\",\n    \"text\": \"kept\",\n    \"empty\": false,\n"
        "    \"app\": null,\n    \"hasAudio\": true,\n    \"dur\": \"0:01\",\n    \"createdAt\": "
        "1700000000000\n  }\n]";
    std::ofstream(data_dir() / "clips.json", std::ios::binary) << clips_text;
    std::ofstream(recordings() / "r1700000000000000000.wav", std::ios::binary) << std::string(32'044, '\x01');
    const app::settings::ConfigDir config = root_ / "config" / "com.velnor.app";
    ASSERT_TRUE(app::settings::update(config, [](app::settings::Settings&) {}));
    const std::string settings_text = read_bytes(*config / "settings.json");
    ASSERT_EQ(::mount(nullptr, data_dir().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);

    ASSERT_NO_FATAL_FAILURE(start_scene());
    const auto& entry = entry_;
    const auto& app = app_;
    // Long enough for the generated model to hear words.
    ASSERT_NO_FATAL_FAILURE(dictate_heard(*app, *keys_, 1500ms));
    EXPECT_TRUE(entry->wait_line([](const std::string& l) { return l.rfind("text ", 0) == 0; }, kLimit))
        << "typed although nothing could be stored\n"
        << output(*app);
    const auto clip = nth_report(*app, "index", "event:clip", 1);
    ASSERT_TRUE(clip);
    const std::string id = (*clip)["id"].get<std::string>();
    const auto lines = app->lines();
    const auto not_kept = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("not kept") != std::string::npos && l.rfind("[store] ", 0) == 0;
    });
    EXPECT_EQ(not_kept, 1) << output(*app);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[store] dictation " + id +
                            " not kept: recording: Read-only file system; save clips: Read-only file system"),
              lines.end())
        << output(*app);
    EXPECT_EQ(read_bytes(data_dir() / "clips.json"), clips_text);
    EXPECT_EQ(read_bytes(recordings() / "r1700000000000000000.wav"), std::string(32'044, '\x01'));
    EXPECT_EQ(read_bytes(*config / "settings.json"), settings_text);
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(recordings())) files.push_back(e.path().filename());
    EXPECT_EQ(files, std::vector<std::string>{"r1700000000000000000.wav"});
}

// The main window has the focus and its page inserts a text: the window leaves the screen before the
// typing starts, so the text lands in the other client, the one under the pointer once the window is
// gone (the focus returns to it as a window manager would return it); the main loop answers the page
// meanwhile.
TEST_F(AppProcess, InsertTextTypesIntoTheClientBehindTheMainWindow) {
    ASSERT_NO_FATAL_FAILURE(start_typing_target());
    const auto& entry = entry_;
    const auto target = x_.wait_for(
        "typing-target", [](const auto& f) { return f.viewable; }, kLimit, entry->pid());
    ASSERT_TRUE(target);
    x_.pointer_move(target->x + target->width / 2, target->y + target->height / 2);

    auto app = launch();
    ASSERT_TRUE(report(*app, "index", "loaded")) << output(*app);
    const auto main = x_.wait_for(
        "main", [](const auto& f) { return f.viewable; }, kLimit, app->pid());
    ASSERT_TRUE(main);
    ASSERT_TRUE(testsupport::wait_until([&] { return x_.focused() == main->id; }, kLimit))
        << "the start shows and focuses the main window";

    x11test::FakeInput keys;
    ASSERT_TRUE(keys.ok());
    keys.tap("F8");  // to the focused window: the main page
    const auto inserted = report(*app, "index", "insert_text");
    ASSERT_TRUE(inserted) << output(*app);
    EXPECT_EQ((*inserted)["result"], Json({{"ok", nullptr}}));
    EXPECT_EQ((*inserted)["order"], Json({"version", "insert_text"})) << "the main loop was not held up";
    EXPECT_TRUE(entry->wait_line([&](const std::string& l) { return l == typed_line("typed \u00e9lsewhere"); },
                                 kLimit))
        << "the other client got the text";
    const auto after = x_.find_by_role("main", app->pid());
    EXPECT_TRUE(after && !after->viewable) << "the main window is off screen";
    EXPECT_EQ((*inserted)["stray"], "") << "nothing was typed into the main page";
}

// The shipped build keeps the assistant out of reach: its combo is not grabbed, so the press goes to
// the focused window and starts no recording; the dictation key pressed next does.
TEST_F(AppProcess, AssistantComboDoesNothingWhenSwitchedOff) {
    if (velnor::deployment::kAssistantEnabled) GTEST_SKIP() << "built with the assistant switch on";
    auto app = launch({"--start-minimized"});
    ASSERT_EQ(report(*app, "index", "model"), Json("ready")) << output(*app);
    x11test::KeyRecorderWindow recorder;
    ASSERT_TRUE(recorder.ok());
    recorder.focus();
    x11test::FakeInput keys;
    ASSERT_TRUE(keys.ok());
    keys.down("Alt_L");
    keys.down("Shift_L");
    keys.tap("space");
    keys.up("Shift_L");
    keys.up("Alt_L");
    EXPECT_TRUE(recorder.wait_for_press("space")) << "the focused window gets the combo: nobody grabbed it";

    keys.down("Super_R");
    EXPECT_EQ(report(*app, "hud", "event:phase"), Json("recording")) << output(*app);
    keys.up("Super_R");
    EXPECT_TRUE(app->wait_line(
        [](const std::string& l) {
            const auto j = parse_report(l);
            return j && (*j)["what"] == "event:phase" && (*j)["value"] == "transcribing";
        },
        kLimit));
    const auto lines = app->lines();
    const auto recordings = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        const auto j = parse_report(l);
        return j && (*j)["page"] == "hud" && (*j)["what"] == "event:phase" && (*j)["value"] == "recording";
    });
    EXPECT_EQ(recordings, 1) << "only the dictation key started a recording";
}

// Another client of the instance socket trickles a byte every 1.5 s, and one sends a message nested a
// hundred thousand levels deep: the running program lives on and a real second launch hands over.
TEST_F(AppProcess, ASecondLaunchIsTakenWhileAnotherClientTrickles) {
    auto app = launch({"--start-minimized"});
    ASSERT_TRUE(report(*app, "index", "loaded")) << output(*app);
    const fs::path socket = root_ / "run" / "com.velnor.app.sock";
    const auto connect_raw = [&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << socket;
        return fd;
    };
    const auto framed = [](const std::string& body) {
        std::string out(4, '\0');
        for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((body.size() >> (8 * i)) & 0xff);
        return out + body;
    };

    const int deep = connect_raw();
    const std::string nested = framed(R"({"args":["velnor"],"cwd":"/","x":)" + std::string(100000, '[') +
                                      std::string(100000, ']') + "}");
    EXPECT_EQ(::send(deep, nested.data(), nested.size(), MSG_NOSIGNAL), static_cast<ssize_t>(nested.size()));

    const int trickler = connect_raw();
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        for (const char c : framed(R"({"args":["velnor"],"cwd":"/"})")) {
            if (stop || ::send(trickler, &c, 1, MSG_NOSIGNAL) != 1) return;
            testsupport::wait_until([&] { return stop.load(); }, 1500ms, 10ms);
        }
    });
    std::this_thread::sleep_for(500ms);
    auto second = launch();
    EXPECT_EQ(second->wait_exit(kLimit), 0) << output(*second);
    EXPECT_TRUE(x_.wait_for(
        "main", [](const auto& f) { return f.viewable; }, kLimit, app->pid()))
        << "the running instance took the launch";
    EXPECT_TRUE(app->running()) << output(*app);
    stop = true;
    trickle.join();
    ::close(trickler);
    ::close(deep);
}

TEST_F(AppProcess, StartMinimizedShowsNothingUntilLaunchedAgain) {
    auto app = launch({"--start-minimized"});
    ASSERT_TRUE(report(*app, "index", "loaded")) << output(*app);
    ASSERT_TRUE(report(*app, "hud", "loaded"));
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
