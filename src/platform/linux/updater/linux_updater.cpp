/*
 * Implements the Linux Updater. check() tries each endpoint in order until one answers, and offers
 * a release only when the manifest's version is newer than the running one. download_and_install()
 * first requires the signature's trusted comment to vouch for that same newer version. It then
 * streams the package into a uniquely named file beside the executable, copies the executable's
 * mode onto it, syncs it, verifies the signature over the bytes on disk and renames the file over
 * the executable. remove_leftovers() deletes such files whose owning process is gone, and
 * restart() replaces the process image with the new program.
 */
#include "platform/linux/updater/linux_updater.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string_view>

#include "common/atomic_file.hpp"
#include "common/excerpt.hpp"
#include "common/paths.hpp"
#include "common/unique_fd.hpp"
#include "common/write_all.hpp"
#include "platform/linux/updater/manifest.hpp"
#include "platform/linux/updater/minisign.hpp"
#include "platform/linux/updater/semver.hpp"

namespace platform {
namespace fs = std::filesystem;

namespace {

// Gives each install in this process a distinct file name, so two installs at once never meet on
// the exclusive create.
std::atomic<unsigned> g_download_seq{0};

// A file beside the executable that is removed unless it was renamed into place.
class TempFile {
  public:
    explicit TempFile(fs::path path) : path_(std::move(path)) {}
    // The descriptor is closed before the unlink; once keep() is called the path names the
    // installed program, so it must not be removed.
    ~TempFile() {
        fd_.reset();
        if (!kept_) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    velnor::Status create() {
        // O_EXCL fails rather than reuse an existing file, and 0600 keeps the partial package
        // private until finish() sets the final mode.
        fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd_)
            return velnor::Error{"cannot write beside " + path_.parent_path().string() + ": " +
                                 velnor::paths::system_error_text(errno)};
        return {};
    }
    velnor::Status write(std::string_view data) {
        if (auto written = velnor::write_all(fd_.get(), data); !written)
            return stored_failure(written.error());
        return {};
    }
    // The fsync before close means the later rename publishes complete bytes rather than a file
    // that may still be empty after a crash.
    velnor::Status finish(mode_t mode) {
        if (::fchmod(fd_.get(), mode) != 0 || !velnor::paths::full_sync(fd_.get())) {
            // errno is saved because fd_.reset() closes the descriptor, and that close can
            // overwrite it.
            const int saved = errno;
            fd_.reset();
            return stored_failure(velnor::paths::system_error_text(saved));
        }
        // A close failure is reported as well, since close can be the first to report a failed
        // write.
        if (auto closed = fd_.close(); !closed) return stored_failure(closed.error());
        return {};
    }
    void keep() { kept_ = true; }
    const fs::path& path() const { return path_; }

  private:
    static velnor::Status stored_failure(const std::string& why) {
        return velnor::Error{"cannot store the update: " + why};
    }

    fs::path path_;
    velnor::UniqueFd fd_;
    bool kept_ = false;
};

// ".{program}.update.{pid}.{n}": the name an install downloads its package to, beside the program.
std::string download_prefix(const fs::path& executable) {
    // For /opt/app/prog this gives ".prog.update."; the install appends "{pid}.{n}", e.g.
    // ".prog.update.4242.0".
    std::string prefix = ".";
    prefix += executable.filename().string();
    prefix += ".update.";
    return prefix;
}

// The process id in a download's name, when the rest of it is "{pid}.{n}".
std::optional<pid_t> download_owner(std::string_view rest) {
    // "4242.0" yields 4242; "4242.", ".0", "42.1.2" and "4x.0" yield none. At most 9 pid digits
    // are accepted, so stol cannot exceed pid_t.
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return std::nullopt;
    for (const char c : rest) {
        if (c != '.' && (c < '0' || c > '9')) return std::nullopt;
    }
    if (rest.find('.', dot + 1) != std::string_view::npos || dot > 9) return std::nullopt;
    return static_cast<pid_t>(std::stol(std::string(rest.substr(0, dot))));
}

class LinuxUpdater final : public Updater {
  public:
    LinuxUpdater(UpdaterConfig config, minisign::PublicKey key, semver::Version current,
                 http::Options options)
        : config_(std::move(config)), key_(key), current_(std::move(current)), http_(std::move(options)) {}

    velnor::Result<std::optional<Release>> check() override {
        // Only transport failures move on to the next endpoint, and this keeps the latest one; a
        // reachable endpoint with a bad manifest ends the check at once.
        std::string last_error;
        http::Options options = http_;
        // Caps the manifest body independently of the package limit used for downloads.
        options.max_body_bytes = manifest::kMaxManifestBytes;
        for (const std::string& endpoint : config_.endpoints) {
            auto response = http::get(endpoint, options, std::nullopt);
            if (!response) {
                last_error = response.error();
                continue;
            }
            auto release = manifest::parse(response->body, manifest::platform_key());
            if (!release) return velnor::Error{endpoint + ": " + release.error()};
            const auto offered = semver::parse(release->version);
            if (!offered) {
                return velnor::Error{endpoint + ": release manifest: invalid version " +
                                     velnor::excerpt(release->version)};
            }
            // An equal or older version is not an error: the result is an empty optional.
            if (semver::compare(*offered, current_) != std::strong_ordering::greater)
                return std::optional<Release>{};
            return std::optional<Release>{std::move(release).value()};
        }
        return velnor::Error{last_error};
    }

    // The unsigned manifest only offers a release; what is installed is what its signature vouches for,
    // so that a correctly signed older build cannot be offered as a newer one.
    velnor::Status download_and_install(const Release& release) override {
        // Checked before anything is written, so a release whose signature does not vouch for it
        // never touches the disk.
        auto signature = vouched_for(release);
        if (!signature) return velnor::Error{signature.error()};

        // The installed executable's mode is read here and given to the download in finish().
        struct stat installed {};
        if (::stat(config_.executable.c_str(), &installed) != 0) {
            return velnor::Error{config_.executable.string() + ": " +
                                 velnor::paths::system_error_text(errno)};
        }

        // Example name: /opt/app/.prog.update.4242.0 for pid 4242, first install. Same directory
        // as the executable, so the rename stays within one file system.
        TempFile download(config_.executable.parent_path() /
                          (download_prefix(config_.executable) + std::to_string(::getpid()) + "." +
                           std::to_string(g_download_seq.fetch_add(1))));
        if (auto created = download.create(); !created) return created;
        http::Options options = http_;
        options.max_body_bytes = config_.max_package_bytes;
        auto fetched = http::get(release.url, options, std::nullopt, {},
                                 [&](std::string_view piece) { return download.write(piece); });
        // On any failure from here on, TempFile's destructor removes the partial file.
        if (!fetched) return velnor::Error{fetched.error()};
        // 07777 keeps the permission bits plus setuid, setgid and sticky, dropping the file-type
        // bits that st_mode also carries.
        if (auto stored = download.finish(installed.st_mode & 07777); !stored) return stored;

        // What is checked is the file on disk, the very bytes the rename will install.
        if (auto verified = minisign::verify_file(key_, *signature, download.path()); !verified)
            return verified;

        if (auto replaced = velnor::rename_durably(download.path(), config_.executable); !replaced) {
            return velnor::Error{"cannot replace " + config_.executable.string() + ": " + replaced.error()};
        }
        // Only after a successful rename is the file kept; the new executable now has this path.
        download.keep();
        return {};
    }

    void remove_leftovers() override {
        const std::string prefix = download_prefix(config_.executable);
        std::error_code ec;
        // The error_code form stops the scan quietly on a directory error instead of throwing.
        for (fs::directory_iterator it(config_.executable.parent_path(), ec), end; !ec && it != end;
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!name.starts_with(prefix)) continue;
            const auto owner = download_owner(std::string_view(name).substr(prefix.size()));
            // An install of this process, or of another one still running, is not left over.
            if (!owner || *owner == ::getpid() || ::kill(*owner, 0) == 0 || errno == EPERM) continue;
            ::unlink(it->path().c_str());
        }
    }

    velnor::Status restart() override {
        // With no configured arguments, argv is just the executable's path as argv[0].
        std::vector<std::string> arguments = config_.arguments;
        if (arguments.empty()) arguments.push_back(config_.executable.string());
        std::vector<char*> argv;
        // argv points into the strings of `arguments`, which live until execv.
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::execv(config_.executable.c_str(), argv.data());
        // Reached only when execv fails; a successful exec never returns.
        return velnor::Error{"cannot restart " + config_.executable.string() + ": " +
                             velnor::paths::system_error_text(errno)};
    }

  private:
    // The signature of a release whose signed version is the one offered and newer than this one: the
    // manifest is not signed, the trusted comment is.
    velnor::Result<minisign::Signature> vouched_for(const Release& release) const {
        // The trusted comment is verified against the key before its version is believed. Example:
        // running 1.2.0, comment vouches 1.3.0, manifest offers 1.3.0 passes; manifest 1.4.0 or
        // comment 1.2.0 fails.
        auto signature = minisign::parse_signature(release.signature);
        if (!signature) return velnor::Error{signature.error()};
        if (auto trusted = minisign::verify_trusted_comment(key_, *signature); !trusted)
            return velnor::Error{trusted.error()};
        const auto text = manifest::signed_version(signature->trusted_comment, config_.product);
        if (!text)
            return velnor::Error{"signature: the trusted comment names no version of " + config_.product};
        const auto vouched = semver::parse(*text);
        if (!vouched)
            return velnor::Error{"signature: vouches for the invalid version " + velnor::excerpt(*text)};
        if (semver::compare(*vouched, current_) != std::strong_ordering::greater) {
            return velnor::Error{"signature: vouches for " + velnor::excerpt(*text) +
                                 ", not newer than the running " + config_.current_version};
        }
        const auto offered = semver::parse(release.version);
        if (!offered || semver::compare(*offered, *vouched) != std::strong_ordering::equal) {
            return velnor::Error{"release manifest: offers " + velnor::excerpt(release.version) +
                                 ", but its signature vouches for " + velnor::excerpt(*text)};
        }
        return std::move(signature).value();
    }

    UpdaterConfig config_;
    // Parsed once by make_linux_updater, so each check and install reuses the same key.
    minisign::PublicKey key_;
    // Parsed from config_.current_version; the text form is kept only for messages.
    semver::Version current_;
    http::Options http_;
};

}  // namespace

velnor::Result<std::unique_ptr<Updater>> make_linux_updater(const UpdaterConfig& config,
                                                            http::Options options) {
    // Each check rejects a configuration that could never complete an update, before any network
    // use.
    if (config.endpoints.empty()) return velnor::Error{"no update endpoint configured"};
    if (config.public_key.empty()) return velnor::Error{"no update signing key configured"};
    auto key = minisign::parse_public_key(config.public_key);
    if (!key) return velnor::Error{key.error()};
    auto current = semver::parse(config.current_version);
    if (!current) return velnor::Error{"invalid running version " + config.current_version};
    // The path must be absolute because downloads go to its directory and execv runs it directly.
    if (config.executable.empty() || !config.executable.is_absolute()) {
        return velnor::Error{"the installed program's path is unknown"};
    }
    // Defaults fill only the settings the caller left unset.
    if (!options.connect_timeout) options.connect_timeout = std::chrono::seconds(30);
    if (!options.read_timeout) options.read_timeout = std::chrono::seconds(60);
    if (!options.stall) options.stall = http::download_stall_rule();
    return std::unique_ptr<Updater>(
        std::make_unique<LinuxUpdater>(config, *key, *current, std::move(options)));
}

UpdaterSource linux_updater_source(UpdaterConfig config) {
    // The config is moved into the lambda and copied into each updater, so configuration errors
    // surface at each call, not here.
    return [config = std::move(config)] { return make_linux_updater(config); };
}

}  // namespace platform
