#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ort/ort.hpp"

namespace {

const std::string kDir = std::string(VELNOR_FIXTURE_DIR) + "/ort_smoke/";

// The options the speech model's sessions use.
ort::SessionOptions speech_options() {
    ort::SessionOptions options;
    options.graph_optimization = ort::GraphOpt::Layout;
    options.intra_op_threads = 4;
    options.inter_op_threads = 1;
    return options;
}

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
    auto wrong_shape = ort::Tensor::f32({1, 4}, x);
    std::vector<int32_t> n = {1};
    auto nt = ort::Tensor::i32({1}, n);
    std::vector<ort::Input> inputs = {{"x", *wrong_shape}, {"n", *nt}};
    std::vector<std::string> names = {"y"};
    auto outputs = session->run(inputs, names);
    ASSERT_FALSE(outputs);
    EXPECT_NE(outputs.error().find("x"), std::string::npos) << outputs.error();

    std::vector<ort::Input> unknown = {{"nope", *nt}};
    auto bad_name = session->run(unknown, names);
    ASSERT_FALSE(bad_name);
    EXPECT_NE(bad_name.error().find("nope"), std::string::npos) << bad_name.error();
}

TEST(OrtTensor, RejectsDataThatDoesNotMatchTheShape) {
    std::vector<float> three = {1, 2, 3};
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
    auto xt = ort::Tensor::f32_over({2, 3}, x);
    auto nt = ort::Tensor::zeros(ort::ElementType::Int32, {1});
    auto yt = ort::Tensor::zeros(ort::ElementType::Float, {2, 3});
    auto idx = ort::Tensor::zeros(ort::ElementType::Int64, {2});
    auto np1 = ort::Tensor::zeros(ort::ElementType::Int32, {1});
    ASSERT_TRUE(xt && nt && yt && idx && np1);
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
    EXPECT_EQ(np1->i32_data()[0], 1);

    x[3] = 10;              // the caller's own buffer: no copy was taken
    nt->i32_data()[0] = 7;  // a zero tensor written through its view
    ASSERT_TRUE(binding->run());
    EXPECT_EQ(yt->f32_data()[3], 20.5f);
    EXPECT_EQ(std::vector<int64_t>(idx->i64_data().begin(), idx->i64_data().end()),
              (std::vector<int64_t>{2, 0}));
    EXPECT_EQ(np1->i32_data()[0], 8);

    auto wrong = ort::Tensor::zeros(ort::ElementType::Float, {3, 3});
    ASSERT_TRUE(binding->bind_output("y", *wrong));
    EXPECT_FALSE(binding->run());
    EXPECT_FALSE(ort::Tensor::f32_over({4}, x)) << "a shape the data does not fill";
    EXPECT_FALSE(ort::Tensor::zeros(ort::ElementType::Other, {1}));
}

}  // namespace
