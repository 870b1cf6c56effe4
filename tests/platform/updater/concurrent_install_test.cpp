// Two installs at once are not prevented; each downloads to its own file and the result is one whole
// package, never a mix.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "platform/linux/updater/linux_updater.hpp"
#include "update_server.hpp"

namespace {

// Four threads each build their own updater from the one shared config and run check, then
// install, against the same host; the test passes only if every thread succeeds, the program ends
// byte-equal to the served package, and the bin directory holds nothing else.
TEST(ConcurrentInstall, SimultaneousInstallsLeaveOneWholePackage) {
    testsupport::TempDir scratch;
    const auto key = updatetest::make_key(scratch.path(), "release");
    // The fixed seed gives the same 500000 random bytes on every run, and random content means a
    // truncated or shifted write cannot match the package by chance.
    std::mt19937 random(3);
    std::string package(500000, '\0');
    for (char& c : package) c = static_cast<char>(random());
    testsupport::write_file(scratch / "package", package);
    const std::string signature = updatetest::sign(key, scratch / "package");
    const auto installed = scratch / "bin" / "velnor";
    testsupport::write_file(installed, "old");

    updatetest::ReleaseHost host;
    host.serve_package(package);
    host.offer("0.2.17", signature);
    // The running version 0.2.16 is below the offered 0.2.17, so each check is expected to find a
    // release.
    const platform::UpdaterConfig config{{host.manifest_url()}, key.configured(), "0.2.16", installed, {}};

    constexpr int kInstalls = 4;
    std::vector<std::thread> threads;
    std::vector<std::string> errors(kInstalls);
    for (int i = 0; i < kInstalls; ++i) {
        // The index is captured by value, and errors is sized before any thread starts, so each
        // thread writes only its own slot.
        threads.emplace_back([&, i] {
            auto updater = platform::make_linux_updater(config);
            if (!updater) {
                errors[i] = updater.error();
                return;
            }
            auto found = (*updater)->check();
            // A failed check records its error and a successful check with no release records "no
            // update", so an empty slot means the install went through.
            if (!found || !found->has_value()) {
                errors[i] = found ? "no update" : found.error();
                return;
            }
            if (auto done = (*updater)->download_and_install(**found); !done) errors[i] = done.error();
        });
    }
    for (std::thread& t : threads) t.join();
    for (const std::string& e : errors) EXPECT_EQ(e, "");
    EXPECT_EQ(testsupport::read_bytes(installed), package);
    std::size_t files = 0;
    // Counted after all joins: one entry is the program itself, and any download file left beside
    // it raises the count.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(installed.parent_path()))
        ++files;
    EXPECT_EQ(files, 1u);
}

}  // namespace
