// The cleanup bundle downloaded by the real program from a hostile host on loopback, one archive per load
// (at start, then each time cleanup is switched on again): bombs, a stall and too many entries are
// refused, each with its line, leaving no temporary folder and nothing outside the models folder; a chain
// of links installs without the links that lead out; dictation goes on throughout. Only a whole bundle is
// put in place, sparse files unpack whole, and what an interrupted download left goes at the start.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/process/child.hpp"
#include "app/settings.hpp"
#include "common/json.hpp"
#include "support/http_server.hpp"
#include "support/wait.hpp"
// After the project headers: the X11 headers it brings define macros such as Status.
#include "app/process/app_fixture.hpp"

namespace {

using namespace apptest;
using testsupport::HttpReply;

const fs::path kBundles = VELNOR_FIXTURE_DIR "/cleanup_bundles";
const fs::path kArchives = kBundles / "archives";

class CleanupBundle : public AppProcess {
  protected:
    fs::path models() const { return data_dir() / "models"; }
    std::vector<std::string> in_models() const { return names_in(models()); }

    // Waits for the n-th line that starts with `prefix`.
    static std::optional<std::string> nth_line(apptest::Child& app, const std::string& prefix,
                                               std::size_t n) {
        const auto end = std::chrono::steady_clock::now() + kLimit;
        while (std::chrono::steady_clock::now() < end) {
            std::size_t seen = 0;
            for (const auto& l : app.lines()) {
                if (l.starts_with(prefix) && ++seen == n) return l;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
};

TEST_F(CleanupBundle, HostileArchivesAreRefusedAndTheProgramDictatesThroughout) {
    // A small file system of its own for the archive that fills a disk; without root that row is left
    // out, as it would write gigabytes.
    const bool small_disk = mount_data_dir("48m");
    ASSERT_TRUE(app::settings::update(root_ / "config" / "com.velnor.app",
                                      [](app::settings::Settings& s) { s.cleanupEnabled = true; }));
    fs::create_directories(root_ / "outside");
    std::ofstream(root_ / "outside" / "secret.txt") << "not a tokenizer";

    struct Row {
        const char* archive;
        std::optional<size_t> stall_after;
        std::string error;  // of the "[cleanup] model download failed: " line; empty: installed
    };
    std::vector<Row> rows = {
        {"dense_bomb", {}, "archive entry weights.bin is larger than 2147483648 bytes"},
        {"sparse_bomb", {}, "archive entry config.json is larger than 2147483648 bytes"},
        {"many_entries", {}, "archive has more than 1024 entries"},
        {"top", 0, "{url}: stalled: fewer than 65536 bytes in 1 s"},
    };
    if (small_disk) rows.push_back({"disk_filler", {}, "No space left on device"});
    rows.push_back({"link_chain", {}, ""});

    testsupport::HttpServer server;
    const std::string url = server.url("/models/pumice-4.tgz");
    std::atomic<std::size_t> served{0};
    server.route("/models/pumice-4.tgz", [&](const testsupport::HttpRequest&) {
        const Row& row = rows[std::min(served++, rows.size() - 1)];
        HttpReply reply{.body = read_bytes(kArchives / (std::string(row.archive) + ".tgz"))};
        reply.stall_after = row.stall_after;
        return reply;
    });
    env_["VELNOR_TEST_CLEANUP_BUNDLE_URL"] = url;
    env_["VELNOR_DOWNLOAD_STALL_SECONDS"] = "1";

    auto app = launch();
    ASSERT_EQ(report(*app, "index", "model"), Json("ready")) << output(*app);
    ASSERT_NO_FATAL_FAILURE(wait_main_focused(*app));
    x11test::FakeInput keys;
    ASSERT_TRUE(keys.ok());
    const fs::path tone = make_tone();
    apptest::Child player("/usr/bin/paplay", {tone.string()}, {});

    std::size_t failures = 0;
    std::size_t dictations = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.archive);
        // The first load comes with the start; each later one with switching cleanup on again.
        if (i > 0) {
            keys.tap("F6");
            ASSERT_EQ(nth_report(*app, "index", "set_cleanup", i), Json({{"ok", nullptr}})) << output(*app);
        }
        if (row.error.empty()) {
            ASSERT_TRUE(nth_line(*app, "[cleanup] model loaded from ", 1)) << output(*app);
            const fs::path bundle = models() / "pumice-4";
            const fs::path root = fs::canonical(bundle);
            for (const auto& e : fs::recursive_directory_iterator(bundle)) {
                if (!e.is_symlink()) continue;
                const auto to = fs::canonical(e.path()).lexically_relative(root);
                EXPECT_FALSE(to.empty() || *to.begin() == "..") << e.path();
            }
            EXPECT_EQ(fs::symlink_status(bundle / "tokenizer.json").type(), fs::file_type::regular);
            EXPECT_EQ(in_models(), std::vector<std::string>{"pumice-4"});
        } else {
            const auto line = nth_line(*app, "[cleanup] model download failed: ", ++failures);
            ASSERT_TRUE(line) << output(*app);
            std::string error = row.error;
            if (error.starts_with("{url}")) error.replace(0, 5, url);
            EXPECT_TRUE(line->ends_with(error)) << *line;
            EXPECT_TRUE(in_models().empty()) << "left in the models folder: " << in_models().front();
        }
        EXPECT_EQ(read_bytes(root_ / "outside" / "secret.txt"), "not a tokenizer");
        // Each outcome leaves the disk as it found it: the next dictation keeps its recording.
        dictate(*app, keys, ++dictations, 2500ms);
        const auto clip = nth_report(*app, "index", "event:clip", dictations);
        ASSERT_TRUE(clip) << output(*app);
        EXPECT_EQ((*clip)["hasAudio"], true);
        EXPECT_EQ(count_reports(*app, "index", "event:clip-not-kept"), 0u) << output(*app);
    }
    EXPECT_EQ(served.load(), rows.size());
}

// Nothing half-made takes a bundle's place. What a download cut short by an earlier run left goes at the
// start, also with cleanup off; an archive short of a file leaves the previous bundle as it was; a bundle
// of sparse files installs with each file at its size, its holes kept.
TEST_F(CleanupBundle, OnlyAWholeBundleIsPutInPlace) {
    const fs::path leftover = models() / ".cleanup-dl-tmp";
    fs::create_directories(leftover / "any-name");
    std::ofstream(leftover / "any-name" / "weights.bin").close();
    fs::resize_file(leftover / "any-name" / "weights.bin", std::uintmax_t{1} << 30);
    const fs::path bundle = models() / "pumice-4";
    const std::vector<std::string> previous = {"config.json", "decoder_model.onnx", "encoder_model.onnx",
                                               "tokenizer.json"};
    fs::create_directories(bundle);
    for (const auto& name : previous) fs::copy_file(kBundles / "copy" / name, bundle / name);

    testsupport::HttpServer server;
    const std::vector<std::string> archives = {"no_weights", "sparse_gnu"};
    std::atomic<std::size_t> served{0};
    server.route("/models/pumice-4.tgz", [&](const testsupport::HttpRequest&) {
        const std::string& archive = archives[std::min(served++, archives.size() - 1)];
        return HttpReply{.body = read_bytes(kArchives / (archive + ".tgz"))};
    });
    env_["VELNOR_TEST_CLEANUP_BUNDLE_URL"] = server.url("/models/pumice-4.tgz");

    auto app = launch();
    ASSERT_EQ(report(*app, "index", "model"), Json("ready")) << output(*app);
    EXPECT_FALSE(fs::exists(leftover)) << "the earlier run's download is gone";
    EXPECT_EQ(names_in(bundle), previous);
    ASSERT_NO_FATAL_FAILURE(wait_main_focused(*app));
    x11test::FakeInput keys;
    ASSERT_TRUE(keys.ok());

    keys.tap("F6");
    const auto failed = nth_line(*app, "[cleanup] model download failed: ", 1);
    ASSERT_TRUE(failed) << output(*app);
    EXPECT_EQ(*failed, "[cleanup] model download failed: model files missing after extract");
    EXPECT_EQ(in_models(), std::vector<std::string>{"pumice-4"});
    EXPECT_EQ(names_in(bundle), previous) << "the archive's five files did not take the bundle's place";
    for (const auto& name : previous)
        EXPECT_EQ(read_bytes(bundle / name), read_bytes(kBundles / "copy" / name));

    // The failed load clears its flag just after its line: cleanup is switched on until the next load runs.
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            keys.tap("F6");
            return testsupport::wait_until([&] { return served.load() >= 2; }, 2s);
        },
        kLimit));
    ASSERT_TRUE(nth_line(*app, "[cleanup] model loaded from ", 1)) << output(*app);
    EXPECT_EQ(in_models(), std::vector<std::string>{"pumice-4"});
    const std::pair<const char*, std::uintmax_t> sparse[] = {
        {"weights.bin", 1 << 20}, {"sparse/tail.bin", 1 << 20}, {"sparse/middle.bin", 1 << 18}};
    for (const auto& [name, size] : sparse) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fs::file_size(bundle / name), size);
        struct stat st {};
        ASSERT_EQ(::stat((bundle / name).c_str(), &st), 0);
        EXPECT_LE(static_cast<std::uintmax_t>(st.st_blocks) * 512, std::uintmax_t{64} << 10) << "holes kept";
    }
}

}  // namespace
