// The cleaner over real ONNX Runtime sessions on the generated bundles.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "cleanup/cleanup.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using cleanup::Cleaner;

// VELNOR_FIXTURE_DIR is set by the build; each scenario (copy, choice, nan, loop and others) is a
// subdirectory of prepared bundles.
const fs::path kBundles = fs::path(VELNOR_FIXTURE_DIR) / "cleanup_bundles";

using testsupport::ScopedEnv;

// The variables are set only while Cleaner::load runs, so values checked later are what the
// cleaner read at load time. A failed load is reported with its error text.
Cleaner load(const std::string& scenario, const char* bias = nullptr, const char* mask = nullptr) {
    ScopedEnv b("VELNOR_COPY_BIAS", bias);
    ScopedEnv m("VELNOR_DECODE_MASK", mask);
    auto cleaner = Cleaner::load(kBundles / scenario);
    EXPECT_TRUE(cleaner) << (cleaner ? "" : cleaner.error());
    return std::move(cleaner).value();
}

size_t count_words(const std::string& text) {
    std::istringstream in(text);
    size_t n = 0;
    for (std::string w; in >> w;) ++n;
    return n;
}

TEST(CleanerLoadTest, EnvironmentAndLoadLine) {
    struct Case {
        const char* bias;
        const char* mask;
        float expected_bias;
        bool expected_mask;
        const char* line;
    };
    // nullptr leaves a variable unset. The rows show that a bias with surrounding blanks or
    // non-numeric text falls back to 2.5, and only the exact mask value "0" turns masking off
    // ("false", "00" and "" keep it on). The logged bias takes its shortest form: "3.0" prints as
    // 3 and "1e-7" as 0.0000001.
    const Case cases[] = {
        {nullptr, nullptr, 2.5F, true,
         "[cleanup] loading ONNX bundle (2 layers, copy_bias=2.5, mask=true)\n"},
        {"0", "0", 0.0F, false, "[cleanup] loading ONNX bundle (2 layers, copy_bias=0, mask=false)\n"},
        {" 2", "false", 2.5F, true, "[cleanup] loading ONNX bundle (2 layers, copy_bias=2.5, mask=true)\n"},
        {"-1", "00", -1.0F, true, "[cleanup] loading ONNX bundle (2 layers, copy_bias=-1, mask=true)\n"},
        {"3.0", "", 3.0F, true, "[cleanup] loading ONNX bundle (2 layers, copy_bias=3, mask=true)\n"},
        {"1e-7", "1", 1e-7F, true,
         "[cleanup] loading ONNX bundle (2 layers, copy_bias=0.0000001, mask=true)\n"},
        {"2 ", nullptr, 2.5F, true, "[cleanup] loading ONNX bundle (2 layers, copy_bias=2.5, mask=true)\n"},
        {"abc", nullptr, 2.5F, true, "[cleanup] loading ONNX bundle (2 layers, copy_bias=2.5, mask=true)\n"},
    };
    for (const auto& c : cases) {
        // Capturing before the load puts the loading line into the comparison; each load must
        // write exactly that one line.
        testing::internal::CaptureStderr();
        const Cleaner cleaner = load("copy", c.bias, c.mask);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << (c.bias ? c.bias : "unset");
        EXPECT_EQ(cleaner.copy_bias(), c.expected_bias);
        EXPECT_EQ(cleaner.decode_mask(), c.expected_mask);
        EXPECT_EQ(cleaner.layers(), 2U);
    }
}

// Each test starts from a fresh copy of the copy bundle in its own temporary directory, so write
// can replace bundle files without touching the fixtures.
class BundleCopy : public ::testing::Test {
  protected:
    void SetUp() override { fs::copy(kBundles / "copy", dir_); }
    // Truncates and writes in binary mode, so the file holds exactly content; the stream is closed
    // at the end of the statement.
    void write(const std::string& name, const std::string& content) {
        std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << content;
    }
    testsupport::TempDir tmp_;
    fs::path dir_ = tmp_ / "bundle";
};

TEST_F(BundleCopy, ConfigurationValuesAndTheirDefaults) {
    struct Case {
        const char* config;
        size_t layers;
        int64_t eos;
        int64_t start;
    };
    // Defaults are 12 layers, end token 1 and start token 0. A positive integer num_decoder_layers
    // wins over num_layers, while -1 falls back to num_layers. 2.0 is not accepted as an integer
    // for a count or a token, a negative end token is kept, a string start token and a value past
    // the int64 range are ignored, and a top-level array gives all defaults.
    const Case cases[] = {
        {"{}", 12, 1, 0},
        {R"({"num_layers": 6})", 6, 1, 0},
        {R"({"num_decoder_layers": 2, "num_layers": 6})", 2, 1, 0},
        {R"({"num_decoder_layers": -1, "num_layers": 4})", 4, 1, 0},
        {R"({"num_decoder_layers": 2.0})", 12, 1, 0},
        {R"({"eos_token_id": 2.0, "decoder_start_token_id": 3})", 12, 1, 3},
        {R"({"eos_token_id": -5, "decoder_start_token_id": "2"})", 12, -5, 0},
        {R"({"eos_token_id": 18446744073709551615})", 12, 1, 0},
        {"[1, 2]", 12, 1, 0},
    };
    for (const auto& c : cases) {
        write("config.json", c.config);
        testing::internal::CaptureStderr();
        auto cleaner = Cleaner::load(dir_);
        // The loading line is thrown away here; only the parsed values are checked.
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(cleaner) << cleaner.error();
        EXPECT_EQ(cleaner->layers(), c.layers) << c.config;
        EXPECT_EQ(cleaner->eos(), c.eos) << c.config;
        EXPECT_EQ(cleaner->decoder_start(), c.start) << c.config;
    }
}

// Each step repairs the previous breakage before making the next one, so every error comes from a
// single component. In the last step the decoder file is still garbage, yet the error names
// config.json, so the missing configuration is reported ahead of the models.
TEST_F(BundleCopy, LoadFailuresCarryTheComponentsText) {
    write("config.json", "{ not json");
    auto bad_json = Cleaner::load(dir_);
    ASSERT_FALSE(bad_json);
    EXPECT_NE(bad_json.error().find("parse error"), std::string::npos) << bad_json.error();

    write("config.json", "{}");
    write("tokenizer.json", R"({"model": {"type": "WordLevel"}})");
    auto bad_tokenizer = Cleaner::load(dir_);
    ASSERT_FALSE(bad_tokenizer);
    EXPECT_NE(bad_tokenizer.error().find("unknown model type `WordLevel`"), std::string::npos);

    fs::copy_file(kBundles / "copy" / "tokenizer.json", dir_ / "tokenizer.json",
                  fs::copy_options::overwrite_existing);
    write("decoder_with_past_model.onnx", "garbage");
    testing::internal::CaptureStderr();
    auto bad_model = Cleaner::load(dir_);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(bad_model);
    EXPECT_FALSE(bad_model.error().empty());

    fs::remove(dir_ / "config.json");
    auto missing = Cleaner::load(dir_);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("config.json"), std::string::npos);
}

// The readers of a bundle take regular files of sane sizes only: a FIFO, a directory or a huge (sparse)
// file in a bundle file's place gives its error at once, with no reading, waiting or large allocation.
TEST_F(BundleCopy, ReadersTakeBoundedRegularFilesOnly) {
    // A one-byte file stretched with resize_file: its length is large (64 << 30 is 64 GiB) while
    // the disk holds almost nothing, so only a reader that read or allocated it would pay.
    const auto sparse = [](const fs::path& path, std::uintmax_t size) {
        fs::remove(path);
        std::ofstream(path, std::ios::binary) << "{";
        fs::resize_file(path, size);
    };
    const auto fifo = [](const fs::path& path) {
        fs::remove(path);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    };
    const auto directory = [](const fs::path& path) {
        fs::remove(path);
        fs::create_directory(path);
    };
    struct Case {
        const char* file;
        std::function<void(const fs::path&)> make;
        std::string error;  // after the path
    };
    // Bounds per file kind: 1048576 bytes (1 MiB) for config.json, 67108864 (64 MiB) for
    // tokenizer.json and 2147483648 (2 GiB) for the ONNX files. (1U << 20) + 1 shows that a single
    // byte over the bound is refused.
    const Case cases[] = {
        {"config.json", [&](const fs::path& p) { sparse(p, std::uintmax_t{64} << 30); },
         ": larger than 1048576 bytes"},
        {"config.json", [&](const fs::path& p) { sparse(p, (1U << 20) + 1); }, ": larger than 1048576 bytes"},
        {"config.json", fifo, ": not a regular file"},
        {"config.json", directory, ": not a regular file"},
        {"tokenizer.json", [&](const fs::path& p) { sparse(p, std::uintmax_t{64} << 30); },
         ": larger than 67108864 bytes"},
        {"tokenizer.json", fifo, ": not a regular file"},
        {"encoder_model.onnx", [&](const fs::path& p) { sparse(p, std::uintmax_t{3} << 30); },
         ": larger than 2147483648 bytes"},
        {"decoder_model.onnx", fifo, ": not a regular file"},
        {"decoder_with_past_model.onnx", directory, ": not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + c.error);
        // The bundle is rebuilt for each case, since the previous one left a FIFO, a directory or
        // a huge file in it.
        fs::remove_all(dir_);
        fs::copy(kBundles / "copy", dir_);
        c.make(dir_ / c.file);
        testing::internal::CaptureStderr();
        auto loaded = Cleaner::load(dir_);
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(loaded);
        // Only the tokenizer's reader puts "cannot read " before the path; the others start with
        // the path itself.
        const std::string prefix = std::string(c.file) == "tokenizer.json" ? "cannot read " : "";
        EXPECT_EQ(loaded.error(), prefix + (dir_ / c.file).string() + c.error);
    }
}

TEST(CleanOneTest, Scenarios) {
    struct Case {
        const char* scenario;
        const char* bias;
        const char* mask;
        const char* input;
        const char* text;
        bool hit_limit;
    };
    // By the rows, choice ranks bar at 10 and world at 9, and only world is in the input. The copy
    // bias is added to input tokens, so a bias of 2.5 makes world 11.5 and it wins, while -1
    // lowers it. With the mask on, only input tokens can be picked, so world wins even at bias 0.
    const Case cases[] = {
        // Copies the input with its cache; the first word's case changes.
        {"copy", nullptr, nullptr, "hello world", "Hello world", false},
        {"copy", nullptr, nullptr, "one, two three.", "one, two three.", false},
        {"copy", "0", "0", "hello world", "Hello world", false},
        {"eos_first", nullptr, nullptr, "hello", "", false},
        // bar scores 10 but is not in the input; world scores 9 and is.
        {"choice", "0", "0", "hello world", "bar", false},
        {"choice", nullptr, nullptr, "hello world", "world", false},
        {"choice", "2.5", "0", "hello world", "world", false},
        {"choice", "0", nullptr, "hello world", "world", false},
        {"choice", "-1", "0", "hello world", "bar", false},
        {"choice", "1", "0", "hello world", "bar", false},  // 9 + 1 is not above 10
        // -inf and NaN everywhere: the whitelist answers the end token; plain argmax answers 0 forever.
        {"nan", nullptr, nullptr, "hello world", "", false},
        {"nan", "0", "0", "hello world", "", true},
        // Rows six wide: whitelisted ids beyond them are ignored.
        {"short", nullptr, nullptr, "hello world", "world", false},
    };
    for (const auto& c : cases) {
        const Cleaner cleaner = load(c.scenario, c.bias, c.mask);
        const auto out = cleaner.clean_one(c.input);
        ASSERT_TRUE(out) << c.scenario << ": " << out.error();
        EXPECT_EQ(out->text, c.text) << c.scenario << " bias=" << (c.bias ? c.bias : "-");
        EXPECT_EQ(out->hit_limit, c.hit_limit) << c.scenario;
    }
}

TEST(CleanOneTest, StepLimitFollowsTheInputLength) {
    // "clean: foo ..." is 2 prefix ids, one per word and the end token; the loop never ends.
    const Cleaner cleaner = load("loop");
    EXPECT_EQ(cleaner.layers(), 3U);
    // 600 words is enough to go past the cap on the step limit.
    for (const size_t words : {1, 3, 600}) {
        std::string input;
        for (size_t i = 0; i < words; ++i) input += i == 0 ? "foo" : " foo";
        const size_t n = words + 3;
        const auto out = cleaner.clean_one(input);
        ASSERT_TRUE(out) << out.error();
        EXPECT_TRUE(out->hit_limit);
        // n counts the input ids; for 600 words it is 603, cut to 496, so the output has 496 + 16
        // = 512 words, while one word gives 4 + 16 = 20.
        EXPECT_EQ(count_words(out->text), std::min<size_t>(n, 496) + 16) << words;
    }
}

// By the outcome, the word boom makes the copy bundle's runtime fail, and the failure must come
// back as an error, not as text.
TEST(CleanOneTest, RuntimeFailureIsAnError) {
    const Cleaner cleaner = load("copy");
    const auto out = cleaner.clean_one("hello boom");
    ASSERT_FALSE(out);
    EXPECT_FALSE(out.error().empty());
}

}  // namespace
