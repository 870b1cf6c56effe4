// The Linux updater against a release host on loopback, with packages signed by the minisign tool.
#include "platform/linux/updater/linux_updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "update_server.hpp"

namespace {

namespace fs = std::filesystem;

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

class LinuxUpdaterTest : public ::testing::Test {
  protected:
    apptest::Scratch scratch;
    updatetest::KeyPair key = updatetest::make_key(scratch.path(), "release");
    updatetest::KeyPair other = updatetest::make_key(scratch.path(), "other");
    updatetest::ReleaseHost host;
    fs::path bin = scratch / "bin";
    fs::path installed = bin / "velnor";
    std::string old_build = "#!/bin/sh\necho old\n";
    std::string new_build = random_bytes(300000, 1);

    void SetUp() override {
        apptest::write_file(installed, old_build);
        fs::permissions(installed, fs::perms(0755));
        apptest::write_file(scratch / "package", new_build);
        host.serve_package(new_build);
    }

    platform::UpdaterConfig config() const {
        return {{host.manifest_url()}, key.configured(), "0.2.16", installed, {installed.string()}};
    }
    std::unique_ptr<platform::Updater> updater() {
        auto made = platform::make_linux_updater(config());
        EXPECT_TRUE(made) << made.error();
        return made ? std::move(made).value() : nullptr;
    }
    std::string signature(const updatetest::KeyPair& by = {}) {
        return updatetest::sign(by.sec.empty() ? key : by, scratch / "package");
    }
    void expect_untouched() {
        EXPECT_EQ(apptest::read_file(installed), old_build);
        EXPECT_EQ(fs::status(installed).permissions(), fs::perms(0755));
        expect_nothing_left_behind();
    }
    void expect_nothing_left_behind() {
        for (const auto& entry : fs::directory_iterator(bin)) {
            EXPECT_EQ(entry.path(), installed) << "left behind: " << entry.path();
        }
    }
};

TEST_F(LinuxUpdaterTest, ObtainingChecksTheConfiguration) {
    struct Case {
        platform::UpdaterConfig config;
        std::string error;
    };
    platform::UpdaterConfig base = config();
    auto with = [&](auto change) {
        platform::UpdaterConfig c = base;
        change(c);
        return c;
    };
    const Case cases[] = {
        {with([](auto& c) { c.endpoints.clear(); }), "no update endpoint configured"},
        {with([](auto& c) { c.public_key.clear(); }), "no update signing key configured"},
        {with([](auto& c) { c.public_key = "RWQ..."; }), "public key: not Base64 text"},
        {with([](auto& c) { c.current_version = "zero"; }), "invalid running version zero"},
        {with([](auto& c) { c.executable = "velnor"; }), "the installed program's path is unknown"},
    };
    for (const Case& c : cases) {
        auto made = platform::make_linux_updater(c.config);
        ASSERT_FALSE(made) << c.error;
        EXPECT_EQ(made.error(), c.error);
    }
}

TEST_F(LinuxUpdaterTest, CheckOffersOnlyNewerReleases) {
    const std::string sig = signature();
    struct Case {
        std::string version;
        bool offered;
    };
    const Case cases[] = {{"0.2.17", true}, {"0.2.16", false},      {"0.2.15", false},
                          {"v0.3.0", true}, {"0.2.16-rc.2", false}, {"1.0.0-beta", true}};
    auto u = updater();
    for (const Case& c : cases) {
        host.offer(c.version, sig);
        auto found = u->check();
        ASSERT_TRUE(found) << found.error();
        ASSERT_EQ(found->has_value(), c.offered) << c.version;
        if (c.offered) {
            EXPECT_EQ((*found)->version, c.version);
            EXPECT_EQ((*found)->url, host.package_url());
            EXPECT_EQ((*found)->signature, sig);
        }
    }
}

TEST_F(LinuxUpdaterTest, CheckFailuresNameTheCause) {
    auto u = updater();
    host.set_manifest(std::nullopt);
    EXPECT_EQ(u->check().error(), host.manifest_url() + ": status code 404");
    host.set_manifest("<html>maintenance</html>");
    EXPECT_EQ(u->check().error(), host.manifest_url() + ": release manifest: not a JSON object");
    host.offer("banana", signature());
    EXPECT_EQ(u->check().error(), host.manifest_url() + ": release manifest: invalid version banana");

    auto unreachable = config();
    unreachable.endpoints = {"http://127.0.0.1:1/releases/latest.json"};
    auto check = (*platform::make_linux_updater(unreachable))->check();
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().rfind("http://127.0.0.1:1/releases/latest.json: ", 0), 0u) << check.error();
}

TEST_F(LinuxUpdaterTest, InstallReplacesTheExecutableWithTheVerifiedPackage) {
    host.offer("0.2.17", signature());
    auto u = updater();
    auto found = u->check();
    ASSERT_TRUE(found && found->has_value());
    ASSERT_TRUE(u->download_and_install(**found));
    EXPECT_EQ(apptest::read_file(installed), new_build);
    EXPECT_EQ(fs::status(installed).permissions(), fs::perms(0755)) << "the installed mode is kept";
    expect_nothing_left_behind();
}

TEST_F(LinuxUpdaterTest, AnyInstallFailureLeavesTheInstallationUntouched) {
    std::string tampered = new_build;
    tampered[1000] ^= 0x20;
    struct Case {
        const char* what;
        std::string signature;
        std::optional<std::string> served;
        std::optional<std::size_t> drop_after;
        std::string error;
    };
    const Case cases[] = {
        {"signed with another key", signature(other), new_build, {}, "made with another key"},
        {"tampered package", signature(), tampered, {}, "the package does not match its signature"},
        {"package missing", signature(), std::nullopt, {}, host.package_url() + ": status code 404"},
        {"connection dropped", signature(), new_build, 1000, host.package_url()},
        {"not a signature", "garbage", new_build, {}, "not a minisign signature file"},
    };
    auto u = updater();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.serve_package(c.served, c.drop_after);
        const platform::Release release{"0.2.17", host.package_url(), c.signature};
        const auto status = u->download_and_install(release);
        ASSERT_FALSE(status);
        EXPECT_NE(status.error().find(c.error), std::string::npos) << status.error();
        expect_untouched();
    }
}

TEST_F(LinuxUpdaterTest, RestartFailureIsReported) {
    auto missing = config();
    missing.executable = scratch / "nowhere" / "velnor";
    auto u = platform::make_linux_updater(missing).value();
    EXPECT_EQ(u->restart().error(),
              "cannot restart " + missing.executable.string() + ": No such file or directory");
}

}  // namespace
