// The GTK/WebKit shell with real web views under Xvfb: pages served from the embedded
// test assets call commands, receive events and share local storage.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "common/json.hpp"
#include "common/thread.hpp"
#include "platform/fake/url_opener/fake_url_opener.hpp"
#include "platform/linux/shell/gtk_shell.hpp"
#include "support/http_server.hpp"
#include "support/main_loop.hpp"
#include "support/temp_dir.hpp"
#include "support/x11/x11_windows.hpp"

namespace velnor_assets {
platform::AssetTable shell_test_pages();
}

namespace {

using testsupport::pump_until;
using velnor::Json;
using namespace std::chrono_literals;

// A page's first load starts WebKit's web process, which takes long on a loaded machine.
constexpr auto kPageLoad = 90s;

struct Report {
    std::string window;
    std::string what;
    Json value;
};

// One shell for the whole test program: GTK is initialised once per process.
class ShellTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        data_dir_ = new testsupport::TempDir();
        platform::ShellOptions options{"com.velnor.test", "9.9.9-test", velnor_assets::shell_test_pages(),
                                       *data_dir_ / "webdata"};
        options.open_link = [](const std::string& url) { (void)opener_.open(url); };
        auto made = platform::gtk::make_shell(std::move(options));
        ASSERT_TRUE(made) << made.error();
        shell_ = std::move(*made).release();
        shell_->set_invoke_handler([](const platform::Invocation& call, const platform::Reply& reply) {
            if (call.command == "report") {
                std::lock_guard lock(mutex_);
                reports_.push_back(
                    {call.window, call.args.value("what", ""), call.args.value("value", Json())});
                reply.resolve(nullptr);
                return true;
            }
            if (call.command == "echo") {
                reply.resolve(call.args);
                return true;
            }
            if (call.command == "fail") {
                reply.reject(call.args.value("text", ""));
                return true;
            }
            if (call.command == "throw") throw std::runtime_error("handler broke");
            if (call.command == "later") {
                threads_.push_back(
                    velnor::spawn_thread("", {.area = "test", .what = "late reply", .body = [reply] {
                                                  std::this_thread::sleep_for(30ms);
                                                  reply.resolve("from another thread");
                                              }}));
                return true;
            }
            return false;
        });
    }

    static void TearDownTestSuite() {
        for (auto& t : threads_) t.join();
        delete shell_;
        delete data_dir_;
    }

    static void pump_for(std::chrono::milliseconds span) {
        pump_until([] { return false; }, span);
    }

    // Looks at a window from outside while the main loop keeps running.
    template <class Pred>
    static std::optional<testsupport::XWindowFacts> wait_window(testsupport::XDisplay& x,
                                                                const std::string& role, Pred pred,
                                                                std::chrono::milliseconds limit = 5s) {
        std::optional<testsupport::XWindowFacts> facts;
        pump_until(
            [&] {
                facts = x.find_by_role(role, getpid());
                return facts && pred(*facts);
            },
            limit);
        return facts && pred(*facts) ? facts : std::nullopt;
    }

    static std::optional<Report> find_report(const std::string& window, const std::string& what,
                                             const Json& value = Json()) {
        std::lock_guard lock(mutex_);
        for (const auto& r : reports_) {
            if (r.window == window && r.what == what && (value.is_null() || r.value == value)) return r;
        }
        return std::nullopt;
    }

    static std::size_t count_reports(const std::string& what) {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& r : reports_) n += r.what == what;
        return n;
    }

    static platform::WindowConfig page_window(const std::string& label, const std::string& role) {
        platform::WindowConfig config;
        config.label = label;
        config.page = "index.html?role=" + role;
        config.title = "test " + label;
        config.size = {400, 300};
        return config;
    }

    static inline platform::FakeUrlOpener opener_;
    static inline platform::Shell* shell_ = nullptr;
    static inline testsupport::TempDir* data_dir_ = nullptr;
    static inline std::mutex mutex_;
    static inline std::vector<Report> reports_;
    static inline std::vector<std::thread> threads_;
};

TEST_F(ShellTest, PagesCallCommandsReceiveEventsAndShareStorage) {
    ASSERT_TRUE(shell_->create_window(page_window("first", "first")));
    ASSERT_FALSE(shell_->create_window(page_window("first", "first"))) << "labels are unique";
    ASSERT_TRUE(pump_until([] { return find_report("first", "ready").has_value(); }, kPageLoad));

    const auto probe = find_report("first", "probe");
    ASSERT_TRUE(probe);
    const Json& r = probe->value;
    // Key order survives both ways: records reach the pages in their declared order.
    EXPECT_EQ(r["echo"].dump(), R"({"ok":{"text":"héllo","n":[1,2.5,null],"deep":{"a":true}}})");
    EXPECT_EQ(r["echoNoArgs"], Json::parse(R"({"ok":{}})"));
    EXPECT_EQ(r["fail"], Json::parse(R"({"err":"it broke"})"));
    EXPECT_EQ(r["unknown"], Json::parse(R"({"err":"Command get_setting not found"})"));
    EXPECT_EQ(r["later"], Json::parse(R"({"ok":"from another thread"})"));
    EXPECT_EQ(r["version"], Json::parse(R"({"ok":"9.9.9-test"})"));
    EXPECT_EQ(r["setSizeMissing"]["err"],
              "invalid args `height` for command `plugin:window|set_size`: command plugin:window|set_size "
              "missing required key height");
    EXPECT_EQ(r["setSizeWrong"]["err"].get<std::string>().rfind(
                  "invalid args `width` for command `plugin:window|set_size`: ", 0),
              0u)
        << r["setSizeWrong"];

    // Malformed messages are rejected one by one and the bridge keeps working.
    EXPECT_EQ(r["notObject"], Json::parse(R"({"err":"malformed message: not a JSON object"})"));
    EXPECT_EQ(r["rawObject"], Json::parse(R"({"ok":{"posted":"as an object"}})"));
    EXPECT_EQ(r["numberCmd"], Json::parse(R"({"err":"malformed message: no command name"})"));
    EXPECT_EQ(r["arrayArgs"], Json::parse(R"({"err":"malformed message: arguments must be a JSON object"})"));
    EXPECT_EQ(r["argsNumber"], r["arrayArgs"]);
    EXPECT_EQ(r["huge"], Json::parse(R"({"err":"message too large"})"));
    EXPECT_TRUE(r["cyclic"].contains("err")) << r["cyclic"];
    EXPECT_EQ(r["deep"], r["notObject"]);
    EXPECT_EQ(r["thrown"], Json::parse(R"({"err":"handler broke"})")) << "rejected, not unwound into WebKit";
    EXPECT_EQ(r["afterAbuse"], Json::parse(R"({"ok":{"still":"alive"}})"));

    // Assets: MIME types from the embedded table, 404 for everything else.
    EXPECT_EQ(r["css"]["status"], 200);
    EXPECT_EQ(r["css"]["type"], "text/css; charset=utf-8");
    EXPECT_EQ(r["css"]["body"].get<std::string>().rfind("body {", 0), 0u);
    EXPECT_EQ(r["font"]["type"], "font/woff2");
    EXPECT_EQ(r["font"]["length"], 8);
    EXPECT_EQ(r["script"]["status"], 200);
    EXPECT_EQ(r["script"]["type"], "text/javascript; charset=utf-8");
    for (const char* key : {"missing", "escape", "dotdot"}) {
        EXPECT_EQ(r[key]["status"], 404) << key << ": " << r[key];
        EXPECT_EQ(r[key]["body"], "not found") << key;
    }
    EXPECT_EQ(r["origin"], "velnor://app");

    // A second window sees what the first stored.
    ASSERT_TRUE(shell_->create_window(page_window("second", "second")));
    ASSERT_TRUE(pump_until([] { return find_report("second", "ready").has_value(); }, kPageLoad));
    EXPECT_EQ(find_report("second", "storage")->value, "written by first");

    // Events reach every page; gated ones only while their window exists.
    shell_->emit_if_window("nowhere", "ping", R"({"n":99})");
    shell_->emit("ping", "{not json");
    shell_->emit("gone", R"({"n":0})");
    shell_->emit("ping", R"({"n":1})");
    std::thread from_elsewhere([] { shell_->emit_if_window("second", "ping", R"({"n":2})"); });
    from_elsewhere.join();
    ASSERT_TRUE(pump_until([] {
        return find_report("first", "ping", Json{{"n", 2}}) && find_report("second", "ping", Json{{"n", 2}});
    }));
    EXPECT_TRUE(find_report("first", "ping", Json{{"n", 1}}));
    EXPECT_TRUE(find_report("second", "ping", Json{{"n", 1}}));
    EXPECT_EQ(count_reports("ping"), 4u)
        << "the gated event for a missing window and the invalid payload are dropped";
    EXPECT_EQ(count_reports("gone"), 0u) << "a removed listener hears nothing";

    // A close request without a handler destroys the window; its gate closes with it.
    testsupport::XDisplay x;
    EXPECT_FALSE(wait_window(
        x, "second", [](auto&) { return true; }, 500ms))
        << "never shown, never mapped";
    shell_->show("second");
    auto second = wait_window(x, "second", [](const auto& f) { return f.viewable; });
    ASSERT_TRUE(second);
    x.send_close(second->id);
    ASSERT_TRUE(pump_until([] { return !shell_->has_window("second"); }, 5s));
    shell_->emit_if_window("second", "ping", R"({"n":3})");
    shell_->emit_if_window("first", "ping", R"({"n":4})");
    ASSERT_TRUE(pump_until([] { return find_report("first", "ping", Json{{"n", 4}}).has_value(); }));
    EXPECT_FALSE(find_report("first", "ping", Json{{"n", 3}}));
}

TEST_F(ShellTest, PagesThatWaitLoadAfterTheirGatePageOrWhenShown) {
    ASSERT_TRUE(shell_->create_window(page_window("watcher", "watcher")));
    ASSERT_TRUE(pump_until([] { return find_report("watcher", "ready").has_value(); }, kPageLoad));

    auto waiting = [](const std::string& label, const std::string& gate) {
        auto config = page_window(label, label);
        config.page_after = gate;
        return config;
    };
    ASSERT_TRUE(shell_->create_window(waiting("after-shown", "gate-shown")));
    ASSERT_TRUE(shell_->create_window(waiting("after-hidden", "gate-hidden")));
    ASSERT_TRUE(shell_->create_window(waiting("after-nobody", "never-made")));
    auto only_shown = waiting("only-shown", "gate-shown");
    only_shown.page_when_shown = true;
    ASSERT_TRUE(shell_->create_window(only_shown));

    // A waiting window exists: events meant for it reach the pages, its own page is not there yet.
    EXPECT_TRUE(shell_->has_window("after-shown"));
    shell_->emit_if_window("after-shown", "ping", R"({"n":10})");
    ASSERT_TRUE(pump_until([] { return find_report("watcher", "ping", Json{{"n", 10}}).has_value(); }));
    pump_for(500ms);
    for (const char* label : {"after-shown", "after-hidden", "after-nobody", "only-shown"}) {
        EXPECT_FALSE(find_report(label, "ready")) << label << " loaded before its gate";
    }

    // The gate's page shown in its window: the waiting page follows.
    auto gate = page_window("gate-shown", "gate-shown");
    gate.visible = true;
    ASSERT_TRUE(shell_->create_window(gate));
    ASSERT_TRUE(pump_until([] { return find_report("after-shown", "ready").has_value(); }, kPageLoad));
    EXPECT_TRUE(find_report("gate-shown", "ready"));
    // What was sent while the page waited is heard once it has loaded, not lost on the blank view.
    EXPECT_TRUE(pump_until([] { return find_report("after-shown", "ping", Json{{"n", 10}}).has_value(); }));
    EXPECT_FALSE(find_report("after-hidden", "ready"));
    pump_for(500ms);
    EXPECT_FALSE(find_report("only-shown", "ready")) << "a page loaded only when shown ignores its gate";

    // A hidden gate paints nothing: its page's load is enough.
    ASSERT_TRUE(shell_->create_window(page_window("gate-hidden", "gate-hidden")));
    ASSERT_TRUE(pump_until([] { return find_report("after-hidden", "ready").has_value(); }, kPageLoad));

    // Shown, a window loads its page whatever it waits for; once loaded, events reach it too.
    EXPECT_FALSE(find_report("after-nobody", "ready"));
    shell_->show("after-nobody");
    ASSERT_TRUE(pump_until([] { return find_report("after-nobody", "ready").has_value(); }, kPageLoad));
    EXPECT_TRUE(pump_until([] { return find_report("after-nobody", "ping", Json{{"n", 10}}).has_value(); }));
    shell_->emit("ping", R"({"n":11})");
    ASSERT_TRUE(pump_until([] { return find_report("after-nobody", "ping", Json{{"n", 11}}).has_value(); }));
    shell_->show("only-shown");
    ASSERT_TRUE(pump_until([] { return find_report("only-shown", "ready").has_value(); }, kPageLoad));
    EXPECT_TRUE(pump_until([] { return find_report("only-shown", "ping", Json{{"n", 11}}).has_value(); }))
        << "what was sent before its page loaded";
    for (const char* label : {"watcher", "gate-shown", "gate-hidden", "after-nobody", "only-shown"}) {
        shell_->hide(label);
    }
}

TEST_F(ShellTest, CloseHandlerKeepsTheWindow) {
    ASSERT_TRUE(shell_->create_window(page_window("kept", "kept")));
    int asked = 0;
    shell_->on_close_requested("kept", [&] {
        ++asked;
        shell_->hide("kept");
        return true;
    });
    shell_->show("kept");
    testsupport::XDisplay x;
    auto kept = wait_window(x, "kept", [](const auto& f) { return f.viewable; });
    ASSERT_TRUE(kept);
    x.send_close(kept->id);
    ASSERT_TRUE(pump_until([&] { return asked == 1; }, 5s));
    pump_for(200ms);
    EXPECT_TRUE(shell_->has_window("kept"));
    EXPECT_TRUE(wait_window(x, "kept", [](const auto& f) { return !f.viewable; }));
}

// Links clicked by the user: web pages open outside, through the URL opener, whether the link asks for a
// new window or not; other schemes and the application's own pages do not, nor does a page's script
// that clicks or opens on its own. The page stays where it is.
TEST_F(ShellTest, ClickedWebLinksOpenOutsideAndThePageStays) {
    platform::WindowConfig config = page_window("links", "links");
    config.page = "links.html";
    config.visible = true;
    ASSERT_TRUE(shell_->create_window(config));
    ASSERT_TRUE(pump_until([] { return find_report("links", "links").has_value(); }, 30s));
    const Json links = find_report("links", "links")->value;
    testsupport::XDisplay x;
    const auto window = wait_window(x, "links", [](const auto& f) { return f.viewable; });
    ASSERT_TRUE(window);
    pump_for(300ms);
    EXPECT_TRUE(opener_.opened().empty()) << "nothing opens without a click: " << opener_.opened().front();

    const double scale = links["scale"].get<double>();
    for (const char* id : {"new-window", "same-window", "mail", "file", "own"}) {
        const Json& at = links["rects"][id];
        x.pointer_move(window->x + static_cast<int>(at["x"].get<double>() * scale),
                       window->y + static_cast<int>(at["y"].get<double>() * scale));
        pump_for(100ms);
        x.button(1, true);
        pump_for(50ms);
        x.button(1, false);
        pump_for(400ms);
    }
    shell_->emit("where", "null");
    ASSERT_TRUE(pump_until([] { return find_report("links", "where").has_value(); }));
    EXPECT_EQ(find_report("links", "where")->value, "velnor://app/links.html");
    EXPECT_EQ(opener_.opened(), (std::vector<std::string>{"https://example.invalid/new-window",
                                                          "http://example.invalid/same-window"}));
    shell_->hide("links");
}

// A task on the main loop that throws is that task's end: GTK's loop runs the next one.
TEST_F(ShellTest, AFailingMainLoopTaskLeavesTheLoopRunning) {
    bool after = false;
    testing::internal::CaptureStderr();
    shell_->post([] { throw std::bad_alloc(); });
    shell_->post([&] { after = true; });
    EXPECT_TRUE(pump_until([&] { return after; }, 5s));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[shell] main-loop task failed: std::bad_alloc\n");
}

// The pages' policy: a page script reaches no server, not even one on loopback, by any of the ways a
// page has; inline and evaluated script do not run; the page's own assets still load.
TEST_F(ShellTest, PagesReachNothingButTheirOwnAssets) {
    testsupport::HttpServer server;
    for (const char* path : {"/fetch", "/xhr", "/ws", "/img", "/css", "/js", "/beacon"}) {
        server.route(path, [](const testsupport::HttpRequest&) {
            return testsupport::HttpReply{200, {}, "x"};
        });
    }
    platform::WindowConfig config = page_window("policy", "policy");
    config.page = "csp.html?port=" + std::to_string(server.port());
    ASSERT_TRUE(shell_->create_window(config));
    ASSERT_TRUE(pump_until([] { return find_report("policy", "csp").has_value(); }, 30s));
    const Json r = find_report("policy", "csp")->value;
    // A beacon is queued before the policy stops it; the server below sees whether it went out.
    for (const char* way : {"fetch", "xhr", "websocket", "img", "stylesheet", "script"}) {
        const std::string outcome = r[way].get<std::string>();
        EXPECT_TRUE(outcome.starts_with("refused") || outcome.starts_with("threw")) << way << ": " << outcome;
    }
    EXPECT_TRUE(r["eval"].get<std::string>().starts_with("threw")) << r["eval"];
    EXPECT_EQ(r["inlineScript"], "refused");
    EXPECT_EQ(r["ownAsset"], "status 200");
    // The page heard why (WebKit names the element directives for scripts and sheets).
    for (const char* directive : {"connect-src", "img-src", "script-src", "style-src"}) {
        const bool heard = std::any_of(r["violations"].begin(), r["violations"].end(), [&](const Json& v) {
            return v.get<std::string>().starts_with(directive);
        });
        EXPECT_TRUE(heard) << directive << " in " << r["violations"];
    }
    pump_for(300ms);
    EXPECT_TRUE(server.requests().empty()) << "the server saw " << server.requests().size()
                                           << " requests, the first " << server.requests().front().path;
}

}  // namespace
