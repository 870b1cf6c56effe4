// The composed program on platform doubles: every page command has a body, the setup step's hooks
// reach the history and the listener, and a dictation runs from the Dictate button to typed text
// through the real speech engine on the generated model.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/startup.hpp"
#include "app/windows.hpp"
#include "main/program.hpp"
#include "platform/fake/audio_device/fake_audio.hpp"
#include "platform/fake/clipboard/fake_clipboard.hpp"
#include "platform/fake/global_shortcuts/fake_global_shortcuts.hpp"
#include "platform/fake/keyboard_tap/fake_keyboard_tap.hpp"
#include "platform/fake/keystrokes/fake_keystrokes.hpp"
#include "platform/fake/login_item/fake_login_item.hpp"
#include "platform/fake/permissions/fake_permissions.hpp"
#include "platform/fake/shell/fake_shell.hpp"
#include "platform/fake/updater/fake_updater.hpp"
#include "platform/fake/url_opener/fake_url_opener.hpp"
#include "store/clips.hpp"
#include "store/wav.hpp"
#include "support/generated_model.hpp"
#include "support/wait.hpp"
#include "transcribe/transcribe.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path kModel = testsupport::generated_model_dir();
using testsupport::generated_model_catalog;

std::vector<float> fixture_speech() {
    std::ifstream in(fs::path(VELNOR_FIXTURE_DIR) / "speech" / "speech.f32", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

using testsupport::wait_for;

class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "velnor-program-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// The program composed over doubles, with the shell's table windows in place.
struct Rig {
    TempDir dir;
    std::shared_ptr<platform::fake::FakeAudio> audio = platform::fake::FakeAudio::create();
    std::shared_ptr<platform::FakeLoginItem> login = std::make_shared<platform::FakeLoginItem>();
    std::shared_ptr<platform::FakeUrlOpener> opener = std::make_shared<platform::FakeUrlOpener>();
    std::shared_ptr<platform::FakePermissions> permissions = std::make_shared<platform::FakePermissions>();
    std::shared_ptr<platform::FakeUpdateScript> updates = std::make_shared<platform::FakeUpdateScript>();
    std::shared_ptr<platform::fake::FakeClipboard> clipboard =
        std::make_shared<platform::fake::FakeClipboard>();
    platform::fake::FakeKeystrokes keystrokes;
    platform::fake::FakeKeyboardSource keyboard;
    platform::fake::FakeGlobalShortcuts* shortcuts = nullptr;
    platform::fake::FakeShell shell;
    platform::fake::FakeTray tray;
    app::Services services;
    std::shared_ptr<app::AppState> state;
    platform::InvokeHandler invoke;
    bool loader_started = false;

    // The loader emits to the shell when it ends; the shell must still be there.
    ~Rig() {
        if (loader_started)
            wait_for([&] { return state->speech_engine->state() != transcribe::ModelState::Loading; });
    }

    Rig() {
        // Nothing reaches the home directory, and the model is never downloaded.
        ::setenv("XDG_DATA_HOME", (dir.path() / "xdg-data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir.path() / "xdg-config").c_str(), 1);
        ::setenv("VELNOR_MODEL_DIR", kModel.c_str(), 1);
        velnor::program::Platform p;
        p.audio_host = [a = audio] { return a->host(); };
        p.login_item = login;
        p.url_opener = opener;
        p.permissions = permissions;
        p.updater = [u = updates]() -> velnor::Result<std::unique_ptr<platform::Updater>> {
            return std::unique_ptr<platform::Updater>(std::make_unique<platform::FakeUpdater>(u));
        };
        p.update_service = false;
        p.clipboard = clipboard;
        p.keystrokes = keystrokes.opener();
        p.keyboard_tap = keyboard.factory();
        p.front_application = [] { return std::optional<std::string>("Text Editor"); };
        p.open_shortcuts = [this](platform::ShortcutHandler handler)
            -> velnor::Result<std::unique_ptr<platform::GlobalShortcuts>> {
            auto made = std::make_unique<platform::fake::FakeGlobalShortcuts>(std::move(handler));
            shortcuts = made.get();
            return std::unique_ptr<platform::GlobalShortcuts>(std::move(made));
        };
        velnor::program::compose(services, std::move(p), {dir.path() / "config", dir.path() / "data"});
        state = app::make_state(services.make_audio_host(), generated_model_catalog());
        for (const auto& w : app::window_table()) EXPECT_TRUE(shell.create_window(w));
        invoke = services.make_invoke_handler(shell, state);
    }

    // Handled or not, and the reply when it came before the call returned (async ones answer later,
    // from the worker pool).
    std::pair<bool, std::optional<velnor::Result<nlohmann::ordered_json>>> call(
        const std::string& command, nlohmann::ordered_json args = nlohmann::ordered_json::object()) {
        struct Answer {
            std::mutex mutex;
            std::optional<velnor::Result<nlohmann::ordered_json>> value;
        };
        auto answer = std::make_shared<Answer>();
        platform::Reply reply([answer](velnor::Result<nlohmann::ordered_json> r) {
            std::lock_guard lock(answer->mutex);
            answer->value = std::move(r);
        });
        const bool handled = invoke(platform::Invocation{"main", command, std::move(args)}, reply);
        std::lock_guard lock(answer->mutex);
        return {handled, answer->value};
    }

    void setup() {
        loader_started = true;
        app::setup(shell, state, services, {"velnor"}, &tray);
    }

    std::vector<velnor::RecordedEvent> events_named(const std::string& name) const {
        std::vector<velnor::RecordedEvent> found;
        for (auto& e : shell.delivered())
            if (e.event == name) found.push_back(e);
        return found;
    }
};

TEST(Program, EveryCommandOfTheTableHasABody) {
    Rig rig;
    for (const auto& command : app::command_table()) {
        nlohmann::ordered_json args = nlohmann::ordered_json::object();
        if (command.arg == app::ArgKind::Text) args[std::string(command.key)] = "";
        if (command.arg == app::ArgKind::Flag) args[std::string(command.key)] = false;
        // Commands that would open something or start a recording are answered, not run, here.
        if (command.name == "insert_text" || command.name == "open_feedback") continue;
        EXPECT_TRUE(rig.call(std::string(command.name), args).first) << command.name;
    }
    rig.loader_started = true;  // by retry_model
    EXPECT_FALSE(rig.call("get_setting").first);
    auto status = rig.call("model_status");
    ASSERT_TRUE(status.second && *status.second);
    EXPECT_EQ(**status.second, "loading");
}

TEST(Program, SetupLoadsTheHistoryAndStartsTheListenerWhenTrusted) {
    Rig rig;
    store::ClipRecord older{"r1", "older", std::nullopt, false, std::nullopt, false, "0:01", 1000};
    store::ClipRecord newer{"r2", "newer", std::nullopt, false, std::string("Mail"), false, "0:02", 2000};
    fs::create_directories(rig.dir.path() / "data");
    std::ofstream(rig.dir.path() / "data" / "clips.json") << store::clips_file_text({newer, older});
    rig.permissions->accessibility = true;
    testing::internal::CaptureStderr();
    rig.setup();
    testing::internal::GetCapturedStderr();

    auto clips = rig.call("get_clips");
    ASSERT_TRUE(clips.second && *clips.second);
    ASSERT_EQ((*clips.second)->size(), 2u);
    EXPECT_EQ((**clips.second)[0]["id"], "r2");
    EXPECT_TRUE(rig.login->enabled());  // a fresh install runs at login
    EXPECT_TRUE(wait_for([&] { return rig.keyboard.running(); }, 10s));
    EXPECT_TRUE(rig.state->modkey_running.load());

    // A recorded shortcut replaces the modifier-only trigger and is stored.
    auto set = rig.call("set_hotkey", {{"combo", "\u2325 Space"}});
    ASSERT_TRUE(set.second && *set.second) << set.second->error();
    ASSERT_NE(rig.shortcuts, nullptr);
    EXPECT_EQ(rig.shortcuts->registered().size(), 1u);
    auto settings = rig.call("get_settings");
    EXPECT_EQ((**settings.second)["dictationHotkey"], "\u2325 Space");

    rig.call("delete_recording", {{"id", "r2"}});
    EXPECT_EQ(store::load_clips(rig.dir.path() / "data").size(), 1u);
}

// What the generated model makes of `samples` on an engine of its own.
std::string reference_text(std::vector<float> samples) {
    transcribe::Engine reference(generated_model_catalog());
    testing::internal::CaptureStderr();
    reference.load(kModel, false, {});
    testing::internal::GetCapturedStderr();
    return reference.transcribe(std::move(samples));
}

TEST(Program, DictationFromTheButtonToTypedText) {
    const std::vector<float> speech = fixture_speech();
    ASSERT_FALSE(speech.empty());
    const std::string expected = reference_text(speech);
    ASSERT_FALSE(expected.empty());

    Rig rig;
    rig.permissions->microphone = 3;
    rig.audio->set_input(platform::StreamConfig{16000, 1, platform::SampleFormat::F32});
    std::vector<std::byte> block(speech.size() * sizeof(float));
    std::memcpy(block.data(), speech.data(), block.size());
    rig.audio->script_blocks({block});

    testing::internal::CaptureStderr();
    rig.setup();
    ASSERT_TRUE(wait_for([&] {
        auto s = rig.call("model_status");
        return s.second && *s.second && **s.second == "ready";
    }));

    rig.call("start_dictation");
    ASSERT_TRUE(rig.state->is_recording.load());
    EXPECT_TRUE(rig.shell.window("hud")->visible);
    ASSERT_TRUE(wait_for([&] { return rig.audio->blocks_delivered() >= 1; }, 10s));
    rig.audio->wait_idle();
    rig.call("stop_dictation");
    const bool clipped = wait_for([&] { return !rig.events_named("clip").empty(); });
    const bool typed_any = clipped && wait_for([&] { return !rig.keystrokes.batches().empty(); }, 10s);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(clipped && typed_any) << log << (clipped ? rig.events_named("clip").front().payload : "");

    const auto clip = nlohmann::json::parse(rig.events_named("clip").front().payload);
    EXPECT_EQ(clip["text"], expected);
    EXPECT_EQ(clip["app"], "Text Editor");
    EXPECT_EQ(clip["hasAudio"], true);
    const auto stored = store::load_clips(rig.dir.path() / "data");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].id, clip["id"]);
    EXPECT_TRUE(fs::exists(rig.dir.path() / "data" / "recordings" / (stored[0].id + ".wav")));
    std::string typed;
    for (const auto& batch : rig.keystrokes.batches()) typed += batch.text;
    EXPECT_EQ(typed, expected);
    EXPECT_TRUE(wait_for([&] { return !rig.shell.window("hud")->visible; }, 5s));
}

TEST(Program, ImportThroughThePageCommand) {
    std::vector<float> speech = fixture_speech();
    auto wav = store::encode_wav(speech);
    ASSERT_TRUE(wav);
    // The file holds 16-bit samples: the reference hears the same.
    for (float& x : speech) x = store::wav_sample_to_f32(store::wav_sample_from_f32(x));
    const std::string expected = reference_text(speech);

    Rig rig;
    const fs::path file = rig.dir.path() / "Memo.wav";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(wav->data()), static_cast<std::streamsize>(wav->size()));
    testing::internal::CaptureStderr();
    rig.setup();
    ASSERT_TRUE(wait_for([&] { return rig.state->speech_engine->state() == transcribe::ModelState::Ready; }));
    auto started = rig.call("import_file", {{"path", file.string()}});
    ASSERT_TRUE(started.second && *started.second) << started.second->error();
    auto again = rig.call("import_file", {{"path", file.string()}});
    ASSERT_TRUE(again.second);
    // One import at a time: the second is refused while the first runs, or runs after it.
    const std::size_t clips_expected = *again.second ? 2 : 1;
    if (!*again.second) {
        EXPECT_EQ(again.second->error(), "another file is still transcribing");
    }
    const bool clipped = wait_for([&] { return rig.events_named("clip").size() == clips_expected; });
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(clipped) << log;

    const auto clip = nlohmann::json::parse(rig.events_named("clip").front().payload);
    EXPECT_EQ(clip["text"], expected);
    EXPECT_EQ(clip["app"], "Memo.wav");
    const auto statuses = rig.events_named("import-status");
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(nlohmann::json::parse(statuses.front().payload)["phase"], "decoding");
    EXPECT_TRUE(wait_for([&] { return !rig.state->importing.load(); }, 10s));
    EXPECT_EQ(store::load_clips(rig.dir.path() / "data").front().id, clip["id"]);
}

}  // namespace
