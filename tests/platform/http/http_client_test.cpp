#include <gtest/gtest.h>

#include <locale.h>

#include <string>

#include "platform/http.hpp"
#include "support/decimal_comma_locale.hpp"
#include "support/http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using platform::http::Options;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpServer;

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

TEST(HttpClient, GetsWholeAndRangedBodies) {
    HttpServer server;
    const std::string content = pattern(200000);
    server.route("/file", [&](const HttpRequest& r) { return testsupport::serve_range(r, content); });

    auto whole = platform::http::get(server.url("/file"), {}, std::nullopt);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body, content);

    std::string streamed;
    long seen_status = 0;
    auto ranged = platform::http::get(
        server.url("/file"), {}, 150000,
        [&](const platform::http::Response& head) {
            seen_status = head.status;
            return velnor::Status{};
        },
        [&](std::string_view piece) {
            streamed.append(piece);
            return velnor::Status{};
        });
    ASSERT_TRUE(ranged) << ranged.error();
    EXPECT_EQ(seen_status, 206);
    EXPECT_TRUE(ranged->body.empty()) << "a body callback takes the bytes";
    EXPECT_EQ(streamed, content.substr(150000));
    EXPECT_EQ(server.requests().back().header("Range"), "bytes=150000-");
    EXPECT_EQ(ranged->header("content-range"), "bytes 150000-199999/200000");
}

TEST(HttpClient, StatusErrorsNameTheUrlAndRedirects) {
    HttpServer server;
    server.route("/moved", [&](const HttpRequest&) {
        HttpReply r;
        r.status = 302;
        r.headers.push_back({"Location", server.url("/gone")});
        return r;
    });
    struct Case {
        std::string url;
        std::string error;
    };
    const Case cases[] = {
        {server.url("/missing"), server.url("/missing") + ": status code 404"},
        {server.url("/moved"),
         server.url("/gone") + ": status code 404 (redirected from " + server.url("/moved") + ")"},
    };
    for (const Case& c : cases) {
        auto r = platform::http::get(c.url, {}, std::nullopt);
        ASSERT_FALSE(r) << c.url;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(HttpClient, FollowsAtMostFiveRedirects) {
    HttpServer server;
    for (int i = 0; i < 7; ++i) {
        server.route("/r" + std::to_string(i), [&server, i](const HttpRequest&) {
            HttpReply r;
            r.status = 302;
            r.headers.push_back({"Location", server.url("/r" + std::to_string(i + 1))});
            return r;
        });
    }
    server.route("/r5", [](const HttpRequest&) { return HttpReply{.body = "five"}; });
    auto five = platform::http::get(server.url("/r0"), {}, std::nullopt);
    ASSERT_TRUE(five) << five.error();
    EXPECT_EQ(five->body, "five");

    auto six = platform::http::get(server.url("/r1") /* r1..r6 would need six */, Options{.max_redirects = 3},
                                   std::nullopt);
    EXPECT_FALSE(six);
}

TEST(HttpClient, PostsJson) {
    HttpServer server;
    server.route("/event", [](const HttpRequest&) { return HttpReply{.status = 204}; });
    auto r = platform::http::post_json(server.url("/event"), R"({"a":1})", {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 204);
    auto got = server.requests().back();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.body, R"({"a":1})");
    EXPECT_EQ(got.header("Content-Type"), "application/json");
}

TEST(HttpClient, FailuresAndAbortsGiveTheirText) {
    HttpServer server;
    server.route("/slow", [](const HttpRequest&) {
        return HttpReply{.body = "late", .delay_before_headers = std::chrono::milliseconds(1200)};
    });
    server.route("/short", [](const HttpRequest&) {
        return HttpReply{.body = std::string(1000, 'x'), .content_length = 5000, .drop_after = 1000};
    });
    server.route("/data", [](const HttpRequest&) { return HttpReply{.body = "payload"}; });

    auto slow = platform::http::get(server.url("/slow"),
                                    Options{.total_timeout = std::chrono::milliseconds(300)}, std::nullopt);
    ASSERT_FALSE(slow);
    EXPECT_TRUE(slow.error().starts_with(server.url("/slow") + ": ")) << slow.error();

    auto cut = platform::http::get(server.url("/short"), {}, std::nullopt);
    ASSERT_FALSE(cut) << "a body shorter than its Content-Length is a failed transfer";

    auto aborted = platform::http::get(server.url("/data"), {}, std::nullopt, {}, [](std::string_view) {
        return velnor::Status{velnor::Error{"disk full"}};
    });
    ASSERT_FALSE(aborted);
    EXPECT_EQ(aborted.error(), "disk full");

    // A port nothing listens on.
    std::string closed_url;
    {
        HttpServer gone;
        closed_url = gone.url("/x");
    }
    auto refused = platform::http::get(
        closed_url, Options{.connect_timeout = std::chrono::milliseconds(2000)}, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with(closed_url + ": ")) << refused.error();
}

// Hostile bodies against the stall rule and the body bound: each row ends with its error, after the client
// has taken no more than the bound (plus what the sockets hold).
TEST(HttpClient, StallsAndOversizedBodiesEndTheTransfer) {
    using namespace std::chrono_literals;
    HttpServer server;
    const auto endless = [](size_t) { return std::optional<std::string>(std::string(65536, 'e')); };
    server.route("/stalled",
                 [](const HttpRequest&) { return HttpReply{.body = pattern(100000), .stall_after = 3000}; });
    server.route("/silent", [](const HttpRequest&) { return HttpReply{.body = "x", .stall_after = 0}; });
    server.route("/trickle", [endless](const HttpRequest&) {
        return HttpReply{.delay_per_chunk = 100ms, .chunk_size = 2, .stream = endless};
    });
    server.route("/endless", [endless](const HttpRequest&) { return HttpReply{.stream = endless}; });
    server.route("/announced", [](const HttpRequest&) {
        return HttpReply{.body = "small", .content_length = size_t{1} << 40, .drop_after = 5};
    });
    server.route("/steady", [](const HttpRequest&) {
        return HttpReply{.body = pattern(200000), .delay_per_chunk = 50ms, .chunk_size = 8192};
    });
    // The tail of a body of known length needs only itself to count.
    server.route("/tail", [](const HttpRequest&) {
        return HttpReply{.body = pattern(3000), .delay_per_chunk = 20ms, .chunk_size = 300};
    });

    const platform::http::StallRule rule{.window = 1s, .min_bytes = 4096};
    const std::uint64_t bound = 1 << 20;
    struct Case {
        const char* path;
        std::string error;  // empty: the body arrives whole
    };
    const std::string stalled = ": stalled: fewer than 4096 bytes in 1 s";
    const Case cases[] = {
        {"/stalled", stalled},
        {"/silent", stalled},
        {"/trickle", stalled},
        {"/endless", ": response larger than 1048576 bytes"},
        {"/announced", ": response larger than 1048576 bytes"},
        {"/steady", ""},
        {"/tail", ""},
    };
    for (const Case& c : cases) {
        for (const bool streamed : {false, true}) {
            SCOPED_TRACE(std::string(c.path) + (streamed ? " (body callback)" : " (buffered)"));
            std::uint64_t taken = 0;
            platform::http::OnChunk count;
            if (streamed) {
                count = [&](std::string_view piece) {
                    taken += piece.size();
                    return velnor::Status{};
                };
            }
            const auto got = platform::http::get(
                server.url(c.path), Options{.stall = rule, .max_body_bytes = bound}, std::nullopt, {}, count);
            if (!streamed && got) taken = got->body.size();
            EXPECT_LE(taken, bound);
            if (c.error.empty()) {
                EXPECT_TRUE(got) << got.error();
                continue;
            }
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), server.url(c.path) + c.error);
        }
    }
    // What the endless server got rid of stays near the bound: the client hung up.
    for (const size_t sent : server.bytes_sent("/endless")) EXPECT_LT(sent, bound + (64U << 20));
}

TEST(HttpClient, StallWindowFromTheEnvironment) {
    using namespace std::chrono_literals;
    // ctest gives this test no such variable; the default is a minute for 64 KiB.
    ::unsetenv("VELNOR_DOWNLOAD_STALL_SECONDS");
    EXPECT_EQ(platform::http::download_stall_rule().window, 60s);
    EXPECT_EQ(platform::http::download_stall_rule().min_bytes, 65536U);
    const std::pair<const char*, std::chrono::milliseconds> cases[] = {
        {"2", 2s},     {"0.5", 500ms}, {"0", 60s}, {"-3", 60s},
        {"soon", 60s}, {"2s", 60s},    {"", 60s},  {"0,5", 60s},
    };
    // The same under a locale that writes a decimal comma: the variable is written with a point.
    testsupport::TempDir scratch;
    const testsupport::ScopedEnv locpath("LOCPATH", std::getenv("LOCPATH"));
    ASSERT_EQ(testsupport::provide_decimal_comma_locale(scratch / "locales"), "");
    for (const char* locale : {"C", testsupport::kDecimalCommaLocale}) {
        ASSERT_NE(::setlocale(LC_NUMERIC, locale), nullptr) << locale;
        for (const auto& [text, window] : cases) {
            ::setenv("VELNOR_DOWNLOAD_STALL_SECONDS", text, 1);
            EXPECT_EQ(platform::http::download_stall_rule().window, window) << text << " under " << locale;
        }
    }
    ::setlocale(LC_NUMERIC, "C");
    ::unsetenv("VELNOR_DOWNLOAD_STALL_SECONDS");
}

}  // namespace
