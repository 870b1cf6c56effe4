// The speech model downloaded by the real program from hostile hosts on loopback: an endless body, a
// trickle and a stall at the maker's host give way to the hub; no file grows past its size, nothing is
// left behind, and the program dictates with what it got.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "app/process/child.hpp"
#include "common/json.hpp"
#include "support/http_server.hpp"
#include "support/wait.hpp"
// After the project headers: the X11 headers it brings define macros such as Status.
#include "app/process/app_fixture.hpp"

namespace {

using namespace apptest;
using testsupport::HttpReply;
using testsupport::HttpRequest;

const fs::path kModel = VELNOR_FIXTURE_DIR "/speech/model";
// Local names, by which the maker's host serves them, and the hub's names.
const std::vector<std::pair<std::string, std::string>> kFiles = {
    {"vocab.txt", "vocab.txt"},
    {"decoder_joint-model.onnx", "decoder_joint-model.int8.onnx"},
    {"encoder-model.onnx", "encoder-model.int8.onnx"},
};

class ModelDownload : public AppProcess {
  protected:
    void SetUp() override {
        AppProcess::SetUp();
        // The generated model's files, from the servers below into the data directory.
        env_.erase("VELNOR_MODEL_DIR");
        env_["VELNOR_TEST_MODEL_SIZES"] = kModel.string();
        env_["VELNOR_TEST_MODEL_BASE_URL"] = server_.url("/maker");
        env_["VELNOR_TEST_MODEL_HUB_URL"] = server_.url("/hub");
        env_["VELNOR_DOWNLOAD_STALL_SECONDS"] = "1";
    }

    fs::path model_dir() const { return data_dir() / "models/parakeet-tdt-v3"; }

    void serve_hub() {
        for (const auto& [local, remote] : kFiles) {
            server_.route("/hub/" + remote, [content = read_bytes(kModel / local)](const HttpRequest& r) {
                return testsupport::serve_range(r, content);
            });
        }
    }

    // What an earlier run cut short left: partial files, larger than the files they stand for.
    void leave_partial_files() {
        fs::create_directories(model_dir());
        for (const char* name : {"decoder_joint-model.onnx.part", "encoder-model.onnx.part"}) {
            std::ofstream(model_dir() / name, std::ios::binary) << std::string(1 << 20, 'p');
        }
    }

    std::vector<std::string> in_model_dir() const { return names_in(model_dir()); }

    // Dictates once; the clip the page was told of.
    std::optional<Json> dictate_once(apptest::Child& app) {
        const fs::path tone = make_tone();
        apptest::Child player("/usr/bin/paplay", {tone.string()}, {});
        x11test::FakeInput keys;
        EXPECT_TRUE(keys.ok());
        dictate(app, keys, 1, 2500ms);
        return nth_report(app, "index", "event:clip", 1);
    }

    testsupport::HttpServer server_;
};

TEST_F(ModelDownload, HostileMakerHostGivesWayToTheHubAndTheProgramDictates) {
    // A small file system of its own shows that nothing fills the disk; without root the bounds still
    // show in what the servers sent and what is on disk.
    const bool small_disk = mount_data_dir("16m");
    leave_partial_files();
    const auto endless = [](const std::string& piece) {
        return [piece](const HttpRequest&) {
            return HttpReply{.stream = [piece](size_t) { return std::optional<std::string>(piece); }};
        };
    };
    server_.route("/maker/vocab.txt", endless(read_bytes(kModel / "vocab.txt")));
    server_.route("/maker/decoder_joint-model.onnx", [](const HttpRequest&) {
        return HttpReply{.body = read_bytes(kModel / "decoder_joint-model.onnx"),
                         .delay_per_chunk = 100ms,
                         .chunk_size = 2};
    });
    server_.route("/maker/encoder-model.onnx", [](const HttpRequest&) {
        return HttpReply{.body = read_bytes(kModel / "encoder-model.onnx"), .stall_after = 100};
    });
    serve_hub();

    auto app = launch({"--start-minimized"});
    ASSERT_EQ(report(*app, "index", "model"), Json("ready")) << output(*app);
    for (const auto& [local, remote] : kFiles) {
        EXPECT_EQ(server_.request_count("/maker/" + local), 3u) << local;
        EXPECT_EQ(server_.request_count("/hub/" + remote), 1u) << remote;
        EXPECT_EQ(read_bytes(model_dir() / local), read_bytes(kModel / local)) << local;
    }
    // The program hung up at the first byte too many; the server got rid of what the sockets held.
    for (const size_t sent : server_.bytes_sent("/maker/vocab.txt")) EXPECT_LT(sent, std::size_t{64} << 20);
    EXPECT_EQ(in_model_dir(),
              (std::vector<std::string>{"decoder_joint-model.onnx", "encoder-model.onnx", "vocab.txt"}));

    const auto clip = dictate_once(*app);
    ASSERT_TRUE(clip) << output(*app);
    EXPECT_EQ((*clip)["text"], "the answer is 42");
    EXPECT_EQ((*clip)["hasAudio"], true) << (small_disk ? "the small disk kept room for it" : "");
    EXPECT_EQ(count_reports(*app, "index", "event:clip-not-kept"), 0u) << output(*app);
}

// Neither source serves: the download fails twice (before and after the purge), its line naming both
// reasons (the maker's body too long, the hub's stall), and the partial files of the earlier run, which
// the failing first file never reaches, are gone. The program still records: the clip tells that the
// model is missing.
TEST_F(ModelDownload, NeitherSourceServesAndNothingIsLeftBehind) {
    leave_partial_files();
    server_.route("/maker/vocab.txt", [](const HttpRequest&) {
        return HttpReply{
            .stream = [](size_t) { return std::optional<std::string>(std::string(65536, 'v')); }};
    });
    server_.route("/hub/vocab.txt",
                  [](const HttpRequest&) { return HttpReply{.body = "x", .stall_after = 0}; });

    auto app = launch({"--start-minimized"});
    ASSERT_EQ(report(*app, "index", "model"), Json("failed")) << output(*app);
    const auto literal = [](const std::string& text) {
        return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    };
    // How far past its size the maker's endless body got depends on the pieces it came in.
    const std::regex failed(
        literal("[transcribe] model download failed: download vocab.txt: " + server_.url("/maker/vocab.txt") +
                ": size ") +
        "[0-9]+" +
        literal(" != expected " + std::to_string(fs::file_size(kModel / "vocab.txt")) + "; " +
                server_.url("/hub/vocab.txt") + ": stalled: fewer than 65536 bytes in 1 s"));
    const auto failures = [&] {
        std::size_t n = 0;
        for (const auto& line : app->lines()) n += std::regex_match(line, failed);
        return n;
    };
    // The page may see "failed" between the two loads; the second one's line says both have ended.
    EXPECT_TRUE(testsupport::wait_until([&] { return failures() >= 2; }, kLimit)) << output(*app);
    EXPECT_EQ(failures(), 2u) << output(*app);
    EXPECT_EQ(server_.request_count("/maker/vocab.txt"), 6u);
    EXPECT_EQ(server_.request_count("/hub/vocab.txt"), 6u);
    EXPECT_TRUE(in_model_dir().empty()) << in_model_dir().front();

    const auto clip = dictate_once(*app);
    ASSERT_TRUE(clip) << output(*app);
    EXPECT_EQ((*clip)["empty"], true);
}

}  // namespace
