// The self-update of the real program against a hostile release host on loopback: an endless manifest
// at start, a long field, a correctly signed rollback and an endless package are each refused with their
// error and leave nothing beside the program, which goes on dictating; a release with a legacy signature
// then installs and the program restarts into it. What an install cut short by an earlier run left is gone
// once the program has started.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/wait.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/process/child.hpp"
#include "common/json.hpp"
#include "platform/updater/release_kit.hpp"
#include "support/http_server.hpp"
// After the project headers: the X11 headers it brings define macros such as Status.
#include "app/process/app_fixture.hpp"

namespace {

using namespace apptest;
using testsupport::HttpReply;

// The release the program restarts into: it says so, and ends.
constexpr const char* kNewBuild = "#!/bin/sh\necho \"velnor 0.2.17 running\"\n";

class SelfUpdate : public AppProcess {
  protected:
    void TearDown() override {
        if (bin_mounted_) ::umount2(bin().c_str(), MNT_DETACH);
        AppProcess::TearDown();
    }

    fs::path bin() const { return root_ / "bin"; }
    fs::path program() const { return bin() / "velnor_test_app"; }

    // The program installed where an update may replace it, on a file system of its own with `room`
    // bytes to spare when the test runs as root.
    bool install_program(std::uintmax_t room) {
        fs::create_directories(bin());
        const std::uintmax_t size = fs::file_size(VELNOR_TEST_APP);
        bin_mounted_ =
            ::mount("tmpfs", bin().c_str(), "tmpfs", 0, ("size=" + std::to_string(size + room)).c_str()) == 0;
        fs::copy_file(VELNOR_TEST_APP, program());
        fs::permissions(program(), fs::perms(0755));
        return bin_mounted_;
    }

    std::vector<std::string> in_bin() const { return names_in(bin()); }

    // The release host: what the manifest and the package are, changed between the rows.
    struct Host {
        std::mutex mutex;
        std::function<HttpReply()> manifest;
        std::function<HttpReply()> package;
    };

    bool bin_mounted_ = false;
};

TEST_F(SelfUpdate, HostileReleasesAreRefusedThenASignedOneInstalls) {
    const bool small_disk = install_program(24 << 20);
    // A download cut short by a run that is gone (its process id has ended).
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string leftover = ".velnor_test_app.update." + std::to_string(gone) + ".0";
    std::ofstream(bin() / leftover, std::ios::binary) << std::string(1 << 20, 'p');

    testsupport::TempDir keys_dir;
    const updatetest::KeyPair key = updatetest::make_key(keys_dir.path(), "release");
    testsupport::write_file(keys_dir / "package", kNewBuild);
    const std::string signed_newer = updatetest::sign(key, keys_dir / "package");
    const std::string signed_rollback = updatetest::sign(key, keys_dir / "package", false, "velnor 0.2.10");
    const std::string signed_legacy = updatetest::sign(key, keys_dir / "package", true, "velnor 0.2.17");

    testsupport::HttpServer server;
    const std::string manifest_url = server.url("/releases/latest.json");
    const std::string package_url = server.url("/pkg/velnor");
    const auto endless = [] {
        return HttpReply{
            .stream = [](size_t) { return std::optional<std::string>(std::string(65536, '{')); }};
    };
    const auto manifest_at = [&](std::string version, const std::string& url, const std::string& signature) {
        return [body = updatetest::manifest(version, url, signature)] { return HttpReply{.body = body}; };
    };
    const auto manifest = [&](std::string version, const std::string& signature) {
        return manifest_at(version, package_url, signature);
    };
    Host host;
    host.manifest = endless;
    host.package = [] { return HttpReply{.body = kNewBuild}; };
    server.route("/releases/latest.json", [&](const testsupport::HttpRequest&) {
        std::lock_guard lock(host.mutex);
        return host.manifest();
    });
    server.route("/pkg/velnor", [&](const testsupport::HttpRequest&) {
        std::lock_guard lock(host.mutex);
        return host.package();
    });
    env_["VELNOR_TEST_UPDATE_ENDPOINT"] = manifest_url;
    env_["VELNOR_TEST_UPDATE_PUBKEY"] = key.configured();
    env_["VELNOR_DOWNLOAD_STALL_SECONDS"] = "1";

    auto app = std::make_unique<apptest::Child>(program().string(), std::vector<std::string>{}, env_);
    // The check at start reads no more of the endless manifest than its bound, and says so in one line.
    ASSERT_TRUE(app->wait_line(
        [&](const std::string& l) {
            return l == "[update] check failed: " + manifest_url + ": response larger than 1048576 bytes";
        },
        kLimit))
        << output(*app);
    EXPECT_EQ(in_bin(), std::vector<std::string>{"velnor_test_app"}) << "the earlier run's download is gone";
    ASSERT_EQ(report(*app, "index", "model"), Json("ready")) << output(*app);
    ASSERT_NO_FATAL_FAILURE(wait_main_focused(*app));
    x11test::FakeInput keys;
    ASSERT_TRUE(keys.ok());

    struct Row {
        const char* what;
        std::function<HttpReply()> manifest;
        std::function<HttpReply()> package;
        std::string error;
    };
    std::vector<Row> rows = {
        {"a long version",
         manifest(std::string(100'000, '9'), signed_newer),
         {},
         manifest_url + ": release manifest: the version is longer than 64 bytes"},
        {"a rollback signed by the right key",
         manifest("0.3.0", signed_rollback),
         {},
         "signature: vouches for 0.2.10, not newer than the running 0.2.16"},
        // The client refuses the URL and names it; the page gets that on one line.
        {"a package URL with a line break",
         manifest_at("0.2.17", package_url + "\\r\\nX-Injected: 1", signed_newer),
         {},
         package_url + "??X-Injected: 1: URL using bad/illegal format or missing URL"},
    };
    // Without a small disk of its own the bound of a package, a gigabyte, would be written out.
    if (small_disk) {
        rows.push_back({"an endless package", manifest("0.2.17", signed_newer), endless,
                        "cannot store the update: No space left on device"});
    }
    std::size_t installs = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        {
            std::lock_guard lock(host.mutex);
            host.manifest = row.manifest;
            if (row.package) host.package = row.package;
        }
        keys.tap("F7");
        const auto outcome = nth_report(*app, "index", "install_update", ++installs);
        ASSERT_TRUE(outcome) << output(*app);
        EXPECT_EQ(*outcome, Json({{"err", row.error}}));
        EXPECT_EQ(in_bin(), std::vector<std::string>{"velnor_test_app"});
        EXPECT_EQ(fs::file_size(program()), fs::file_size(VELNOR_TEST_APP)) << "the program is as it was";
    }
    EXPECT_EQ(count_reports(*app, "index", "event:update-available"), 0u);
    EXPECT_EQ(server.request_count("/pkg/velnor"), small_disk ? 1u : 0u)
        << "refusals come before any download";

    // Still dictating.
    const fs::path tone = make_tone();
    {
        apptest::Child player("/usr/bin/paplay", {tone.string()}, {});
        dictate(*app, keys, 1, 2500ms);
        const auto clip = nth_report(*app, "index", "event:clip", 1);
        ASSERT_TRUE(clip) << output(*app);
        EXPECT_EQ((*clip)["text"], "the answer is 42");
    }

    // A release signed in the legacy form, verified block by block: installed, and the program restarts.
    {
        std::lock_guard lock(host.mutex);
        host.manifest = manifest("0.2.17", signed_legacy);
        host.package = [] { return HttpReply{.body = kNewBuild}; };
    }
    keys.tap("F7");
    EXPECT_TRUE(app->wait_line([](const std::string& l) { return l == "velnor 0.2.17 running"; }, kLimit))
        << output(*app);
    EXPECT_EQ(app->wait_exit(kLimit), 0);
    EXPECT_EQ(read_bytes(program()), kNewBuild);
    EXPECT_EQ(in_bin(), std::vector<std::string>{"velnor_test_app"});
}

}  // namespace
