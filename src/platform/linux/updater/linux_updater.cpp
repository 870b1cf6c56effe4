#include "platform/linux/updater/linux_updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/paths.hpp"
#include "platform/linux/updater/manifest.hpp"
#include "platform/linux/updater/minisign.hpp"
#include "platform/linux/updater/semver.hpp"

namespace platform {
namespace fs = std::filesystem;

namespace {

std::atomic<unsigned> g_download_seq{0};

// A file beside the executable that is removed unless it was renamed into place.
class TempFile {
  public:
    explicit TempFile(fs::path path) : path_(std::move(path)) {}
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!kept_) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    velnor::Status create() {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ < 0)
            return velnor::Error{"cannot write beside " + path_.parent_path().string() + ": " +
                                 velnor::paths::system_error_text(errno)};
        return {};
    }
    velnor::Status write(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return velnor::Error{"cannot store the update: " + velnor::paths::system_error_text(errno)};
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }
    velnor::Status finish(mode_t mode) {
        if (::fchmod(fd_, mode) != 0 || !velnor::paths::full_sync(fd_) || ::close(fd_) != 0) {
            const int saved = errno;
            fd_ = -1;
            return velnor::Error{"cannot store the update: " + velnor::paths::system_error_text(saved)};
        }
        fd_ = -1;
        return {};
    }
    void keep() { kept_ = true; }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
    int fd_ = -1;
    bool kept_ = false;
};

class LinuxUpdater final : public Updater {
  public:
    LinuxUpdater(UpdaterConfig config, minisign::PublicKey key, semver::Version current,
                 http::Options options)
        : config_(std::move(config)), key_(key), current_(std::move(current)), http_(std::move(options)) {}

    velnor::Result<std::optional<Release>> check() override {
        std::string last_error;
        for (const std::string& endpoint : config_.endpoints) {
            auto response = http::get(endpoint, http_, std::nullopt);
            if (!response) {
                last_error = response.error();
                continue;
            }
            auto release = manifest::parse(response->body, manifest::platform_key());
            if (!release) return velnor::Error{endpoint + ": " + release.error()};
            const auto offered = semver::parse(release->version);
            if (!offered) {
                return velnor::Error{endpoint + ": release manifest: invalid version " + release->version};
            }
            if (semver::compare(*offered, current_) != std::strong_ordering::greater)
                return std::optional<Release>{};
            return std::optional<Release>{std::move(release).value()};
        }
        return velnor::Error{last_error};
    }

    velnor::Status download_and_install(const Release& release) override {
        auto signature = minisign::parse_signature(release.signature);
        if (!signature) return velnor::Error{signature.error()};

        struct stat installed {};
        if (::stat(config_.executable.c_str(), &installed) != 0) {
            return velnor::Error{config_.executable.string() + ": " +
                                 velnor::paths::system_error_text(errno)};
        }

        const std::string name = config_.executable.filename().string();
        TempFile download(config_.executable.parent_path() /
                          ("." + name + ".update." + std::to_string(::getpid()) + "." +
                           std::to_string(g_download_seq.fetch_add(1))));
        if (auto created = download.create(); !created) return created;
        auto fetched = http::get(release.url, http_, std::nullopt, {},
                                 [&](std::string_view piece) { return download.write(piece); });
        if (!fetched) return velnor::Error{fetched.error()};
        if (auto stored = download.finish(installed.st_mode & 07777); !stored) return stored;

        // What is checked is the file on disk, the very bytes the rename will install.
        if (auto verified = minisign::verify_file(key_, *signature, download.path()); !verified)
            return verified;

        if (::rename(download.path().c_str(), config_.executable.c_str()) != 0) {
            return velnor::Error{"cannot replace " + config_.executable.string() + ": " +
                                 velnor::paths::system_error_text(errno)};
        }
        download.keep();
        (void)velnor::paths::sync_dir(config_.executable.parent_path());
        return {};
    }

    velnor::Status restart() override {
        std::vector<std::string> arguments = config_.arguments;
        if (arguments.empty()) arguments.push_back(config_.executable.string());
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::execv(config_.executable.c_str(), argv.data());
        return velnor::Error{"cannot restart " + config_.executable.string() + ": " +
                             velnor::paths::system_error_text(errno)};
    }

  private:
    UpdaterConfig config_;
    minisign::PublicKey key_;
    semver::Version current_;
    http::Options http_;
};

}  // namespace

velnor::Result<std::unique_ptr<Updater>> make_linux_updater(const UpdaterConfig& config,
                                                            http::Options options) {
    if (config.endpoints.empty()) return velnor::Error{"no update endpoint configured"};
    if (config.public_key.empty()) return velnor::Error{"no update signing key configured"};
    auto key = minisign::parse_public_key(config.public_key);
    if (!key) return velnor::Error{key.error()};
    auto current = semver::parse(config.current_version);
    if (!current) return velnor::Error{"invalid running version " + config.current_version};
    if (config.executable.empty() || !config.executable.is_absolute()) {
        return velnor::Error{"the installed program's path is unknown"};
    }
    if (!options.connect_timeout) options.connect_timeout = std::chrono::seconds(30);
    if (!options.read_timeout) options.read_timeout = std::chrono::seconds(60);
    return std::unique_ptr<Updater>(
        std::make_unique<LinuxUpdater>(config, *key, *current, std::move(options)));
}

UpdaterSource linux_updater_source(UpdaterConfig config) {
    return [config = std::move(config)] { return make_linux_updater(config); };
}

}  // namespace platform
