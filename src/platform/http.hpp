// Blocking HTTP client. Every call makes its own client; nothing is shared between requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace platform::http {

struct Header {
    std::string name;
    std::string value;
};

// A transfer stalls when fewer than `min_bytes` of its body arrive within `window`: a trickle as much as
// a silence. Near the end the rest of a body of known length is enough.
struct StallRule {
    std::chrono::milliseconds window{60'000};
    std::uint64_t min_bytes = 64 * 1024;
};

// The rule of the program's downloads: a minute (or VELNOR_DOWNLOAD_STALL_SECONDS, for tests) for 64 KiB.
StallRule download_stall_rule();

struct Options {
    std::optional<std::chrono::milliseconds> connect_timeout;
    // Longest wait for the next bytes of the response; a slow but steady transfer never trips it.
    std::optional<std::chrono::milliseconds> read_timeout;
    std::optional<std::chrono::milliseconds> total_timeout;
    std::optional<StallRule> stall;
    // A longer body (or a Content-Length announcing one) fails the transfer.
    std::optional<std::uint64_t> max_body_bytes;
    int max_redirects = 5;
    std::string user_agent = "velnor";
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    std::string body;  // sent when not empty, or always for POST
};

struct Response {
    long status = 0;
    std::vector<Header> headers;  // of the final response
    std::string body;             // filled only when no body callback was given
    std::string final_url;

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// Called once when the final status and headers are known, before any body byte; an error aborts.
using OnStart = std::function<velnor::Status(const Response& head)>;
// Called for each piece of the body as it arrives; an error aborts the transfer with that text.
using OnChunk = std::function<velnor::Status(std::string_view piece)>;

// Sends the request. A status of 400 or more is an error reading "{url}: status code {code}", followed by
// " (redirected from {original url})" after a redirect. Connection, TLS and time-out failures read
// "{url}: {the client's description}", a stall "{url}: stalled: fewer than {n} bytes in {t}" and an
// oversized body "{url}: response larger than {n} bytes"; a callback's error is returned as it is.
velnor::Result<Response> send(const Request& request, const Options& options, const OnStart& on_start = {},
                              const OnChunk& on_chunk = {});

// GET with an optional "Range: bytes={from}-" header.
velnor::Result<Response> get(const std::string& url, const Options& options,
                             std::optional<uint64_t> range_from, const OnStart& on_start = {},
                             const OnChunk& on_chunk = {});

// POST of a JSON body ("Content-Type: application/json").
velnor::Result<Response> post_json(const std::string& url, std::string body, const Options& options);

}  // namespace platform::http
