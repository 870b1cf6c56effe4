// The cleanup engine end to end: the cleaning pass, loading with download and self-healing, the bundle
// archive served by a real HTTP server on loopback, the directory choice and the set_cleanup body.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "cleanup/cleanup.hpp"
#include "common/text.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using cleanup::CleanupEngine;

// Fixture bundles, and under archives/ the .tgz files the test servers hand out.
const fs::path kBundles = fs::path(VELNOR_FIXTURE_DIR) / "cleanup_bundles";
// The URL path the servers answer; download receives it through server.url.
constexpr const char* kArchivePath = "/models/pumice-4.tgz";

// The whole file as bytes, for comparing archives and unpacked files exactly.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string repeat(const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

using testsupport::TempDir;

// Serves one archive (or a list, one per request) at the bundle path.
void serve(testsupport::HttpServer& server, std::vector<std::string> archives) {
    // The counter is shared by every copy of the handler, so requests are numbered across the
    // server's threads. The index stops at the last archive: {"damaged_decoder", "top"} answers
    // damaged_decoder first and top to every later request.
    auto served = std::make_shared<std::atomic<size_t>>(0);
    server.route(kArchivePath, [archives = std::move(archives), served](const testsupport::HttpRequest&) {
        const size_t i = std::min(served->fetch_add(1), archives.size() - 1);
        testsupport::HttpReply reply;
        reply.body = read_file(kBundles / "archives" / (archives[i] + ".tgz"));
        reply.chunk_size = 1000;  // many small pieces through the body pipe
        return reply;
    });
}

// Downloads `archive` from a server of its own into `dir`, without the download's log line.
velnor::Status download_archive(const fs::path& dir, const std::string& archive) {
    testsupport::HttpServer server;
    serve(server, {archive});
    testing::internal::CaptureStderr();
    auto status = cleanup::download(dir, server.url(kArchivePath));
    testing::internal::GetCapturedStderr();
    return status;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The engine's own lines, without the cleaner's "loading" line and the runtime's messages.
std::vector<std::string> engine_lines(const std::string& text) {
    std::vector<std::string> out;
    for (auto& line : lines(text))
        if (line.rfind("[cleanup] ", 0) == 0 && line.rfind("[cleanup] loading ONNX bundle", 0) != 0)
            out.push_back(std::move(line));
    return out;
}

// --- the cleaning pass ---

class PassTest : public ::testing::Test {
  protected:
    // Loads without download; if the bundle fails, the captured log is shown with the assertion.
    void load(CleanupEngine& engine, const std::string& scenario) {
        testing::internal::CaptureStderr();
        engine.load(kBundles / scenario, false);
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(engine.loaded()) << log;
    }
    // Returns the output together with everything that pass wrote to stderr, so tests can check
    // for no line or exactly one.
    std::pair<std::string, std::string> clean(CleanupEngine& engine, std::string text) {
        testing::internal::CaptureStderr();
        std::string out = engine.maybe_clean(std::move(text));
        return {out, testing::internal::GetCapturedStderr()};
    }
};

// The pass's own line is the last one (the runtime may log its error before it).
void expect_line(const std::string& log, size_t chars, const std::string& outcome) {
    const auto all = lines(log);
    ASSERT_FALSE(all.empty());
    const std::regex line("\\[cleanup\\] [0-9]+ms \u00b7 " + std::to_string(chars) + " chars \u00b7 " +
                          outcome);
    EXPECT_TRUE(std::regex_match(all.back(), line)) << log;
    EXPECT_EQ(log.back(), '\n');
}

// Without a loaded model the text passes through untouched and silently; once loaded, blank input,
// a full-width space included, also comes back as is with no log line.
TEST_F(PassTest, NoModelAndBlankInput) {
    CleanupEngine engine("http://127.0.0.1:9/unused");
    auto [out, log] = clean(engine, "hello world");
    EXPECT_EQ(out, "hello world");
    EXPECT_EQ(log, "");
    load(engine, "copy");
    for (const std::string blank : {"", "  \n\t", "\u3000"}) {
        std::tie(out, log) = clean(engine, blank);
        EXPECT_EQ(out, blank);
        EXPECT_EQ(log, "");
    }
}

TEST_F(PassTest, CleansAndTrims) {
    CleanupEngine engine("http://127.0.0.1:9/unused");
    load(engine, "copy");
    auto [out, log] = clean(engine, "  hello world one two  ");
    EXPECT_EQ(out, "Hello world one two");
    // 23 is the length of the raw input with its outer blanks, although the output is trimmed.
    expect_line(log, 23, "cleaned");
    // Three chunks, each cleaned on its own and joined with one space.
    const std::string sentence = "hello one two three. ";  // 21 characters
    const std::string long_text = repeat(sentence, 60);    // 1260 characters: chunks of 23, 23, 14 sentences
    std::tie(out, log) = clean(engine, long_text);
    expect_line(log, 1260, "cleaned");
    EXPECT_EQ(out.substr(0, 5), "Hello");
    // All 60 full stops survive, so no sentence is lost or doubled where chunks are joined.
    EXPECT_EQ(std::count(out.begin(), out.end(), '.'), 60);
    EXPECT_EQ(std::count(out.begin(), out.end(), 'H'), 3);  // the first word of each chunk
}

// A failure in any chunk gives up the whole pass: the exact input comes back, outer blanks
// included, and the line says no change. With chunks of 23 sentences as above, the boom sentence
// lands in the second chunk.
TEST_F(PassTest, FailingSecondChunkKeepsTheWholeInput) {
    CleanupEngine engine("http://127.0.0.1:9/unused");
    load(engine, "copy");
    const std::string sentence = "hello one two three. ";
    const std::string text = "  " + repeat(sentence, 24) + "boom. " + repeat(sentence, 48) + " ";
    auto [out, log] = clean(engine, text);
    EXPECT_EQ(out, text);
    expect_line(log, text.size(), "no change \\(kept raw\\)");
}

// Each case ends with the trimmed input while the line still says cleaned, so an unusable chunk
// falls back to its own text without failing the pass.
TEST_F(PassTest, UnreliableChunksFallBackToTheirOwnText) {
    struct Case {
        const char* scenario;
        const char* input;
    };
    // Blank output, the step limit, and an output without the last word ("choice" always says "world").
    const Case cases[] = {
        {"eos_first", " hello there friend "}, {"loop", "foo foo"}, {"choice", "hello world foo"}};
    for (const auto& c : cases) {
        CleanupEngine engine("http://127.0.0.1:9/unused");
        load(engine, c.scenario);
        auto [out, log] = clean(engine, c.input);
        EXPECT_EQ(out, std::string(velnor::text::trim(c.input))) << c.scenario;
        expect_line(log, std::string(c.input).size(), "cleaned");
    }
    // A lone word starts at 0 % of the cleaned text, so "choice"'s answer never passes the guard.
    CleanupEngine engine("http://127.0.0.1:9/unused");
    load(engine, "choice");
    EXPECT_EQ(clean(engine, "hello world").first, "hello world");
}

// Four threads clean through one engine at once; each pass must log its own line and get its own
// result. After unload the engine passes text through unchanged.
TEST_F(PassTest, ConcurrentPassesEachWriteTheirLine) {
    CleanupEngine engine("http://127.0.0.1:9/unused");
    load(engine, "copy");
    std::vector<std::thread> workers;
    std::vector<std::string> results(4);
    testing::internal::CaptureStderr();
    for (size_t i = 0; i < results.size(); ++i)
        workers.emplace_back(
            [&, i] { results[i] = engine.maybe_clean("hello world one two " + std::to_string(i)); });
    for (auto& w : workers) w.join();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines(log).size(), 4U);
    for (size_t i = 0; i < results.size(); ++i)
        EXPECT_EQ(results[i], "Hello world one two " + std::to_string(i));
    engine.unload();
    EXPECT_FALSE(engine.loaded());
    EXPECT_EQ(engine.maybe_clean("hello world"), "hello world");
}

// --- download and unpacking ---

struct DownloadCase {
    // An empty error means the download must succeed.
    const char* archive;
    const char* error;  // empty: success
};

TEST(DownloadTest, ArchivesOfEveryShape) {
    // Two layouts install; a bundle nested deeper is not found, and two archives are refused after
    // extraction because model files are missing.
    const DownloadCase cases[] = {
        {"top", ""},
        {"one_dir", ""},
        {"two_deep", "ONNX bundle not found in archive"},
        {"no_weights", "model files missing after extract"},
        {"zero_weights", "model files missing after extract"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const fs::path dir = tmp.path() / "models" / "pumice-4";
        testsupport::HttpServer one;
        serve(one, {c.archive});
        testing::internal::CaptureStderr();
        const auto status = cleanup::download(dir, one.url(kArchivePath));
        const std::string log = testing::internal::GetCapturedStderr();
        // The download logs exactly one line, naming the URL, whether it succeeds or not.
        EXPECT_EQ(log, "[cleanup] downloading model from " + one.url(kArchivePath) + "\n");
        if (*c.error == '\0') {
            EXPECT_TRUE(status) << c.archive << ": " << status.error();
            EXPECT_TRUE(cleanup::present(dir)) << c.archive;
            // .cleanup-dl-tmp is the temporary directory next to the bundle's directory; it must
            // be gone after success too.
            EXPECT_FALSE(fs::exists(tmp.path() / "models" / ".cleanup-dl-tmp")) << c.archive;
        } else {
            ASSERT_FALSE(status) << c.archive;
            EXPECT_EQ(status.error(), c.error) << c.archive;
            // symlink_status does not follow links, so even a dangling link left at dir counts as
            // something in place.
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir)))
                << c.archive << ": an incomplete bundle in place";
        }
    }
}

// However the download fails, the bundle that was there stays as it was (here an incomplete one, which
// is what a download comes to replace).
TEST(DownloadTest, AFailedDownloadLeavesThePreviousBundle) {
    // For each failing archive the directory must still hold exactly the three copied files and
    // note.txt with their contents, and the temporary directory must be gone.
    const char* archives[] = {"no_weights", "zero_weights", "two_deep", "not_gzip", "truncated"};
    for (const char* archive : archives) {
        SCOPED_TRACE(archive);
        TempDir tmp;
        const fs::path dir = tmp.path() / "models" / "pumice-4";
        fs::create_directories(dir);
        for (const char* name : {"config.json", "tokenizer.json", "encoder_model.onnx"})
            fs::copy_file(kBundles / "copy" / name, dir / name);
        std::ofstream(dir / "note.txt") << "previous";
        ASSERT_FALSE(download_archive(dir, archive));
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"config.json", "encoder_model.onnx", "note.txt",
                                                   "tokenizer.json"}));
        EXPECT_EQ(read_file(dir / "note.txt"), "previous");
        EXPECT_EQ(read_file(dir / "config.json"), read_file(kBundles / "copy" / "config.json"));
        EXPECT_FALSE(fs::exists(tmp.path() / "models" / ".cleanup-dl-tmp"));
    }
}

// Sparse entries in both of GNU tar's forms: each file as long as its header says, its data where the
// map puts it, its holes still holes: all hole, data then a hole to the end, data between holes.
TEST(DownloadTest, SparseEntriesUnpackToTheirSizeWithTheirHoles) {
    struct SparseFile {
        const char* name;
        std::uintmax_t size;
        std::uintmax_t data_at;
        std::string data;
    };
    // A position-dependent byte pattern, so data written at a wrong offset would not compare
    // equal.
    std::string pattern(4096, '\0');
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i * 7 + 1) % 251);
    // Expected layouts: all hole over 1048576 bytes; 4096 bytes of data at offset 0 then a hole to
    // 1048576; and 4096 bytes at 65536 inside a 262144-byte file.
    const SparseFile files[] = {
        {"weights.bin", 1 << 20, 0, ""},
        {"sparse/tail.bin", 1 << 20, 0, pattern},
        {"sparse/middle.bin", 1 << 18, 1 << 16, std::string(4096, 'm')},
    };
    for (const char* archive : {"sparse_gnu", "sparse_pax"}) {
        SCOPED_TRACE(archive);
        TempDir tmp;
        const fs::path dir = tmp.path() / "models" / "pumice-4";
        const auto status = download_archive(dir, archive);
        ASSERT_TRUE(status) << status.error();
        EXPECT_TRUE(cleanup::present(dir));
        for (const SparseFile& f : files) {
            SCOPED_TRACE(f.name);
            std::string expected(f.size, '\0');
            // Zeros of the full size with the data put in at data_at; for weights.bin the data is
            // empty, so the file is all zeros.
            expected.replace(f.data_at, f.data.size(), f.data);
            const std::string got = read_file(dir / f.name);
            ASSERT_EQ(got.size(), f.size);
            EXPECT_TRUE(got == expected) << "the data is not where the map puts it";
            struct stat st {};
            ASSERT_EQ(::stat((dir / f.name).c_str(), &st), 0);
            // A file system allocates whole blocks around the data; the holes take none.
            EXPECT_LE(static_cast<std::uintmax_t>(st.st_blocks) * 512, f.data.size() + (64 << 10));
        }
    }
}

// The bundle root inside the temporary directory, and the temporary directory itself.
TEST(DownloadTest, ReplacesAnOldBundle) {
    // stale.txt must disappear, so the new bundle replaces the directory instead of merging into
    // it, and a .cleanup-dl-tmp with old content is cleared too.
    for (const char* archive : {"one_dir", "top"}) {
        SCOPED_TRACE(archive);
        TempDir tmp;
        const fs::path dir = tmp.path() / "pumice-4";
        fs::create_directories(dir);
        std::ofstream(dir / "stale.txt") << "old";
        fs::create_directories(tmp.path() / ".cleanup-dl-tmp" / "leftover");
        const auto status = download_archive(dir, archive);
        ASSERT_TRUE(status) << status.error();
        EXPECT_FALSE(fs::exists(dir / "stale.txt"));
        EXPECT_TRUE(cleanup::present(dir));
        EXPECT_FALSE(fs::exists(tmp.path() / ".cleanup-dl-tmp"));
    }
}

// The checks name places that an unpacked entry would reach outside the bundle: a parent-relative
// name, an absolute path, a path through a link and a hard link to a file outside. hard-target
// must keep its text, so nothing was written through a hard link.
TEST(DownloadTest, NothingIsWrittenOutsideTheTemporaryDirectory) {
    TempDir tmp;
    const fs::path models = tmp.path() / "models";
    const fs::path dir = models / "pumice-4";
    fs::create_directories(tmp.path() / "outside");
    std::ofstream(tmp.path() / "outside" / "hard-target") << "secret";
    // Removed first, so a file left by an earlier run cannot fail the check below.
    fs::remove("/tmp/velnor-cleanup-absolute.txt");
    testsupport::HttpServer server;
    serve(server, {"hostile"});
    testing::internal::CaptureStderr();
    const auto status = cleanup::download(dir, server.url(kArchivePath));
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(cleanup::present(dir));
    EXPECT_FALSE(fs::exists(models / "escaped.txt"));
    EXPECT_FALSE(fs::exists("/tmp/velnor-cleanup-absolute.txt"));
    EXPECT_FALSE(fs::exists(tmp.path() / "outside" / "through-link.txt"));
    EXPECT_FALSE(fs::is_symlink(dir / "out"));  // the later file entry made it a directory
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "abs")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "hard")));
    EXPECT_EQ(read_file(tmp.path() / "outside" / "hard-target"), "secret");
    // A link that stays inside the bundle is kept.
    EXPECT_TRUE(fs::is_symlink(dir / "inside"));
}

// Failures through one server: not_gzip at the bundle path, a truncated archive, a connection
// dropped after a third of the body (drop_after), a path with no route (404), and a target whose
// parent cannot exist.
TEST(DownloadTest, TransferAndFormatFailures) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "models" / "pumice-4";
    testsupport::HttpServer server;
    serve(server, {"not_gzip"});
    server.route("/models/truncated.tgz", [](const testsupport::HttpRequest&) {
        testsupport::HttpReply reply;
        reply.body = read_file(kBundles / "archives" / "truncated.tgz");
        return reply;
    });
    server.route("/models/dropped.tgz", [](const testsupport::HttpRequest&) {
        testsupport::HttpReply reply;
        reply.body = read_file(kBundles / "archives" / "top.tgz");
        reply.drop_after = reply.body.size() / 3;
        return reply;
    });
    testing::internal::CaptureStderr();
    const auto not_gzip = cleanup::download(dir, server.url(kArchivePath));
    const auto truncated = cleanup::download(dir, server.url("/models/truncated.tgz"));
    const auto dropped = cleanup::download(dir, server.url("/models/dropped.tgz"));
    const auto missing = cleanup::download(dir, server.url("/models/absent.tgz"));
    // The temporary directory goes next to the target, and "/" has no parent, hence the "no parent
    // for /" error.
    const auto no_parent = cleanup::download("/", server.url(kArchivePath));
    testing::internal::GetCapturedStderr();
    for (const auto* s : {&not_gzip, &truncated, &dropped, &missing}) {
        ASSERT_FALSE(*s);
        EXPECT_FALSE(s->error().empty());
    }
    EXPECT_EQ(missing.error(), server.url("/models/absent.tgz") + ": status code 404");
    ASSERT_FALSE(no_parent);
    EXPECT_EQ(no_parent.error(), "no parent for /");
    EXPECT_FALSE(cleanup::present(dir));
    // A failed download takes its temporary directory with it.
    EXPECT_FALSE(fs::exists(tmp.path() / "models" / ".cleanup-dl-tmp"));
}

// Every link left in the tree leads, step by step, to something inside it.
void expect_links_stay_inside(const fs::path& dir) {
    const fs::path root = fs::canonical(dir);
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_symlink()) continue;
        std::error_code ec;
        const fs::path to = fs::canonical(e.path(), ec);
        ASSERT_FALSE(ec) << e.path() << " leads nowhere";
        const auto rel = to.lexically_relative(root);
        EXPECT_FALSE(rel.empty() || *rel.begin() == "..") << e.path() << " -> " << to;
    }
}

// Hostile archives, one row each: what is refused says why, and no row leaves a temporary directory,
// a bundle or anything outside the models directory.
TEST(DownloadTest, HostileArchivesAreRefusedOrDefused) {
    using namespace std::chrono_literals;
    // Rows override at most one limit with a designated initializer; members not named keep
    // UnpackLimits' default member values.
    struct Case {
        const char* name;
        const char* archive;
        std::function<void(testsupport::HttpReply&)> shape;  // of the reply, when not the plain archive
        cleanup::UnpackLimits limits;
        std::string error;  // empty: installed; "{url}" stands for the archive's URL
    };
    // All defaults; the messages below show 2147483648 bytes per entry and 1024 entries.
    const cleanup::UnpackLimits real;
    const Case cases[] = {
        {"a chain of links", "link_chain", {}, real, ""},
        {"a dense bomb", "dense_bomb", {}, real, "archive entry weights.bin is larger than 2147483648 bytes"},
        {"a sparse bomb",
         "sparse_bomb",
         {},
         real,
         "archive entry config.json is larger than 2147483648 bytes"},
        {"many entries", "many_entries", {}, real, "archive has more than 1024 entries"},
        {"more than the total",
         "disk_filler",
         {},
         {.max_total_bytes = 1U << 30},
         "archive unpacks to more than 1073741824 bytes"},
        {"a small total",
         "top",
         {},
         {.max_total_bytes = 100'000},
         "archive unpacks to more than 100000 bytes"},
        {"a small file bound",
         "top",
         {},
         {.max_file_bytes = 1000},
         "archive entry tokenizer.json is larger than 1000 bytes"},
        {"few entries", "one_dir", {}, {.max_entries = 3}, "archive has more than 3 entries"},
        {"stalled after its headers", "top", [](testsupport::HttpReply& r) { r.stall_after = 0; }, real,
         "{url}: stalled: fewer than 65536 bytes in 1 s"},
        {"stalled halfway", "top", [](testsupport::HttpReply& r) { r.stall_after = r.body.size() / 2; }, real,
         "{url}: stalled: fewer than 65536 bytes in 1 s"},
        {"trickling", "top",
         [](testsupport::HttpReply& r) {
             // 2 bytes every 100 ms is 20 bytes a second, far below 65536 bytes in a 1 s window,
             // so trickling counts as a stall just as silence does.
             r.chunk_size = 2;
             r.delay_per_chunk = 100ms;
         },
         real, "{url}: stalled: fewer than 65536 bytes in 1 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path models = tmp.path() / "data" / "models";
        const fs::path dir = models / "pumice-4";
        // Where the chain of links would lead from the installed bundle.
        fs::create_directories(tmp.path() / "outside");
        std::ofstream(tmp.path() / "outside" / "secret.txt") << "secret";
        testsupport::HttpServer server;
        // Serves the case's archive and lets shape alter the reply, for instance to stall right
        // after the headers or halfway through the body.
        server.route(kArchivePath, [&](const testsupport::HttpRequest&) {
            testsupport::HttpReply reply;
            reply.body = read_file(kBundles / "archives" / (std::string(c.archive) + ".tgz"));
            if (c.shape) c.shape(reply);
            return reply;
        });
        testing::internal::CaptureStderr();
        const auto status =
            cleanup::download(dir, server.url(kArchivePath), {.unpack = c.limits, .stall = {.window = 1s}});
        testing::internal::GetCapturedStderr();
        std::vector<std::string> in_models;
        for (const auto& e : fs::directory_iterator(models))
            in_models.push_back(e.path().filename().string());
        std::vector<std::string> in_root;
        for (const auto& e : fs::directory_iterator(tmp.path()))
            in_root.push_back(e.path().filename().string());
        // Only the two directories of this test may sit in the root: nothing was written next to
        // the data directory.
        EXPECT_EQ(in_root, (std::vector<std::string>{"data", "outside"}));
        EXPECT_EQ(read_file(tmp.path() / "outside" / "secret.txt"), "secret");
        if (!c.error.empty()) {
            ASSERT_FALSE(status);
            std::string error = c.error;
            // Replaces the five characters of "{url}" with the archive's real URL.
            if (error.starts_with("{url}")) error.replace(0, 5, server.url(kArchivePath));
            EXPECT_EQ(status.error(), error);
            // On refusal the models directory is empty: no bundle and no temporary directory.
            EXPECT_TRUE(in_models.empty()) << in_models.front();
            continue;
        }
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(in_models, std::vector<std::string>{"pumice-4"});
        EXPECT_TRUE(cleanup::present(dir));
        expect_links_stay_inside(dir);
        // The chain's tokenizer.json was never made: the archive's own file stands.
        EXPECT_EQ(fs::symlink_status(dir / "tokenizer.json").type(), fs::file_type::regular);
        EXPECT_EQ(read_file(dir / "tokenizer.json"), read_file(kBundles / "copy" / "tokenizer.json"));
        // "p" was harmless when made, not once "q" and "r" were there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "p")));
        // via_a resolves inside the bundle to the same bytes as the fixture weights.
        EXPECT_EQ(read_file(dir / "via_a"), read_file(kBundles / "copy" / "weights.bin"));
        EXPECT_EQ(read_file(dir / "r" / "kept.txt"), "inside");
    }
}

// The working directory is restored before any ASSERT can return from the test, and pumice1_left
// is read first because its path is relative.
TEST(DownloadTest, BareNameLandsInTheWorkingDirectory) {
    // Without a local data directory the bundle directory is the relative "pumice-4".
    TempDir tmp;
    const fs::path before = fs::current_path();
    fs::current_path(tmp.path());
    fs::create_directories("pumice-1/sub");
    testsupport::HttpServer server;
    serve(server, {"top"});
    testing::internal::CaptureStderr();
    const auto status = cleanup::download("pumice-4", server.url(kArchivePath));
    testing::internal::GetCapturedStderr();
    cleanup::remove_older_generations("pumice-4");
    const bool pumice1_left = fs::exists("pumice-1");
    fs::current_path(before);
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(cleanup::present(tmp.path() / "pumice-4"));
    EXPECT_FALSE(fs::exists(tmp.path() / ".cleanup-dl-tmp"));
    EXPECT_FALSE(pumice1_left);
}

// --- loading ---

TEST(LoadTest, MissingBundleWithoutDownload) {
    // With download not allowed, a missing bundle gives one log line and no request at all.
    TempDir tmp;
    testsupport::HttpServer server;
    serve(server, {"top"});
    CleanupEngine engine(server.url(kArchivePath));
    testing::internal::CaptureStderr();
    engine.load(tmp.path() / "empty", false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[cleanup] model missing at " + (tmp.path() / "empty").string() + " (no download)\n");
    EXPECT_FALSE(engine.loaded());
    EXPECT_FALSE(engine.load_in_progress());
    EXPECT_EQ(server.request_count(kArchivePath), 0U);
}

// The second load neither downloads nor logs, so the server sees one request and the log holds two
// engine lines.
TEST(LoadTest, DownloadsThenLoadsOnce) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "models" / "pumice-4";
    testsupport::HttpServer server;
    serve(server, {"top"});
    CleanupEngine engine(server.url(kArchivePath));
    testing::internal::CaptureStderr();
    engine.load(dir, true);
    engine.load(dir, true);  // a loaded model is never examined again
    const auto log = engine_lines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(log.size(), 2U);
    EXPECT_EQ(log[0], "[cleanup] downloading model from " + server.url(kArchivePath));
    EXPECT_EQ(log[1], "[cleanup] model loaded from " + dir.string());
    EXPECT_TRUE(engine.loaded());
    EXPECT_EQ(server.request_count(kArchivePath), 1U);
}

// The set-up download takes damaged_decoder and its log line is not captured; the healing download
// gets top, so the load writes four engine lines and the server sees two requests.
TEST(LoadTest, DamagedBundleHealsOnceInTheDefaultLocation) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "models" / "pumice-4";
    testsupport::HttpServer server;
    serve(server, {"damaged_decoder", "top"});
    ASSERT_TRUE(cleanup::download(dir, server.url(kArchivePath)));  // a complete but damaged bundle
    CleanupEngine engine(server.url(kArchivePath));
    testing::internal::CaptureStderr();
    engine.load(dir, true);
    const auto log = engine_lines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(log.size(), 4U);
    EXPECT_EQ(log[0].rfind("[cleanup] failed to load model from " + dir.string() + ": ", 0), 0U) << log[0];
    EXPECT_EQ(log[1], "[cleanup] re-downloading the bundle once to self-heal");
    EXPECT_EQ(log[2], "[cleanup] downloading model from " + server.url(kArchivePath));
    EXPECT_EQ(log.back(), "[cleanup] model loaded after re-download");
    EXPECT_TRUE(engine.loaded());
    EXPECT_EQ(server.request_count(kArchivePath), 2U);
}

// dir is not the models/pumice-4 location and download is off, so the failed load is only
// reported.
TEST(LoadTest, DamagedBundleIsOnlyReportedWithoutDownload) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "bundle";
    testsupport::HttpServer server;
    serve(server, {"damaged_decoder"});
    testing::internal::CaptureStderr();
    ASSERT_TRUE(cleanup::download(dir, server.url(kArchivePath)));
    testing::internal::GetCapturedStderr();
    CleanupEngine engine(server.url(kArchivePath));
    testing::internal::CaptureStderr();
    engine.load(dir, false);
    const auto log = engine_lines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(log.size(), 1U);
    EXPECT_EQ(log[0].rfind("[cleanup] failed to load model from ", 0), 0U);
    EXPECT_FALSE(engine.loaded());
    EXPECT_EQ(server.request_count(kArchivePath), 1U);  // only the set-up download
}

// The missing bundle is downloaded (first request), fails to load, and is downloaded once more
// (second request); no third try follows.
TEST(LoadTest, HealingThatFailsAgainStops) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "models" / "pumice-4";
    testsupport::HttpServer server;
    serve(server, {"damaged_decoder"});
    CleanupEngine engine(server.url(kArchivePath));
    testing::internal::CaptureStderr();
    engine.load(dir, true);
    const auto log = engine_lines(testing::internal::GetCapturedStderr());
    EXPECT_EQ(log.back().rfind("[cleanup] still failed after re-download: ", 0), 0U) << log.back();
    EXPECT_FALSE(engine.loaded());
    EXPECT_FALSE(engine.load_in_progress());
    EXPECT_EQ(server.request_count(kArchivePath), 2U);

    testsupport::HttpServer down;  // no route: every request answers 404
    CleanupEngine offline(down.url(kArchivePath));
    testing::internal::CaptureStderr();
    // A download that fails outright ends the log with the server's error.
    offline.load(tmp.path() / "elsewhere" / "pumice-4", true);
    const auto failed = engine_lines(testing::internal::GetCapturedStderr());
    EXPECT_EQ(failed.back(),
              "[cleanup] model download failed: " + down.url(kArchivePath) + ": status code 404");
}

// The 300 ms wait before the headers keeps the first download running while the second load
// starts; the loop waits until the first has claimed the load or finished. Both threads end with
// one request and one installed bundle.
TEST(LoadTest, ConcurrentLoadsDownloadOnce) {
    TempDir tmp;
    testsupport::HttpServer server;
    server.route(kArchivePath, [](const testsupport::HttpRequest&) {
        testsupport::HttpReply reply;
        reply.body = read_file(kBundles / "archives" / "top.tgz");
        reply.delay_before_headers = std::chrono::milliseconds(300);
        return reply;
    });
    auto engine = std::make_shared<CleanupEngine>(server.url(kArchivePath));
    const auto enabled = [] { return true; };
    testing::internal::CaptureStderr();
    // tmp.path() is the data directory and no-dev does not exist, so the bundle goes to
    // models/pumice-4 under it.
    auto first = cleanup::spawn_cleanup_load(enabled, engine, tmp.path(), tmp.path() / "no-dev");
    ASSERT_TRUE(first);
    while (!engine->load_in_progress() && !engine->loaded()) std::this_thread::yield();
    auto second = cleanup::spawn_cleanup_load(enabled, engine, tmp.path(), tmp.path() / "no-dev");
    ASSERT_TRUE(second);
    second->join();
    first->join();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(engine->loaded());
    EXPECT_EQ(server.request_count(kArchivePath), 1U);
    EXPECT_TRUE(cleanup::present(tmp.path() / "models" / "pumice-4"));
}

// --- directory choice, older generations, set_cleanup ---

class ScopedModelDir {
  public:
    // Sets or unsets VELNOR_CLEANUP_MODEL_DIR; the destructor unsets it rather than restoring an
    // earlier value.
    explicit ScopedModelDir(const char* value) {
        if (value)
            setenv("VELNOR_CLEANUP_MODEL_DIR", value, 1);
        else
            unsetenv("VELNOR_CLEANUP_MODEL_DIR");
    }
    ~ScopedModelDir() { unsetenv("VELNOR_CLEANUP_MODEL_DIR"); }
};

// The variable wins whenever it is set, even empty, and then download is off. Otherwise a
// development directory holding encoder_model.onnx wins, also without download; otherwise
// models/pumice-4 under the data directory, or a bare pumice-4 without one, with download on.
TEST(DirectoryTest, ChoiceInOrder) {
    TempDir tmp;
    const fs::path dev = tmp.path() / "dev";
    {
        ScopedModelDir env("/somewhere/else");
        const auto c = cleanup::choose_model_dir(tmp.path(), dev);
        EXPECT_EQ(c.dir, "/somewhere/else");
        EXPECT_FALSE(c.allow_download);
    }
    {
        ScopedModelDir env("");
        const auto c = cleanup::choose_model_dir(tmp.path(), dev);
        EXPECT_EQ(c.dir, "");
        EXPECT_FALSE(c.allow_download);
    }
    ScopedModelDir env(nullptr);
    auto c = cleanup::choose_model_dir(tmp.path(), dev);
    EXPECT_EQ(c.dir, tmp.path() / "models" / "pumice-4");
    EXPECT_TRUE(c.allow_download);
    c = cleanup::choose_model_dir(std::nullopt, dev);
    EXPECT_EQ(c.dir, "pumice-4");
    EXPECT_TRUE(c.allow_download);
    fs::create_directories(dev);
    std::ofstream(dev / "encoder_model.onnx") << "";  // exists as soon as its metadata can be read
    c = cleanup::choose_model_dir(tmp.path(), dev);
    EXPECT_EQ(c.dir, dev);
    EXPECT_FALSE(c.allow_download);
    // development_dir is fixed under the source tree named by the build.
    EXPECT_EQ(cleanup::development_dir(), fs::path(VELNOR_SOURCE_DIR) / "bench/finetune/runs/pumice-4");
}

TEST(DirectoryTest, OlderGenerationsAreRemovedOnlyWhenLoading) {
    TempDir tmp;
    const fs::path models = tmp.path() / "models";
    for (const char* name : {"pumice-1", "pumice-2", "pumice-3", "pumice-4", "other"}) {
        fs::create_directories(models / name / "sub");
        std::ofstream(models / name / "sub" / "file") << "x";
    }
    ScopedModelDir env(nullptr);
    testsupport::HttpServer server;  // 404 for the bundle: the load fails, which is fine here
    auto engine = std::make_shared<CleanupEngine>(server.url(kArchivePath));
    // A disabled setting spawns nothing and removes nothing. An enabled one removes pumice-1 to
    // pumice-3 while keeping other and pumice-4, even though its own load then fails on the 404.
    EXPECT_FALSE(
        cleanup::spawn_cleanup_load([] { return false; }, engine, tmp.path(), tmp.path() / "no-dev"));
    EXPECT_TRUE(fs::exists(models / "pumice-1"));
    testing::internal::CaptureStderr();
    auto thread = cleanup::spawn_cleanup_load([] { return true; }, engine, tmp.path(), tmp.path() / "no-dev");
    ASSERT_TRUE(thread);
    thread->join();
    testing::internal::GetCapturedStderr();
    for (const char* gone : {"pumice-1", "pumice-2", "pumice-3"})
        EXPECT_FALSE(fs::exists(models / gone)) << gone;
    EXPECT_TRUE(fs::exists(models / "other" / "sub" / "file"));
    EXPECT_TRUE(fs::exists(models / "pumice-4"));
    // The model directory itself is never taken for an older generation.
    fs::create_directories(models / "pumice-2");
    cleanup::remove_older_generations(models / "pumice-2");
    EXPECT_TRUE(fs::exists(models / "pumice-2"));
}

// What a download cut short by the end of the process left goes; the bundle and its neighbours stay.
TEST(DirectoryTest, DownloadLeftoversAreRemoved) {
    TempDir tmp;
    const fs::path models = tmp.path() / "models";
    for (const char* name : {".cleanup-dl-tmp/any-name", "pumice-4", "other"}) {
        fs::create_directories(models / name);
        std::ofstream(models / name / "file") << "x";
    }
    // Removes models/.cleanup-dl-tmp whatever it holds and leaves its neighbours; a second call on
    // the cleaned tree must pass quietly.
    cleanup::remove_download_leftovers(tmp.path());
    EXPECT_FALSE(fs::exists(models / ".cleanup-dl-tmp"));
    EXPECT_TRUE(fs::exists(models / "pumice-4" / "file"));
    EXPECT_TRUE(fs::exists(models / "other" / "file"));
    cleanup::remove_download_leftovers(tmp.path());  // nothing left: nothing happens

    // Without a local data directory the download goes to the working directory, and so do its leftovers.
    const fs::path before = fs::current_path();
    // With std::nullopt the leftovers are looked for in the working directory, so it is switched
    // to tmp and the result read before switching back.
    fs::current_path(tmp.path());
    fs::create_directories(".cleanup-dl-tmp/pumice-4");
    cleanup::remove_download_leftovers(std::nullopt);
    const bool left = fs::exists(".cleanup-dl-tmp");
    fs::current_path(before);
    EXPECT_FALSE(left);
    EXPECT_TRUE(fs::exists(models / "pumice-4"));
}

TEST(SetCleanupTest, StoresThenLoadsOrUnloads) {
    CleanupEngine engine("http://127.0.0.1:9/unused");
    testing::internal::CaptureStderr();
    engine.load(kBundles / "copy", false);
    testing::internal::GetCapturedStderr();
    int spawned = 0;
    std::vector<bool> stored;
    // stored records each value in order. set_cleanup stores first: enabling then calls spawn,
    // disabling unloads without spawning, and a failed store returns its error and changes
    // nothing.
    const auto store = [&](bool v) {
        stored.push_back(v);
        return velnor::Status{};
    };
    EXPECT_TRUE(cleanup::set_cleanup(
        true, store, [&] { ++spawned; }, engine));
    EXPECT_EQ(spawned, 1);
    EXPECT_TRUE(engine.loaded());
    const auto failing = [](bool) {
        return velnor::Status(velnor::error("settings.json: Permission denied"));
    };
    const auto refused = cleanup::set_cleanup(
        false, failing, [&] { ++spawned; }, engine);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "settings.json: Permission denied");
    EXPECT_TRUE(engine.loaded());  // nothing happens after a failed store
    EXPECT_TRUE(cleanup::set_cleanup(
        false, store, [&] { ++spawned; }, engine));
    EXPECT_FALSE(engine.loaded());
    EXPECT_EQ(spawned, 1);
    EXPECT_EQ(stored, (std::vector<bool>{true, false}));
}

}  // namespace
