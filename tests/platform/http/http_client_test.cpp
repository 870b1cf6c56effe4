#include <gtest/gtest.h>

#include <string>

#include "platform/http.hpp"
#include "support/http_server.hpp"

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

}  // namespace
