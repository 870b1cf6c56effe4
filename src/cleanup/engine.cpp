/*
 * Holds at most one loaded Cleaner behind a mutex and runs cleaning passes through it. `load`
 * fetches the bundle when it is missing and download is allowed, loads it, and after a failed load
 * downloads once more; an atomic flag lets only one load run at a time. `maybe_clean` keeps the
 * mutex for its whole pass and falls back to the raw text of a chunk, or to the whole input on any
 * error.
 */
#include <chrono>

#include "cleanup/cleanup.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "deployment.hpp"

namespace cleanup {

CleanupEngine::CleanupEngine(std::string bundle_url, BundleLimits limits)
    : bundle_url_(std::move(bundle_url)), limits_(limits) {}

CleanupEngine::CleanupEngine() : CleanupEngine(velnor::deployment::kCleanupBundleUrl) {}

bool CleanupEngine::loaded() {
    std::lock_guard lock(mutex_);
    return cleaner_.has_value();
}

void CleanupEngine::store(Cleaner cleaner) {
    std::lock_guard lock(mutex_);
    cleaner_.reset();
    cleaner_.emplace(std::move(cleaner));
}

void CleanupEngine::load(const std::filesystem::path& dir, bool allow_download) {
    // A loaded model makes this a no-op; of concurrent callers only the one that flips the flag
    // goes on, and the rest return at once.
    if (loaded()) return;
    if (load_in_progress_.exchange(true, std::memory_order_acq_rel)) return;
    const std::string where = dir.string();
    // The flag is cleared whatever happens, so a later start can try again.
    (void)velnor::run_guarded("cleanup", "model load", [&] {
        if (!present(dir)) {
            if (!allow_download) {
                velnor::log("cleanup", "model missing at " + where + " (no download)");
                return;
            }
            if (const auto fetched = download(dir, bundle_url_, limits_); !fetched) {
                velnor::log("cleanup", "model download failed: " + fetched.error());
                return;
            }
        }
        auto cleaner = Cleaner::load(dir);
        if (cleaner) {
            store(std::move(cleaner).value());
            velnor::log("cleanup", "model loaded from " + where);
            return;
        }
        velnor::log("cleanup", "failed to load model from " + where + ": " + cleaner.error());
        // Without download permission a failed load ends here; with it, one fresh download
        // replaces the bundle and the load is tried one last time.
        if (!allow_download) return;
        velnor::log("cleanup", "re-downloading the bundle once to self-heal");
        if (const auto fetched = download(dir, bundle_url_, limits_); !fetched) {
            velnor::log("cleanup", "still failed after re-download: " + fetched.error());
            return;
        }
        auto healed = Cleaner::load(dir);
        if (!healed) {
            velnor::log("cleanup", "still failed after re-download: " + healed.error());
            return;
        }
        store(std::move(healed).value());
        velnor::log("cleanup", "model loaded after re-download");
    });
    load_in_progress_.store(false, std::memory_order_release);
}

void CleanupEngine::unload() {
    std::lock_guard lock(mutex_);
    cleaner_.reset();
}

velnor::Result<std::string> CleanupEngine::clean_chunks(Cleaner& cleaner, std::string_view text) {
    const std::string_view trimmed = velnor::text::trim(text);
    std::vector<std::string> chunks;
    // Only text over 500 characters is split; shorter text goes to the model as one trimmed piece.
    if (velnor::text::count_chars(trimmed) > 500)
        chunks = chunk_for_cleanup(trimmed);
    else
        chunks.emplace_back(trimmed);
    std::string result;
    for (const auto& chunk : chunks) {
        auto cleaned = cleaner.clean_one(chunk);
        if (!cleaned) return velnor::error(cleaned.error());
        // A chunk keeps its raw text when decoding hit its step limit, gave only blanks or dropped
        // the chunk's ending; one bad chunk leaves the others cleaned.
        const bool keep_raw =
            cleaned->hit_limit || velnor::text::is_blank(cleaned->text) || is_truncated(chunk, cleaned->text);
        const std::string_view piece =
            velnor::text::trim(keep_raw ? std::string_view(chunk) : std::string_view(cleaned->text));
        // Pieces are joined by single spaces and empty ones are skipped, so the chunks "A b." and
        // "C d." become "A b. C d.".
        if (piece.empty()) continue;
        if (!result.empty()) result.push_back(' ');
        result += piece;
    }
    return result;
}

std::string CleanupEngine::maybe_clean(std::string text) {
    if (velnor::text::is_blank(text)) return text;
    // Held until return: the cleaner cannot be unloaded or replaced mid-pass, and passes run one
    // at a time.
    std::lock_guard lock(mutex_);
    if (!cleaner_) return text;
    const auto started = std::chrono::steady_clock::now();
    std::optional<std::string> result;
    try {
        auto cleaned = clean_chunks(*cleaner_, text);
        // A blank result also counts as a failure, so cleaning never empties a transcript.
        if (cleaned && !velnor::text::is_blank(*cleaned)) result = std::move(cleaned).value();
    } catch (...) {
        // A failure inside the model code counts as a failed pass; the transcript stays as it was.
        result.reset();
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    // The log line reads like "812ms · 340 chars · cleaned", counting the input's characters, not
    // its bytes.
    const std::string head = std::to_string(ms) + "ms \u00b7 " +
                             std::to_string(velnor::text::count_chars(text)) + " chars \u00b7 ";
    if (result) {
        velnor::log("cleanup", head + "cleaned");
        return std::move(*result);
    }
    velnor::log("cleanup", head + "no change (kept raw)");
    return text;
}

}  // namespace cleanup
