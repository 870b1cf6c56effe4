// Usage events against a real HTTP server on loopback.
#include "app/telemetry.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <new>
#include <thread>

#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

namespace settings = app::settings;
using Clock = std::chrono::steady_clock;

TEST(TelemetryEndpoint, DerivedFromTheServiceUrl) {
    struct Case {
        std::string url;
        std::string endpoint;
    };
    const Case cases[] = {
        {"wss://assistant.velnor.invalid/", "https://assistant.velnor.invalid/event"},
        {"ws://localhost:8787/", "http://localhost:8787/event"},
        {"wss://localhost:9443//", "https://localhost:9443/event"},
        {"wss://h/ws", "https://h/ws/event"},
        {"ws://127.0.0.1", "http://127.0.0.1/event"},
        {"https://plain.test///", "https://plain.test/event"},
    };
    // The URL is streamed into the failure message so a failing row names itself.
    for (const Case& c : cases) EXPECT_EQ(app::telemetry::endpoint_for(c.url), c.endpoint) << c.url;
}

// Members are built in declaration order, so the scratch directory and dir exist before telemetry
// is built from dir. They are destroyed in reverse, so telemetry goes before the server it posts
// to.
class TelemetryTest : public ::testing::Test {
  protected:
    testsupport::TempDir scratch;
    settings::ConfigDir dir = scratch / "com.velnor.app";
    testsupport::HttpServer server;
    app::telemetry::Telemetry telemetry{dir};

    void store(bool enabled, const std::string& install_id, const std::string& channel = "") {
        ASSERT_TRUE(settings::update(dir, [&](settings::Settings& s) {
            s.telemetryEnabled = enabled;
            s.installId = install_id;
            s.telemetryChannel = channel;
            s.proxyUrl = "ws://127.0.0.1:" + std::to_string(server.port()) + "/";
        }));
    }
    // Polls until no post is in flight and returns false if the limit passes first. Tests call it
    // before reading the server's log so that every post has either arrived or been given up.
    bool wait_idle(std::chrono::seconds limit = std::chrono::seconds(20)) {
        return testsupport::wait_until([&] { return telemetry.in_flight() == 0; }, limit);
    }
};

// Each of the three events lacks one condition: no settings file, consent off with an id, and
// consent on with an empty id. Once the sender is idle, the server must have seen no request.
TEST_F(TelemetryTest, NothingLeavesWithoutConsentAndAnInstallId) {
    server.route("/event", [](const testsupport::HttpRequest&) { return testsupport::HttpReply{204}; });
    telemetry.event("launch");  // fresh installation: no file at all
    store(false, "b1f1c2de-0000-4000-8000-000000000000");
    telemetry.event("launch");
    store(true, "");  // a hand-edited file
    telemetry.event("dictation");
    ASSERT_TRUE(wait_idle());
    EXPECT_TRUE(server.requests().empty());
}

// The route answers 500 so the test can show that an error status brings no retry. The bodies are
// sorted because the two posts may reach the server in either order.
TEST_F(TelemetryTest, OnePostPerEventWithTheCompactBody) {
    server.route("/event", [](const testsupport::HttpRequest&) {
        return testsupport::HttpReply{500, {}, "down"};
    });
    store(true, "b1f1c2de-0000-4000-8000-000000000000", "beta");
    telemetry.event("import");
    telemetry.event("dictation");
    ASSERT_TRUE(wait_idle());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u) << "one attempt each, no retry after the error status";
    std::vector<std::string> bodies;
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/event");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        bodies.push_back(r.body);
    }
    std::sort(bodies.begin(), bodies.end());
    // Shared prefix of both expected bodies: keys in alphabetical order, no whitespace, and the
    // channel taken from settings.
    const std::string head =
        R"({"appVersion":"0.2.16","channel":"beta","id":"b1f1c2de-0000-4000-8000-000000000000","os":"linux","type":")";
    EXPECT_EQ(bodies, (std::vector<std::string>{head + "dictation\"}", head + "import\"}"}));
}

// Consent changes between the two events and the second one is dropped, so the object does not
// keep the first settings it read.
TEST_F(TelemetryTest, ConsentIsReadAfreshForEveryEvent) {
    server.route("/event", [](const testsupport::HttpRequest&) { return testsupport::HttpReply{204}; });
    store(true, "b1f1c2de-0000-4000-8000-000000000000");
    telemetry.event("launch");
    ASSERT_TRUE(wait_idle());
    store(false, "");
    telemetry.event("launch");
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(server.request_count("/event"), 1u);
}

// A sender whose post throws ends with one line and is no longer counted as in flight.
TEST_F(TelemetryTest, ASenderThatThrowsIsNoLongerInFlight) {
    // The second constructor argument replaces the network post with a callable taking two
    // strings. Here it always throws.
    app::telemetry::Telemetry throwing{
        dir, [](const std::string&, const std::string&) { throw std::bad_alloc(); }};
    store(true, "b1f1c2de-0000-4000-8000-000000000000");
    testing::internal::CaptureStderr();
    throwing.event("dictation");
    // The result is ignored; the EXPECT on the next line reports a timeout instead.
    testsupport::wait_until([&] { return throwing.in_flight() == 0; }, std::chrono::seconds(10));
    EXPECT_EQ(throwing.in_flight(), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[telemetry] usage event failed: std::bad_alloc\n");
}

// The handler holds each request for up to 30 s. The only way in_flight can reach zero within the
// 25 s wait is therefore the sender's own timeout, and the 7.5 s to 15 s bounds bracket eight
// seconds. The gate is a shared_ptr captured by value so the handler thread can still use it after
// this test's locals are gone.
TEST_F(TelemetryTest, AServiceThatNeverAnswersDelaysNobodyAndTheSenderGivesUpAfterEightSeconds) {
    // Shared with the server's handler thread, which may still be waking up when the test body ends.
    struct Gate {
        std::mutex mutex;
        std::condition_variable released;
        bool release = false;
    };
    auto gate = std::make_shared<Gate>();
    server.route("/event", [gate](const testsupport::HttpRequest&) {
        std::unique_lock lock(gate->mutex);
        gate->released.wait_for(lock, std::chrono::seconds(30), [&] { return gate->release; });
        return testsupport::HttpReply{204};
    });
    store(true, "b1f1c2de-0000-4000-8000-000000000000");

    const auto start = Clock::now();
    telemetry.event("dictation");
    const auto returned = Clock::now() - start;
    // event must return within 2 s even though the server never replies, and just afterwards
    // exactly one post is counted as in flight.
    EXPECT_LT(returned, std::chrono::seconds(2)) << "the caller must not wait for the network";
    EXPECT_EQ(telemetry.in_flight(), 1u);

    ASSERT_TRUE(wait_idle(std::chrono::seconds(25)));
    const auto ended = Clock::now() - start;
    EXPECT_GE(ended, std::chrono::milliseconds(7500));
    EXPECT_LT(ended, std::chrono::seconds(15));
    {
        // Releasing the gate lets the blocked handler return at once rather than sit out its 30 s.
        std::lock_guard lock(gate->mutex);
        gate->release = true;
    }
    gate->released.notify_all();
}

}  // namespace
