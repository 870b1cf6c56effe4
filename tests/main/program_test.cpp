// The composed program on platform doubles: every page command has a body, the setup step's hooks
// reach the history and the listener, and a dictation runs from the Dictate button to typed text
// through the real speech engine on the generated model.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/dispatcher.hpp"
#include "app/startup.hpp"
#include "app/windows.hpp"
#include "deployment.hpp"
#include "import/audio_files.hpp"
#include "import/import.hpp"
#include "main/program.hpp"
#include "platform/fake/audio_device/fake_audio.hpp"
#include "platform/fake/clipboard/fake_clipboard.hpp"
#include "platform/fake/escape_grab/fake_escape_grab.hpp"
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
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "transcribe/transcribe.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path kModel = testsupport::generated_model_dir();
using testsupport::generated_model_catalog;

using testsupport::fixture_speech;

using testsupport::wait_until;

using testsupport::TempDir;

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

    // The loader emits to the shell when it ends, its last step; the shell must still be there. The
    // state alone is set before that.
    ~Rig() {
        if (!loader_started) return;
        wait_until([&] {
            for (const auto& e : shell.delivered()) {
                if (e.event == "model-status" && e.payload.find("\"ready\"") != std::string::npos)
                    return true;
                if (e.event == "model-status" && e.payload.find("\"failed\"") != std::string::npos)
                    return true;
            }
            return false;
        });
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
        p.open_shortcuts =
            [this](platform::ShortcutHandler handler,
                   platform::EscapeHandler on_escape) -> velnor::Result<platform::ShortcutService> {
            auto made = std::make_shared<platform::fake::FakeGlobalShortcuts>(std::move(handler));
            shortcuts = made.get();
            return platform::ShortcutService{
                made, std::make_shared<platform::fake::FakeEscapeGrab>(std::move(on_escape))};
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
    EXPECT_EQ(rig.shell.exit_code(), 0) << "quit_app ends the application as the item's Quit does";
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
    EXPECT_TRUE(wait_until([&] { return rig.keyboard.running(); }, 10s));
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

// The shipped build: the assistant combo is not registered at start, the pages are told the mode is
// off, and even a registered assistant combo starts nothing (its release still ends a dictation).
TEST(Program, AssistantSwitchedOffRegistersNothingAndAPressStartsNothing) {
    if (velnor::deployment::kAssistantEnabled) GTEST_SKIP() << "built with the assistant switch on";
    Rig rig;
    rig.permissions->microphone = 3;
    ASSERT_TRUE(app::settings::update(
        rig.dir.path() / "config", [](app::settings::Settings& s) { s.dictationHotkey = "\u2325 Space"; }));
    testing::internal::CaptureStderr();
    rig.setup();
    testing::internal::GetCapturedStderr();
    ASSERT_NE(rig.shortcuts, nullptr);
    const platform::HotkeyCombo dictation{platform::HotkeyCombo::alt, platform::HotkeyCombo::space};
    EXPECT_EQ(rig.shortcuts->registered(), std::vector<platform::HotkeyCombo>{dictation})
        << "only the dictation combo";
    EXPECT_FALSE(rig.state->assistant_combo.get().has_value());
    auto settings = rig.call("get_settings");
    ASSERT_TRUE(settings.second && *settings.second);
    EXPECT_EQ((**settings.second)["assistantEnabled"], false);

    auto set = rig.call("set_assistant_hotkey", {{"combo", "\u2325 \u21e7 Space"}});
    ASSERT_TRUE(set.second && *set.second) << set.second->error();
    const platform::HotkeyCombo assistant{
        static_cast<std::uint8_t>(platform::HotkeyCombo::alt | platform::HotkeyCombo::shift),
        platform::HotkeyCombo::space};
    ASSERT_TRUE(rig.shortcuts->trigger(assistant, platform::ShortcutState::Pressed));
    EXPECT_FALSE(rig.state->is_recording.load());
    EXPECT_FALSE(rig.state->assistant_mode.get());
    EXPECT_FALSE(rig.shell.window("hud")->visible);
    EXPECT_TRUE(rig.events_named("phase").empty());
    ASSERT_TRUE(rig.shortcuts->trigger(assistant, platform::ShortcutState::Released));

    // A dictation started by its own combo ends on the assistant combo's release (hold mode).
    ASSERT_TRUE(rig.shortcuts->trigger(dictation, platform::ShortcutState::Pressed));
    EXPECT_TRUE(rig.state->is_recording.load());
    ASSERT_TRUE(rig.shortcuts->trigger(assistant, platform::ShortcutState::Released));
    EXPECT_FALSE(rig.state->is_recording.load());
    EXPECT_TRUE(wait_until([&] { return !rig.events_named("clip").empty(); })) << "the dictation worker ran";
}

// What the generated model makes of `samples` on an engine of its own.
std::string reference_text(std::vector<float> samples) {
    transcribe::Engine reference(generated_model_catalog());
    testing::internal::CaptureStderr();
    reference.load(kModel, false, {});
    testing::internal::GetCapturedStderr();
    return reference.transcribe(std::move(samples));
}

// The microphone hears `speech`; the model is loaded.
void ready_to_dictate(Rig& rig, const std::vector<float>& speech) {
    rig.permissions->microphone = 3;
    rig.audio->set_input(platform::StreamConfig{16000, 1, platform::SampleFormat::F32});
    std::vector<std::byte> block(speech.size() * sizeof(float));
    std::memcpy(block.data(), speech.data(), block.size());
    rig.audio->script_blocks({block});
    rig.setup();
    ASSERT_TRUE(wait_until([&] {
        auto s = rig.call("model_status");
        return s.second && *s.second && **s.second == "ready";
    }));
}

struct Dictated {
    bool clipped = false;  // the clip event came
    bool typed = false;    // and text was typed, the worker's last step
    std::string log;
};

// Sets up the program with the microphone hearing `speech` and dictates once through the Dictate
// button, standard error captured.
Dictated dictate(Rig& rig, const std::vector<float>& speech) {
    testing::internal::CaptureStderr();
    ready_to_dictate(rig, speech);
    rig.call("start_dictation");
    EXPECT_TRUE(rig.state->is_recording.load());
    EXPECT_TRUE(rig.shell.window("hud")->visible);
    EXPECT_TRUE(wait_until([&] { return rig.audio->blocks_delivered() >= 1; }, 10s));
    rig.audio->wait_idle();
    rig.call("stop_dictation");
    Dictated out;
    out.clipped = wait_until([&] { return !rig.events_named("clip").empty(); });
    out.typed = out.clipped && wait_until([&] { return !rig.keystrokes.batches().empty(); }, 10s);
    // The HUD's delayed hide is the dictation's last use of the shell, which goes with the rig.
    EXPECT_TRUE(wait_until([&] { return !rig.events_named("hud-close").empty(); }, 10s));
    out.log = testing::internal::GetCapturedStderr();
    return out;
}

std::string typed_text(const Rig& rig) {
    std::string typed;
    for (const auto& batch : rig.keystrokes.batches()) typed += batch.text;
    return typed;
}

// A dictation of `seconds`: the speech again and again with a second of silence after each.
std::vector<float> long_dictation(double seconds) {
    return testsupport::repeated_speech(static_cast<std::size_t>(seconds * 16000));
}

// What the program types for `speech`: the generated model's text, chunk by chunk as an import cuts it.
std::string reference_chunked_text(const std::vector<float>& speech) {
    std::string joined;
    for (const auto& [begin, end] : transcribe::chunk_bounds(speech, 16000)) {
        const std::string text =
            reference_text(std::vector<float>(speech.begin() + static_cast<std::ptrdiff_t>(begin),
                                              speech.begin() + static_cast<std::ptrdiff_t>(end)));
        if (!text.empty()) joined += (joined.empty() ? "" : " ") + text;
    }
    return joined;
}

class ProgramDictation : public testing::TestWithParam<double> {};

// Dictations of a few seconds and of 70 s (two chunks of an import) from the Dictate button to typed text.
TEST_P(ProgramDictation, FromTheButtonToTypedText) {
    const std::vector<float> speech = GetParam() == 0 ? fixture_speech() : long_dictation(GetParam());
    ASSERT_FALSE(speech.empty());
    const std::string expected = reference_chunked_text(speech);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(transcribe::chunk_bounds(speech, 16000).size(), GetParam() > 65 ? 2u : 1u);

    Rig rig;
    const Dictated done = dictate(rig, speech);
    ASSERT_TRUE(done.clipped && done.typed)
        << done.log << (done.clipped ? rig.events_named("clip").front().payload : "");

    const auto clip = nlohmann::json::parse(rig.events_named("clip").front().payload);
    EXPECT_EQ(clip["text"], expected);
    EXPECT_EQ(clip["app"], "Text Editor");
    EXPECT_EQ(clip["hasAudio"], true);
    const auto stored = store::load_clips(rig.dir.path() / "data");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].id, clip["id"]);
    EXPECT_TRUE(fs::exists(rig.dir.path() / "data" / "recordings" / (stored[0].id + ".wav")));
    EXPECT_EQ(typed_text(rig), expected);
    EXPECT_EQ(clip["dur"], store::dur_text(speech.size()));
    EXPECT_TRUE(wait_until([&] { return !rig.shell.window("hud")->visible; }, 5s));
}

INSTANTIATE_TEST_SUITE_P(Lengths, ProgramDictation, testing::Values(0.0, 70.0),
                         [](const testing::TestParamInfo<double>& p) {
                             return p.param == 0 ? std::string("short") : std::to_string(int(p.param)) + "s";
                         });

// The microphone delivers NaN and infinite samples among the speech: they count as silence, and the
// typed text is what the same speech with zeros there gives.
TEST(Program, NonFiniteSamplesInADictationCountAsSilence) {
    std::vector<float> hostile = fixture_speech();
    std::vector<float> zeroed = hostile;
    for (std::size_t i = 0; i < 200; ++i) {
        const std::size_t at = (i * 7919) % hostile.size();
        hostile[at] = i % 3 == 0 ? std::nanf("") : i % 3 == 1 ? INFINITY : -INFINITY;
        zeroed[at] = 0.0F;
    }
    const std::string expected = reference_text(zeroed);
    ASSERT_FALSE(expected.empty());

    Rig rig;
    const Dictated done = dictate(rig, hostile);
    ASSERT_TRUE(done.clipped && done.typed) << done.log;
    EXPECT_EQ(typed_text(rig), expected);
}

// A history that no longer reads is kept aside at start; the next dictation starts a new one and
// the old bytes stay beside it.
TEST(Program, DictationAfterAnUnreadableHistoryKeepsTheOldOne) {
    const std::vector<float> speech = fixture_speech();
    store::ClipRecord older{"r1", "older", std::nullopt, false, std::nullopt, false, "0:01", 1000};
    const std::string whole = store::clips_file_text({older, older});
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"truncated", whole.substr(0, whole.size() - 7)},
        {"garbage", std::string("\0\x13\xff garbage {[", 14)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        const fs::path data = rig.dir.path() / "data";
        fs::create_directories(data);
        std::ofstream(data / "clips.json", std::ios::binary) << c.bytes;
        const Dictated done = dictate(rig, speech);
        ASSERT_TRUE(done.clipped && done.typed) << done.log;
        EXPECT_NE(done.log.find("[store] " + (data / "clips.json").string() + " failed to parse ("),
                  std::string::npos)
            << done.log;
        EXPECT_NE(done.log.find("; backing up to clips.json.corrupt\n"), std::string::npos) << done.log;

        EXPECT_EQ(importtest::read_bytes(data / "clips.json.corrupt"), c.bytes);
        const auto stored = store::load_clips(data);
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].id, nlohmann::json::parse(rig.events_named("clip").front().payload)["id"]);
    }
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
    ASSERT_TRUE(
        wait_until([&] { return rig.state->speech_engine->state() == transcribe::ModelState::Ready; }));
    auto started = rig.call("import_file", {{"path", file.string()}});
    ASSERT_TRUE(started.second && *started.second) << started.second->error();
    auto again = rig.call("import_file", {{"path", file.string()}});
    ASSERT_TRUE(again.second);
    // One import at a time: the second is refused while the first runs, or runs after it.
    const std::size_t clips_expected = *again.second ? 2 : 1;
    if (!*again.second) {
        EXPECT_EQ(again.second->error(), "another file is still transcribing");
    }
    const bool clipped = wait_until([&] { return rig.events_named("clip").size() == clips_expected; });
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(clipped) << log;

    const auto clip = nlohmann::json::parse(rig.events_named("clip").front().payload);
    EXPECT_EQ(clip["text"], expected);
    EXPECT_EQ(clip["app"], "Memo.wav");
    const auto statuses = rig.events_named("import-status");
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(nlohmann::json::parse(statuses.front().payload)["phase"], "decoding");
    EXPECT_TRUE(wait_until([&] { return !rig.state->importing.load(); }, 10s));
    EXPECT_EQ(store::load_clips(rig.dir.path() / "data").front().id, clip["id"]);
}

// Damaged and hostile files dropped on the page: each import ends in its error status (or the clip of
// what could be decoded), clips.json keeps its content through every refusal, and the program answers
// the page's next command.
TEST(Program, HostileImportsEndInTheirErrorAndTheProgramAnswersOn) {
    Rig rig;
    const auto files = importtest::make_hostile_files(rig.dir.path());
    testing::internal::CaptureStderr();
    rig.setup();
    ASSERT_TRUE(
        wait_until([&] { return rig.state->speech_engine->state() == transcribe::ModelState::Ready; }));
    const fs::path history = rig.dir.path() / "data" / "clips.json";
    std::size_t clips = 0;
    for (const auto& f : files) {
        const std::string before = fs::exists(history) ? importtest::read_bytes(history) : "";
        const std::size_t statuses = rig.events_named("import-status").size();
        auto started = rig.call("import_file", {{"path", (rig.dir.path() / f.name).string()}});
        ASSERT_TRUE(started.second && *started.second) << f.name;
        ASSERT_TRUE(wait_until([&] { return !rig.state->importing.load(); }, 60s)) << f.name;
        const auto events = rig.events_named("import-status");
        ASSERT_GT(events.size(), statuses) << f.name;
        const auto last = nlohmann::json::parse(events.back().payload);
        auto answer = rig.call("get_clips");
        ASSERT_TRUE(answer.second && *answer.second) << f.name;
        if (f.error.empty()) {
            EXPECT_EQ(last["phase"], "done") << f.name;
            ++clips;
            EXPECT_EQ((**answer.second)[0]["dur"], f.dur) << f.name;
        } else {
            EXPECT_EQ(last["phase"], "error") << f.name;
            EXPECT_EQ(last["error"].get<std::string>().rfind(f.error, 0), 0u)
                << f.name << ": " << last["error"];
            EXPECT_EQ(fs::exists(history) ? importtest::read_bytes(history) : "", before) << f.name;
        }
        EXPECT_EQ((*answer.second)->size(), clips) << f.name;
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(store::load_clips(rig.dir.path() / "data").size(), clips);
}

}  // namespace
