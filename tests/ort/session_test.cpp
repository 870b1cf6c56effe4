/*
 * Tests the runtime wrapper against small fixture models. A session made from a file reports its
 * inputs' and outputs' names, types and shapes, and runs with named tensors, returning outputs
 * that are looked up by name. Load and run failures carry a message from the runtime, and tensors
 * refuse data that does not fill their shape. A binding reuses caller-owned tensors across runs.
 * An optimized copy saved with its weights in a separate file, with or without repacked weights,
 * computes the same output as the source model.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ort/ort.hpp"
#include "support/temp_dir.hpp"

namespace {

// VELNOR_FIXTURE_DIR comes from the build. The trailing slash lets file names be appended
// directly.
const std::string kDir = std::string(VELNOR_FIXTURE_DIR) + "/ort_smoke/";

// The options the speech model's sessions use.
ort::SessionOptions speech_options() {
    ort::SessionOptions options;
    options.graph_optimization = ort::GraphOpt::Layout;
    options.intra_op_threads = 4;
    options.inter_op_threads = 1;
    return options;
}

// affine.onnx declares x as float with shape [-1, 3], where -1 is a dimension left open, and n as
// int32. The second of its three outputs is idx, of type int64.
TEST(OrtSession, DescribesInputsAndOutputs) {
    auto session = ort::Session::from_file(kDir + "affine.onnx", speech_options());
    ASSERT_TRUE(session) << session.error();
    ASSERT_EQ(session->inputs().size(), 2u);
    EXPECT_EQ(session->inputs()[0].name, "x");
    EXPECT_EQ(session->inputs()[0].element_type, ort::ElementType::Float);
    EXPECT_EQ(session->inputs()[0].shape, (std::vector<int64_t>{-1, 3}));
    EXPECT_EQ(session->inputs()[1].element_type, ort::ElementType::Int32);
    ASSERT_EQ(session->outputs().size(), 3u);
    EXPECT_EQ(session->outputs()[1].name, "idx");
    EXPECT_EQ(session->outputs()[1].element_type, ort::ElementType::Int64);
}

TEST(OrtSession, RunsWithNamedTensorsOfEachType) {
    // Default options (as the cleanup model's sessions use) and the speech model's options agree.
    for (const ort::SessionOptions& options : {ort::SessionOptions{}, speech_options()}) {
        auto session = ort::Session::from_file(kDir + "affine.onnx", options);
        ASSERT_TRUE(session) << session.error();
        // The expected numbers fit y = 2x plus a per-column offset of 0.5, -1 and 3, idx as the
        // column of each row's largest y, and n_plus_one as n + 1: here 41 gives 42.
        std::vector<float> x = {1, 2, 3, -4, 5, -6};
        auto xt = ort::Tensor::f32({2, 3}, x);
        std::vector<int32_t> n = {41};
        auto nt = ort::Tensor::i32({1}, n);
        ASSERT_TRUE(xt && nt);
        std::vector<ort::Input> inputs = {{"x", *xt}, {"n", *nt}};
        // Asked for in another order than the graph declares them.
        std::vector<std::string> names = {"n_plus_one", "y", "idx"};
        auto outputs = session->run(inputs, names);
        ASSERT_TRUE(outputs) << outputs.error();

        const ort::Tensor* y = outputs->get("y");
        ASSERT_NE(y, nullptr);
        EXPECT_EQ(y->shape(), (std::vector<int64_t>{2, 3}));
        std::vector<float> got(y->f32_data().begin(), y->f32_data().end());
        EXPECT_EQ(got, (std::vector<float>{2.5f, 3.0f, 9.0f, -7.5f, 9.0f, -9.0f}));
        // A typed view of the wrong type is empty, not the same bytes reinterpreted.
        EXPECT_TRUE(y->i64_data().empty()) << "typed view of the wrong type must be empty";

        const ort::Tensor* idx = outputs->get("idx");
        ASSERT_NE(idx, nullptr);
        ASSERT_EQ(idx->element_type(), ort::ElementType::Int64);
        EXPECT_EQ(std::vector<int64_t>(idx->i64_data().begin(), idx->i64_data().end()),
                  (std::vector<int64_t>{2, 1}));

        const ort::Tensor* np1 = outputs->get("n_plus_one");
        ASSERT_NE(np1, nullptr);
        ASSERT_EQ(np1->i32_data().size(), 1u);
        EXPECT_EQ(np1->i32_data()[0], 42);
        // A name that was not requested gives nullptr, not an error.
        EXPECT_EQ(outputs->get("missing"), nullptr);
    }
}

TEST(OrtSession, ErrorsCarryTheRuntimeMessage) {
    struct Case {
        const char* what;
        std::string file;
    };
    for (const Case& c :
         {Case{"missing file", kDir + "does-not-exist.onnx"}, Case{"garbage", kDir + "not-a-model.onnx"}}) {
        auto session = ort::Session::from_file(c.file, {});
        ASSERT_FALSE(session) << c.what;
        EXPECT_FALSE(session.error().empty()) << c.what;
    }

    auto session = ort::Session::from_file(kDir + "affine.onnx", {});
    ASSERT_TRUE(session);
    std::vector<float> x = {1, 2, 3, 4};
    // Four columns where the graph fixes three, so the runtime's message names input x.
    auto wrong_shape = ort::Tensor::f32({1, 4}, x);
    std::vector<int32_t> n = {1};
    auto nt = ort::Tensor::i32({1}, n);
    std::vector<ort::Input> inputs = {{"x", *wrong_shape}, {"n", *nt}};
    std::vector<std::string> names = {"y"};
    auto outputs = session->run(inputs, names);
    ASSERT_FALSE(outputs);
    EXPECT_NE(outputs.error().find("x"), std::string::npos) << outputs.error();

    // An input the graph does not declare makes the run fail, and the message contains the unknown
    // name.
    std::vector<ort::Input> unknown = {{"nope", *nt}};
    auto bad_name = session->run(unknown, names);
    ASSERT_FALSE(bad_name);
    EXPECT_NE(bad_name.error().find("nope"), std::string::npos) << bad_name.error();
}

TEST(OrtTensor, RejectsDataThatDoesNotMatchTheShape) {
    std::vector<float> three = {1, 2, 3};
    // Four elements would be needed, but only three are given. A negative dimension is refused as
    // well, although -1 is valid in a model's declared shape. A zero dimension is accepted and
    // gives zero elements.
    EXPECT_FALSE(ort::Tensor::f32({2, 2}, three));
    EXPECT_FALSE(ort::Tensor::f32({-1}, three));
    auto empty = ort::Tensor::f32({0, 3}, {});
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->element_count(), 0u);
    EXPECT_TRUE(empty->f32_data().empty());
}

}  // namespace

namespace {

// Bound tensors are read and written in place: a change of the caller's memory reaches the next run,
// and each run overwrites the bound outputs; an output of the wrong shape fails the run.
TEST(OrtBinding, RunsOnTensorsReadAndWrittenInPlace) {
    auto session = ort::Session::from_file(kDir + "affine.onnx", speech_options());
    ASSERT_TRUE(session) << session.error();
    std::vector<float> x = {1, 2, 3, -4, 5, -6};
    // f32_over uses x as its storage, so x must outlive every run made with the binding.
    auto xt = ort::Tensor::f32_over({2, 3}, x);
    auto nt = ort::Tensor::zeros(ort::ElementType::Int32, {1});
    auto yt = ort::Tensor::zeros(ort::ElementType::Float, {2, 3});
    auto idx = ort::Tensor::zeros(ort::ElementType::Int64, {2});
    auto np1 = ort::Tensor::zeros(ort::ElementType::Int32, {1});
    ASSERT_TRUE(xt && nt && yt && idx && np1);
    // Tensors are bound by name. Rebinding a name replaces the earlier tensor, as the 3x3 y below
    // shows.
    auto binding = ort::Binding::make(*session);
    ASSERT_TRUE(binding) << binding.error();
    ASSERT_TRUE(binding->bind_input("x", *xt));
    ASSERT_TRUE(binding->bind_input("n", *nt));
    ASSERT_TRUE(binding->bind_output("y", *yt));
    ASSERT_TRUE(binding->bind_output("idx", *idx));
    ASSERT_TRUE(binding->bind_output("n_plus_one", *np1));

    ASSERT_TRUE(binding->run());
    EXPECT_EQ(std::vector<float>(yt->f32_data().begin(), yt->f32_data().end()),
              (std::vector<float>{2.5f, 3.0f, 9.0f, -7.5f, 9.0f, -9.0f}));
    // n was zero-filled, so n_plus_one is 0 + 1 = 1.
    EXPECT_EQ(np1->i32_data()[0], 1);

    x[3] = 10;              // the caller's own buffer: no copy was taken
    nt->i32_data()[0] = 7;  // a zero tensor written through its view
    ASSERT_TRUE(binding->run());
    // 2 * 10 + 0.5 = 20.5. Row 1 now reads 20.5, 9, -9, so its largest column is 0, and n = 7
    // gives 8.
    EXPECT_EQ(yt->f32_data()[3], 20.5f);
    EXPECT_EQ(std::vector<int64_t>(idx->i64_data().begin(), idx->i64_data().end()),
              (std::vector<int64_t>{2, 0}));
    EXPECT_EQ(np1->i32_data()[0], 8);

    // The graph produces a 2x3 y, so a 3x3 output buffer makes the run fail even though binding it
    // succeeded.
    auto wrong = ort::Tensor::zeros(ort::ElementType::Float, {3, 3});
    ASSERT_TRUE(binding->bind_output("y", *wrong));
    EXPECT_FALSE(binding->run());
    EXPECT_FALSE(ort::Tensor::f32_over({4}, x)) << "a shape the data does not fill";
    EXPECT_FALSE(ort::Tensor::zeros(ort::ElementType::Other, {1}));
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// 128 inputs cycling from -3 to 3 (i % 7 - 3), in shape [2, 64]. On failure, EXPECT records the
// error and an empty vector is returned, so the caller's comparisons fail instead of crashing.
std::vector<float> run_weights(const ort::Session& session) {
    std::vector<float> x(2 * 64);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 7) - 3.0F;
    auto xt = ort::Tensor::f32({2, 64}, x);
    const std::vector<ort::Input> inputs = {{"x", *xt}};
    const std::vector<std::string> names = {"y"};
    auto outputs = session.run(inputs, names);
    EXPECT_TRUE(outputs) << outputs.error();
    if (!outputs || !outputs->get("y")) return {};
    const auto y = outputs->get("y")->f32_data();
    return {y.begin(), y.end()};
}

// A saved copy is the optimized graph with its weights in a file beside it, with or without the
// repacked forms; a session made from it computes what one made from the model computes, also when
// the session that saved it did not repack its weights.
TEST(OrtSession, SavesAnOptimizedCopyWithItsWeightsBeside) {
    auto original = ort::Session::from_file(kDir + "weights.onnx", speech_options());
    ASSERT_TRUE(original) << original.error();
    const std::vector<float> expected = run_weights(*original);
    ASSERT_EQ(expected.size(), 128U);

    testsupport::TempDir dir;
    std::uintmax_t plain_bytes = 0;
    // The plain pass runs first because the repacked pass compares its data file with plain_bytes.
    // Each pass uses Extended optimization and saves to its own file.
    for (const bool prepacked : {false, true}) {
        ort::SessionOptions saving = speech_options();
        saving.graph_optimization = ort::GraphOpt::Extended;
        saving.prepack_weights = prepacked;
        saving.save_prepacked_weights = prepacked;
        const fs::path copy = dir / (prepacked ? "packed.onnx" : "plain.onnx");
        saving.save_optimized_to = copy;
        auto saver = ort::Session::from_file(kDir + "weights.onnx", saving);
        ASSERT_TRUE(saver) << saver.error();
        EXPECT_EQ(run_weights(*saver), expected);

        // The weight file's name is the copy's name with ".data" appended.
        const fs::path data = copy.string() + ".data";
        ASSERT_TRUE(fs::exists(copy)) << copy;
        ASSERT_TRUE(fs::exists(data)) << data;
        // The float and int8 matrices: 16 KiB and 4 KiB, and as much again repacked.
        if (prepacked) {
            EXPECT_GT(fs::file_size(data), plain_bytes + 16 * 1024) << "the repacked weights are in the file";
        } else {
            plain_bytes = fs::file_size(data);
            EXPECT_GE(plain_bytes, 20U * 1024);
        }
        // Reopened with the speech options, which do not repack weights, the copy must give
        // exactly the original's 128 values.
        auto reopened = ort::Session::from_file(copy, speech_options());
        ASSERT_TRUE(reopened) << reopened.error();
        EXPECT_EQ(run_weights(*reopened), expected) << copy;
    }
}

TEST(OrtRuntime, NamesItsVersion) {
    // The version must contain only digits and dots, and rfind with position 0 checks that it
    // starts with "1.".
    const std::string version = ort::runtime_version();
    ASSERT_FALSE(version.empty());
    EXPECT_EQ(version.find_first_not_of("0123456789."), std::string::npos) << version;
    EXPECT_EQ(version.rfind("1.", 0), 0U) << version;
}

}  // namespace
