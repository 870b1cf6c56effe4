// The model store against a real HTTP server on loopback.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <sstream>

#include "model/store.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::read_bytes;
namespace fs = std::filesystem;

using testsupport::TempDir;

// Keeps the low 8 bits of each Mersenne Twister draw, so every file is arbitrary binary data, yet
// a fixed seed gives the same bytes on every run. Seeds 1, 2 and 3 give the three files different
// contents.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

// Binary mode writes the random bytes unchanged. The temporary stream is closed at the end of the
// statement, so the file is complete before the next line reads it or takes its size.
void write_file(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
}

// Three files with the real table's names; the maker serves them by local name under /maker,
// the hub by remote name under /hub.
class StoreTest : public testing::Test {
  protected:
    // Names come from the default catalog, but sizes come from the generated contents: 1500, 4000
    // and 300000 bytes, 305500 in all. The store therefore checks sizes against these small files,
    // not the real model. Both base URLs point at the one loopback server and differ only by path
    // prefix.
    StoreTest() {
        contents_ = {random_bytes(1500, 1), random_bytes(4000, 2), random_bytes(300000, 3)};
        const model::Catalog& real = model::default_catalog();
        for (std::size_t i = 0; i < 3; ++i) {
            catalog_.files.push_back(
                {real.files[i].local_name, real.files[i].remote_name, contents_[i].size()});
        }
        catalog_.maker_base = server_.url("/maker");
        catalog_.hub_base = server_.url("/hub");
        // The directory is not created here. Some tests create it themselves; the others rely on
        // download creating it.
        dir_ = tmp_.path() / "models" / "parakeet-tdt-v3";
    }

    // Several tests call this after serve_all_from_maker to change one file's answer, relying on
    // the later route for a path being the one that replies.
    void serve_maker(std::size_t i, testsupport::HttpServer::Handler h) {
        server_.route("/maker/" + catalog_.files[i].local_name, std::move(h));
    }
    void serve_hub(std::size_t i, testsupport::HttpServer::Handler h) {
        server_.route("/hub/" + catalog_.files[i].remote_name, std::move(h));
    }
    // Every handler answers through serve_range, so Range requests are honoured and resumed
    // downloads work. i is captured by value, so each handler keeps its own file.
    void serve_all_from_maker() {
        for (std::size_t i = 0; i < 3; ++i) {
            serve_maker(
                i, [this, i](const HttpRequest& r) { return testsupport::serve_range(r, contents_[i]); });
        }
    }
    // maker_path matches paths as the server logs them, for requests_for. maker_url and hub_url
    // are the full URLs as they appear in error texts.
    std::string maker_path(std::size_t i) const { return "/maker/" + catalog_.files[i].local_name; }
    std::string maker_url(std::size_t i) const {
        return catalog_.maker_base + "/" + catalog_.files[i].local_name;
    }
    std::string hub_url(std::size_t i) const {
        return catalog_.hub_base + "/" + catalog_.files[i].remote_name;
    }

    // Each fraction the store reports is appended to progress_, so tests can check afterwards how
    // many reports came and in what order.
    velnor::Status download() {
        return model::download(
            dir_, [this](double f) { progress_.push_back(f); }, catalog_);
    }

    // A missing .part file next to correct content means each finished file was moved out of its
    // partial file, not left beside it.
    void expect_all_files_intact() {
        EXPECT_TRUE(model::present(dir_, catalog_));
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(read_bytes(dir_ / catalog_.files[i].local_name), contents_[i])
                << catalog_.files[i].local_name;
            EXPECT_FALSE(fs::exists(dir_ / (catalog_.files[i].local_name + ".part")));
        }
    }

    // Returns copies of the logged requests with exactly this path, so tests can count the
    // attempts for one file and read their headers.
    std::vector<HttpRequest> requests_for(const std::string& path) const {
        std::vector<HttpRequest> out;
        for (const HttpRequest& r : server_.requests()) {
            if (r.path == path) out.push_back(r);
        }
        return out;
    }

    // Members are destroyed in reverse order, so the server shuts down before the temporary
    // directory is removed.
    TempDir tmp_;
    testsupport::HttpServer server_;
    std::vector<std::string> contents_;
    model::Catalog catalog_;
    fs::path dir_;
    std::vector<double> progress_;
};

// Uses the real catalog. total_size is the sum of the three sizes: 93939 + 18202004 + 652183999 =
// 670479942.
TEST(ModelTable, HoldsTheRealFilesInDownloadOrder) {
    const model::Catalog& c = model::default_catalog();
    ASSERT_EQ(c.files.size(), 3U);
    EXPECT_EQ(c.files[0].local_name, "vocab.txt");
    EXPECT_EQ(c.files[0].size, 93'939U);
    EXPECT_EQ(c.files[1].remote_name, "decoder_joint-model.int8.onnx");
    EXPECT_EQ(c.files[1].size, 18'202'004U);
    EXPECT_EQ(c.files[2].local_name, "encoder-model.onnx");
    EXPECT_EQ(c.files[2].size, 652'183'999U);
    EXPECT_EQ(c.total_size(), 670'479'942U);
    EXPECT_TRUE(c.maker_base.ends_with("/models/parakeet-tdt-v3-int8"));
    EXPECT_TRUE(c.hub_base.ends_with("/resolve/main"));
}

// Changing vocab.txt to 1499 of its 1500 bytes is enough to make present false. After the file is
// replaced by a symlink to a 1500-byte file, present is true again, so the size checked is the
// target's.
TEST_F(StoreTest, PresentNeedsEveryFileWithItsExactSize) {
    EXPECT_FALSE(model::present(dir_, catalog_));
    fs::create_directories(dir_);
    for (std::size_t i = 0; i < 3; ++i) write_file(dir_ / catalog_.files[i].local_name, contents_[i]);
    EXPECT_TRUE(model::present(dir_, catalog_));

    write_file(dir_ / "vocab.txt", contents_[0].substr(1));
    EXPECT_FALSE(model::present(dir_, catalog_));

    // Links are followed.
    write_file(tmp_.path() / "real-vocab", contents_[0]);
    fs::remove(dir_ / "vocab.txt");
    fs::create_symlink(tmp_.path() / "real-vocab", dir_ / "vocab.txt");
    EXPECT_TRUE(model::present(dir_, catalog_));
}

// With every file already at its exact size, download succeeds without sending a request and
// without calling the progress callback.
TEST_F(StoreTest, NothingIsFetchedWhenEverythingIsPresent) {
    fs::create_directories(dir_);
    for (std::size_t i = 0; i < 3; ++i) write_file(dir_ / catalog_.files[i].local_name, contents_[i]);
    velnor::Status s = download();
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(progress_.empty());
    EXPECT_TRUE(server_.requests().empty());
}

// Progress: the first piece of every attempt reports, later pieces only on a new whole
// percentage; fractions count every byte on disk against the whole model.
void expect_whole_percent_steps(const std::vector<double>& progress, std::size_t attempts) {
    // Counts neighbouring reports whose truncated percentage is equal; for example, 0.0123 and
    // 0.0189 both truncate to 1. The first attempt's first report has no predecessor, so with n
    // attempts at most n - 1 repeats are allowed. Reports must rise strictly and end at exactly
    // 1.0.
    ASSERT_FALSE(progress.empty());
    std::size_t same_percent = 0;
    for (std::size_t i = 1; i < progress.size(); ++i) {
        EXPECT_GT(progress[i], progress[i - 1]);
        if (static_cast<int>(progress[i] * 100) == static_cast<int>(progress[i - 1] * 100)) ++same_percent;
    }
    EXPECT_LT(same_percent, attempts) << "only an attempt's first piece may repeat a percentage";
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
}

// Serves each file in 700-byte chunks, with a 1 ms pause per chunk for the 300000-byte file, so
// the body arrives in many reads. The upper bound of 103 allows about one report per whole
// percentage plus the first report of each of the three files. The lower bound of 10 shows that
// pieces in between do report. Each file needs one request, sent without Range.
TEST_F(StoreTest, FreshDownloadFromTheMakerHost) {
    serve_all_from_maker();
    for (std::size_t i = 0; i < 3; ++i) {
        // Small pieces, so most of them do not change the whole percentage.
        serve_maker(i, [this, i](const HttpRequest& r) {
            HttpReply reply = testsupport::serve_range(r, contents_[i]);
            reply.chunk_size = 700;
            reply.delay_per_chunk = std::chrono::milliseconds(i == 2 ? 1 : 0);
            return reply;
        });
    }
    velnor::Status s = download();
    ASSERT_TRUE(s) << s.error();
    expect_all_files_intact();
    expect_whole_percent_steps(progress_, 3);
    EXPECT_LE(progress_.size(), 103U);
    EXPECT_GT(progress_.size(), 10U);
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(requests_for(maker_path(i)).size(), 1U);
        EXPECT_FALSE(requests_for(maker_path(i))[0].header("Range"));
    }
}

// The read limit is per read, not for the whole request: pauses in a transfer are no failure.
TEST_F(StoreTest, PausesShorterThanTheReadLimitAreNoFailure) {
    serve_all_from_maker();
    // The headers wait 1500 ms, and the 1500-byte body comes as three 500-byte chunks 700 ms
    // apart. Three requests in all shows that no attempt was repeated.
    serve_maker(0, [this](const HttpRequest& r) {
        HttpReply reply = testsupport::serve_range(r, contents_[0]);
        reply.delay_before_headers = std::chrono::milliseconds(1500);
        reply.chunk_size = 500;
        reply.delay_per_chunk = std::chrono::milliseconds(700);
        return reply;
    });
    velnor::Status s = download();
    ASSERT_TRUE(s) << s.error();
    expect_all_files_intact();
    EXPECT_EQ(server_.requests().size(), 3U);
}

// A file one byte short is not resumed. It is fetched again with no Range header, and the two
// complete files cause no request at all.
TEST_F(StoreTest, WrongSizedFileIsFetchedAgainInFull) {
    serve_all_from_maker();
    fs::create_directories(dir_);
    write_file(dir_ / "vocab.txt", contents_[0].substr(0, contents_[0].size() - 1));
    for (std::size_t i = 1; i < 3; ++i) write_file(dir_ / catalog_.files[i].local_name, contents_[i]);
    ASSERT_TRUE(download());
    expect_all_files_intact();
    ASSERT_EQ(requests_for(maker_path(0)).size(), 1U);
    EXPECT_FALSE(requests_for(maker_path(0))[0].header("Range"));
    EXPECT_EQ(server_.requests().size(), 1U);
}

// Only the third file is missing. Its first report must land above the 5500 bytes already
// complete, about 0.018 of 305500, and at most 65536 bytes beyond them.
TEST_F(StoreTest, ProgressStartsAfterTheCompleteFiles) {
    serve_all_from_maker();
    fs::create_directories(dir_);
    for (std::size_t i = 0; i < 2; ++i) write_file(dir_ / catalog_.files[i].local_name, contents_[i]);
    ASSERT_TRUE(download());
    const double total = static_cast<double>(catalog_.total_size());
    ASSERT_FALSE(progress_.empty());
    // The first piece lands on top of the two complete files.
    EXPECT_GT(progress_.front(), (1500.0 + 4000.0) / total);
    EXPECT_LE(progress_.front(), (1500.0 + 4000.0 + 65536.0) / total);
    EXPECT_EQ(server_.requests().size(), 1U);
}

// The first reply is cut after 100000 bytes. The resumed request must start between 1 and 100000,
// since the store may have written no more than it received. substr(6) skips "bytes=", and stoull
// stops at the trailing '-'.
TEST_F(StoreTest, DroppedTransferResumesWithRange) {
    serve_all_from_maker();
    int calls = 0;
    serve_maker(2, [this, &calls](const HttpRequest& r) {
        HttpReply reply = testsupport::serve_range(r, contents_[2]);
        if (++calls == 1) {
            reply.drop_after = 100000;  // the connection closes mid-body
        }
        return reply;
    });
    ASSERT_TRUE(download());
    expect_all_files_intact();
    const auto reqs = requests_for(maker_path(2));
    ASSERT_EQ(reqs.size(), 2U);
    EXPECT_FALSE(reqs[0].header("Range"));
    ASSERT_TRUE(reqs[1].header("Range"));
    const std::string range = *reqs[1].header("Range");
    EXPECT_TRUE(range.starts_with("bytes=") && range.ends_with("-")) << range;
    const std::uint64_t from = std::stoull(range.substr(6));
    EXPECT_GT(from, 0U);
    EXPECT_LE(from, 100000U);
    // The resumed attempt reports from the bytes already on disk, not from zero.
    const double before =
        (1500.0 + 4000.0 + static_cast<double>(from)) / static_cast<double>(catalog_.total_size());
    EXPECT_NE(std::find_if(progress_.begin(), progress_.end(), [&](double p) { return p > before; }),
              progress_.end());
}

TEST_F(StoreTest, ServerIgnoringRangeRestartsAtZero) {
    serve_all_from_maker();
    int calls = 0;
    // Ignores the request and always sends status 200 with the whole 300000 bytes. The file still
    // ends intact, so the full body was not appended after the 50000 bytes kept from the first
    // reply.
    serve_maker(2, [this, &calls](const HttpRequest&) {
        HttpReply reply;
        reply.body = contents_[2];  // always 200 with the whole file
        if (++calls == 1) reply.drop_after = 50000;
        return reply;
    });
    ASSERT_TRUE(download());
    expect_all_files_intact();
    const auto reqs = requests_for(maker_path(2));
    ASSERT_EQ(reqs.size(), 2U);
    EXPECT_TRUE(reqs[1].header("Range"));
}

// The first reply has 1501 bytes for a 1500-byte file. The retry is sent without Range, so the
// failed partial file was dropped, not resumed.
TEST_F(StoreTest, OneByteTooManyFailsTheAttemptAndTheNextStartsOver) {
    serve_all_from_maker();
    int calls = 0;
    serve_maker(0, [this, &calls](const HttpRequest& r) {
        HttpReply reply = testsupport::serve_range(r, contents_[0]);
        if (++calls == 1) reply.body += "!";
        return reply;
    });
    ASSERT_TRUE(download());
    expect_all_files_intact();
    const auto reqs = requests_for(maker_path(0));
    ASSERT_EQ(reqs.size(), 2U);
    EXPECT_FALSE(reqs[1].header("Range")) << "a partial file as long as the file is not resumed";
}

// Hostile bodies from the maker's host: each attempt fails and the hub, three attempts later, brings the
// file. No partial file ever grows past the file's size, so an endless body writes no more than that.
TEST_F(StoreTest, HostileBodiesFailTheirAttemptsAndTheHubBringsTheFile) {
    using namespace std::chrono_literals;
    // A one-second window needing 4096 bytes. The trickling case sends 2 bytes every 100 ms, about
    // 20 bytes a second, so it counts as stalled.
    catalog_.stall = {.window = 1s, .min_bytes = 4096};
    const std::size_t size = contents_[0].size();
    struct Case {
        const char* name;
        std::function<HttpReply(const std::string& content)> reply;
    };
    const Case cases[] = {
        {"endless",
         [](const std::string& content) {
             // The stream returns the content on every call and never returns nullopt, so the body
             // has no end.
             return HttpReply{.stream = [content](size_t) { return std::optional<std::string>(content); }};
         }},
        {"announced too long",
         [](const std::string& content) { return HttpReply{.body = content + content}; }},
        {"trickling",
         [](const std::string& content) {
             return HttpReply{.body = content, .delay_per_chunk = 100ms, .chunk_size = 2};
         }},
        {"stalled after the headers",
         [](const std::string& content) { return HttpReply{.body = content, .stall_after = 100}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        progress_.clear();
        // A fresh maker server for each case, so its request count starts at zero. The shared
        // server_ keeps its log across cases, which is why hub requests are counted against
        // hub_before.
        testsupport::HttpServer maker;
        catalog_.maker_base = maker.url("/maker");
        // Captures the case by reference. It outlives the server, which is local to the same loop
        // iteration.
        maker.route("/maker/vocab.txt", [&](const HttpRequest&) { return c.reply(contents_[0]); });
        for (std::size_t i = 1; i < 3; ++i) {
            maker.route(maker_path(i), [this, i](const HttpRequest& r) {
                return testsupport::serve_range(r, contents_[i]);
            });
        }
        serve_hub(0, [this](const HttpRequest& r) { return testsupport::serve_range(r, contents_[0]); });
        std::vector<std::uintmax_t> part_sizes;
        const std::size_t hub_before = requests_for("/hub/vocab.txt").size();
        // Takes the size of vocab.txt.part at each progress report and skips the sample when the
        // file does not exist. Every sample must stay within 1500 bytes.
        velnor::Status s = model::download(
            dir_,
            [&](double) {
                std::error_code ec;
                const auto part = fs::file_size(dir_ / "vocab.txt.part", ec);
                if (!ec) part_sizes.push_back(part);
            },
            catalog_);
        ASSERT_TRUE(s) << s.error();
        expect_all_files_intact();
        EXPECT_EQ(maker.request_count("/maker/vocab.txt"), 3U);
        EXPECT_EQ(requests_for("/hub/vocab.txt").size(), hub_before + 1);
        for (const std::uintmax_t part : part_sizes) EXPECT_LE(part, size);
    }
}

// The same bodies from both sources: the error names each source's third attempt.
TEST_F(StoreTest, HostileBodiesFromBothSourcesGiveEachSourcesLastError) {
    using namespace std::chrono_literals;
    catalog_.stall = {.window = 1s, .min_bytes = 4096};
    // The piece is the stream's own: the server may still be making the body while the test ends.
    const auto endless = [piece = contents_[0]](const HttpRequest&) {
        return HttpReply{.stream = [piece](size_t) { return std::optional<std::string>(piece); }};
    };
    const auto trickle = [this](const HttpRequest&) {
        return HttpReply{
            .body = contents_[0], .delay_per_chunk = std::chrono::milliseconds(100), .chunk_size = 2};
    };
    const auto announced = [this](const HttpRequest&) { return HttpReply{.body = contents_[0] + "!"}; };
    serve_maker(0, endless);
    serve_hub(0, endless);
    velnor::Status s = download();
    ASSERT_FALSE(s);
    // Cut where the first piece too many arrived: how far that is depends on the pieces.
    const std::regex cut("download vocab\\.txt: " + maker_url(0) + ": size ([0-9]+) != expected 1500; " +
                         hub_url(0) + ": size ([0-9]+) != expected 1500");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(s.error(), m, cut)) << s.error();
    EXPECT_GT(std::stoull(m[1]), 1500U);
    EXPECT_GT(std::stoull(m[2]), 1500U);
    EXPECT_FALSE(fs::exists(dir_ / "vocab.txt.part"));
    EXPECT_FALSE(fs::exists(dir_ / "vocab.txt"));
    // The client hung up at the first byte too many; what the server wrote is what the sockets held.
    for (const std::string& path : {maker_path(0), std::string("/hub/vocab.txt")}) {
        // std::size_t{64} << 20 is 64 MiB, the upper bound on what each request to these paths may
        // have sent.
        for (const size_t sent : server_.bytes_sent(path)) EXPECT_LT(sent, std::size_t{64} << 20) << path;
    }

    // For a body one byte too long the size is exact: 1501. The stall text repeats the configured
    // 4096 bytes and 1 s. Each pass routes both sources again, and the partial file must be gone
    // after each pass.
    const std::pair<testsupport::HttpServer::Handler, std::string> others[] = {
        {announced, "size 1501 != expected 1500"},
        {trickle, "stalled: fewer than 4096 bytes in 1 s"},
    };
    for (const auto& [handler, error] : others) {
        serve_maker(0, handler);
        serve_hub(0, handler);
        s = download();
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(),
                  "download vocab.txt: " + maker_url(0) + ": " + error + "; " + hub_url(0) + ": " + error);
        EXPECT_FALSE(fs::exists(dir_ / "vocab.txt.part"));
    }
}

// Three 404 answers from the maker, then a single hub request at the remote name,
// decoder_joint-model.int8.onnx.
TEST_F(StoreTest, MakerFailingThreeTimesFallsBackToTheHubByRemoteName) {
    serve_all_from_maker();
    serve_maker(1, [](const HttpRequest&) {
        HttpReply reply;
        reply.status = 404;
        return reply;
    });
    serve_hub(1, [this](const HttpRequest& r) { return testsupport::serve_range(r, contents_[1]); });
    ASSERT_TRUE(download());
    expect_all_files_intact();
    EXPECT_EQ(requests_for(maker_path(1)).size(), 3U);
    EXPECT_EQ(requests_for("/hub/decoder_joint-model.int8.onnx").size(), 1U);
}

// Every maker reply is cut after 1000 bytes. After three such attempts the hub is asked once, with
// no Range header, so the maker's partial bytes are not kept across the change of source.
TEST_F(StoreTest, PartialFileDoesNotCarryOverToTheHub) {
    serve_all_from_maker();
    serve_maker(2, [this](const HttpRequest& r) {
        HttpReply reply = testsupport::serve_range(r, contents_[2]);
        reply.drop_after = 1000;  // every attempt breaks off
        return reply;
    });
    serve_hub(2, [this](const HttpRequest& r) { return testsupport::serve_range(r, contents_[2]); });
    ASSERT_TRUE(download());
    expect_all_files_intact();
    const auto hub = requests_for("/hub/encoder-model.int8.onnx");
    ASSERT_EQ(hub.size(), 1U);
    EXPECT_FALSE(hub[0].header("Range"));
    EXPECT_EQ(requests_for(maker_path(2)).size(), 3U);
}

// Six requests is three for each source for vocab.txt alone. A file that fails stops the download
// before any later file is tried, and it leaves neither a partial nor a complete file.
TEST_F(StoreTest, BothSourcesFailingNamesTheFileAndEachSourcesReason) {
    serve_maker(0, [](const HttpRequest&) { return HttpReply{.status = 503}; });
    velnor::Status s = download();  // the hub has no routes: every request answers 404
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "download vocab.txt: " + maker_url(0) + ": status code 503; " + hub_url(0) +
                             ": status code 404");
    EXPECT_EQ(server_.requests().size(), 6U);
    EXPECT_FALSE(fs::exists(dir_ / "vocab.txt.part"));
    EXPECT_FALSE(fs::exists(dir_ / "vocab.txt"));
}

// The test expects connections to port 1 on loopback to fail. Each source's reason starts with its
// URL, followed by the client's text, which names the host but contains no second URL.
TEST_F(StoreTest, UnreachableSourcesGiveTheClientError) {
    catalog_.maker_base = "http://127.0.0.1:1/maker";
    catalog_.hub_base = "http://127.0.0.1:1/hub";
    velnor::Status s = download();
    ASSERT_FALSE(s);
    // For each source its URL once, then the client's own words.
    const std::string prefix = "download vocab.txt: ";
    ASSERT_TRUE(s.error().starts_with(prefix)) << s.error();
    const std::string reasons = s.error().substr(prefix.size());
    const auto split = reasons.find("; ");
    ASSERT_NE(split, std::string::npos) << s.error();
    const std::pair<std::string, std::string> sources[] = {{maker_url(0), reasons.substr(0, split)},
                                                           {hub_url(0), reasons.substr(split + 2)}};
    for (const auto& [url, reason] : sources) {
        ASSERT_TRUE(reason.starts_with(url + ": ")) << s.error();
        EXPECT_EQ(reason.find("http://", url.size()), std::string::npos) << s.error();
        EXPECT_NE(reason.find("127.0.0.1", url.size()), std::string::npos) << s.error();
    }
}

TEST_F(StoreTest, PartialFileThatCannotBeWrittenNamesTheUrlOnce) {
    serve_all_from_maker();
    serve_hub(0, [this](const HttpRequest& r) { return testsupport::serve_range(r, contents_[0]); });
    // The .part path is a directory, so opening it fails with the system's text. The URL is named
    // once per source, and the maker still sees three requests.
    fs::create_directories(dir_ / "vocab.txt.part");  // nothing can open it for writing
    velnor::Status s = download();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(),
              "download vocab.txt: " + maker_url(0) + ": Is a directory; " + hub_url(0) + ": Is a directory");
    EXPECT_EQ(requests_for(maker_path(0)).size(), 3U);
}

TEST_F(StoreTest, LastAttemptShortOfTheSizeGivesTheSizeText) {
    for (std::size_t i = 0; i < 3; ++i) {
        // Every source replies with only the first 10 bytes and status 200, so the last attempt on
        // each source gives the size text.
        auto short_reply = [this, i](const HttpRequest&) {
            HttpReply reply;
            reply.body = contents_[i].substr(0, 10);
            return reply;
        };
        serve_maker(i, short_reply);
        serve_hub(i, short_reply);
    }
    velnor::Status s = download();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "download vocab.txt: " + maker_url(0) + ": size 10 != expected 1500; " + hub_url(0) +
                             ": size 10 != expected 1500");
}

TEST_F(StoreTest, DirectoryThatCannotBeCreated) {
    write_file(tmp_.path() / "file", "x");
    // The parent of the target directory is a regular file, so creating it fails with the system
    // text, with no download prefix. No callback is given, and no request is sent.
    velnor::Status s = model::download(tmp_.path() / "file" / "models", {}, catalog_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "Not a directory");
    EXPECT_TRUE(server_.requests().empty());
}

// vocab.txt downloads correctly but cannot be moved into place. That error ends everything at
// once, with no prefix: one request in all.
TEST_F(StoreTest, FailedMoveEndsTheWholeDownload) {
    serve_all_from_maker();
    fs::create_directories(dir_ / "vocab.txt");
    write_file(dir_ / "vocab.txt" / "inside", "x");  // a non-empty directory cannot be replaced
    velnor::Status s = download();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "Is a directory");
    EXPECT_EQ(server_.requests().size(), 1U) << "no further attempt and no further file";
}

TEST_F(StoreTest, PurgeDeletesFilesPartialFilesAndWhatWasDerived) {
    // Called three times: before the directory exists, on a full directory and on an emptied one.
    // Files outside the catalog are kept.
    model::purge(dir_, catalog_);  // missing directory: nothing happens
    fs::create_directories(dir_);
    for (std::size_t i = 0; i < 3; ++i) {
        write_file(dir_ / catalog_.files[i].local_name, contents_[i]);
        write_file(dir_ / (catalog_.files[i].local_name + ".part"), "partial");
    }
    write_file(dir_ / "unrelated.txt", "keep");
    // What the recogniser derived from the files goes with them.
    const fs::path optimized = model::optimized_dir(dir_);
    // The folder for derived files lies directly inside the model directory, so purging that
    // directory covers it.
    EXPECT_EQ(optimized.parent_path(), dir_);
    write_file(optimized / "encoder-model.onnx.0123456789abcdef" / "model.onnx.data", "derived");
    model::purge(dir_, catalog_);
    for (const model::ModelFile& f : catalog_.files) {
        EXPECT_FALSE(fs::exists(dir_ / f.local_name));
        EXPECT_FALSE(fs::exists(dir_ / (f.local_name + ".part")));
    }
    EXPECT_FALSE(fs::exists(optimized));
    EXPECT_TRUE(fs::exists(dir_ / "unrelated.txt"));
    model::purge(dir_, catalog_);  // again, on an empty directory
}

}  // namespace
