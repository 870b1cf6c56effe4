// The update-check loop and the install command, with a scripted updater and with the real Linux
// updater against a release host on loopback.
#include "app/update.hpp"

#include "deployment.hpp"

#include <gtest/gtest.h>

#include <new>

#include "../platform/updater/update_server.hpp"
#include "platform/fake/updater/fake_updater.hpp"
#include "platform/linux/updater/linux_updater.hpp"

namespace {

using platform::Release;

// Runs body while gtest captures standard error and returns what was written to it.
std::string captured(const std::function<void()>& body) {
    ::testing::internal::CaptureStderr();
    body();
    return ::testing::internal::GetCapturedStderr();
}

// The script starts with the updater unavailable, and each sleep clears that and loads three check
// outcomes: an error, no release, and a release. The loop must pause three times for 21600 s (six
// hours), check three times, and stop after announcing 0.3.0 once. The announcement goes to "main"
// as "update-available" with the version as a JSON string. A check that finds nothing writes no
// line.
TEST(UpdateLoop, RetriesEverySixHoursUntilANewerVersionIsAnnouncedOnce) {
    auto script = std::make_shared<platform::FakeUpdateScript>();
    script->unavailable = "config broken";
    velnor::RecordingEventSink events;
    std::vector<std::chrono::seconds> sleeps;
    // Each sleep moves the scripted world on: first the updater comes back, then checks fail, find
    // nothing, and finally find a release.
    auto sleeper = [&](std::chrono::seconds pause) {
        sleeps.push_back(pause);
        std::lock_guard lock(script->mutex);
        script->unavailable.reset();
        script->checks = {velnor::Error{"offline"}, std::optional<Release>{},
                          std::optional<Release>{Release{"0.3.0", "u", "s"}}};
    };
    const std::string log = captured(
        [&] { app::update::run_check_loop(platform::fake_updater_source(script), events, sleeper); });

    EXPECT_EQ(log,
              "[update] updater unavailable: config broken\n"
              "[update] check failed: offline\n"
              "[update] available: 0.3.0\n");
    EXPECT_EQ(sleeps, std::vector<std::chrono::seconds>(3, std::chrono::seconds(21600)));
    EXPECT_EQ(events.events(),
              (std::vector<velnor::RecordedEvent>{{"main", "update-available", "\"0.3.0\""}}));
    EXPECT_EQ(script->checked, 3);
    EXPECT_EQ(script->installed, 0) << "announcing installs nothing";
    EXPECT_EQ(script->tidied, 1) << "leftovers go once, with the first updater there is";
}

// A check that throws (the updater out of memory) is a failed check: one line, and the next check
// comes after the pause.
TEST(UpdateLoop, ACheckThatThrowsIsAFailedCheck) {
    auto script = std::make_shared<platform::FakeUpdateScript>();
    script->checks = {std::optional<Release>{Release{"0.3.0", "u", "s"}}};
    int calls = 0;
    // fake is init-captured, so the fake source is built once. The first call to this source
    // throws, and every later call returns the fake's updater.
    platform::UpdaterSource source = [&, fake = platform::fake_updater_source(script)] {
        if (++calls == 1) throw std::bad_alloc();
        return fake();
    };
    velnor::RecordingEventSink events;
    int sleeps = 0;
    const std::string log = captured(
        [&] { app::update::run_check_loop(source, events, [&](std::chrono::seconds) { ++sleeps; }); });
    EXPECT_EQ(log, "[update] check failed: std::bad_alloc\n[update] available: 0.3.0\n");
    EXPECT_EQ(sleeps, 1);
    EXPECT_EQ(events.events().size(), 1u);
}

// Two key pairs are kept so a package can be signed with a key other than the configured one.
// installed is the file an install would replace.
class UpdateAgainstReleaseHost : public ::testing::Test {
  protected:
    testsupport::TempDir scratch;
    updatetest::KeyPair key = updatetest::make_key(scratch.path(), "release");
    updatetest::KeyPair other = updatetest::make_key(scratch.path(), "other");
    updatetest::ReleaseHost host;
    std::filesystem::path installed = scratch / "bin" / "velnor";

    // installed starts as "old build", and the host serves the bytes "new build" that
    // scratch/package holds and the signatures cover.
    void SetUp() override {
        testsupport::write_file(installed, "old build");
        testsupport::write_file(scratch / "package", "new build");
        host.serve_package("new build");
    }
    // Builds the real Linux updater from the host's manifest URL, the configured key, current
    // version 0.2.16 and the installed path. A fresh one is made for every call.
    platform::UpdaterSource source() {
        return platform::linux_updater_source(
            {{host.manifest_url()}, key.configured(), "0.2.16", installed, {}});
    }
};

TEST_F(UpdateAgainstReleaseHost, ChecksAndInstallAnswerAsThePagesExpect) {
    // The running version and an older one: no line, no update.
    for (const std::string version : {"0.2.16", "0.2.1"}) {
        host.offer(version, updatetest::sign(key, scratch / "package"));
        std::optional<std::string> found;
        EXPECT_EQ(captured([&] { found = app::update::check_once(source()); }), "");
        EXPECT_EQ(found, std::nullopt);
        const auto outcome = app::update::install_update(source());
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), "No update available.");
    }

    // With no manifest the host answers 404. check_once logs the error after its "[update] check
    // failed: " prefix, and install_update returns the same text without the prefix.
    host.set_manifest(std::nullopt);
    EXPECT_EQ(captured([&] { app::update::check_once(source()); }),
              "[update] check failed: " + host.manifest_url() + ": status code 404\n");
    EXPECT_EQ(app::update::install_update(source()).error(), host.manifest_url() + ": status code 404");

    // A newer release whose package is not signed by the configured key: the page gets the text, the
    // program stays, and nothing is written to standard error.
    host.offer("0.2.17", updatetest::sign(other, scratch / "package"));
    EXPECT_EQ(captured([&] { EXPECT_EQ(app::update::check_once(source()), "0.2.17"); }), "");
    // outcome starts as a successful null so that ASSERT_FALSE shows the install replaced it with
    // an error.
    app::CommandResult outcome = velnor::Json(nullptr);
    EXPECT_EQ(captured([&] { outcome = app::update::install_update(source()); }), "");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "signature: made with another key than the configured one");
    EXPECT_EQ(testsupport::read_bytes(installed), "old build");

    // With an empty key string, install_update fails with this message before any other outcome.
    EXPECT_EQ(app::update::install_update(
                  platform::linux_updater_source({{host.manifest_url()}, "", "0.2.16", installed, {}}))
                  .error(),
              "no update signing key configured");
}

TEST(UpdateConfig, CompiledInSettings) {
    // The first argument becomes config.executable. The endpoint and public key come from the
    // deployment constants, and the version is the one compiled in.
    const auto config = app::update::compiled_config("/usr/bin/velnor", {"velnor", "--start-minimized"});
    EXPECT_EQ(config.endpoints, std::vector<std::string>{velnor::deployment::kUpdateEndpoint});
    EXPECT_TRUE(config.endpoints[0].ends_with("/releases/latest.json"));
    EXPECT_EQ(config.public_key, velnor::deployment::kUpdatePublicKey);
    EXPECT_EQ(config.current_version, "0.2.16");
    EXPECT_EQ(config.executable, "/usr/bin/velnor");
}

// Only the URL's host decides. It is a placeholder when it is "invalid" or ends in ".invalid",
// compared without regard to case or a trailing dot, and userinfo and port are ignored.
// "notinvalid" does not match because the suffix needs the dot, and ".invalid" in the path does
// not count.
TEST(UpdateConfig, PlaceholderHostsStartNoCheck) {
    const std::pair<const char*, bool> cases[] = {
        {"https://releases.velnor.invalid/releases/latest.json", true},
        {"https://RELEASES.VELNOR.INVALID./releases/latest.json", true},
        {"https://user@x.invalid:8443/latest.json", true},
        {"https://invalid/latest.json", true},
        {"http://127.0.0.1:8080/releases/latest.json", false},
        {"https://releases.example.com/x.invalid/latest.json", false},  // only the host counts
        {"https://notinvalid/latest.json", false},
    };
    for (const auto& [url, placeholder] : cases)
        EXPECT_EQ(app::update::is_placeholder_endpoint(url), placeholder) << url;
}

}  // namespace
