#include <cstdlib>
#include <system_error>

#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "transcribe/transcribe.hpp"

#ifndef VELNOR_DEV_MODEL_DIR
#error "VELNOR_DEV_MODEL_DIR must be defined by the build"
#endif

namespace transcribe {
namespace {

constexpr std::string_view kModelSubdir = "models/parakeet-tdt-v3";

// The variable counts as set whatever its value, the empty text included, if it is valid UTF-8.
std::optional<std::string> env_model_dir() {
    const char* value = std::getenv("VELNOR_MODEL_DIR");
    if (value == nullptr || !velnor::text::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

void emit_status(velnor::EventSink& events, ModelState state, double pct) {
    events.emit("model-status", to_json({std::string(state_text(state)), pct}));
}

}  // namespace

std::filesystem::path dev_model_dir() {
    return std::filesystem::path(VELNOR_DEV_MODEL_DIR);
}

LoadPlan choose_model_dir(const std::optional<std::string>& env_model_dir,
                          const std::filesystem::path& dev_dir,
                          const std::optional<std::filesystem::path>& local_data_dir) {
    if (env_model_dir) return {std::filesystem::path(*env_model_dir), false};
    if (tdtkit::model_tdt::metadata_readable(dev_dir / "vocab.txt")) return {dev_dir, false};
    if (local_data_dir) return {*local_data_dir / kModelSubdir, true};
    return {dev_dir, true};
}

void run_loader(Engine& engine, const LoadPlan& plan, velnor::EventSink& events) {
    auto progress = [&events](double fraction) { emit_status(events, ModelState::Downloading, fraction); };
    // What a download cut short by the end of an earlier run left: the download would remove only the
    // partial file it comes to, and a failing earlier file stops it before the others.
    if (plan.allow_download) model::remove_partials(plan.dir, engine.catalog());
    engine.load(plan.dir, plan.allow_download, progress);
    if (engine.state() == ModelState::Failed && plan.allow_download) {
        velnor::log("transcribe", "model load failed \u2014 purging + re-downloading once");
        model::purge(plan.dir, engine.catalog());
        engine.load(plan.dir, plan.allow_download, progress);
    }
    emit_status(events, engine.state(), 1.0);
}

void spawn_model_load(std::shared_ptr<Engine> engine, std::shared_ptr<velnor::EventSink> events) {
    LoadPlan plan = choose_model_dir(env_model_dir(), dev_model_dir(), velnor::paths::local_data_dir());
    if (!engine->claim_loader(plan)) return;  // the running loader takes this plan when it ends
    std::thread loader =
        velnor::spawn_thread("", {.area = "transcribe",
                                  .what = "model loader",
                                  .body =
                                      [engine, events, plan = std::move(plan)]() mutable {
                                          for (std::optional<LoadPlan> next = std::move(plan); next;
                                               next = engine->next_loader_run()) {
                                              run_loader(*engine, *next, *events);
                                          }
                                      },
                                  // The claim is given up, so that a retry starts a loader again.
                                  .on_failure =
                                      [engine](const std::string&) {
                                          while (engine->next_loader_run()) {
                                          }
                                      }});
    loader.detach();
}

velnor::Result<nlohmann::ordered_json> model_status(const Engine& engine) {
    return velnor::Result<nlohmann::ordered_json>::ok(nlohmann::ordered_json(state_text(engine.state())));
}

velnor::Result<nlohmann::ordered_json> retry_model(std::shared_ptr<Engine> engine,
                                                   std::shared_ptr<velnor::EventSink> events) {
    spawn_model_load(std::move(engine), std::move(events));
    return velnor::Result<nlohmann::ordered_json>::ok(nullptr);
}

}  // namespace transcribe
