/*
 * Tests the assistant protocol module: URL parsing, the compact JSON messages and their Base64,
 * and whole conversations run by assistant::ask against a scripted WebSocket server on loopback.
 * Each server runs a script that reads and writes frames in a fixed order, so the client has to
 * send each message at the step where the script waits for it. assistant::ask plays the client
 * side and reports back through a RecordingHost, which records each kept instance id, each relayed
 * status and each screen capture. Failures are checked by their exact texts, or by a fixed prefix
 * where the tail comes from the network or the parser. The TLS test makes a self-signed
 * certificate with the openssl tool and shows that it is refused unless it is passed to ask as an
 * extra root.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "assistant/protocol.hpp"
#include "ws_server.hpp"

namespace {

using testsupport::WsPeer;
using testsupport::WsServer;

// Only the PNG signature's first four bytes. A capture returns just these, so the Base64 in every
// rpc_result is "iVBORw==".
constexpr uint8_t kPngStart[] = {0x89, 'P', 'N', 'G'};

// Records every callback that assistant::ask makes, so each test can check what the conversation
// passed to the host and in what order.
struct RecordingHost final : assistant::AskHost {
    std::vector<std::string> kept_ids;
    std::vector<std::string> statuses;
    // Counts the calls to capture_screen. The member below is the one result that every call
    // returns.
    int captures = 0;
    // From an array, not a braced list: GCC 12 at -O2 takes the list's backing store for uninitialised.
    velnor::Result<std::vector<uint8_t>> screen =
        std::vector<uint8_t>(std::begin(kPngStart), std::end(kPngStart));

    void keep_instance_id(const std::string& id) override { kept_ids.push_back(id); }
    void relay_status(const std::string& phase) override { statuses.push_back(phase); }
    velnor::Result<std::vector<uint8_t>> capture_screen() override {
        ++captures;
        return screen;
    }
};

// Points at the server's loopback port with the path /ws. The scheme chooses plain or TLS.
std::string url_for(const WsServer& server, const char* scheme = "ws") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(server.port()) + "/ws";
}

// A missing port comes from the scheme (80 for ws, 443 for wss), and an empty path becomes "/". A
// query stays in the target, and the brackets are taken off an IPv6 host.
TEST(AssistantUrl, ParsesPortsHostsAndTargets) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        int port;
        const char* target;
        const char* error;
    };
    const Case cases[] = {
        {"ws://localhost/ws", true, "localhost", 80, "/ws", ""},
        {"wss://example.invalid", true, "example.invalid", 443, "/", ""},
        {"wss://example.invalid:8443/a?b=c", true, "example.invalid", 8443, "/a?b=c", ""},
        {"ws://[::1]:8787", true, "::1", 8787, "/", ""},
        {"ws://host:99999", false, "", 0, "", "invalid port number"},
        {"http://host/", false, "", 0, "", "URL scheme not supported: http"},
        {"ws:///path", false, "", 0, "", "Assistant URL has no host"},
        {"localhost:8787", false, "", 0, "", "relative URL without a base"},
    };
    for (const Case& c : cases) {
        auto parsed = assistant::parse_ws_url(c.url);
        // Asserted first, so error() is read only from a failed result and the value only from a
        // good one.
        ASSERT_EQ(parsed.has_value(), c.ok) << c.url;
        if (!c.ok) {
            EXPECT_EQ(parsed.error(), c.error) << c.url;
            continue;
        }
        EXPECT_EQ(parsed->host, c.host) << c.url;
        EXPECT_EQ(parsed->port, c.port) << c.url;
        EXPECT_EQ(parsed->target, c.target) << c.url;
    }
}

// Keys come out in alphabetical order with no spaces, so whole strings can be compared. An empty
// instance id leaves instanceId out, and the ask id is always "a1". For example, the bytes 'M','a'
// travel as "TWE=".
TEST(AssistantMessages, AreCompactWithSortedKeys) {
    EXPECT_EQ(assistant::auth_message("tok", ""), R"({"appVersion":"0.2.16","token":"tok","type":"auth"})");
    EXPECT_EQ(assistant::auth_message("tok", "i-1"),
              R"({"appVersion":"0.2.16","instanceId":"i-1","token":"tok","type":"auth"})");
    EXPECT_EQ(assistant::ask_message("What \"is\" this?"),
              R"({"id":"a1","transcript":"What \"is\" this?","type":"ask"})");
    EXPECT_EQ(assistant::rpc_result_error("", "boom"),
              R"({"error":"boom","id":"","ok":false,"type":"rpc_result"})");
    EXPECT_EQ(assistant::rpc_result_ok("r1", {'M', 'a'}),
              R"({"data":"TWE=","id":"r1","ok":true,"type":"rpc_result"})");
}

// Covers every length mod 3: one leftover byte pads with "==", two with "=", none with nothing.
// The last case shows that bytes above 0x7f map to the top of the alphabet.
TEST(AssistantMessages, Base64PadsEveryLength) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"}};
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(assistant::base64(std::vector<uint8_t>(in.begin(), in.end())), out) << in;
    }
}

// Mixes in frames the client has to pass over: a status before auth_ok, a ping, a binary frame, a
// phase that is not a string, an unknown tool, an rpc with no id and an unknown type. Only two
// statuses are relayed and two captures are made.
TEST(AssistantAsk, RunsAWholeConversation) {
    std::vector<std::string> received;
    WsServer server([&](WsPeer& peer) {
        received.push_back(peer.read_text());  // auth
        // Not relayed: statuses reach the host only after sign-in has succeeded.
        peer.write_text(R"({"type":"status","phase":"ignored before auth"})");
        peer.write_text(R"({"type":"auth_ok","instanceId":"new-id"})");
        received.push_back(peer.read_text());  // ask
        peer.ping();
        peer.write_binary("\x01\x02");
        peer.write_text(R"({"type":"status","phase":"looking"})");
        // A phase that is not a string is dropped.
        peer.write_text(R"({"type":"status","phase":7})");
        peer.write_text(R"({"type":"status","phase":"thinking"})");
        peer.write_text(R"({"type":"rpc","id":"c1","method":"capture_screen"})");
        received.push_back(peer.read_text());
        // An unknown method gets an error result and no capture.
        peer.write_text(R"({"type":"rpc","id":"c2","method":"open_door"})");
        received.push_back(peer.read_text());
        // With no id, the screen is still captured and the result carries an empty id.
        peer.write_text(R"({"type":"rpc","method":"capture_screen"})");
        received.push_back(peer.read_text());
        peer.write_text(R"({"type":"mystery"})");
        peer.write_text(R"({"type":"answer","ok":true,"text":"It is a test."})");
        peer.read_text();  // the close frame
    });
    RecordingHost host;
    // The stored id "old-id" goes out in auth. The id the service gives is handed to
    // keep_instance_id.
    auto answer = assistant::ask(url_for(server), "secret", "old-id", "What is on screen?", host);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "It is a test.");
    EXPECT_EQ(host.kept_ids, std::vector<std::string>{"new-id"});
    EXPECT_EQ(host.statuses, (std::vector<std::string>{"looking", "thinking"}));
    EXPECT_EQ(host.captures, 2);
    ASSERT_EQ(received.size(), 5u);
    EXPECT_EQ(received[0], R"({"appVersion":"0.2.16","instanceId":"old-id","token":"secret","type":"auth"})");
    EXPECT_EQ(received[1], R"({"id":"a1","transcript":"What is on screen?","type":"ask"})");
    EXPECT_EQ(received[2], R"({"data":"iVBORw==","id":"c1","ok":true,"type":"rpc_result"})");
    EXPECT_EQ(received[3],
              R"({"error":"unknown tool 'open_door'","id":"c2","ok":false,"type":"rpc_result"})");
    EXPECT_EQ(received[4], R"({"data":"iVBORw==","id":"","ok":true,"type":"rpc_result"})");
}

TEST(AssistantAsk, ReportsEachFailureWithItsText) {
    struct Case {
        const char* what;
        std::function<void(WsPeer&)> script;
        std::string error;
    };
    // Wraps a script after sign-in: it reads auth, sends auth_ok with no id, reads the ask and
    // then runs the rest of the script.
    auto after_auth = [](std::function<void(WsPeer&)> rest) {
        return [rest](WsPeer& peer) {
            peer.read_text();
            peer.write_text(R"({"type":"auth_ok"})");
            peer.read_text();
            rest(peer);
        };
    };
    const Case cases[] = {
        {"refused sign-in",
         [](WsPeer& peer) {
             peer.read_text();
             peer.write_text(R"({"type":"auth_error","message":"Bad token"})");
         },
         "Bad token"},
        {"answer with ok 1",
         after_auth([](WsPeer& p) { p.write_text(R"({"type":"answer","ok":1,"text":"x"})"); }),
         "The assistant failed."},
        {"answer with an error", after_auth([](WsPeer& p) {
             p.write_text(R"({"type":"answer","ok":false,"error":"Service busy"})");
         }),
         "Service busy"},
        {"closed by the service", after_auth([](WsPeer& p) { p.close(); }),
         "The assistant service closed the connection."},
    };
    for (const Case& c : cases) {
        WsServer server(c.script);
        RecordingHost host;
        auto answer = assistant::ask(url_for(server), "t", "", "q", host);
        ASSERT_FALSE(answer) << c.what;
        EXPECT_EQ(answer.error(), c.error) << c.what;
        EXPECT_TRUE(host.kept_ids.empty()) << c.what << ": auth_ok without an id keeps the one sent";
    }

    // Only the prefix is fixed. What follows it comes from the JSON parser.
    WsServer garbage(after_auth([](WsPeer& p) { p.write_text("not json"); }));
    RecordingHost host;
    auto answer = assistant::ask(url_for(garbage), "t", "", "q", host);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("Bad message from server: ")) << answer.error();

    // A message nested a hundred thousand levels deep is refused like any other bad one.
    const std::string deep = R"({"type":"answer","ok":true,"x":)" + std::string(100000, '[') +
                             std::string(100000, ']') + R"(,"answer":"a"})";
    WsServer nested(after_auth([&](WsPeer& p) { p.write_text(deep); }));
    auto refused = assistant::ask(url_for(nested), "t", "", "q", host);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Bad message from server: nesting deeper than 256 levels");

    // ok true with no text counts as success with an empty answer.
    WsServer empty_answer(after_auth([](WsPeer& p) { p.write_text(R"({"type":"answer","ok":true})"); }));
    auto empty = assistant::ask(url_for(empty_answer), "t", "", "q", host);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, "");
}

TEST(AssistantAsk, UnreachableAndMalformedUrls) {
    RecordingHost host;
    // A port nobody listens on: the server below is gone before the call.
    int port = 0;
    {
        WsServer gone([](WsPeer&) {});
        port = gone.port();
    }
    auto refused = assistant::ask("ws://127.0.0.1:" + std::to_string(port), "t", "", "q", host);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Couldn't reach the assistant service: ")) << refused.error();

    // A scheme error is reported with the "Bad assistant URL: " prefix, while a missing host keeps
    // the bare text seen in the URL test.
    auto bad = assistant::ask("ftp://127.0.0.1/", "t", "", "q", host);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Bad assistant URL: URL scheme not supported: ftp");
    auto no_host = assistant::ask("ws://:80/", "t", "", "q", host);
    ASSERT_FALSE(no_host);
    EXPECT_EQ(no_host.error(), "Assistant URL has no host");
}

// Returns an empty string when the file cannot be opened. The TLS test catches that through its
// check that the certificate is not empty.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A certificate for 127.0.0.1 made with the openssl tool, its own root.
testsupport::TlsIdentity make_identity() {
    // Uses a fixed directory under the test temp dir, so each run writes over the last run's key
    // and certificate.
    std::string dir = ::testing::TempDir() + "/velnor-assistant-tls";
    std::string cmd = "mkdir -p " + dir +
                      " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                      dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
    // The openssl output is thrown away and only its exit status is checked. The test goes on to
    // the empty-certificate assert if the command fails.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return {read_file(dir + "/cert.pem"), read_file(dir + "/key.pem")};
}

// Runs one script against two fresh servers. Without extra roots the handshake fails before
// sign-in. With the certificate passed as a root, the same server gets through to the answer.
TEST(AssistantAsk, TlsTrustsOnlyKnownRoots) {
    auto identity = make_identity();
    ASSERT_FALSE(identity.cert_pem.empty());
    auto script = [](WsPeer& peer) {
        peer.read_text();
        peer.write_text(R"({"type":"auth_ok"})");
        peer.read_text();
        peer.write_text(R"({"type":"answer","ok":true,"text":"secure"})");
        peer.read_text();
    };
    {
        WsServer server(script, &identity);
        RecordingHost host;
        auto untrusted = assistant::ask(url_for(server, "wss"), "t", "", "q", host);
        ASSERT_FALSE(untrusted);
        EXPECT_TRUE(untrusted.error().starts_with("Couldn't reach the assistant service: "))
            << untrusted.error();
    }
    {
        WsServer server(script, &identity);
        RecordingHost host;
        auto trusted = assistant::ask(url_for(server, "wss"), "t", "", "q", host, {identity.cert_pem});
        ASSERT_TRUE(trusted) << trusted.error();
        EXPECT_EQ(*trusted, "secure");
    }
}

}  // namespace
