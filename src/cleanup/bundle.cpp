#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "cleanup/archive.hpp"
#include "cleanup/body_pipe.hpp"
#include "cleanup/cleanup.hpp"
#include "cleanup/links.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "deployment.hpp"
#include "platform/http.hpp"

namespace cleanup {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBundleFiles[] = {"config.json",
                                        "tokenizer.json",
                                        "encoder_model.onnx",
                                        "decoder_model.onnx",
                                        "decoder_with_past_model.onnx",
                                        "weights.bin"};
constexpr const char* kTempDirName = ".cleanup-dl-tmp";
constexpr size_t kPipeCapacity = 1024 * 1024;

bool exists_with_metadata(const fs::path& path) {
    std::error_code ec;
    static_cast<void>(fs::status(path, ec));
    return !ec;
}

// The transfer runs on its own thread and hands the body over to the archive reader on this one.
velnor::Status fetch_and_unpack(const std::string& url, const fs::path& tmp, const BundleLimits& limits) {
    BodyPipe pipe(kPipeCapacity);
    std::optional<velnor::Status> transfer;
    auto failed = [&](const std::string& error) {
        transfer = velnor::Status(velnor::error(error));
        pipe.close(error);
    };
    auto thread =
        velnor::try_spawn_thread("", {.area = "cleanup",
                                      .what = "bundle download",
                                      .body =
                                          [&] {
                                              platform::http::Options options;
                                              options.connect_timeout = std::chrono::seconds(30);
                                              options.stall = limits.stall;
                                              auto response = platform::http::get(
                                                  url, options, std::nullopt, {},
                                                  [&](std::string_view piece) { return pipe.push(piece); });
                                              if (response) {
                                                  transfer = velnor::Status{};
                                                  pipe.close(std::nullopt);
                                              } else {
                                                  failed(response.error());
                                              }
                                          },
                                      .on_failure = failed});
    if (!thread) return velnor::error(thread.error());
    const auto unpacked =
        unpack_tgz([&](char* out, size_t n) { return pipe.read(out, n); }, tmp, limits.unpack);
    pipe.stop_reading();
    thread->join();
    if (!*transfer && transfer->error() != BodyPipe::kReaderGone) return *transfer;
    return unpacked;
}

// A link is no root: the rename would move the link, which leads elsewhere from its new place.
std::optional<fs::path> find_bundle_root(const fs::path& tmp) {
    if (exists_with_metadata(tmp / "encoder_model.onnx")) return tmp;
    std::error_code ec;
    fs::directory_iterator it(tmp, ec);
    if (ec) return std::nullopt;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        std::error_code entry_ec;
        if (it->symlink_status(entry_ec).type() != fs::file_type::directory || entry_ec) continue;
        if (exists_with_metadata(it->path() / "encoder_model.onnx")) return it->path();
    }
    return std::nullopt;
}

// The temporary directory goes with every way out, a failure's included: a half-unpacked archive
// would otherwise hold its disk space until the next download.
class TempDir {
  public:
    explicit TempDir(fs::path path) : path_(std::move(path)) {}
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Where the download of the bundle for `dir` unpacks: beside it (a bare name's is the working directory).
fs::path temp_dir_for(const fs::path& dir) {
    const fs::path parent = dir.parent_path();
    return parent.empty() ? fs::path(kTempDirName) : parent / kTempDirName;
}

fs::path default_model_dir(const std::optional<fs::path>& local_data_dir) {
    return local_data_dir ? *local_data_dir / "models" / kBundleName : fs::path(kBundleName);
}

// Swaps the unpacked bundle with what `dir` held, in one step: the previous bundle then lies where the
// new one was and goes with the temporary directory, and a failure leaves it in place. A file system
// without the exchange gets the previous bundle removed first.
velnor::Status put_in_place(const fs::path& root, const fs::path& dir) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dir, ec))) {
        if (::renameat2(AT_FDCWD, root.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) == 0) return {};
        if (errno != EINVAL && errno != ENOSYS) return velnor::error(velnor::paths::system_error_text(errno));
        fs::remove_all(dir, ec);
        ec.clear();
    }
    fs::rename(root, dir, ec);
    if (ec) return velnor::error(ec.message());
    return {};
}

}  // namespace

bool present(const fs::path& dir) {
    for (const char* name : kBundleFiles) {
        std::error_code ec;
        const auto size = fs::file_size(dir / name, ec);
        if (ec || size == 0) return false;
    }
    return true;
}

velnor::Status download(const fs::path& dir, const std::string& url, const BundleLimits& limits) {
    // A root (or nothing) has no parent; a bare name's parent is the working directory.
    if (dir.empty() || dir == dir.root_path()) return velnor::error("no parent for " + dir.string());
    const fs::path parent = dir.parent_path();
    std::error_code ec;
    if (!parent.empty()) fs::create_directories(parent, ec);
    if (ec) return velnor::error(ec.message());
    const TempDir tmp(temp_dir_for(dir));
    fs::remove_all(tmp.path(), ec);
    ec.clear();
    fs::create_directories(tmp.path(), ec);
    if (ec) return velnor::error(ec.message());

    velnor::log("cleanup", "downloading model from " + url);
    if (auto fetched = fetch_and_unpack(url, tmp.path(), limits); !fetched) return fetched;

    const auto root = find_bundle_root(tmp.path());
    if (!root) return velnor::error("ONNX bundle not found in archive");
    // Judged where it will stay: a link leaving the root would lead elsewhere once the root moves.
    remove_links_leaving(*root);
    // Judged before anything is put in place; the links left are relative and stay valid after the move.
    if (!present(*root)) return velnor::error("model files missing after extract");
    return put_in_place(*root, dir);
}

void remove_download_leftovers(const std::optional<fs::path>& local_data_dir) {
    std::error_code ec;
    fs::remove_all(temp_dir_for(default_model_dir(local_data_dir)), ec);
}

fs::path development_dir() {
    return fs::path(velnor::deployment::kSourceDir) / "bench" / "finetune" / "runs" / kBundleName;
}

ModelDirChoice choose_model_dir(const std::optional<fs::path>& local_data_dir, const fs::path& dev_dir) {
    if (const char* env = std::getenv("VELNOR_CLEANUP_MODEL_DIR"); env && velnor::text::is_valid_utf8(env))
        return {fs::path(env), false};
    if (exists_with_metadata(dev_dir / "encoder_model.onnx")) return {dev_dir, false};
    return {default_model_dir(local_data_dir), true};
}

void remove_older_generations(const fs::path& model_dir) {
    if (model_dir.empty() || model_dir == model_dir.root_path()) return;
    const fs::path parent = model_dir.parent_path();  // empty for a bare name: the working directory
    for (const char* name : {"pumice-1", "pumice-2", "pumice-3"}) {
        const fs::path candidate = parent.empty() ? fs::path(name) : parent / name;
        if (candidate.compare(model_dir) == 0) continue;
        std::error_code ec;
        static_cast<void>(fs::status(candidate, ec));
        if (ec) continue;
        fs::remove_all(candidate, ec);
    }
}

std::optional<std::thread> spawn_cleanup_load(const std::function<bool()>& cleanup_enabled,
                                              std::shared_ptr<CleanupEngine> engine,
                                              const std::optional<fs::path>& local_data_dir,
                                              const fs::path& dev_dir) {
    if (!cleanup_enabled()) return std::nullopt;
    ModelDirChoice choice = choose_model_dir(local_data_dir, dev_dir);
    if (choice.allow_download) remove_older_generations(choice.dir);
    return velnor::spawn_thread("",
                                {.area = "cleanup",
                                 .what = "model loader",
                                 .body = [choice = std::move(choice), engine = std::move(engine)]() mutable {
                                     engine->load(choice.dir, choice.allow_download);
                                     engine.reset();
                                 }});
}

velnor::Status set_cleanup(bool enabled, const std::function<velnor::Status(bool)>& store_setting,
                           const std::function<void()>& spawn_load, CleanupEngine& engine) {
    if (auto stored = store_setting(enabled); !stored) return stored;
    if (enabled)
        spawn_load();
    else
        engine.unload();
    return {};
}

}  // namespace cleanup
