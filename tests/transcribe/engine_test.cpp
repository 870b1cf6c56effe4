// The speech engine without threads of its own: text clean-up, directory choice, loading from
// disk, transcription and the errors that leave the engine usable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine_support.hpp"

namespace {

using namespace engine_test;
using transcribe::Engine;
using transcribe::ModelState;

// The cases show how tags and special tokens go: a tag runs from the first "<|" to the next "|>",
// so "a<|b<|c|>d" loses "<|b<|c|>" and gives "ad", while an unclosed "<|" or a stray "|>" stays as
// it is. Special tokens appear to be removed one pass each, "<unk>" before "<pad>": "<pa<unk>d>"
// becomes "<pad>" and then nothing, but "<un<pad>k>" becomes "<unk>" and keeps it.
TEST(CleanTranscript, RemovesTagsAndSpecialTokensAndFoldsWhiteSpace) {
    const std::pair<const char*, const char*> cases[] = {
        {"<|a|> hello <|b|>", "hello"},
        {"a<|b<|c|>d", "ad"},
        {"<|>", ""},
        {"a <|b", "a <|b"},
        {"x|>y<|z", "x|>y<|z"},
        {"<pa<unk>d>", ""},
        {"<un<pad>k>", "<unk>"},
        {"one\ttwo\n\nthree   four ", "one two three four"},
        {"\u3000wide\u00a0space\u2003", "wide space"},
        {"the answer is 42<unk>", "the answer is 42"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(transcribe::clean_transcript(in), out) << in;
}

// Choosing the directory goes in order: an explicit directory, a dev directory that already holds
// a vocabulary, the data directory's model path, then the dev directory. Only the last two allow a
// download.
TEST(ModelDirectory, ChoiceFollowsTheOrder) {
    TempDir tmp;
    const fs::path dev = tmp.path() / "dev";
    const fs::path data = tmp.path() / "data";
    using transcribe::choose_model_dir;

    auto plan = choose_model_dir(std::string("/somewhere"), dev, data);
    EXPECT_EQ(plan.dir, "/somewhere");
    EXPECT_FALSE(plan.allow_download);
    plan = choose_model_dir(std::string(""), dev, data);  // empty still counts as set
    EXPECT_EQ(plan.dir, "");
    EXPECT_FALSE(plan.allow_download);

    // With nothing set and the dev directory empty, the data directory wins and the model may be
    // fetched into it.
    plan = choose_model_dir(std::nullopt, dev, data);
    EXPECT_EQ(plan.dir, data / "models/parakeet-tdt-v3");
    EXPECT_TRUE(plan.allow_download);
    // Without a data directory the dev directory is used even though it is empty, so a download
    // goes there.
    plan = choose_model_dir(std::nullopt, dev, std::nullopt);
    EXPECT_EQ(plan.dir, dev);
    EXPECT_TRUE(plan.allow_download);

    // A vocab.txt alone is enough for the dev directory to count as holding a model; download is
    // then off even when a data directory is given.
    fs::create_directories(dev);
    std::ofstream(dev / "vocab.txt") << "a 0\n";
    plan = choose_model_dir(std::nullopt, dev, data);
    EXPECT_EQ(plan.dir, dev);
    EXPECT_FALSE(plan.allow_download);
    EXPECT_EQ(transcribe::dev_model_dir(), fs::path(VELNOR_SOURCE_DIR) / "models/parakeet-tdt-v3");
}

TEST(ModelStatus, TextsAndPayload) {
    EXPECT_EQ(transcribe::state_text(ModelState::Loading), "loading");
    EXPECT_EQ(transcribe::state_text(ModelState::Downloading), "downloading");
    EXPECT_EQ(transcribe::state_text(ModelState::Ready), "ready");
    EXPECT_EQ(transcribe::state_text(ModelState::Failed), "failed");
    // The percentage is printed with at least one decimal, so 1.0 stays "1.0" and not "1".
    EXPECT_EQ(transcribe::to_json({"downloading", 0.25}), R"({"state":"downloading","pct":0.25})");
    EXPECT_EQ(transcribe::to_json({"ready", 1.0}), R"({"state":"ready","pct":1.0})");

    // A fresh engine reports its status as a bare JSON string and not as the object built by
    // to_json.
    Engine engine;
    auto status = transcribe::model_status(engine);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->dump(), R"("loading")");
}

TEST(Engine, NothingIsTranscribedBeforeAModelIsBuilt) {
    Engine engine;
    EXPECT_EQ(engine.state(), ModelState::Loading);
    // Before any load, both real audio and an empty buffer give an empty string rather than an
    // error.
    EXPECT_EQ(engine.transcribe(utterance()), "");
    EXPECT_EQ(engine.transcribe({}), "");
}

TEST(Engine, LoadsFromDiskAndTranscribes) {
    ModelHost host;
    TempDir tmp;
    host.write_good_files(tmp.path());
    Engine engine(host.catalog());
    // Stderr is captured so the test can check the load's log line.
    testing::internal::CaptureStderr();
    bool progress_called = false;
    engine.load(tmp.path(), false, [&](double) { progress_called = true; });
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(engine.state(), ModelState::Ready);
    // Files already on disk need no download, so the progress callback is never called.
    EXPECT_FALSE(progress_called);
    EXPECT_NE(log.find("[transcribe] Parakeet TDT model loaded from " + tmp.path().string() + "\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(engine.transcribe(utterance()), "the answer is 42");
    // Built from optimized copies kept where the store's purge removes them.
    std::vector<std::string> copies;
    // Only the two ONNX models get optimized copies, and the vocabulary gets none. Each name
    // begins with the model's file name and a dot; what follows the dot is not checked.
    for (const auto& e : fs::directory_iterator(model::optimized_dir(tmp.path())))
        copies.push_back(e.path().filename().string());
    std::sort(copies.begin(), copies.end());
    ASSERT_EQ(copies.size(), 2U);
    EXPECT_EQ(copies[0].rfind("decoder_joint-model.onnx.", 0), 0U) << copies[0];
    EXPECT_EQ(copies[1].rfind("encoder-model.onnx.", 0), 0U) << copies[1];

    // A reload from the same files replaces the recogniser and ends ready again.
    engine.load(tmp.path(), false, {});
    EXPECT_EQ(engine.state(), ModelState::Ready);
    EXPECT_EQ(engine.transcribe(utterance()), "the answer is 42");
    // Download is off for both loads, so the host gets no request.
    EXPECT_TRUE(host.server().requests().empty());
}

// Where no copy can be kept (here: the model directory cannot be written), the engine loads from the
// files themselves and says why in its log.
TEST(Engine, WithoutOptimizedCopiesItLoadsFromTheFilesAndSaysWhy) {
    ModelHost host;
    TempDir tmp;
    host.write_good_files(tmp.path());
    // A plain file at the copy directory's path means that directory cannot be created, which is
    // what stops the copies.
    testsupport::write_file(model::optimized_dir(tmp.path()), "a file where the copies would go");
    Engine engine(host.catalog());
    testing::internal::CaptureStderr();
    engine.load(tmp.path(), false, {});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(engine.state(), ModelState::Ready);
    // The match stops at the opening parenthesis, so the reason text the system gives is not
    // pinned down.
    EXPECT_NE(log.find("[transcribe] could not keep an optimized copy of encoder-model.onnx in " +
                       model::optimized_dir(tmp.path()).string() + " ("),
              std::string::npos)
        << log;
    EXPECT_EQ(engine.transcribe(utterance()), "the answer is 42");
}

TEST(Engine, MissingFilesWithoutDownloadFail) {
    ModelHost host;
    TempDir tmp;
    Engine engine(host.catalog());
    testing::internal::CaptureStderr();
    // A path that does not exist, with download off, fails at once without touching the network.
    engine.load(tmp.path() / "nothing", false, {});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(engine.state(), ModelState::Failed);
    EXPECT_NE(
        log.find("[transcribe] model missing at " + (tmp.path() / "nothing").string() + " (no download)\n"),
        std::string::npos)
        << log;
    EXPECT_TRUE(host.server().requests().empty());
}

TEST(Engine, ModelDirectoryThatIsAFileFailsAndTheEngineStaysUsable) {
    ModelHost host;
    TempDir tmp;
    const fs::path file = tmp.path() / "model-file";
    // A regular file in place of the directory is logged the same way as a missing directory.
    std::ofstream(file) << "not a directory";
    Engine engine(host.catalog());
    testing::internal::CaptureStderr();
    engine.load(file, false, {});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(engine.state(), ModelState::Failed);
    EXPECT_NE(log.find("[transcribe] model missing at " + file.string() + " (no download)\n"),
              std::string::npos);
    // A later load on the same engine succeeds, so a failed load leaves nothing that blocks the
    // next one.
    engine.load(fixture("model"), false, {});
    EXPECT_EQ(engine.state(), ModelState::Ready);
    EXPECT_EQ(engine.transcribe(utterance()), "the answer is 42");
}

TEST(Engine, FailedBuildKeepsThePreviousRecogniser) {
    ModelHost host;
    TempDir good;
    TempDir bad;
    host.write_good_files(good.path());
    host.write_good_files(bad.path());
    // A vocabulary of the same size with a bad id in it.
    std::string vocab = read_bytes(good.path() / "vocab.txt");
    // Swapping "3" for "x" keeps the file the same size, so it passes the size check and the
    // failure comes from parsing the token id.
    vocab.replace(vocab.find(" 3\n"), 3, " x\n");
    std::ofstream(bad.path() / "vocab.txt", std::ios::binary) << vocab;

    Engine engine(host.catalog());
    engine.load(good.path(), false, {});
    ASSERT_EQ(engine.state(), ModelState::Ready);
    testing::internal::CaptureStderr();
    engine.load(bad.path(), false, {});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(engine.state(), ModelState::Failed);
    EXPECT_NE(log.find("[transcribe] failed to load model from " + bad.path().string() +
                       ": Config error: Invalid token ID in vocab: invalid digit found in string\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(engine.transcribe(utterance()), "the answer is 42") << "the old recogniser stays in the slot";
}

TEST(Engine, InferenceErrorsGiveEmptyTextAndLeaveItUsable) {
    // The bad_rank fixture loads but gives an encoder output of the wrong rank, so the error shows
    // up only during inference.
    ModelHost host(fixture("bad_rank"));
    Engine engine(host.catalog());
    engine.load(fixture("bad_rank"), false, {});
    ASSERT_EQ(engine.state(), ModelState::Ready);
    testing::internal::CaptureStderr();
    // An inference error is logged and turned into empty text instead of being thrown.
    EXPECT_EQ(engine.transcribe(utterance()), "");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(
        log.find(
            "[transcribe] inference error: Model error: Expected 3D encoder output, got shape: [2, 6]\n"),
        std::string::npos)
        << log;

    ModelHost good_host;
    Engine good(good_host.catalog());
    good.load(fixture("model"), false, {});
    std::vector<float> nan_samples = utterance();
    // A single NaN sample goes into the features; only that the call returns is checked, not what
    // it decodes to.
    nan_samples[10] = std::nanf("");
    (void)good.transcribe(std::move(nan_samples));  // whatever NaN features decode to, it returns
    // A clean utterance transcribes correctly afterwards, so the NaN input left the recogniser
    // usable.
    EXPECT_EQ(good.transcribe(utterance()), "the answer is 42");
}

}  // namespace
