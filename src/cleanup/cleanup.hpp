// Transcript cleanup: the sequence-to-sequence cleaner, the engine that holds it, the bundle on disk and
// the cleaning pass with its chunking and truncation guard.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cleanup/archive.hpp"
#include "cleanup/tokenizer/tokenizer.hpp"
#include "common/result.hpp"
#include "ort/ort.hpp"
#include "platform/http.hpp"

namespace cleanup {

// --- the model ---

// The 22 punctuation strings the cleaned text may always use.
const std::vector<std::string>& punctuation_list();

// Maximal runs of alphanumeric characters, apostrophes, hyphens, low lines and right single quotes.
std::vector<std::string> words_of(std::string_view text);

// Ids the decoding may choose for `text` (the piece without the task prefix): the input ids after the
// `prefix_len` prefix ids, the ids of the piece's words in their case and ё/е variants (alone and after a
// space), case variants of those tokens, the punctuation list, and eos; never id 0; sorted ascending.
std::vector<int64_t> build_whitelist(const tokenizer::Tokenizer& tok, std::string_view text,
                                     std::span<const int64_t> input_ids, size_t prefix_len, int64_t eos);

// The next token from one row of scores (the last row of the logits). `copy_set` is sorted.
size_t next_token(std::span<const float> scores, std::span<const int64_t> copy_set,
                  const std::vector<int64_t>* whitelist, float copy_bias);

// The next token from a run's "logits" output.
velnor::Result<size_t> argmax_last(const ort::Outputs& outputs, std::span<const int64_t> copy_set,
                                   const std::vector<int64_t>* whitelist, float copy_bias);

// The named output of a run, copied into a tensor of its own.
velnor::Result<ort::Tensor> owned_f32(const ort::Outputs& outputs, std::string_view name);

// Shortest decimal text that reads back as the same float, without an exponent ("2.5", "3").
std::string float_text(float value);

struct CleanResult {
    std::string text;
    bool hit_limit = false;
};

class Cleaner {
  public:
    // Loads a complete bundle directory; writes the "loading ONNX bundle" line.
    static velnor::Result<Cleaner> load(const std::filesystem::path& dir);

    // Rewrites one trimmed, non-empty piece of transcript.
    velnor::Result<CleanResult> clean_one(std::string_view text) const;

    size_t layers() const { return layers_; }
    int64_t eos() const { return eos_; }
    int64_t decoder_start() const { return decoder_start_; }
    float copy_bias() const { return copy_bias_; }
    bool decode_mask() const { return decode_mask_; }

  private:
    struct Steering;
    struct Source;
    struct Decoding;

    Cleaner(tokenizer::Tokenizer tok) : tokenizer_(std::move(tok)) {}

    // The phases of clean_one: what steers the choice of tokens, the encoder's run, then the decoding.
    velnor::Result<Steering> steer(std::string_view text, const std::vector<int64_t>& input_ids) const;
    velnor::Result<Source> encode(const std::vector<int64_t>& input_ids) const;
    velnor::Result<Decoding> first_step(const Source& source, const Steering& steering,
                                        const std::vector<std::string>& first_outputs) const;
    velnor::Result<CleanResult> generate(const Source& source, const Steering& steering,
                                         size_t input_steps) const;

    tokenizer::Tokenizer tokenizer_;
    ort::Session encoder_;
    ort::Session decoder_;
    ort::Session decoder_with_past_;
    size_t layers_ = 12;
    int64_t eos_ = 1;
    int64_t decoder_start_ = 0;
    float copy_bias_ = 2.5F;
    bool decode_mask_ = true;
};

// --- chunking and the truncation guard ---

// Sentence-aligned chunks of at most 500 characters (a longer sentence stays whole), trimmed, none empty.
std::vector<std::string> chunk_for_cleanup(std::string_view text);

// True when the raw chunk's last word of three or more letters or digits is missing from the cleaned
// text or occurs in it only before 55 % of its normal form.
bool is_truncated(std::string_view raw, std::string_view cleaned);

// --- the bundle on disk ---

inline constexpr const char* kBundleName = "pumice-4";

// True when the six bundle files exist (links followed) with a non-zero size.
bool present(const std::filesystem::path& dir);

// How far the bundle download goes before it gives up.
struct BundleLimits {
    UnpackLimits unpack;
    platform::http::StallRule stall = platform::http::download_stall_rule();
};

// Fetches the bundle archive from `url`, unpacks it through `.cleanup-dl-tmp` beside `dir` and moves the
// bundle into `dir`, keeping only links that stay inside it. Only a complete bundle is put in place: a
// failure leaves the previous bundle (or nothing) in `dir`, and no temporary directory.
velnor::Status download(const std::filesystem::path& dir, const std::string& url,
                        const BundleLimits& limits = {});

// Removes the temporary directory that a download into the default location left when the process
// ended during it (the download removes its own otherwise). Called at start, whether cleanup is on or not.
void remove_download_leftovers(const std::optional<std::filesystem::path>& local_data_dir);

// --- the engine ---

class CleanupEngine {
  public:
    // `bundle_url` is where `download` fetches the archive from (a deployment setting).
    explicit CleanupEngine(std::string bundle_url, BundleLimits limits = {});
    CleanupEngine();

    // Loads the model once, downloading (and once re-downloading) the bundle when allowed.
    void load(const std::filesystem::path& dir, bool allow_download);
    // Releases the model; waits for a running cleaning pass.
    void unload();
    // Cleans a transcript; never fails: any failure gives back `text` unchanged.
    std::string maybe_clean(std::string text);

    bool loaded();
    bool load_in_progress() const { return load_in_progress_.load(std::memory_order_acquire); }

  private:
    void store(Cleaner cleaner);
    velnor::Result<std::string> clean_chunks(Cleaner& cleaner, std::string_view text);

    std::string bundle_url_;
    BundleLimits limits_;
    std::mutex mutex_;
    std::optional<Cleaner> cleaner_;  // guarded by mutex_
    std::atomic<bool> load_in_progress_{false};
};

// Where the loader looks for the bundle and whether it may download it.
struct ModelDirChoice {
    std::filesystem::path dir;
    bool allow_download = false;
};

// VELNOR_CLEANUP_MODEL_DIR, else `dev_dir` when its encoder_model.onnx exists, else
// `local_data_dir`/models/pumice-4 (or the relative "pumice-4") with download allowed.
ModelDirChoice choose_model_dir(const std::optional<std::filesystem::path>& local_data_dir,
                                const std::filesystem::path& dev_dir);

// The development bundle directory of the source checkout this program was built from.
std::filesystem::path development_dir();

// Removes "pumice-1" to "pumice-3" beside `model_dir`; failures are ignored.
void remove_older_generations(const std::filesystem::path& model_dir);

// Does nothing unless `cleanup_enabled()` is true; otherwise chooses the directory, removes older
// generations for the default location and starts the loader thread, which the caller detaches.
std::optional<std::thread> spawn_cleanup_load(const std::function<bool()>& cleanup_enabled,
                                              std::shared_ptr<CleanupEngine> engine,
                                              const std::optional<std::filesystem::path>& local_data_dir,
                                              const std::filesystem::path& dev_dir = development_dir());

// The `set_cleanup` command body: stores the setting (through `store_setting`, the settings store's
// read-modify-write), then starts a load (`spawn_load`) or unloads the engine.
velnor::Status set_cleanup(bool enabled, const std::function<velnor::Status(bool)>& store_setting,
                           const std::function<void()>& spawn_load, CleanupEngine& engine);

}  // namespace cleanup
