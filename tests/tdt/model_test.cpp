// Real ONNX Runtime sessions on the generated networks: file lookup, greedy decoding scripts,
// whole transcriptions and the errors of bad models and bad directories.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "common/cpus.hpp"
#include "fixture_files.hpp"
#include "support/temp_dir.hpp"
#include "tdt/audio.hpp"
#include "tdt/model_tdt.hpp"
#include "tdt/parakeet_tdt.hpp"

namespace {

using tdtkit::model_tdt::DecodedTokens;
using tdtkit::model_tdt::ParakeetTDTModel;
using tdtkit::parakeet_tdt::ParakeetTDT;

constexpr std::uint64_t kVocab = 11;  // the fixture vocabulary; the blank is 10, "<err>" 9
constexpr std::uint64_t kErr = 9;

using testsupport::TempDir;

void touch(const std::filesystem::path& p) {
    std::ofstream(p) << "x";
}

// n samples give n / 160 + 1 feature frames, and the fixture encoder keeps every eighth.
tdtkit::FeatureMatrix silence_features(std::size_t samples) {
    auto f = tdtkit::audio::extract_features_raw(std::vector<float>(samples, 0.0F), 16000, 1, {});
    EXPECT_TRUE(f.ok());
    return std::move(f).value();
}

DecodedTokens decode(const std::string& script, std::size_t samples = 8000) {
    auto model = ParakeetTDTModel::from_pretrained(tdt_test::fixture("scripts/" + script), {}, kVocab);
    EXPECT_TRUE(model.ok()) << model.error().display();
    auto out = model->forward(silence_features(samples));
    EXPECT_TRUE(out.ok()) << out.error().display();
    return std::move(out).value();
}

struct Script {
    const char* name;
    std::vector<std::uint64_t> tokens, frames, durations;
};

TEST(GreedyDecoding, FollowsEachScript) {
    const std::vector<std::uint64_t> ten_x(10, 7), ten_zero(10, 0);
    const Script scripts[] = {
        // blank d0, token d1, two tokens at frame 2 (d0 then d2), three at frame 4, blank d3 past the end
        {"answer", {0, 1, 2, 3, 4, 5}, {1, 2, 2, 4, 4, 4}, {1, 0, 2, 0, 0, 1}},
        // a blank skipping three frames emits nothing; a token with duration 2 moves on by two
        {"skips", {1}, {3}, {2}},
        // ten zero-duration tokens at one frame, then the frame advances although the model wants more
        {"cap", ten_x, ten_zero, ten_zero},
        // equal top scores go to the higher index, for tokens and for durations
        {"ties", {2}, {0}, {3}},
        // a duration carrying t past the last frame ends decoding after emitting the token
        {"jump", {0}, {4}, {4}},
        // the answer script again, from a network whose scores grow by one (a duration score that
        // never wins) at frame 3: steps after a change of output shape decode the same
        {"grows", {0, 1, 2, 3, 4, 5}, {1, 2, 2, 4, 4, 4}, {1, 0, 2, 0, 0, 1}},
    };
    for (const Script& s : scripts) {
        SCOPED_TRACE(s.name);
        const DecodedTokens d = decode(s.name);
        // "<err>" would mean a wrong target, state or length reached the network.
        EXPECT_EQ(std::count(d.tokens.begin(), d.tokens.end(), kErr), 0);
        EXPECT_EQ(d.tokens, s.tokens);
        EXPECT_EQ(d.frames, s.frames);
        EXPECT_EQ(d.durations, s.durations);
    }
}

TEST(GreedyDecoding, NoEncoderFramesMeansNoSteps) {
    const DecodedTokens d = decode("answer", 1000);  // 7 feature frames, no encoder frame
    EXPECT_TRUE(d.tokens.empty());
    EXPECT_TRUE(d.frames.empty());
    EXPECT_TRUE(d.durations.empty());
}

TEST(GreedyDecoding, ArgmaxTiesAndNanGoToTheLaterIndex) {
    using tdtkit::model_tdt::greedy_argmax;
    const float nan = std::nanf("");
    const std::pair<std::vector<float>, std::size_t> cases[] = {
        {{}, 0},          {{3}, 0},       {{1, 3, 2}, 1}, {{3, 1, 3}, 2}, {{nan, 0, 1, 0}, 2},
        {{0, 5, nan}, 2}, {{2, 2, 2}, 2},
    };
    for (const auto& [scores, index] : cases) EXPECT_EQ(greedy_argmax(scores), index);

    // Vocabulary-sized score lists: the maximum in the body, in the tail or first; ties across
    // the list; a NaN, after which the running maximum restarts at the next element.
    struct Long {
        const char* what;
        std::vector<std::pair<std::size_t, float>> set;  // over a list of -1
        float fill;
        std::size_t index;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Long long_cases[] = {
        {"all -inf", {}, -inf, 8192},
        {"tie in the body", {{100, 9}, {5000, 9}}, -1, 5000},
        {"tie body and tail", {{17, 9}, {8191, 9}}, -1, 8191},
        {"largest first", {{0, 9}, {8000, 8.5F}}, -1, 0},
        {"largest last", {{8192, 2}}, -1, 8192},
        {"NaN after the largest", {{10, 9}, {40, nan}, {3000, 5}, {41, 4}}, -1, 3000},
        {"NaN last", {{10, 9}, {8192, nan}}, -1, 8192},
        {"signed zeros tie", {{7, 0.0F}, {8000, -0.0F}}, -1, 8000},
        {"infinities tie", {{3, inf}, {9, inf}, {2000, 1e30F}}, -1, 9},
    };
    for (const Long& c : long_cases) {
        std::vector<float> scores(8193, c.fill);
        for (const auto& [at, v] : c.set) scores[at] = v;
        EXPECT_EQ(greedy_argmax(scores), c.index) << c.what;
    }
}

TEST(ModelFiles, LookupOrderAndPattern) {
    using tdtkit::model_tdt::find_decoder_joint;
    using tdtkit::model_tdt::find_encoder;
    TempDir dir;
    const auto& d = dir.path();
    auto missing = find_encoder(d);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().display(), "Config error: No encoder model found in " + d.string());
    auto no_decoder = find_decoder_joint(d);
    ASSERT_FALSE(no_decoder.ok());
    EXPECT_EQ(no_decoder.error().display(), "Config error: No decoder_joint model found in " + d.string());

    touch(d / "encoder-special.onnx");
    touch(d / "not-encoder.onnx");
    EXPECT_EQ(*find_encoder(d), d / "encoder-special.onnx");
    touch(d / "encoder-model.int8.onnx");
    EXPECT_EQ(*find_encoder(d), d / "encoder-model.int8.onnx");
    std::filesystem::create_directory(d / "encoder.onnx");  // a directory of that name counts
    EXPECT_EQ(*find_encoder(d), d / "encoder.onnx");
    touch(d / "encoder-model.onnx");
    EXPECT_EQ(*find_encoder(d), d / "encoder-model.onnx");

    touch(d / "decoder_joint-something.onnx");  // no pattern search for the decoder
    EXPECT_FALSE(find_decoder_joint(d).ok());
    for (const char* name : {"decoder-model.onnx", "decoder_joint.onnx", "decoder_joint-model.int8.onnx",
                             "decoder_joint-model.onnx"}) {
        touch(d / name);
        EXPECT_EQ(*find_decoder_joint(d), d / name);
    }
}

TEST(ModelFiles, SessionHookRunsAndItsErrorIsReturned) {
    int calls = 0;
    tdtkit::execution::ModelConfig config;
    config.session_hook =
        std::make_shared<const std::function<tdtkit::Result<ort::SessionOptions>(ort::SessionOptions)>>(
            [&calls](ort::SessionOptions o) -> tdtkit::Result<ort::SessionOptions> {
                ++calls;
                EXPECT_EQ(o.graph_optimization, ort::GraphOpt::Layout);
                EXPECT_EQ(o.intra_op_threads, 2);
                EXPECT_EQ(o.inter_op_threads, 1);
                if (calls == 2) return tdtkit::Error::ort("refused by hook");
                return o;
            });
    config.intra_threads = 2;
    auto model = ParakeetTDTModel::from_pretrained(tdt_test::fixture("model"), config, kVocab);
    ASSERT_FALSE(model.ok());
    EXPECT_EQ(calls, 2);  // encoder first, then the decoder-joint session whose hook failed
    EXPECT_EQ(model.error().display(), "ONNX Runtime error: refused by hook");
}

std::vector<float> noise_samples(std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = 0.3F * std::sin(0.05F * static_cast<float>(i));
    return out;
}

TEST(Recogniser, TranscribesAWholeUtterance) {
    auto tdt = ParakeetTDT::from_pretrained(tdt_test::fixture("model"), std::nullopt);
    ASSERT_TRUE(tdt.ok()) << tdt.error().display();
    for (int round = 0; round < 2; ++round) {  // nothing of one call carries into the next
        auto r = tdt->transcribe_samples(noise_samples(8000), 16000, 1, std::nullopt);
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_EQ(r->text, "the answer is 42<unk>");
        ASSERT_EQ(r->tokens.size(), 6U);
        EXPECT_EQ(r->tokens[0], (tdtkit::decoder::TimedToken{" the", 0.08F, 0.16F}));
        EXPECT_EQ(r->tokens[3], (tdtkit::decoder::TimedToken{" 4", 0.32F, 0.32F}));
        EXPECT_FLOAT_EQ(r->tokens[5].end, 0.33F);
    }
    auto words =
        tdt->transcribe_samples(noise_samples(8000), 16000, 1, tdtkit::timestamps::TimestampMode::Words);
    ASSERT_TRUE(words.ok());
    EXPECT_EQ(words->text, "the answer is 42<unk>");
    EXPECT_EQ(words->tokens.size(), 4U);
}

TEST(Recogniser, BadInputGivesTheErrorAndLeavesItUsable) {
    auto tdt = ParakeetTDT::from_pretrained(tdt_test::fixture("model"), std::nullopt);
    ASSERT_TRUE(tdt.ok());
    auto rate = tdt->transcribe_samples(noise_samples(8000), 44100, 1, std::nullopt);
    ASSERT_FALSE(rate.ok());
    EXPECT_EQ(rate.error().kind(), tdtkit::error::Kind::Audio);

    std::vector<float> nan_samples = noise_samples(8000);
    nan_samples[4000] = std::nanf("");
    auto nan = tdt->transcribe_samples(std::move(nan_samples), 16000, 1, std::nullopt);
    ASSERT_TRUE(nan.ok());

    auto again = tdt->transcribe_samples(noise_samples(8000), 16000, 1, std::nullopt);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->text, "the answer is 42<unk>");
}

// NaN and infinite samples (a recovered journal may hold them) count as silence: the transcript is that
// of the same audio with zeros there, not an empty one.
TEST(Recogniser, NonFiniteSamplesTranscribeAsSilenceThere) {
    auto tdt = ParakeetTDT::from_pretrained(tdt_test::fixture("model"), std::nullopt);
    ASSERT_TRUE(tdt.ok()) << tdt.error().display();
    std::vector<float> hostile = noise_samples(8000);
    std::vector<float> zeroed = hostile;
    for (std::size_t i = 0; i < 200; ++i) {
        const std::size_t at = 11 + i * 39;
        hostile[at] = i % 3 == 0 ? std::nanf("") : i % 3 == 1 ? INFINITY : -INFINITY;
        zeroed[at] = 0.0F;
    }
    auto want = tdt->transcribe_samples(std::move(zeroed), 16000, 1, std::nullopt);
    auto got = tdt->transcribe_samples(std::move(hostile), 16000, 1, std::nullopt);
    ASSERT_TRUE(want.ok() && got.ok());
    EXPECT_FALSE(want->text.empty());
    EXPECT_EQ(got->text, want->text);
    EXPECT_EQ(got->tokens, want->tokens);
}

TEST(Recogniser, WrongEncoderRankIsAModelError) {
    auto tdt = ParakeetTDT::from_pretrained(tdt_test::fixture("bad_rank"), std::nullopt);
    ASSERT_TRUE(tdt.ok()) << tdt.error().display();
    auto r = tdt->transcribe_samples(noise_samples(8000), 16000, 1, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "Model error: Expected 3D encoder output, got shape: [2, 6]");
}

TEST(Recogniser, DirectoryProblemsAreConfigErrors) {
    TempDir dir;
    const auto file = dir.path() / "plain-file";
    touch(file);
    auto not_dir = ParakeetTDT::from_pretrained(file, std::nullopt);
    ASSERT_FALSE(not_dir.ok());
    EXPECT_EQ(not_dir.error().display(),
              "Config error: TDT model path must be a directory: " + file.string());

    auto no_vocab = ParakeetTDT::from_pretrained(dir.path(), std::nullopt);
    ASSERT_FALSE(no_vocab.ok());
    EXPECT_EQ(no_vocab.error().display(), "Config error: vocab.txt not found in " + dir.path().string());

    std::ofstream(dir.path() / "vocab.txt") << "a 0\nb x\n";
    auto bad_vocab = ParakeetTDT::from_pretrained(dir.path(), std::nullopt);
    ASSERT_FALSE(bad_vocab.ok());
    EXPECT_EQ(bad_vocab.error().display(),
              "Config error: Invalid token ID in vocab: invalid digit found in string");

    std::ofstream(dir.path() / "vocab.txt") << "a 0\n<blk> 1\n";
    auto no_model = ParakeetTDT::from_pretrained(dir.path(), std::nullopt);
    ASSERT_FALSE(no_model.ok());
    EXPECT_EQ(no_model.error().display(), "Config error: No encoder model found in " + dir.path().string());

    std::ofstream(dir.path() / "encoder-model.onnx") << "not a network";
    std::filesystem::copy_file(tdt_test::fixture("model/decoder_joint-model.onnx"),
                               dir.path() / "decoder_joint-model.onnx");
    auto broken = ParakeetTDT::from_pretrained(dir.path(), std::nullopt);
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().kind(), tdtkit::error::Kind::Ort);
}

// The threads the runtime starts for the two sessions, counted in a child process confined to `cpus`
// CPUs; -1 when that could not be set up.
int threads_started_on(int cpus) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < cpus) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int i = 0, taken = 0; i < CPU_SETSIZE && taken < cpus; ++i) {
            if (CPU_ISSET(i, &allowed)) {
                CPU_SET(i, &set);
                ++taken;
            }
        }
        if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(255);
        const auto count = [] {
            return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                 std::filesystem::directory_iterator());
        };
        const auto before = count();
        auto tdt = ParakeetTDT::from_pretrained(tdt_test::fixture("model"), std::nullopt);
        if (!tdt.ok()) ::_exit(254);
        ::_exit(static_cast<int>(std::min<long>(count() - before, 200)));
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) > 200)
        return -1;
    return WEXITSTATUS(status);
}

// Each session computes with its own pool of intra-op threads, the calling thread one of them: one per
// CPU the process may use, at most four, so no more threads than CPUs run the model at once.
TEST(Recogniser, StartsNoMoreThreadsThanTheCpusItMayUse) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    for (int cpus : {1, 2, CPU_COUNT(&allowed)}) {
        const int started = threads_started_on(cpus);
        if (started < 0) continue;  // a machine of fewer CPUs
        // A CPU quota over the tests lowers it further.
        const int per_session = std::min({cpus, 4, static_cast<int>(velnor::cpus::usable())});
        EXPECT_EQ(started, 2 * (per_session - 1)) << cpus << " CPUs";
    }
}

}  // namespace
