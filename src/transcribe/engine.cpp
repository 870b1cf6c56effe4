/*
 * Holds the speech recogniser and the model state that it publishes. load runs load_files under a
 * guard whose failure handler marks the state Failed. load_files fetches missing files when
 * allowed, builds and warms the recogniser, swaps it into the slot under the model lock, and only
 * then publishes Ready. transcribe holds the same lock for the whole inference, so a swap waits
 * for a running transcription. claim_loader and next_loader_run share the loader lock, so a loader
 * that ends and a claim that arrives are decided in one order.
 */
#include <string>

#include "audio/rate.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "transcribe/transcribe.hpp"

namespace transcribe {
namespace {

// Paths as displayed text: invalid UTF-8 shows as U+FFFD.
std::string display(const std::filesystem::path& dir) {
    return velnor::text::lossy(dir.native());
}

void log(const std::string& text) {
    velnor::log("transcribe", text);
}

}  // namespace

// ordered_json keeps insertion order, so the payload always reads state first, then pct.
std::string to_json(const ModelStatus& status) {
    nlohmann::ordered_json j;
    j["state"] = status.state;
    j["pct"] = status.pct;
    return j.dump();
}

Engine::Engine(model::Catalog catalog, tdtkit::execution::ModelConfig config)
    : catalog_(std::move(catalog)), config_(std::move(config)) {}

ModelState Engine::state() const {
    std::lock_guard lock(state_mutex_);
    return model_state_;
}

void Engine::set_state(ModelState state) {
    std::lock_guard lock(state_mutex_);
    model_state_ = state;
}

void Engine::load(std::filesystem::path dir, bool allow_download, std::function<void(double)> on_progress) {
    // Whatever goes wrong, the state tells the pages that the model is not coming.
    (void)velnor::run_guarded(
        "transcribe", "model load", [&] { load_files(dir, allow_download, on_progress); },
        [this](const std::string&) { set_state(ModelState::Failed); });
}

void Engine::load_files(const std::filesystem::path& dir, bool allow_download,
                        const std::function<void(double)>& on_progress) {
    // Until one of the branches below sets it, the state keeps its previous value (Loading for a
    // new engine).
    if (!model::present(dir, catalog_)) {
        if (!allow_download) {
            set_state(ModelState::Failed);
            log("model missing at " + display(dir) + " (no download)");
            return;
        }
        set_state(ModelState::Downloading);
        log("downloading model to " + display(dir));
        velnor::Status fetched = model::download(dir, on_progress, catalog_);
        if (!fetched) {
            set_state(ModelState::Failed);
            log("model download failed: " + fetched.error());
            return;
        }
    }
    set_state(ModelState::Loading);
    // A copy, so the stored config is never changed and each load sets optimized_dir from its own
    // directory.
    tdtkit::execution::ModelConfig config = config_;
    config.optimized_dir = model::optimized_dir(dir);
    tdtkit::Result<tdtkit::parakeet_tdt::ParakeetTDT> built =
        tdtkit::parakeet_tdt::ParakeetTDT::from_pretrained(dir, config);
    // A failed build returns before the slot is touched, so a recogniser from an earlier load
    // keeps serving transcribe even while the state says Failed.
    if (!built) {
        set_state(ModelState::Failed);
        log("failed to load model from " + display(dir) + ": " + built.error().display());
        return;
    }
    for (const std::string& note : built->load_notes()) log(note);
    built->warm_up();  // before the state says "ready": the first dictation is not the one to wait for it
    {
        std::lock_guard lock(model_mutex_);
        model_slot_.reset();  // drop the old sessions before the new ones move in
        model_slot_.emplace(std::move(built).value());
    }
    set_state(ModelState::Ready);
    log("Parakeet TDT model loaded from " + display(dir));
}

std::string Engine::transcribe(std::vector<float> samples) {
    // Empty input returns before the model lock is taken, so it never waits behind a load or
    // another transcription.
    if (samples.empty()) return {};
    std::lock_guard lock(model_mutex_);
    // Before any load has succeeded the slot is empty, and the answer is the empty text.
    if (!model_slot_) return {};
    // Never fails: a failure inside the recogniser (out of memory, say) is an empty text too.
    std::string text;
    (void)velnor::run_guarded("transcribe", "inference", [&] {
        tdtkit::Result<tdtkit::decoder::TranscriptionResult> result =
            model_slot_->transcribe_samples(std::move(samples), audio::target_rate, 1, std::nullopt);
        if (!result) {
            log("inference error: " + result.error().display());
            return;
        }
        // Only a successful result sets the text; an error result or a throw inside the guard
        // leaves it empty.
        text = clean_transcript(std::move(result->text));
    });
    return text;
}

bool Engine::claim_loader(LoadPlan plan) {
    std::lock_guard lock(loader_mutex_);
    // A claim made while a loader runs replaces any plan already queued, so only the latest
    // request waits.
    if (loader_running_) {
        queued_plan_ = std::move(plan);
        return false;
    }
    loader_running_ = true;
    return true;
}

std::optional<LoadPlan> Engine::next_loader_run() {
    std::lock_guard lock(loader_mutex_);
    std::optional<LoadPlan> next = std::move(queued_plan_);
    queued_plan_.reset();
    // The running flag is cleared in the same locked step that finds no queued plan. A claim that
    // comes after this starts its own loader; one that comes before is picked up by this loop.
    if (!next) loader_running_ = false;
    return next;
}

}  // namespace transcribe
