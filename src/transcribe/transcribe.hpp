// The speech engine: the loaded recogniser, the model state, the loader and its two commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/events.hpp"
#include "common/result.hpp"
#include "model/store.hpp"
#include "tdt/tdtkit.hpp"
#include "transcribe/chunking.hpp"
#include "transcribe/model_state.hpp"

namespace transcribe {

// Payload of "model-status": {"state":"downloading","pct":0.25}.
struct ModelStatus {
    std::string state;
    double pct = 0.0;
};
std::string to_json(const ModelStatus& status);

// Where the loader looks for the model and whether it may download into it.
struct LoadPlan {
    std::filesystem::path dir;
    bool allow_download = false;
};

// The speech engine, shared by reference count. Two locks, never held together: the model lock
// over the recogniser slot (held for a whole transcription) and the state lock over the state.
class Engine {
  public:
    // `config` builds the recogniser (its optimized copies kept in model::optimized_dir of the model's
    // directory whatever it says).
    explicit Engine(model::Catalog catalog = model::default_catalog(),
                    tdtkit::execution::ModelConfig config = {});

    // Makes sure the files are on disk (downloading when allowed), builds the recogniser and
    // publishes the outcome as the state. Runs on the loader thread.
    void load(std::filesystem::path dir, bool allow_download, std::function<void(double)> on_progress);

    // Mono 16 kHz samples to cleaned-up text; the empty text for silence and for every failure.
    std::string transcribe(std::vector<float> samples);

    ModelState state() const;
    const model::Catalog& catalog() const { return catalog_; }

    // Loader exclusivity: claim_loader returns true when the caller must start a loader for the
    // plan; while one runs, the plan is remembered and next_loader_run hands it to the running
    // loader once it ends (so a retry during a run is neither lost nor run concurrently).
    bool claim_loader(LoadPlan plan);
    std::optional<LoadPlan> next_loader_run();

  private:
    friend struct EngineTestAccess;  // tests hold the model lock to show what waits for it
    void set_state(ModelState state);
    void load_files(const std::filesystem::path& dir, bool allow_download,
                    const std::function<void(double)>& on_progress);

    model::Catalog catalog_;
    tdtkit::execution::ModelConfig config_;

    std::mutex model_mutex_;
    std::optional<tdtkit::parakeet_tdt::ParakeetTDT> model_slot_;

    mutable std::mutex state_mutex_;
    ModelState model_state_ = ModelState::Loading;

    std::mutex loader_mutex_;
    bool loader_running_ = false;
    std::optional<LoadPlan> queued_plan_;
};

// Tag spans "<|...|>", then "<unk>", then "<pad>" removed; white-space runs folded to one space.
std::string clean_transcript(std::string text);

// The directory rule: a set VELNOR_MODEL_DIR (even empty), then the development directory when its
// vocab.txt exists, then models/parakeet-tdt-v3 in the local data directory (downloads allowed).
LoadPlan choose_model_dir(const std::optional<std::string>& env_model_dir,
                          const std::filesystem::path& dev_model_dir,
                          const std::optional<std::filesystem::path>& local_data_dir);

// The development model directory fixed at build time.
std::filesystem::path dev_model_dir();

// One loader run: load, one purge-and-reload when downloads are allowed, one final event.
void run_loader(Engine& engine, const LoadPlan& plan, velnor::EventSink& events);

// Chooses the directory and starts the (detached) loader thread, unless one is running; then the
// request runs right after it.
void spawn_model_load(std::shared_ptr<Engine> engine, std::shared_ptr<velnor::EventSink> events);

// Commands: the state text; and a new load (answers null at once).
velnor::Result<nlohmann::ordered_json> model_status(const Engine& engine);
velnor::Result<nlohmann::ordered_json> retry_model(std::shared_ptr<Engine> engine,
                                                   std::shared_ptr<velnor::EventSink> events);

}  // namespace transcribe
