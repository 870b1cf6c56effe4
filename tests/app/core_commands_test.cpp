/*
 * Exercises the core command handlers through a dispatcher built over fake login item, URL opener,
 * permissions and updater script, with telemetry whose posts are captured in a list. Each test
 * gets a fresh scratch config directory, calls commands by name with JSON arguments and compares
 * the outcome text exactly. Telemetry posts come from sender threads, so sent() and TearDown wait
 * until none is in flight before the list is read or the fixture is destroyed.
 */
#include "app/core_commands.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "platform/fake/login_item/fake_login_item.hpp"
#include "platform/fake/permissions/fake_permissions.hpp"
#include "platform/fake/updater/fake_updater.hpp"
#include "platform/fake/url_opener/fake_url_opener.hpp"
#include "replies.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

using apptest::Outcome;
using velnor::Json;
namespace settings = app::settings;

// One captured telemetry post, as the sender handed it over.
struct Posted {
    std::string endpoint;
    std::string body;
};

class CoreCommands : public ::testing::Test {
  protected:
    testsupport::TempDir scratch;
    // Lies under the scratch directory and is not created by reading, as the fresh-install test
    // checks.
    settings::ConfigDir dir = scratch / "com.velnor.app";
    platform::FakeLoginItem login_item;
    platform::FakeUrlOpener opener;
    platform::FakePermissions permissions;
    std::shared_ptr<platform::FakeUpdateScript> update_script =
        std::make_shared<platform::FakeUpdateScript>();
    // Guards posted, which sender threads fill while the test thread reads it.
    std::mutex posted_mutex;
    std::vector<Posted> posted;
    // The post function records endpoint and body instead of sending them anywhere.
    app::telemetry::Telemetry telemetry{dir, [this](const std::string& endpoint, const std::string& body) {
                                            std::lock_guard lock(posted_mutex);
                                            posted.push_back({endpoint, body});
                                        }};
    std::unique_ptr<app::Dispatcher> d;

    void SetUp() override { d = make_dispatcher(dir); }
    // The dispatcher goes first, then in-flight sends are awaited, so no sender thread writes into
    // posted after the fixture's members are gone.
    void TearDown() override {
        d.reset();
        wait_for_events();
    }

    std::unique_ptr<app::Dispatcher> make_dispatcher(const settings::ConfigDir& config) {
        auto dispatcher = std::make_unique<app::Dispatcher>();
        const app::CoreServices services{
            config, login_item, opener, permissions, platform::fake_updater_source(update_script), telemetry};
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
        // returning void.
        EXPECT_TRUE(app::register_core_commands(*dispatcher, services));
        return dispatcher;
    }

    void wait_for_events() {
        // Polls every millisecond, for up to 60 seconds.
        testsupport::wait_until([&] { return telemetry.in_flight() == 0; }, std::chrono::seconds(60),
                                std::chrono::milliseconds(1));
    }
    std::vector<Posted> sent() {
        wait_for_events();
        std::lock_guard lock(posted_mutex);
        return posted;
    }
    Outcome call(const std::string& name, const Json& args = Json::object()) {
        return apptest::call(*d, name, args);
    }
    Outcome call_logged(const std::string& name, std::string& log, const Json& args = Json::object()) {
        ::testing::internal::CaptureStderr();
        Outcome outcome = call(name, args);
        log = ::testing::internal::GetCapturedStderr();
        return outcome;
    }
};

// The exact get_settings answer with nothing stored: its key order and every default. The proxy
// URL comes from the settings default, so the test follows whatever that is.
std::string fresh_view() {
    const std::string url = Json(settings::default_proxy_url()).dump();
    return "{\"proxyUrl\":" + url +
           ",\"assistantHotkey\":\"\u2325 \u21e7 Space\",\"dictationHotkey\":\"Right "
           "\u2318\",\"assistantEnabled\":false,"
           "\"telemetryEnabled\":false,\"cleanupEnabled\":false,\"toggleMode\":false,\"runOnStartup\":true,"
           "\"startMinimized\":true,\"dev\":false}";
}

TEST_F(CoreCommands, GetSettingsOnAFreshInstallation) {
    const Outcome outcome = call("get_settings");
    ASSERT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.text, fresh_view());
    EXPECT_FALSE(std::filesystem::exists(*dir)) << "reading writes nothing";
}

TEST_F(CoreCommands, GetSettingsShowsStoredValuesButNeverTheIdentifiers) {
    testsupport::write_file(
        *settings::settings_path(dir),
        R"({"dictationHotkey": "\u2325 Space", "assistantHotkey": "\u2318 A", "toggleMode": true,
                            "cleanupEnabled": true, "installId": "secret", "instanceId": "i", "telemetryChannel": "beta",
                            "telemetryEnabled": true, "startMinimized": false})");
    const Outcome outcome = call("get_settings");
    ASSERT_TRUE(outcome.ok);
    const Json view = Json::parse(outcome.text);
    EXPECT_EQ(view["dictationHotkey"], "\u2325 Space");
    EXPECT_EQ(view["assistantHotkey"], "\u2318 A");
    EXPECT_EQ(view["toggleMode"], true);
    EXPECT_EQ(view["cleanupEnabled"], true);
    EXPECT_EQ(view["telemetryEnabled"], true);
    EXPECT_EQ(view["startMinimized"], false);
    // Not stored in the file, so it shows its default.
    EXPECT_EQ(view["runOnStartup"], true);
    // Ten keys, the same set as the fresh view: none of the stored identifiers or the channel is
    // added.
    EXPECT_EQ(view.size(), 10u);
    EXPECT_EQ(outcome.text.find("secret"), std::string::npos);
    EXPECT_EQ(outcome.text.find("beta"), std::string::npos);
}

// The composition says which trigger serves; the view shows that, given the stored text.
TEST_F(CoreCommands, GetSettingsShowsTheTriggerThatServes) {
    testsupport::write_file(*settings::settings_path(dir), R"({"dictationHotkey": "Hyper Meta Q"})");
    auto dispatcher = std::make_unique<app::Dispatcher>();
    std::vector<std::string> asked;
    // A seventh service: a function from the stored hotkey text to the text the view shows.
    app::CoreServices services{dir,
                               login_item,
                               opener,
                               permissions,
                               platform::fake_updater_source(update_script),
                               telemetry,
                               [&asked](const std::string& stored) {
                                   asked.push_back(stored);
                                   return std::string("⌥ Space");
                               }};
    ASSERT_TRUE(app::register_core_commands(*dispatcher, services));
    const Outcome outcome = apptest::call(*dispatcher, "get_settings", Json::object());
    ASSERT_TRUE(outcome.ok);
    EXPECT_EQ(Json::parse(outcome.text)["dictationHotkey"], "⌥ Space");
    // Asked exactly once per get_settings, with the text as stored.
    EXPECT_EQ(asked, std::vector<std::string>{"Hyper Meta Q"});
    // The fixture's dispatcher has no such function, so its view shows the stored text unchanged.
    EXPECT_EQ(Json::parse(call("get_settings").text)["dictationHotkey"], "Hyper Meta Q")
        << "without the composition's answer, the stored text";
}

TEST_F(CoreCommands, RunOnStartupSwitchesTheLoginItemAfterSaving) {
    // Enabled first, so that switching it off is a visible change.
    ASSERT_TRUE(login_item.enable());
    Outcome outcome = call("set_run_on_startup", Json::parse(R"({"enabled": false})"));
    EXPECT_TRUE(outcome.ok) << outcome.text;
    EXPECT_FALSE(login_item.enabled());
    Json view = Json::parse(call("get_settings").text);
    EXPECT_EQ(view["runOnStartup"], false);
    EXPECT_EQ(view["startMinimized"], true);

    // With the login item failing, the command fails with its message, yet the setting was saved
    // before the switch was tried.
    login_item.fail_with("autostart entry cannot be written");
    outcome = call("set_run_on_startup", Json::parse(R"({"enabled": true})"));
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.text, "autostart entry cannot be written");
    view = Json::parse(call("get_settings").text);
    EXPECT_EQ(view["runOnStartup"], true) << "the stored setting keeps the new value";
}

TEST_F(CoreCommands, SettingCommandsReportTheStoreErrorAndLeaveTheLoginItemAlone) {
    // A dispatcher with no config directory: every setter fails with "no config dir", the login
    // item sees no change and telemetry posts nothing.
    auto unresolvable = make_dispatcher(std::nullopt);
    for (const auto& [name, args] :
         {std::pair<std::string, Json>{"set_start_minimized", Json::parse(R"({"enabled": false})")},
          {"set_run_on_startup", Json::parse(R"({"enabled": true})")},
          {"set_telemetry", Json::parse(R"({"enabled": true})")},
          {"set_proxy_url", Json::parse(R"({"url": "wss://x"})")}}) {
        const Outcome outcome = apptest::call(*unresolvable, name, args);
        EXPECT_FALSE(outcome.ok) << name;
        EXPECT_EQ(outcome.text, "no config dir") << name;
    }
    EXPECT_EQ(login_item.changes(), 0);
    EXPECT_TRUE(sent().empty());
}

TEST_F(CoreCommands, StartMinimizedIsStored) {
    ASSERT_TRUE(call("set_start_minimized", Json::parse(R"({"enabled": false})")).ok);
    // Only the setting touched is stored; runOnStartup stays absent rather than taking its
    // default.
    EXPECT_EQ(settings::load(dir).startMinimized, std::optional<bool>(false));
    EXPECT_EQ(settings::load(dir).runOnStartup, std::nullopt);
}

TEST_F(CoreCommands, ProxyUrlIsStoredTrimmedAndAnInsecureOneIsReplacedWhereUsed) {
    // Leading spaces and a trailing no-break space (U+00A0) are trimmed before storing.
    ASSERT_TRUE(call("set_proxy_url", Json::parse(R"({"url": "  ws://example.test/ \u00a0"})")).ok);
    EXPECT_EQ(settings::load(dir).proxyUrl, "ws://example.test/");
    std::string log;
    // The insecure URL stays stored, but the view falls back to the default and logs one line
    // saying why.
    const Outcome outcome = call_logged("get_settings", log);
    EXPECT_EQ(outcome.text, fresh_view());
    EXPECT_EQ(log, "[settings] ignoring insecure proxy_url (needs wss://; ws:// only for localhost)\n");

    ASSERT_TRUE(call("set_proxy_url", Json::parse(R"({"url": "ws://localhost:8787/"})")).ok);
    EXPECT_EQ(Json::parse(call("get_settings").text)["proxyUrl"], "ws://localhost:8787/");
}

TEST_F(CoreCommands, TelemetrySendsLaunchOnEveryEnablingWithOneInstallId) {
    // The expected endpoint below follows from this proxy URL.
    ASSERT_TRUE(call("set_proxy_url", Json::parse(R"({"url": "ws://localhost:8787/"})")).ok);
    ASSERT_TRUE(call("set_telemetry", Json::parse(R"({"enabled": true})")).ok);
    // The install id is created on the first enabling.
    const std::string id = settings::load(dir).installId;
    ASSERT_EQ(id.size(), 36u);
    // Enabling again keeps the same id but sends a second launch event.
    ASSERT_TRUE(call("set_telemetry", Json::parse(R"({"enabled": true})")).ok);
    EXPECT_EQ(settings::load(dir).installId, id);

    const auto events = sent();
    ASSERT_EQ(events.size(), 2u);
    // Both launch bodies are identical: keys in alphabetical order, empty channel, the same id.
    const std::string body =
        R"({"appVersion":"0.2.16","channel":"","id":")" + id + R"(","os":"linux","type":"launch"})";
    for (const Posted& p : events) {
        EXPECT_EQ(p.endpoint, "http://localhost:8787/event");
        EXPECT_EQ(p.body, body);
    }

    ASSERT_TRUE(call("set_telemetry", Json::parse(R"({"enabled": false})")).ok);
    // Switching off clears the install id.
    EXPECT_EQ(settings::load(dir).installId, "");
    EXPECT_EQ(sent().size(), 2u) << "switching off sends nothing";

    // A non-boolean value is refused and telemetry stays off.
    EXPECT_FALSE(call("set_telemetry", Json::parse(R"({"enabled": 1})")).ok);
    EXPECT_FALSE(settings::load(dir).telemetryEnabled);
}

TEST_F(CoreCommands, PermissionCommandsAnswerFromTheSystem) {
    struct Case {
        int authorization;
        std::string status;
    };
    // Raw authorization codes: 3 is authorized, 1 and 2 are denied, and 0 and every other value,
    // negative or out of range, are undetermined.
    const Case cases[] = {{3, "authorized"},   {1, "denied"},       {2, "denied"},
                          {0, "undetermined"}, {7, "undetermined"}, {-1, "undetermined"}};
    for (const Case& c : cases) {
        permissions.microphone = c.authorization;
        EXPECT_EQ(call("mic_status").text, "\"" + c.status + "\"");
        // check_microphone answers true only for authorized.
        EXPECT_EQ(call("check_microphone").text, c.status == "authorized" ? "true" : "false");
    }

    // Never asked: the request returns at once with the current answer; a later poll sees the grant.
    permissions.microphone = 0;
    permissions.microphone_after_request = 0;
    // A request that does not change the answer returns the current one, false.
    EXPECT_EQ(call("request_microphone").text, "false");
    permissions.microphone_after_request = -1;
    permissions.microphone = 3;
    EXPECT_EQ(call("request_microphone").text, "true");
    // Both requests reached the fake system.
    EXPECT_EQ(permissions.requests.load(), 2);

    permissions.accessibility = false;
    permissions.accessibility_after_request = true;
    EXPECT_EQ(call("check_accessibility").text, "false");
    // The request answers with the trust before it took effect; the next check sees the grant.
    EXPECT_EQ(call("request_accessibility").text, "false") << "the trust at the moment of the call";
    EXPECT_EQ(call("check_accessibility").text, "true");
    permissions.screen_capture = true;
    EXPECT_EQ(call("check_screen_recording").text, "true");
    EXPECT_EQ(call("request_screen_recording").text, "true");

    // Any pane text, the empty one included, is passed on unchanged and answered with null.
    for (const std::string pane : {"Privacy_Microphone", "", "Anything else"}) {
        const Outcome outcome = call("open_privacy_settings", Json{{"pane", pane}});
        EXPECT_TRUE(outcome.ok);
        EXPECT_EQ(outcome.text, "null");
    }
    EXPECT_EQ(permissions.panes(), (std::vector<std::string>{"Privacy_Microphone", "", "Anything else"}));
}

TEST_F(CoreCommands, FeedbackOpensTheMailLinkAndCountsOnlyWithConsent) {
    const std::string link = "mailto:feedback@velnor.invalid?subject=velnor%20feedback%20(v0.2.16)";
    // Without consent the opener is still called, but no telemetry is posted.
    EXPECT_TRUE(call("open_feedback").ok);
    EXPECT_EQ(opener.opened(), std::vector<std::string>{link});
    EXPECT_TRUE(sent().empty());

    ASSERT_TRUE(call("set_telemetry", Json::parse(R"({"enabled": true})")).ok);
    opener.fail_with("xdg-open not found");
    // With telemetry on, a failed open still counts: two posts, the launch from enabling and one
    // feedback_opened.
    const Outcome outcome = call("open_feedback");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.text, "xdg-open not found");
    const auto events = sent();
    ASSERT_EQ(events.size(), 2u);
    // Each event has its own sender thread, so they may arrive in either order.
    const int feedback = static_cast<int>(std::count_if(events.begin(), events.end(), [](const Posted& p) {
        return p.body.find("\"type\":\"feedback_opened\"") != std::string::npos;
    }));
    EXPECT_EQ(feedback, 1);
}

TEST_F(CoreCommands, InstallUpdateRepliesWithTheFailingStep) {
    using platform::Release;
    // Each case makes one step fail: unavailable updater, failed check, no release, failed
    // install, failed restart, or none at all.
    struct Case {
        std::optional<std::string> unavailable;
        velnor::Result<std::optional<Release>> check;
        std::optional<std::string> install_failure;
        std::optional<std::string> restart_failure;
        Outcome expected;
        int restarts;
    };
    const Release newer{"0.3.0", "http://127.0.0.1/pkg", "sig"};
    const Case cases[] = {
        {"no update signing key configured",
         std::optional<Release>{},
         {},
         {},
         {false, "no update signing key configured"},
         0},
        {{},
         velnor::Error{"http://h/releases/latest.json: status code 503"},
         {},
         {},
         {false, "http://h/releases/latest.json: status code 503"},
         0},
        {{}, std::optional<Release>{}, {}, {}, {false, "No update available."}, 0},
        {{},
         std::optional<Release>{newer},
         "signature: the package does not match its signature",
         {},
         {false, "signature: the package does not match its signature"},
         0},
        {{},
         std::optional<Release>{newer},
         {},
         "cannot restart /x: No such file or directory",
         {false, "cannot restart /x: No such file or directory"},
         1},
        {{}, std::optional<Release>{newer}, {}, {}, {true, "null"}, 1},
    };
    for (const Case& c : cases) {
        {
            // The script's own mutex guards these fields.
            std::lock_guard lock(update_script->mutex);
            update_script->unavailable = c.unavailable;
            update_script->checks = {c.check};
            update_script->install_failure = c.install_failure;
            update_script->restart_failure = c.restart_failure;
            // Reset, so that each case counts only its own restarts.
            update_script->restarted = 0;
        }
        const Outcome outcome = call("install_update");
        EXPECT_EQ(outcome.ok, c.expected.ok) << c.expected.text;
        EXPECT_EQ(outcome.text, c.expected.text);
        std::lock_guard lock(update_script->mutex);
        // A restart is attempted once the install succeeds, whether or not the restart itself
        // fails.
        EXPECT_EQ(update_script->restarted, c.restarts) << c.expected.text;
    }
}

}  // namespace
