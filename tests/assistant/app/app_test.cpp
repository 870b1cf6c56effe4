// The assistant mode in the real program (built with the assistant switch on) under Xvfb and the test
// sound server: holding the assistant combo and speaking asks a WebSocket service on loopback (plain
// and TLS), which asks for a screenshot and answers in Markdown; the panel shows the answer, centred.
// Each failure the user sees differently ends with its message in the panel and no worker left.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>
#include "app/process/child.hpp"
#include "app/settings.hpp"
#include "assistant/ws_server.hpp"
#include "support/temp_dir.hpp"
#include "support/x11/x11_test_support.hpp"
#include "support/x11/x11_windows.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// Compared by value whatever the order of the keys.
using Json = nlohmann::json;
using testsupport::WsPeer;
using testsupport::WsServer;

constexpr auto kLimit = 120s;
// What the generated speech model hears in anything.
constexpr const char* kQuestion = "the answer is 42";

using testsupport::read_bytes;

std::optional<Json> parse_report(const std::string& line) {
    const auto at = line.find("velnor-page ");
    if (at == std::string::npos) return std::nullopt;
    try {
        return Json::parse(line.substr(at + 12));
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

// Standard Base64 back to bytes (the service's side of the screenshot).
std::vector<uint8_t> unbase64(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<uint8_t> out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=') break;
        const auto value = alphabet.find(c);
        if (value == std::string::npos) return {};
        bits = (bits << 6) | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<uint8_t>((bits >> count) & 0xff));
        }
    }
    return out;
}

uint32_t big_endian(const std::vector<uint8_t>& bytes, std::size_t at) {
    return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) |
           bytes[at + 3];
}

std::pair<int, int> screen_size() {
    std::pair<int, int> size{0, 0};
    if (auto geometry = x11test::run_output({"xdotool", "getdisplaygeometry"})) {
        std::sscanf(geometry->c_str(), "%d %d", &size.first, &size.second);
    }
    return size;
}

// The names of a process's threads. A thread that ends while it is listed is not one of them: reading
// its name then fails ("No such process").
std::vector<std::string> thread_names(pid_t pid) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string name = read_bytes(task.path() / "comm");
        if (name.empty()) continue;
        if (name.back() == '\n') name.pop_back();
        names.push_back(name);
    }
    return names;
}

// A port that takes connections into its queue and never answers them: the opening handshake waits.
class SilentListener {
  public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

std::string ws_url(int port, const char* scheme = "ws") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/ask";
}

// What the service heard of one conversation.
struct Heard {
    std::vector<Json> messages;
};

struct Question {
    Json answer;  // the panel's report
    Json hud;     // the HUD's report
    std::optional<testsupport::XWindowFacts> panel;
    std::size_t threads_before = 0;  // the program's threads just before the combo was pressed
};

class AssistantApp : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        root_ =
            new fs::path(fs::temp_directory_path() / ("velnor-assistant-app-" + std::to_string(getpid())));
        fs::remove_all(*root_);
        for (const char* d : {"home", "config", "data", "cache", "run"}) fs::create_directories(*root_ / d);
        fs::permissions(*root_ / "run", fs::perms::owner_all);
        bus_ = new apptest::SessionBus();
        speech_ = new fs::path(*root_ / "question.wav");
        // Long enough to outlast a slow start of the recording: the test stops it.
        std::string words;
        for (int i = 0; i < 12; ++i) words += "What is on my screen right now? ";
        apptest::Child("/usr/bin/espeak-ng", {"-w", speech_->string(), words}, {}).wait_exit(kLimit);
        const std::map<std::string, std::string> env = {
            {"HOME", (*root_ / "home").string()},
            {"XDG_CONFIG_HOME", (*root_ / "config").string()},
            {"XDG_DATA_HOME", (*root_ / "data").string()},
            {"XDG_CACHE_HOME", (*root_ / "cache").string()},
            {"XDG_RUNTIME_DIR", (*root_ / "run").string()},
            {"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
            {"NO_AT_BRIDGE", "1"},
            {"GDK_BACKEND", "x11"},
            {"VELNOR_PAGE_CONSOLE", "1"},
            {"VELNOR_MODEL_DIR", VELNOR_FIXTURE_DIR "/speech/model"}};
        app_ = new apptest::Child(VELNOR_ASSISTANT_APP, {"--start-minimized"}, env);
        x_ = new testsupport::XDisplay();
    }

    static void TearDownTestSuite() {
        delete x_;
        delete app_;
        delete bus_;
        fs::remove_all(*root_);
        delete speech_;
        delete root_;
    }

    void SetUp() override {
        ASSERT_TRUE(app_->running()) << output();
        ASSERT_EQ(report("index", "model", 240s), Json("ready")) << output();
    }

    static app::settings::ConfigDir config_dir() { return *root_ / "config" / "com.velnor.app"; }

    static std::vector<Json> reports(const std::string& page, const std::string& what) {
        std::vector<Json> found;
        for (const auto& line : app_->lines()) {
            auto j = parse_report(line);
            if (j && (*j)["page"] == page && (*j)["what"] == what) found.push_back((*j)["value"]);
        }
        return found;
    }

    // The n-th report of a kind (from 1), waiting for it.
    static std::optional<Json> report(const std::string& page, const std::string& what,
                                      std::chrono::milliseconds limit = kLimit, std::size_t n = 1) {
        std::optional<Json> value;
        testsupport::wait_until(
            [&] {
                const auto all = reports(page, what);
                if (all.size() >= n) value = all[n - 1];
                return value.has_value() || !reports(page, "failed").empty();
            },
            limit);
        return value;
    }

    static std::string output() {
        std::string text;
        for (const auto& l : app_->lines()) text += l + "\n";
        return text;
    }

    // Points the program at the service, then holds the assistant combo while the microphone hears a
    // question, and waits for the answer the panel renders.
    static Question ask(const std::string& service_url) {
        EXPECT_TRUE(app::settings::update(config_dir(), [&](auto& s) { s.proxyUrl = service_url; }));
        const std::size_t n = reports("panel", "answer").size() + 1;
        Question q;
        q.threads_before = thread_names(app_->pid()).size();
        x11test::FakeInput keys;
        EXPECT_TRUE(keys.ok());
        apptest::Child speaker("/usr/bin/paplay", {speech_->string()}, {});
        keys.down("Alt_L");
        keys.down("Shift_L");
        keys.down("space");
        // Once the HUD hears the question, a little more of it.
        EXPECT_TRUE(report("hud", "heard", kLimit, n)) << output();
        // The watching script pressed the previous answer's Close when this recording began.
        EXPECT_TRUE(testsupport::wait_until(
            [] {
                const auto panel = x_->find_by_role("panel", app_->pid());
                return !panel || !panel->viewable;
            },
            kLimit))
            << "Close hides the panel";
        std::this_thread::sleep_for(700ms);
        keys.up("space");
        keys.up("Shift_L");
        keys.up("Alt_L");

        auto answer = report("panel", "answer", kLimit, n);
        EXPECT_TRUE(answer) << output();
        if (answer) q.answer = *answer;
        auto hud = report("hud", "question", kLimit, n);
        if (hud) q.hud = *hud;
        q.panel = x_->wait_for(
            "panel", [](const auto& f) { return f.viewable; }, kLimit, app_->pid());
        return q;
    }

    // The question's worker and the threads that served the recording are gone.
    // The question's worker is gone, and so is every thread that served the question (the recording's
    // level meter, the HUD's delayed hide).
    static void expect_no_worker_left(const Question& q) {
        std::vector<std::string> names;
        EXPECT_TRUE(testsupport::wait_until(
            [&] {
                names = thread_names(app_->pid());
                return std::find(names.begin(), names.end(), "velnor-ask") == names.end() &&
                       names.size() <= q.threads_before;
            },
            kLimit))
            << names.size() << " threads, " << q.threads_before << " before the question";
    }

    static void expect_error_shown(const Question& q, const std::string& message) {
        EXPECT_EQ(q.answer["payload"], Json({{"prompt", kQuestion}, {"answer", message}, {"error", true}}));
        EXPECT_EQ(q.answer["title"], kQuestion);
        EXPECT_EQ(q.answer["error"], true);
        EXPECT_EQ(q.answer["copy"], false) << "an error offers nothing to copy";
        EXPECT_TRUE(q.panel) << "the panel window is shown";
    }

    static fs::path* root_;
    static fs::path* speech_;
    static apptest::SessionBus* bus_;
    static apptest::Child* app_;
    static testsupport::XDisplay* x_;
};

fs::path* AssistantApp::root_ = nullptr;
fs::path* AssistantApp::speech_ = nullptr;
apptest::SessionBus* AssistantApp::bus_ = nullptr;
apptest::Child* AssistantApp::app_ = nullptr;
testsupport::XDisplay* AssistantApp::x_ = nullptr;

// The conversation a service holds for a question: signs in, hears the question, relays a status word,
// asks for the screen and answers in Markdown.
WsServer::Script answering(Heard& heard, const std::string& new_instance) {
    return [&heard, new_instance](WsPeer& peer) {
        heard.messages.push_back(Json::parse(peer.read_text()));  // auth
        peer.write_text(Json({{"type", "auth_ok"}, {"instanceId", new_instance}}).dump());
        heard.messages.push_back(Json::parse(peer.read_text()));  // ask
        peer.write_text(R"({"type":"status","phase":"searching"})");
        peer.write_text(R"({"type":"rpc","id":"s1","method":"capture_screen"})");
        heard.messages.push_back(Json::parse(peer.read_text()));  // rpc_result
        peer.write_text(Json({{"type", "answer"},
                              {"ok", true},
                              {"text",
                               "## Plan\n- look at `the screen`\n- **answer**\n\nSee "
                               "[the notes](https://example.invalid/notes)."}})
                            .dump());
        peer.read_text();  // the close frame
    };
}

constexpr const char* kRenderedAnswer =
    "<h2>Plan</h2><ul><li>look at <code>the screen</code></li><li><strong>answer</strong></li></ul>"
    "<p>See <a href=\"https://example.invalid/notes\" target=\"_blank\" rel=\"noopener noreferrer\">the "
    "notes</a>.</p>";

TEST_F(AssistantApp, SettingsOfferTheAssistant) {
    const auto settings = report("index", "get_settings");
    ASSERT_TRUE(settings);
    EXPECT_EQ((*settings)["assistantEnabled"], true);
    EXPECT_EQ((*settings)["assistantHotkey"], "\u2325 \u21e7 Space");
    const auto section = report("index", "assistant_section");
    ASSERT_TRUE(section && section->is_object()) << "the settings show the assistant hotkey";
    EXPECT_EQ((*section)["label"], "Assistant hotkey");
    EXPECT_EQ((*section)["hint"], "Hold to talk to the assistant; release to get an answer.");
    EXPECT_FALSE((*section)["caps"].empty());
    EXPECT_EQ((*section)["presets"], 3);
}

// The whole road, first over ws:// and then over wss:// with the test CA, which only test builds trust.
TEST_F(AssistantApp, HoldingTheComboAsksTheServiceAndShowsTheAnswer) {
    const auto [screen_w, screen_h] = screen_size();
    ASSERT_TRUE(app::settings::update(config_dir(), [](auto& s) { s.instanceId.clear(); }));
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        const std::string ca = VELNOR_FIXTURE_DIR "/assistant_ca/";
        const testsupport::TlsIdentity identity{read_bytes(ca + "server-cert.pem"),
                                                read_bytes(ca + "server-key.pem")};
        Heard heard;
        const std::string instance = tls ? "install-2" : "install-1";
        auto server = std::make_unique<WsServer>(answering(heard, instance), tls ? &identity : nullptr);
        const Question q = ask(ws_url(server->port(), tls ? "wss" : "ws"));
        server.reset();  // the conversation is over

        ASSERT_EQ(heard.messages.size(), 3u) << output();
        const Json& auth = heard.messages[0];
        EXPECT_EQ(auth["type"], "auth");
        EXPECT_EQ(auth["appVersion"], "0.2.16");
        // The install's identity: none before the service gave one, then the one it gave.
        if (tls) {
            EXPECT_EQ(auth["instanceId"], "install-1");
        } else {
            EXPECT_FALSE(auth.contains("instanceId"));
        }
        EXPECT_EQ(heard.messages[1], Json({{"type", "ask"}, {"id", "a1"}, {"transcript", kQuestion}}));
        const Json& shot = heard.messages[2];
        EXPECT_EQ(shot["type"], "rpc_result");
        EXPECT_EQ(shot["id"], "s1");
        ASSERT_EQ(shot["ok"], true) << shot.dump();
        const auto png = unbase64(shot["data"].get<std::string>());
        ASSERT_GT(png.size(), 24u);
        EXPECT_EQ(std::vector<uint8_t>(png.begin(), png.begin() + 8),
                  (std::vector<uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}));
        EXPECT_EQ(big_endian(png, 16), static_cast<uint32_t>(screen_w)) << "the PNG is the whole screen";
        EXPECT_EQ(big_endian(png, 20), static_cast<uint32_t>(screen_h));
        EXPECT_EQ(app::settings::load(config_dir()).instanceId, instance) << "the new identity is kept";

        // The HUD: an assistant recording, then thinking with the question and the relayed status.
        EXPECT_EQ(q.hud["modes"], Json::array({"assistant"}));
        EXPECT_EQ(q.hud["recording"]["line"], "Ask anything\u2026") << q.hud.dump();
        EXPECT_TRUE(q.hud["recording"]["primary"].get<std::string>().starts_with("Ask")) << q.hud.dump();
        EXPECT_EQ(q.hud["phases"], Json::array({"recording", "transcribing", "thinking"}));
        EXPECT_EQ(q.hud["asks"], Json::array({kQuestion}));
        EXPECT_EQ(q.hud["statuses"], Json::array({"searching"}));
        ASSERT_EQ(q.hud["shown"].size(), 1u);
        EXPECT_EQ(q.hud["shown"][0]["phase"], "thinking");
        EXPECT_EQ(q.hud["shown"][0]["line"], kQuestion);
        EXPECT_NE(q.hud["shown"][0]["strip"].get<std::string>().find("Searching"), std::string::npos);

        // The panel: the answer rendered, the window centred on the screen.
        EXPECT_EQ(q.answer["payload"]["prompt"], kQuestion);
        EXPECT_EQ(q.answer["payload"]["error"], false);
        EXPECT_EQ(q.answer["title"], kQuestion);
        EXPECT_EQ(q.answer["body"], kRenderedAnswer);
        EXPECT_EQ(q.answer["error"], false);
        EXPECT_EQ(q.answer["copy"], true);
        ASSERT_TRUE(q.panel) << "the panel window is shown\n" << output();
        EXPECT_NEAR(q.panel->x, (screen_w - q.panel->width) / 2, 1);
        EXPECT_NEAR(q.panel->y, (screen_h - q.panel->height) / 2, 1);
        EXPECT_EQ(q.panel->width, 480);
        EXPECT_EQ(q.panel->height, 580);
        expect_no_worker_left(q);

        // A question is no clip: nothing of it is left for the next start to recover.
        const fs::path recordings = *root_ / "data/com.velnor.app/recordings";
        std::vector<std::string> journals;
        if (fs::exists(recordings))
            for (const auto& e : fs::directory_iterator(recordings))
                if (e.path().extension() == ".partial") journals.push_back(e.path().filename());
        EXPECT_TRUE(journals.empty()) << journals.front();
    }
}

TEST_F(AssistantApp, UnreachableService) {
    int port = 0;
    {
        SilentListener gone;
        port = gone.port();
    }
    const Question q = ask(ws_url(port));
    expect_error_shown(q, "Couldn't reach the assistant service: Connection refused");
    expect_no_worker_left(q);
}

TEST_F(AssistantApp, AuthenticationRefused) {
    WsServer server([](WsPeer& peer) {
        peer.read_text();
        peer.write_text(R"({"type":"auth_error","message":"This install may not use the assistant."})");
        peer.read_text();
    });
    const Question q = ask(ws_url(server.port()));
    expect_error_shown(q, "This install may not use the assistant.");
    expect_no_worker_left(q);
}

// The service takes the connection but never answers the opening handshake: 20 s later the question ends.
TEST_F(AssistantApp, ServiceTimesOut) {
    SilentListener silent;
    const Question q = ask(ws_url(silent.port()));
    expect_error_shown(q, "Couldn't reach the assistant service: The socket was closed due to a timeout");
    expect_no_worker_left(q);
}

TEST_F(AssistantApp, MalformedMessage) {
    WsServer server([](WsPeer& peer) {
        peer.read_text();
        peer.write_text(R"({"type":"auth_ok"})");
        peer.read_text();
        peer.write_text("the service's answer, not JSON");
        peer.read_text();
    });
    const Question q = ask(ws_url(server.port()));
    const std::string shown = q.answer["payload"].value("answer", "");
    EXPECT_TRUE(shown.starts_with("Bad message from server: ")) << shown;
    expect_error_shown(q, shown);
    EXPECT_EQ(q.answer["body"], "<p>" + shown + "</p>");
    expect_no_worker_left(q);
}

}  // namespace
