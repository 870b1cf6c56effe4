// Internal: the decoder-joint network run once per decoding step with inputs built once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ort/ort.hpp"
#include "tdt/error.hpp"

namespace tdtkit::model_tdt::detail {

// The dimensions as a bracketed, comma-separated list.
std::string shape_text(const std::vector<std::int64_t>& shape);
std::string type_mismatch(const ort::Tensor& t, std::string_view wanted);

// The inputs are tensors made once per decoding and rewritten in place; after the first step the
// outputs go into tensors of their own as well (bound to the session), so a step allocates nothing
// of ours. A model whose outputs change shape between steps falls back to runs that fetch them.
class JointRunner {
  public:
    // `dims` is the encoder's channel count D of the [1, D, 1] frame; the first target is `blank`.
    static Result<JointRunner> make(const ort::Session& session, std::int64_t dims, std::int32_t blank);

    // The frame column to fill before each run.
    std::span<float> frame() { return frame_data_; }
    void set_target(std::int32_t token) { target_data_[0] = token; }

    // Runs one step and answers the decoder's "outputs" as a flat list.
    Result<std::span<const float>> run();

    // After a non-blank token: each state becomes the decoder's output state of the last run.
    Result<void> take_states();

  private:
    struct State {
        std::string input;
        std::size_t output;  // index into output_names_
        const char* label;
        ort::Tensor tensor;
    };

    explicit JointRunner(const ort::Session& session) : session_(&session) {}

    const ort::Tensor* output(std::size_t index) const;
    void bind_outputs_like_last_run();
    Result<bool> take_state(State& state);  // true when the state's tensor was rebuilt

    const ort::Session* session_;
    std::vector<std::string> output_names_;
    std::size_t logits_ = 0;
    ort::Tensor frame_;
    ort::Tensor targets_;
    ort::Tensor target_length_;
    std::span<float> frame_data_;
    std::span<std::int32_t> target_data_;
    State state1_;
    State state2_;

    bool tried_binding_ = false;
    std::optional<ort::Binding> binding_;
    std::vector<ort::Tensor> bound_;       // the outputs of bound runs, in output_names_ order
    std::optional<ort::Outputs> fetched_;  // the outputs of the last run without binding
    bool last_bound_ = false;
};

}  // namespace tdtkit::model_tdt::detail
