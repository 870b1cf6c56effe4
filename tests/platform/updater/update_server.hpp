// A release host on loopback: the manifest and the package, both changeable while the server runs.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "release_kit.hpp"
#include "support/http_server.hpp"

namespace updatetest {

// The route handlers read the manifest and package that the test's setters replace, so every
// access to them takes mutex_.
class ReleaseHost {
  public:
    ReleaseHost() {
        server.route("/releases/latest.json", [this](const testsupport::HttpRequest&) {
            std::lock_guard lock(mutex_);
            // Until a manifest is set, or after it is set to nullopt, the manifest route answers
            // 404.
            if (!manifest_) return testsupport::HttpReply{404, {}, "no release"};
            return testsupport::HttpReply{200, {{"Content-Type", "application/json"}}, *manifest_};
        });
        server.route("/pkg/velnor", [this](const testsupport::HttpRequest&) {
            std::lock_guard lock(mutex_);
            if (!package_) return testsupport::HttpReply{404, {}, "gone"};
            testsupport::HttpReply reply{200, {{"Content-Type", "application/octet-stream"}}, *package_};
            // The cut-off given to serve_package is copied into the reply only when one was set.
            if (drop_after_) {
                reply.drop_after = drop_after_;
            }
            return reply;
        });
    }
    std::string manifest_url() const { return server.url("/releases/latest.json"); }
    std::string package_url() const { return server.url("/pkg/velnor"); }

    // The manifest's package URL points at this host's own package route, and manifest()
    // Base64-encodes the signature file.
    void offer(const std::string& version, const std::string& signature_file) {
        set_manifest(manifest(version, package_url(), signature_file));
    }
    void set_manifest(std::optional<std::string> text) {
        std::lock_guard lock(mutex_);
        manifest_ = std::move(text);
    }
    // Passing nullopt makes the package route answer 404. Every call also replaces any earlier
    // drop_after.
    void serve_package(std::optional<std::string> bytes,
                       std::optional<std::size_t> drop_after = std::nullopt) {
        std::lock_guard lock(mutex_);
        package_ = std::move(bytes);
        drop_after_ = drop_after;
    }

    // Public, so tests can count requests, e.g. to check a package was fetched once.
    testsupport::HttpServer server;

  private:
    std::mutex mutex_;
    std::optional<std::string> manifest_;
    std::optional<std::string> package_;
    std::optional<std::size_t> drop_after_;
};

}  // namespace updatetest
