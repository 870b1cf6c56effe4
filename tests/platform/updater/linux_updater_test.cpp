// The Linux updater against a release host on loopback, with packages signed by the minisign tool.
#include "platform/linux/updater/linux_updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/wait.h>

#include <csignal>
#include <functional>
#include <random>

#include "update_server.hpp"

namespace {

namespace fs = std::filesystem;

// The same seed gives the same bytes on every run.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// Members are initialised in declaration order, so scratch must come first: the key pairs and the
// bin paths are built from its path.
class LinuxUpdaterTest : public ::testing::Test {
  protected:
    testsupport::TempDir scratch;
    updatetest::KeyPair key = updatetest::make_key(scratch.path(), "release");
    updatetest::KeyPair other = updatetest::make_key(scratch.path(), "other");
    updatetest::ReleaseHost host;
    fs::path bin = scratch / "bin";
    fs::path installed = bin / "velnor";
    std::string old_build = "#!/bin/sh\necho old\n";
    std::string new_build = random_bytes(300000, 1);

    // The old build is given mode 0755 so tests can check that an install keeps it; the new build
    // is written as the file to sign and is also what the host serves.
    void SetUp() override {
        testsupport::write_file(installed, old_build);
        fs::permissions(installed, fs::perms(0755));
        testsupport::write_file(scratch / "package", new_build);
        host.serve_package(new_build);
    }

    // The running version 0.2.16 is what offered and signed versions are compared against in the
    // tests below.
    platform::UpdaterConfig config() const {
        return {{host.manifest_url()}, key.configured(), "0.2.16", installed, {installed.string()}};
    }
    // A failed construction is reported as a test failure and null is returned.
    std::unique_ptr<platform::Updater> updater() {
        auto made = platform::make_linux_updater(config());
        EXPECT_TRUE(made) << made.error();
        return made ? std::move(made).value() : nullptr;
    }
    // A default KeyPair has an empty sec, which selects the release key; any other key passed in
    // signs instead.
    std::string signature(const updatetest::KeyPair& by = {}) {
        return updatetest::sign(by.sec.empty() ? key : by, scratch / "package");
    }
    // Untouched means the old content, the 0755 mode and no other file in bin.
    void expect_untouched() {
        EXPECT_EQ(testsupport::read_bytes(installed), old_build);
        EXPECT_EQ(fs::status(installed).permissions(), fs::perms(0755));
        expect_nothing_left_behind();
    }
    // Every entry in bin must be the program itself; any other file fails and is named in the
    // message.
    void expect_nothing_left_behind() {
        for (const auto& entry : fs::directory_iterator(bin)) {
            EXPECT_EQ(entry.path(), installed) << "left behind: " << entry.path();
        }
    }
};

// Each case breaks one field of an otherwise valid config and expects make_linux_updater to refuse
// with exactly the given message.
TEST_F(LinuxUpdaterTest, ObtainingChecksTheConfiguration) {
    struct Case {
        platform::UpdaterConfig config;
        std::string error;
    };
    platform::UpdaterConfig base = config();
    // Each case starts from its own copy of base, so one change never leaks into the next case.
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
    // The assertion stops the loop when a construction succeeds, since error() would then have
    // nothing to report.
    for (const Case& c : cases) {
        auto made = platform::make_linux_updater(c.config);
        ASSERT_FALSE(made) << c.error;
        EXPECT_EQ(made.error(), c.error);
    }
}

// One updater checks a manifest that changes between checks, and a release is offered only when it
// is strictly newer than 0.2.16: v0.3.0 is offered, 0.2.16-rc.2 is not, and 1.0.0-beta is.
TEST_F(LinuxUpdaterTest, CheckOffersOnlyNewerReleases) {
    // The check reads only the manifest; what the signature vouches for counts when installing.
    const std::string sig = signature();
    struct Case {
        std::string version;
        bool offered;
    };
    const Case cases[] = {{"0.2.17", true}, {"0.2.16", false},      {"0.2.15", false},
                          {"v0.3.0", true}, {"0.2.16-rc.2", false}, {"1.0.0-beta", true}};
    auto u = updater();
    for (const Case& c : cases) {
        // offer replaces the manifest, and the same updater sees the new one on its next check.
        host.offer(c.version, sig);
        auto found = u->check();
        ASSERT_TRUE(found) << found.error();
        ASSERT_EQ(found->has_value(), c.offered) << c.version;
        if (c.offered) {
            // The version comes back as the manifest wrote it, so v0.3.0 keeps its leading v.
            EXPECT_EQ((*found)->version, c.version);
            EXPECT_EQ((*found)->url, host.package_url());
            EXPECT_EQ((*found)->signature, sig);
        }
    }
}

// Each check error is the manifest URL, a colon, then the cause.
TEST_F(LinuxUpdaterTest, CheckFailuresNameTheCause) {
    auto u = updater();
    host.set_manifest(std::nullopt);
    EXPECT_EQ(u->check().error(), host.manifest_url() + ": status code 404");
    host.set_manifest("<html>maintenance</html>");
    EXPECT_EQ(u->check().error(), host.manifest_url() + ": release manifest: not a JSON object");
    host.offer("banana", signature());
    EXPECT_EQ(u->check().error(), host.manifest_url() + ": release manifest: invalid version banana");

    // Only the prefix is checked for the unreachable port, since the text after it comes from the
    // system's connection error.
    auto unreachable = config();
    unreachable.endpoints = {"http://127.0.0.1:1/releases/latest.json"};
    // Only the endpoint differs from a config shown to construct, so the result is used without
    // checking.
    auto check = (*platform::make_linux_updater(unreachable))->check();
    ASSERT_FALSE(check);
    // rfind with start position 0 can only match at position 0, so it tests that the error starts
    // with the URL.
    EXPECT_EQ(check.error().rfind("http://127.0.0.1:1/releases/latest.json: ", 0), 0u) << check.error();
}

TEST_F(LinuxUpdaterTest, InstallReplacesTheExecutableWithTheVerifiedPackage) {
    host.offer("0.2.17", signature());
    auto u = updater();
    auto found = u->check();
    ASSERT_TRUE(found && found->has_value());
    ASSERT_TRUE(u->download_and_install(**found));
    EXPECT_EQ(testsupport::read_bytes(installed), new_build);
    // The 0755 set in SetUp must survive the replacement.
    EXPECT_EQ(fs::status(installed).permissions(), fs::perms(0755)) << "the installed mode is kept";
    expect_nothing_left_behind();
}

// Each case breaks one thing in the download or its signature; the error is matched as a substring
// and the installation must be untouched, all with the same updater reused.
TEST_F(LinuxUpdaterTest, AnyInstallFailureLeavesTheInstallationUntouched) {
    std::string tampered = new_build;
    // Flipping one bit at offset 1000 of the 300000 bytes keeps the size while breaking the
    // signature.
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
        // A served value of nullopt gives a 404, and drop_after 1000 cuts the connection after
        // 1000 bytes; for that case the error only has to name the package URL.
        host.serve_package(c.served, c.drop_after);
        // The release is built by hand rather than found by check, so each case controls the
        // signature directly.
        const platform::Release release{"0.2.17", host.package_url(), c.signature};
        const auto status = u->download_and_install(release);
        ASSERT_FALSE(status);
        EXPECT_NE(status.error().find(c.error), std::string::npos) << status.error();
        expect_untouched();
    }
}

// The executable's parent directory does not exist, so the restart error is the path followed by
// the system's text for a missing file.
TEST_F(LinuxUpdaterTest, RestartFailureIsReported) {
    auto missing = config();
    missing.executable = scratch / "nowhere" / "velnor";
    auto u = platform::make_linux_updater(missing).value();
    EXPECT_EQ(u->restart().error(),
              "cannot restart " + missing.executable.string() + ": No such file or directory");
}

// The manifest is not signed, the trusted comment is: the release installed is the one it names, and it
// must be newer than the running one. Refusals come before any download.
TEST_F(LinuxUpdaterTest, TheSignedVersionDecides) {
    // One case per trusted comment; an empty error means the install must succeed.
    struct Case {
        const char* what;
        std::string offered;  // the manifest's version
        std::string trusted;  // the signature's trusted comment
        bool legacy;
        std::string error;  // empty: installed
    };
    const Case cases[] = {
        {"a rollback signed by the right key", "0.3.0", "velnor 0.2.10", false,
         "signature: vouches for 0.2.10, not newer than the running 0.2.16"},
        {"the running version", "0.2.16", "velnor 0.2.16", false,
         "signature: vouches for 0.2.16, not newer than the running 0.2.16"},
        {"another version than the manifest's", "0.3.0", "velnor 0.2.17", false,
         "release manifest: offers 0.3.0, but its signature vouches for 0.2.17"},
        {"no version", "0.2.17", "timestamp:1765000000\tfile:velnor", false,
         "signature: the trusted comment names no version of velnor"},
        {"another product", "0.2.17", "vellum 0.2.17", false,
         "signature: the trusted comment names no version of velnor"},
        {"not a version", "0.2.17", "velnor banana", false,
         "signature: vouches for the invalid version banana"},
        {"a newer release", "v0.3.0", "velnor 0.3.0\tbuilt 2026-12-01", false, ""},
        {"a newer release, legacy signature", "0.2.17", "velnor 0.2.17", true, ""},
    };
    // installed is rewritten before each case, so the check for untouched compares with the old
    // build even after a successful case.
    auto u = updater();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::write_file(installed, old_build);
        // Counting package requests before and after shows that every refusal comes before the
        // package is fetched.
        const std::size_t fetched_before = host.server.request_count("/pkg/velnor");
        const platform::Release release{c.offered, host.package_url(),
                                        updatetest::sign(key, scratch / "package", c.legacy, c.trusted)};
        const auto status = u->download_and_install(release);
        if (c.error.empty()) {
            ASSERT_TRUE(status) << status.error();
            EXPECT_EQ(testsupport::read_bytes(installed), new_build);
            expect_nothing_left_behind();
            continue;
        }
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), c.error);
        EXPECT_EQ(host.server.request_count("/pkg/velnor"), fetched_before) << "nothing is downloaded";
        expect_untouched();
    }
}

// Hostile release hosts, one row each: the manifest is bounded and so are its fields, the package is
// bounded too, and a stalled transfer ends; each with its error and nothing left beside the program.
TEST_F(LinuxUpdaterTest, HostileReleaseHostsAreBounded) {
    using namespace std::chrono_literals;
    // The generator returns 65536 bytes of '{' for whatever it is passed and never returns
    // nullopt, so the reply never ends.
    const auto endless = [](size_t) { return std::optional<std::string>(std::string(65536, '{')); };
    const std::string sig = signature();
    struct Case {
        const char* what;
        std::function<testsupport::HttpReply()> manifest;  // none: a good one
        std::function<testsupport::HttpReply()> package;   // none: the good package
        std::string error;                                 // "{m}" the manifest's URL, "{p}" the package's
    };
    // Builds a reply factory for a manifest with the given fields, copied into the closure.
    const auto manifest_with = [&](std::string version, std::string url, std::string signature_file) {
        return [=] {
            return testsupport::HttpReply{.body = updatetest::manifest(version, url, signature_file)};
        };
    };
    // Served as a manifest and as a package alike.
    const std::function<testsupport::HttpReply()> endless_reply = [&] {
        return testsupport::HttpReply{.stream = endless};
    };
    // The reply announces 2 GiB (2 << 30) but sends one byte and drops, so the bound must act on
    // the announced length alone.
    const std::function<testsupport::HttpReply()> announcing_2gib = [] {
        return testsupport::HttpReply{.body = "{", .content_length = size_t{2} << 30, .drop_after = 1};
    };
    // The good package whose transfer stalls after 1000 bytes.
    const std::function<testsupport::HttpReply()> stalled = [&] {
        return testsupport::HttpReply{.body = new_build, .stall_after = 1000};
    };
    // 1048576 is 1 << 20, the max_package_bytes set for every case below.
    const std::string too_long = ": response larger than 1048576 bytes";
    // The window in this message is the 1 s stall rule passed to make_linux_updater below.
    const std::string stall = ": stalled: fewer than 65536 bytes in 1 s";
    const Case cases[] = {
        {"an endless manifest", endless_reply, {}, "{m}" + too_long},
        {"a manifest announcing 2 GiB", announcing_2gib, {}, "{m}" + too_long},
        {"a stalled manifest", stalled, {}, "{m}" + stall},
        {"a long version",
         manifest_with(std::string(100'000, '9'), host.package_url(), sig),
         {},
         "{m}: release manifest: the version is longer than 64 bytes"},
        {"a long url",
         manifest_with("0.2.17", host.package_url() + "?" + std::string(10'000, 'u'), sig),
         {},
         "{m}: release manifest: the url is longer than 4096 bytes"},
        {"a long signature",
         manifest_with("0.2.17", host.package_url(), std::string(10'000, 's')),
         {},
         "{m}: release manifest: the signature is longer than 4096 bytes"},
        {"an endless package", {}, endless_reply, "{p}" + too_long},
        {"a package announcing 2 GiB", {}, announcing_2gib, "{p}" + too_long},
        {"a stalled package", {}, stalled, "{p}" + stall},
        {"a trickling package",
         {},
         [&] { return testsupport::HttpReply{.body = new_build, .delay_per_chunk = 100ms, .chunk_size = 2}; },
         "{p}" + stall},
    };
    // Each case gets a fresh server, so its routes see only that case's replies.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::HttpServer server;
        // Without a case manifest, a good one is served whose URL points at this server's /pkg.
        server.route("/latest.json", [&](const testsupport::HttpRequest&) {
            return c.manifest ? c.manifest()
                              : testsupport::HttpReply{
                                    .body = updatetest::manifest("0.2.17", server.url("/pkg"), sig)};
        });
        server.route("/pkg", [&](const testsupport::HttpRequest&) {
            return c.package ? c.package() : testsupport::HttpReply{.body = new_build};
        });
        platform::UpdaterConfig bounded = config();
        bounded.endpoints = {server.url("/latest.json")};
        // The trickling package sends 2 bytes every 100 ms, about 20 bytes a second, far below
        // 65536 in the 1 s window, so it must count as stalled even though bytes keep coming.
        bounded.max_package_bytes = 1 << 20;
        auto u = platform::make_linux_updater(bounded, {.stall = platform::http::StallRule{.window = 1s}});
        ASSERT_TRUE(u) << u.error();
        std::string error = c.error;
        // The first three characters, "{m}" or "{p}", are replaced by the URL they stand for.
        error.replace(0, 3, server.url(error.starts_with("{m}") ? "/latest.json" : "/pkg"));
        auto found = (*u)->check();
        // A hostile manifest must fail the check itself, so no install is tried.
        if (c.manifest) {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error(), error);
            continue;
        }
        // The package cases need the good manifest to yield a release first.
        ASSERT_TRUE(found && found->has_value()) << (found ? "no release" : found.error());
        const auto status = (*u)->download_and_install(**found);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), error);
        expect_untouched();
    }
}

// What installs of earlier runs left beside the program goes; a download of a process still running,
// this one's included, and anything else stays.
TEST_F(LinuxUpdaterTest, LeftoversOfEarlierRunsAreRemoved) {
    // Forks a child that either waits in pause until killed, or exits at once and is reaped before
    // its pid is returned, so that pid names a process that has ended.
    const auto child = [](bool keep_running) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (keep_running) ::pause();
            ::_exit(0);
        }
        if (!keep_running) ::waitpid(pid, nullptr, 0);
        return pid;
    };
    const pid_t gone = child(false);
    const pid_t running = child(true);
    // Update files are named ".velnor.update." then a pid, a dot and a number.
    const auto name = [](const std::string& rest) { return ".velnor.update." + rest; };
    // These carry the ended child's pid and a numeric suffix, so they are expected to go.
    const std::vector<std::string> left = {name(std::to_string(gone) + ".0"),
                                           name(std::to_string(gone) + ".17")};
    // These must stay: the living child's pid, this process's own pid, a pid that is not a number,
    // a pid with no suffix, another program's prefix, and a name without the leading dot.
    const std::vector<std::string> kept = {name(std::to_string(running) + ".0"),
                                           name(std::to_string(::getpid()) + ".3"),
                                           name("12x.0"),
                                           name(std::to_string(gone)),
                                           ".other.update." + std::to_string(gone) + ".0",
                                           "velnor.update.1.0"};
    for (const auto& file : left) testsupport::write_file(bin / file, "partial package");
    for (const auto& file : kept) testsupport::write_file(bin / file, "not ours to remove");
    // The running child is killed only after this call, so its pid is alive while leftovers are
    // judged.
    updater()->remove_leftovers();
    ::kill(running, SIGKILL);
    ::waitpid(running, nullptr, 0);
    for (const auto& file : left) EXPECT_FALSE(fs::exists(bin / file)) << file;
    for (const auto& file : kept) EXPECT_TRUE(fs::exists(bin / file)) << file;
    // Cleaning up must not touch the program itself.
    EXPECT_EQ(testsupport::read_bytes(installed), old_build);
}

}  // namespace
