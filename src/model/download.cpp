/*
 * Fetches each catalog file that is not already on disk at its exact size into the model
 * directory. Sources are tried in order, the maker's host and then the hub, with up to three
 * attempts each. Each attempt is one HTTP GET into the file's ".part" file. It resumes from the
 * bytes already there when the server answers 206, and never writes past the expected size.
 * Progress is reported as a fraction of all catalog bytes. Only after an attempt ends with exactly
 * the expected size is the part file renamed durably onto the target.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/paths.hpp"
#include "common/unique_fd.hpp"
#include "common/write_all.hpp"
#include "model/store.hpp"
#include "platform/http.hpp"

namespace model {
namespace {

// With two sources, a file gets at most six GETs before download gives up on it.
constexpr int kAttemptsPerSource = 3;

std::string errno_text() {
    return velnor::paths::system_error_text(errno);
}

// Shared wording for every size failure, for example "size 110 != expected 100".
std::string size_text(std::uint64_t written, std::uint64_t expected) {
    return "size " + std::to_string(written) + " != expected " + std::to_string(expected);
}

// A missing header, a non-number or trailing characters (such as "12x") give nullopt. The
// announced-size check in attempt is then skipped rather than failed, and the per-chunk cap still
// applies.
std::optional<std::uint64_t> content_length(const platform::http::Response& head) {
    const auto text = head.header("Content-Length");
    if (!text) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

// Any error, including a part file that does not exist, counts as zero bytes, so the attempt asks
// for the whole file.
std::uint64_t partial_size(const std::filesystem::path& part) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(part, ec);
    return ec ? 0 : size;
}

// A file of any other size, larger or smaller, is not complete and gets deleted and fetched again.
bool complete(const std::filesystem::path& path, std::uint64_t size) {
    std::error_code ec;
    const std::uintmax_t got = std::filesystem::file_size(path, ec);
    return !ec && got == size;
}

platform::http::Options attempt_options(const platform::http::StallRule& stall) {
    platform::http::Options options;
    options.connect_timeout = std::chrono::seconds(20);
    options.read_timeout = std::chrono::seconds(60);  // for each read; a steady transfer never times out
    // The total time-out is cleared so that a large file on a slow but steady link is never cut
    // off by elapsed time alone.
    options.total_timeout.reset();
    options.stall = stall;  // but a trickle does
    options.max_redirects = 5;
    return options;
}

// The callback is held by reference, so a Progress must not outlive the on_progress argument of
// download. The total is never zero.
struct Progress {
    const std::function<void(double)>& callback;
    std::uint64_t total;
    platform::http::StallRule stall;
};

// One GET into the partial file. Ok means the file has exactly `expected` bytes; a failure's text
// names the URL once: the client's own texts begin with it, the file's and the size check's get it
// put in front.
velnor::Status attempt(const std::string& url, const std::filesystem::path& part, std::uint64_t expected,
                       std::uint64_t done, const Progress& progress) {
    // A part file already at or past the expected size cannot be resumed, so the whole file is
    // asked for. For example, expected 100 and part 100 gives have 0.
    std::uint64_t have = partial_size(part);
    if (have >= expected) have = 0;

    velnor::UniqueFd file;
    std::uint64_t written = 0;
    // Starting below every real percentage makes the first chunk always report.
    int last_pct = -1;
    bool file_failed = false;
    bool too_long = false;
    auto on_start = [&](const platform::http::Response& head) -> velnor::Status {
        // Appending needs both a range request (have > 0) and a 206. A 200 answer carries the
        // whole body, so the file is truncated and written from the start.
        const bool append = have > 0 && head.status == 206;
        // For example, have 40, a 206 answer and Content-Length 70 against expected 100 gives 110
        // > 100. The attempt fails before the file is even opened.
        if (const auto announced = content_length(head);
            announced && (append ? have : 0) + *announced > expected) {
            too_long = true;
            return velnor::Status::err(size_text((append ? have : 0) + *announced, expected));
        }
        file.reset(::open(part.c_str(),
                          (append ? O_WRONLY | O_APPEND : O_WRONLY | O_CREAT | O_TRUNC) | O_CLOEXEC, 0666));
        if (!file) {
            file_failed = true;
            return velnor::Status::err(errno_text());
        }
        written = append ? have : 0;
        return {};
    };
    auto on_chunk = [&](std::string_view piece) -> velnor::Status {
        // Never more than the file's size on disk: the transfer ends at the first byte too many.
        const std::uint64_t room = written < expected ? expected - written : 0;
        // Unbuffered: every piece goes to the file before the next is read.
        if (velnor::Status w =
                velnor::write_all(file.get(), piece.substr(0, std::min<std::uint64_t>(room, piece.size())));
            !w) {
            file_failed = true;
            return w;
        }
        // This counts the whole piece, not just what was written. For example, expected 100,
        // written 90 and a piece of 20: only 10 bytes reach the file, written becomes 110, and the
        // attempt fails with the file at exactly 100.
        written += piece.size();
        if (written > expected) {
            too_long = true;
            return velnor::Status::err(size_text(written, expected));
        }
        // The fraction counts earlier files' bytes plus this one's. The callback fires only when
        // the whole percentage changes: 0.504 and then 0.507 both give 50, so only one call is
        // made.
        const double fraction = static_cast<double>(done + written) / static_cast<double>(progress.total);
        const auto pct = static_cast<int>(fraction * 100.0);
        if (pct != last_pct) {
            if (progress.callback) progress.callback(fraction);
            last_pct = pct;
        }
        return {};
    };
    velnor::Result<platform::http::Response> response =
        platform::http::get(url, attempt_options(progress.stall),
                            have > 0 ? std::optional<uint64_t>(have) : std::nullopt, on_start, on_chunk);
    // The file is not open when on_start failed or never ran.
    if (file) {
        (void)velnor::paths::full_sync(file.get());  // a failed sync is not a failed download
        file.reset();
    }
    if (!response) {
        const bool ours = file_failed || too_long;
        return velnor::Status::err(ours ? url + ": " + response.error() : response.error());
    }
    // A transfer that the client reports as finished but that ended short fails here. The part
    // file stays, so the next attempt at the same source resumes from it.
    if (written != expected) return velnor::Status::err(url + ": " + size_text(written, expected));
    return {};
}

}  // namespace

velnor::Status download(const std::filesystem::path& dir, const std::function<void(double)>& on_progress,
                        const Catalog& catalog) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return velnor::Status::err(ec.message());

    const std::uint64_t total = catalog.total_size();
    // The total is raised to 1 only to keep the progress division defined. An empty catalog makes
    // no callback at all.
    const Progress progress{on_progress, total == 0 ? 1 : total, catalog.stall};
    std::uint64_t done = 0;
    for (const ModelFile& f : catalog.files) {
        const std::filesystem::path target = dir / f.local_name;
        const std::filesystem::path part = dir / (f.local_name + ".part");
        // A complete file still counts toward done, so progress for later files starts at its
        // share.
        if (complete(target, f.size)) {
            done += f.size;
            continue;
        }
        ::unlink(target.c_str());
        ::unlink(part.c_str());

        // The maker serves files by local name, the hub by remote name.
        const std::array<std::string, 2> urls = {catalog.maker_base + "/" + f.local_name,
                                                 catalog.hub_base + "/" + f.remote_name};
        // Each source's last reason: why the first failed is worth as much as why the fallback did.
        std::array<std::string, 2> last_errors;
        bool fetched = false;
        for (std::size_t source = 0; source < urls.size() && !fetched; ++source) {
            for (int i = 0; i < kAttemptsPerSource && !fetched; ++i) {
                // The part file persists between attempts at one source, so a retry continues
                // where the last one stopped.
                velnor::Status got = attempt(urls[source], part, f.size, done, progress);
                if (!got) {
                    last_errors[source] = got.error();
                    continue;
                }
                // A failed rename ends the whole download at once, without trying the other source
                // or the remaining files.
                if (auto moved = velnor::rename_durably(part, target); !moved) return moved;
                fetched = true;
            }
            if (!fetched) ::unlink(part.c_str());  // a partial file never carries over to the other source
        }
        // For example: "download vocab.txt: <maker's last reason>; <hub's last reason>". Both
        // reasons are always set here, because every attempt of both sources failed.
        if (!fetched) {
            return velnor::Status::err("download " + f.local_name + ": " + last_errors[0] + "; " +
                                       last_errors[1]);
        }
        done += f.size;
    }
    return {};
}

}  // namespace model
