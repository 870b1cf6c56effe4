/*
 * Runs the decoder-joint network one step at a time over reusable input tensors. make builds the
 * [1, D, 1] frame, the one-element target and length, and two zeroed [2, 1, 640] states. run
 * performs a step; the first run fetches its outputs, after which an IO binding is tried whose
 * output tensors copy the shapes just seen. take_states copies each output state back into its
 * input state and rebinds when a tensor had to be rebuilt. Once binding fails it is never tried
 * again, and every later run fetches.
 */
#include "tdt/joint_runner.hpp"

#include <array>
#include <cstring>

namespace tdtkit::model_tdt::detail {
namespace {

// The states start as [2, 1, 640]; take_state may replace them with whatever shape the model
// returns.
constexpr std::int64_t kStateLayers = 2;
constexpr std::int64_t kStateSize = 640;

// The only element types for which bind_outputs_like_last_run preallocates an output; any other
// type keeps the runner unbound.
bool bindable(ort::ElementType type) {
    return type == ort::ElementType::Float || type == ort::ElementType::Int32 ||
           type == ort::ElementType::Int64;
}

}  // namespace

// For example, {2, 1, 640} gives "[2, 1, 640]".
std::string shape_text(const std::vector<std::int64_t>& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(shape[i]);
    }
    return out + "]";
}

std::string type_mismatch(const ort::Tensor& t, std::string_view wanted) {
    return "expected a tensor of " + std::string(wanted) + ", got " +
           std::string(ort::element_type_name(t.element_type()));
}

Result<JointRunner> JointRunner::make(const ort::Session& session, std::int64_t dims, std::int32_t blank) {
    JointRunner runner(session);
    for (const ort::ValueInfo& info : session.outputs()) runner.output_names_.push_back(info.name);
    // An absent name gives output_names_.size(), which output() treats as missing, so a model
    // without "outputs" fails in run rather than here.
    auto index_of = [&](std::string_view name) {
        for (std::size_t i = 0; i < runner.output_names_.size(); ++i) {
            if (runner.output_names_[i] == name) return i;
        }
        return runner.output_names_.size();  // not an output: reads as missing
    };
    runner.logits_ = index_of("outputs");

    velnor::Result<ort::Tensor> frame = ort::Tensor::zeros(ort::ElementType::Float, {1, dims, 1});
    if (!frame) return Error::model("Failed to reshape frame: " + frame.error());
    velnor::Result<ort::Tensor> targets = ort::Tensor::zeros(ort::ElementType::Int32, {1, 1});
    if (!targets) return Error::model("Failed to create targets: " + targets.error());
    // The target length is fixed at one token per step.
    const std::array<std::int32_t, 1> one = {1};
    velnor::Result<ort::Tensor> length = ort::Tensor::i32({1}, one);
    if (!length) return Error::ort(length.error());
    runner.frame_ = std::move(frame).value();
    runner.targets_ = std::move(targets).value();
    runner.target_length_ = std::move(length).value();
    // Kept so that frame() and set_target() write the input tensors' data directly on each step.
    runner.frame_data_ = runner.frame_.f32_data();
    runner.target_data_ = runner.targets_.i32_data();
    // Before any token has been emitted, the target is blank.
    runner.target_data_[0] = blank;

    const std::pair<const char*, const char*> states[] = {{"input_states_1", "output_states_1"},
                                                          {"input_states_2", "output_states_2"}};
    const char* labels[] = {"state_h", "state_c"};
    State* slots[] = {&runner.state1_, &runner.state2_};
    // Each state pairs its input name with the index of its matching output; a missing output
    // gives an out-of-range index, which take_state treats as no output, so that state stays zero.
    for (std::size_t i = 0; i < 2; ++i) {
        velnor::Result<ort::Tensor> zeros =
            ort::Tensor::zeros(ort::ElementType::Float, {kStateLayers, 1, kStateSize});
        if (!zeros) return Error::ort(zeros.error());
        *slots[i] = State{states[i].first, index_of(states[i].second), labels[i], std::move(zeros).value()};
    }
    return runner;
}

const ort::Tensor* JointRunner::output(std::size_t index) const {
    if (index >= output_names_.size()) return nullptr;
    // After a bound run the preallocated tensors hold the outputs; otherwise the last fetched
    // outputs are looked up by name.
    if (last_bound_) return &bound_[index];
    return fetched_ ? fetched_->get(output_names_[index]) : nullptr;
}

// Outputs of the shapes and types the first run gave; any output that cannot be held that way
// leaves every run unbound.
void JointRunner::bind_outputs_like_last_run() {
    // Set first, so that a failed attempt is never repeated.
    tried_binding_ = true;
    velnor::Result<ort::Binding> binding = ort::Binding::make(*session_);
    if (!binding) return;
    const std::pair<const char*, const ort::Tensor*> inputs[] = {{"encoder_outputs", &frame_},
                                                                 {"targets", &targets_},
                                                                 {"target_length", &target_length_},
                                                                 {state1_.input.c_str(), &state1_.tensor},
                                                                 {state2_.input.c_str(), &state2_.tensor}};
    for (const auto& [name, tensor] : inputs) {
        if (!binding->bind_input(name, *tensor)) return;
    }
    std::vector<ort::Tensor> bound;
    for (std::size_t i = 0; i < output_names_.size(); ++i) {
        const ort::Tensor* fetched = output(i);
        // Every output from the fetched run is needed; one missing, or of an unbindable type,
        // abandons binding, and the partial binding is dropped because binding_ is never assigned.
        if (fetched == nullptr || !bindable(fetched->element_type())) return;
        velnor::Result<ort::Tensor> made = ort::Tensor::zeros(fetched->element_type(), fetched->shape());
        if (!made || !binding->bind_output(output_names_[i], *made)) return;
        bound.push_back(std::move(made).value());
    }
    // Reached only when every input and output has been bound.
    binding_ = std::move(binding).value();
    bound_ = std::move(bound);
}

Result<std::span<const float>> JointRunner::run() {
    // Reset on each run so that output() reads from whichever path this run took.
    last_bound_ = false;
    if (binding_) {
        if (binding_->run()) {
            last_bound_ = true;
        } else {
            binding_.reset();  // the outputs no longer fit: fetch them from here on
            bound_.clear();
        }
    }
    if (!last_bound_) {
        const std::array<ort::Input, 5> inputs = {
            ort::Input{"encoder_outputs", frame_}, ort::Input{"targets", targets_},
            ort::Input{"target_length", target_length_}, ort::Input{state1_.input, state1_.tensor},
            ort::Input{state2_.input, state2_.tensor}};
        velnor::Result<ort::Outputs> step = session_->run(inputs, output_names_);
        if (!step) return Error::ort(step.error());
        fetched_ = std::move(step).value();
        // The first fetched run supplies the output shapes and types that the binding copies.
        if (!tried_binding_) bind_outputs_like_last_run();
    }
    const ort::Tensor* logits = output(logits_);
    if (logits == nullptr) return Error::model("Failed to extract logits: no output named \"outputs\"");
    if (logits->element_type() != ort::ElementType::Float) {
        return Error::model("Failed to extract logits: " + type_mismatch(*logits, "f32"));
    }
    return logits->f32_data();
}

Result<void> JointRunner::take_states() {
    Result<bool> first = take_state(state1_);
    if (!first) return first.take_error();
    Result<bool> second = take_state(state2_);
    if (!second) return second.take_error();
    // Rebinding is needed only when a state tensor was replaced; a copy into the existing tensor
    // keeps the bound input as it was.
    if ((*first || *second) && binding_) {
        if (!binding_->bind_input(state1_.input, state1_.tensor) ||
            !binding_->bind_input(state2_.input, state2_.tensor)) {
            binding_.reset();
            bound_.clear();
        }
    }
    return {};
}

// The state is rebuilt with the first three dimensions of the output; an output that is not an
// f32 tensor leaves it unchanged.
Result<bool> JointRunner::take_state(State& state) {
    const ort::Tensor* out = output(state.output);
    if (out == nullptr || out->element_type() != ort::ElementType::Float) return false;
    const std::vector<std::int64_t>& s = out->shape();
    if (s.size() < 3) {
        return Error::model(std::string("Failed to update ") + state.label + ": expected 3 dimensions, got " +
                            shape_text(s));
    }
    const std::span<const float> values = out->f32_data();
    // The first three dimensions must account for every value, e.g. [2, 1, 640] needs 1280 floats.
    if (s[0] < 0 || s[1] < 0 || s[2] < 0 || static_cast<std::uint64_t>(s[0] * s[1] * s[2]) != values.size()) {
        return Error::model(std::string("Failed to update ") + state.label + ": shape " +
                            shape_text({s[0], s[1], s[2]}) + " does not fit " +
                            std::to_string(values.size()) + " values");
    }
    const std::vector<std::int64_t>& held = state.tensor.shape();
    if (held.size() == 3 && held[0] == s[0] && held[1] == s[1] && held[2] == s[2]) {
        // Same shape: the values are copied into the held tensor, and false tells take_states that
        // no rebinding is needed.
        if (!values.empty()) std::memcpy(state.tensor.f32_data().data(), values.data(), values.size_bytes());
        return false;
    }
    // Different shape: a new tensor is built from the values, and true tells take_states to
    // rebind.
    velnor::Result<ort::Tensor> rebuilt = ort::Tensor::f32({s[0], s[1], s[2]}, values);
    if (!rebuilt) return Error::ort(rebuilt.error());
    state.tensor = std::move(rebuilt).value();
    return true;
}

}  // namespace tdtkit::model_tdt::detail
