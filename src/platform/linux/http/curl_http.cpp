#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/http.hpp"

namespace platform::http {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyRelease {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListRelease {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

using Clock = std::chrono::steady_clock;

struct Transfer {
    Response response;
    const Options* options = nullptr;
    const OnStart* on_start = nullptr;
    const OnChunk* on_chunk = nullptr;
    CURL* curl = nullptr;
    bool started = false;
    bool failed_status = false;
    bool oversized = false;
    bool stalled = false;
    std::uint64_t body_bytes = 0;
    // The last point the transfer counted as progress under the stall rule.
    curl_off_t mark_bytes = 0;
    Clock::time_point mark_time = Clock::now();
    std::optional<std::string> callback_error;
    std::vector<Header> pending_headers;
};

std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

// Called about once a second even while nothing arrives; a non-zero answer ends the transfer.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    const StallRule& rule = *t->options->stall;
    const Clock::time_point now = Clock::now();
    if (dlnow < t->mark_bytes) t->mark_bytes = dlnow;  // a redirect's next response starts again at zero
    auto needed = static_cast<curl_off_t>(rule.min_bytes);
    if (dltotal > 0) needed = std::min(needed, std::max<curl_off_t>(0, dltotal - t->mark_bytes));
    if (dlnow - t->mark_bytes >= std::max<curl_off_t>(needed, 1) || (dltotal > 0 && dlnow >= dltotal)) {
        t->mark_bytes = dlnow;
        t->mark_time = now;
        return 0;
    }
    if (now - t->mark_time < rule.window) return 0;
    t->stalled = true;
    return 1;
}

// Headers arrive for every response of a redirect chain; keep those of the last one.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        t->pending_headers.clear();
        return n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        t->pending_headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    return n;
}

bool start_body(Transfer* t) {
    if (t->started) return true;
    t->started = true;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->response.status);
    t->response.headers = t->pending_headers;
    if (t->response.status >= 400) {
        t->failed_status = true;
        return false;
    }
    curl_off_t announced = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (t->options->max_body_bytes && announced > 0 &&
        static_cast<std::uint64_t>(announced) > *t->options->max_body_bytes) {
        t->oversized = true;
        return false;
    }
    if (t->on_start && *t->on_start) {
        if (auto s = (*t->on_start)(t->response); !s) {
            t->callback_error = s.error();
            return false;
        }
    }
    return true;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (!start_body(t)) return CURL_WRITEFUNC_ERROR;
    t->body_bytes += n;
    if (t->options->max_body_bytes && t->body_bytes > *t->options->max_body_bytes) {
        t->oversized = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (t->on_chunk && *t->on_chunk) {
        // Time the receiver keeps the transfer waiting is not the server's stall.
        const Clock::time_point before = Clock::now();
        auto s = (*t->on_chunk)(std::string_view(data, n));
        t->mark_time += Clock::now() - before;
        if (!s) {
            t->callback_error = s.error();
            return CURL_WRITEFUNC_ERROR;
        }
    } else {
        t->response.body.append(data, n);
    }
    return n;
}

}  // namespace

StallRule download_stall_rule() {
    StallRule rule;
    if (const char* text = std::getenv("VELNOR_DOWNLOAD_STALL_SECONDS")) {
        // With a point whatever the locale: under a decimal comma strtod would stop at it.
        const std::string_view digits(text);
        double seconds = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
        if (ec == std::errc() && end == digits.data() + digits.size() && seconds > 0 && seconds <= 86400) {
            rule.window = std::chrono::milliseconds(std::max(1LL, static_cast<long long>(seconds * 1000)));
        }
    }
    return rule;
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (const Header& h : headers) {
        if (iequals(h.name, name)) return h.value;
    }
    return std::nullopt;
}

namespace {

// Where the transfer goes and how long it may take; the callbacks report into `transfer`.
void set_transfer_options(CURL* c, const Request& request, const Options& options, Transfer& transfer) {
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.max_redirects > 0 ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 65536L);
    if (options.connect_timeout) {
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
    }
    if (options.total_timeout) {
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout->count()));
    }
    if (options.read_timeout) {
        // Less than one byte a second over the whole window means nothing arrived in it.
        long seconds = std::max<long>(1, static_cast<long>((options.read_timeout->count() + 999) / 1000));
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, seconds);
    }
    if (options.stall) {
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    }
}

std::unique_ptr<curl_slist, ListRelease> header_list(const Request& request) {
    std::unique_ptr<curl_slist, ListRelease> headers;
    for (const Header& h : request.headers) {
        std::string line = h.name + ": " + h.value;
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
    }
    // No "Expect: 100-continue" round trip for small bodies.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    return headers;
}

void set_method(CURL* c, const Request& request) {
    if (request.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (!request.body.empty()) {
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        }
    }
}

// The first reason the transfer ended without its response, or the response.
velnor::Result<Response> outcome(Transfer& transfer, CURLcode code, const char* error_buffer, long redirects,
                                 const Request& request, const Options& options) {
    if (transfer.callback_error) return velnor::Error{*transfer.callback_error};
    if (transfer.failed_status) {
        std::string text =
            transfer.response.final_url + ": status code " + std::to_string(transfer.response.status);
        if (redirects > 0) text += " (redirected from " + request.url + ")";
        return velnor::Error{std::move(text)};
    }
    if (transfer.oversized) {
        return velnor::Error{request.url + ": response larger than " +
                             std::to_string(*options.max_body_bytes) + " bytes"};
    }
    if (transfer.stalled) {
        return velnor::Error{request.url + ": stalled: fewer than " +
                             std::to_string(options.stall->min_bytes) + " bytes in " +
                             duration_text(options.stall->window)};
    }
    if (code != CURLE_OK) {
        std::string text = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
        return velnor::Error{request.url + ": " + text};
    }
    return std::move(transfer.response);
}

}  // namespace

velnor::Result<Response> send(const Request& request, const Options& options, const OnStart& on_start,
                              const OnChunk& on_chunk) {
    global_init();
    std::unique_ptr<CURL, EasyRelease> curl(curl_easy_init());
    if (!curl) return velnor::Error{"could not create an HTTP client"};
    CURL* c = curl.get();
    Transfer transfer;
    transfer.options = &options;
    transfer.on_start = &on_start;
    transfer.on_chunk = &on_chunk;
    transfer.curl = c;

    char error_buffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    set_transfer_options(c, request, options, transfer);
    const std::unique_ptr<curl_slist, ListRelease> headers = header_list(request);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    set_method(c, request);

    CURLcode code = curl_easy_perform(c);
    if (code == CURLE_OK) start_body(&transfer);  // an empty body never reached the body callback

    char* final_url = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &final_url);
    transfer.response.final_url = final_url ? final_url : request.url;
    long redirects = 0;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_COUNT, &redirects);

    return outcome(transfer, code, error_buffer, redirects, request, options);
}

velnor::Result<Response> get(const std::string& url, const Options& options,
                             std::optional<uint64_t> range_from, const OnStart& on_start,
                             const OnChunk& on_chunk) {
    Request request;
    request.url = url;
    if (range_from) request.headers.push_back({"Range", "bytes=" + std::to_string(*range_from) + "-"});
    return send(request, options, on_start, on_chunk);
}

velnor::Result<Response> post_json(const std::string& url, std::string body, const Options& options) {
    Request request;
    request.method = "POST";
    request.url = url;
    request.body = std::move(body);
    request.headers.push_back({"Content-Type", "application/json"});
    return send(request, options);
}

}  // namespace platform::http
