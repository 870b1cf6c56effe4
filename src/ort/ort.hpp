// A thin owning layer over the ONNX Runtime C API: one environment, sessions from files, named tensors.
// Errors carry the runtime's own message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

struct OrtValue;
struct OrtSession;
struct OrtIoBinding;

namespace ort {

using velnor::Result;
using velnor::Status;

enum class ElementType { Float, Int32, Int64, Other };

std::string_view element_type_name(ElementType type);

enum class GraphOpt { Disable, Basic, Extended, Layout, All };

// Unset fields keep the runtime's defaults.
struct SessionOptions {
    std::optional<GraphOpt> graph_optimization;
    std::optional<int> intra_op_threads;
    std::optional<int> inter_op_threads;
    // False: the kernels read the weights as the model stores them instead of repacking them for the
    // processor when the session is made (less memory while loading, slower runs).
    bool prepack_weights = true;
    // The optimized graph written here when the session is made, every initializer of at least 1 KiB in
    // a file beside it named after it with ".data" appended; with `save_prepacked_weights` that file
    // also holds the weights as the kernels repacked them. A session made from the written model maps
    // its initializers (and repacked weights) from that file instead of holding copies of its own.
    std::optional<std::filesystem::path> save_optimized_to;
    bool save_prepacked_weights = false;
};

// The runtime's version text, such as "1.24.3".
std::string runtime_version();

// The process's one environment, made on first use; its log level comes from ORT_LOG
// ("verbose", "info", "warning", "error", "fatal" or 0..4; default "warning").
Status ensure_environment();

class Tensor {
  public:
    Tensor() = default;
    Tensor(Tensor&&) noexcept = default;
    Tensor& operator=(Tensor&&) noexcept = default;
    ~Tensor();

    // Tensors that own a copy of `data`; its size must equal the product of `shape`.
    static Result<Tensor> f32(std::vector<int64_t> shape, std::span<const float> data);
    static Result<Tensor> i32(std::vector<int64_t> shape, std::span<const int32_t> data);
    static Result<Tensor> i64(std::vector<int64_t> shape, std::span<const int64_t> data);
    // A tensor over the caller's memory, not a copy of it; the memory must outlive the tensor.
    static Result<Tensor> f32_over(std::vector<int64_t> shape, std::span<float> data);
    // A zero-filled tensor of f32, i32 or i64 for the caller to write into.
    static Result<Tensor> zeros(ElementType type, std::vector<int64_t> shape);

    bool valid() const { return value_ != nullptr; }
    ElementType element_type() const { return type_; }
    const std::vector<int64_t>& shape() const { return shape_; }
    size_t element_count() const;

    // Typed views of the data; empty when the element type differs.
    std::span<const float> f32_data() const;
    std::span<float> f32_data();
    std::span<const int32_t> i32_data() const;
    std::span<int32_t> i32_data();
    std::span<const int64_t> i64_data() const;

    OrtValue* raw() const { return value_.get(); }
    static Result<Tensor> adopt(OrtValue* value);  // takes ownership, reads shape and type

  private:
    struct Release {
        void operator()(OrtValue* v) const;
    };
    static Result<Tensor> make(std::vector<int64_t> shape, const void* data, size_t bytes, int onnx_type,
                               ElementType type);
    const void* data_ptr() const;

    std::unique_ptr<OrtValue, Release> value_;
    ElementType type_ = ElementType::Other;
    std::vector<int64_t> shape_;
};

struct Input {
    std::string_view name;
    const Tensor& tensor;
};

class Outputs {
  public:
    // The output of that name, or null when the run did not produce it.
    const Tensor* get(std::string_view name) const;
    Tensor* get(std::string_view name);
    size_t size() const { return tensors_.size(); }

  private:
    friend class Session;
    std::vector<std::string> names_;
    std::vector<Tensor> tensors_;
};

struct ValueInfo {
    std::string name;
    ElementType element_type = ElementType::Other;
    std::vector<int64_t> shape;  // -1 for a dynamic dimension
};

class Session {
  public:
    Session() = default;
    Session(Session&&) noexcept = default;
    Session& operator=(Session&&) noexcept = default;
    ~Session();

    static Result<Session> from_file(const std::filesystem::path& path, const SessionOptions& options);

    const std::vector<ValueInfo>& inputs() const { return inputs_; }
    const std::vector<ValueInfo>& outputs() const { return outputs_; }

    // Runs the graph once; `output_names` selects and orders what is returned.
    Result<Outputs> run(std::span<const Input> inputs, std::span<const std::string> output_names) const;

  private:
    friend class Binding;
    struct Release {
        void operator()(OrtSession* s) const;
    };
    std::unique_ptr<OrtSession, Release> session_;
    std::vector<ValueInfo> inputs_;
    std::vector<ValueInfo> outputs_;
};

// Tensors bound to a session's inputs and outputs once, for runs repeated many times: nothing is
// looked up, built or allocated by a run beyond what the runtime itself does. The tensors are
// read and written in place, so they must outlive the binding; an output tensor must have the
// shape and type the run produces.
class Binding {
  public:
    Binding() = default;
    Binding(Binding&&) noexcept = default;
    Binding& operator=(Binding&&) noexcept = default;
    ~Binding();

    static Result<Binding> make(const Session& session);

    Status bind_input(const std::string& name, const Tensor& tensor);
    Status bind_output(const std::string& name, const Tensor& tensor);
    Status run() const;

  private:
    struct Release {
        void operator()(OrtIoBinding* b) const;
    };
    OrtSession* session_ = nullptr;
    std::unique_ptr<OrtIoBinding, Release> binding_;
};

}  // namespace ort
