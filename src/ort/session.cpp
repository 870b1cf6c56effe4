/*
 * Implements sessions and bindings over the runtime's C API. from_file makes the process
 * environment first, turns SessionOptions into runtime options and config entries, and creates the
 * session. It then records each input's and output's name, element type and shape. run builds
 * NUL-terminated name arrays, runs once, and takes ownership of every returned value before
 * checking the run's status. A Binding keeps the raw session pointer of the Session it was made
 * from, so that Session must outlive it.
 */
#include <memory>

#include "ort/api.hpp"
#include "ort/ort.hpp"

namespace ort {

using detail::api;
using detail::check;

namespace {

// Releases the options on every early return of from_file.
struct OptionsRelease {
    void operator()(OrtSessionOptions* o) const { api().ReleaseSessionOptions(o); }
};

GraphOptimizationLevel to_level(GraphOpt opt) {
    switch (opt) {
        case GraphOpt::Disable:
            return ORT_DISABLE_ALL;
        case GraphOpt::Basic:
            return ORT_ENABLE_BASIC;
        case GraphOpt::Extended:
            return ORT_ENABLE_EXTENDED;
        case GraphOpt::Layout:
            return ORT_ENABLE_LAYOUT;
        case GraphOpt::All:
            break;
    }
    // GraphOpt::All, and any value outside the listed cases, map to ORT_ENABLE_ALL.
    return ORT_ENABLE_ALL;
}

using GetName = OrtStatus*(ORT_API_CALL*)(const OrtSession*, size_t, OrtAllocator*, char**);
using GetInfo = OrtStatus*(ORT_API_CALL*)(const OrtSession*, size_t, OrtTypeInfo**);
using GetCount = OrtStatus*(ORT_API_CALL*)(const OrtSession*, size_t*);

// Serves both inputs and outputs, chosen by the three function pointers passed in. Each name is
// copied and then freed with the allocator that made it. A value the runtime gives no tensor info
// for keeps ElementType::Other and an empty shape, rather than failing the session.
Result<std::vector<ValueInfo>> describe(const OrtSession* session, GetCount count_fn, GetName name_fn,
                                        GetInfo info_fn) {
    OrtAllocator* allocator = nullptr;
    if (auto s = check(api().GetAllocatorWithDefaultOptions(&allocator)); !s) return velnor::Error{s.error()};
    size_t count = 0;
    if (auto s = check(count_fn(session, &count)); !s) return velnor::Error{s.error()};
    // Sized up front so that an entry skipped below still keeps its name and position.
    std::vector<ValueInfo> infos(count);
    for (size_t i = 0; i < count; ++i) {
        char* name = nullptr;
        if (auto s = check(name_fn(session, i, allocator, &name)); !s) return velnor::Error{s.error()};
        infos[i].name = name;
        (void)allocator->Free(allocator, name);

        OrtTypeInfo* type_info = nullptr;
        if (auto s = check(info_fn(session, i, &type_info)); !s) return velnor::Error{s.error()};
        // Releases the type info on every continue and early return.
        std::unique_ptr<OrtTypeInfo, void (*)(OrtTypeInfo*)> owned(
            type_info, [](OrtTypeInfo* t) { api().ReleaseTypeInfo(t); });
        const OrtTensorTypeAndShapeInfo* tensor_info = nullptr;
        if (auto s = check(api().CastTypeInfoToTensorInfo(type_info, &tensor_info)); !s || !tensor_info)
            continue;
        ONNXTensorElementDataType type{};
        size_t rank = 0;
        // A failure here leaves that entry's type and shape at their defaults. check has already
        // released the status.
        if (!check(api().GetTensorElementType(tensor_info, &type))) continue;
        if (!check(api().GetDimensionsCount(tensor_info, &rank))) continue;
        infos[i].element_type = detail::element_type_from_onnx(type);
        infos[i].shape.resize(rank);
        (void)check(api().GetDimensions(tensor_info, infos[i].shape.data(), rank));
    }
    return infos;
}

Status add_entry(OrtSessionOptions* options, const char* key, const std::string& value) {
    return check(api().AddSessionConfigEntry(options, key, value.c_str()));
}

// What prepacking and the saved copy need beyond the typed settings.
Status apply_copy_settings(OrtSessionOptions* raw, const SessionOptions& options) {
    // Entries are added only when they differ from the runtime's behaviour by default.
    if (!options.prepack_weights) {
        if (auto s = add_entry(raw, "session.disable_prepacking", "1"); !s) return s;
    }
    if (!options.save_optimized_to) return {};
    const std::filesystem::path& path = *options.save_optimized_to;
    if (auto s = check(api().SetOptimizedModelFilePath(raw, path.c_str())); !s) return s;
    // For example, a path of /m/enc.onnx names its weight file "enc.onnx.data", written beside the
    // model.
    if (auto s = add_entry(raw, "session.optimized_model_external_initializers_file_name",
                           path.filename().string() + ".data");
        !s) {
        return s;
    }
    if (auto s = add_entry(raw, "session.optimized_model_external_initializers_min_size_in_bytes", "1024");
        !s)
        return s;
    if (options.save_prepacked_weights) {
        return add_entry(raw, "session.save_external_prepacked_constant_initializers", "1");
    }
    return {};
}

}  // namespace

std::string runtime_version() {
    // The environment is made first because loading the runtime is what sets the version text;
    // without it the text is empty.
    if (auto env = ensure_environment(); !env) return {};
    return detail::version_text();
}

void Session::Release::operator()(OrtSession* s) const {
    api().ReleaseSession(s);
}

Session::~Session() = default;

Result<Session> Session::from_file(const std::filesystem::path& path, const SessionOptions& options) {
    // This must come first: api() dereferences the runtime's table, which exists only once the
    // environment has been made.
    if (auto env = ensure_environment(); !env) return velnor::Error{env.error()};
    OrtSessionOptions* raw_options = nullptr;
    if (auto s = check(api().CreateSessionOptions(&raw_options)); !s) return velnor::Error{s.error()};
    std::unique_ptr<OrtSessionOptions, OptionsRelease> owned_options(raw_options);
    if (options.graph_optimization) {
        if (auto s = check(
                api().SetSessionGraphOptimizationLevel(raw_options, to_level(*options.graph_optimization)));
            !s) {
            return velnor::Error{s.error()};
        }
    }
    if (options.intra_op_threads) {
        if (auto s = check(api().SetIntraOpNumThreads(raw_options, *options.intra_op_threads)); !s) {
            return velnor::Error{s.error()};
        }
    }
    if (options.inter_op_threads) {
        if (auto s = check(api().SetInterOpNumThreads(raw_options, *options.inter_op_threads)); !s) {
            return velnor::Error{s.error()};
        }
    }
    if (auto s = apply_copy_settings(raw_options, options); !s) return velnor::Error{s.error()};
    OrtSession* raw_session = nullptr;
    if (auto s = check(api().CreateSession(detail::environment(), path.c_str(), raw_options, &raw_session));
        !s) {
        return velnor::Error{s.error()};
    }
    Session session;
    // The Session owns the raw session before describe runs, so a describe failure still releases
    // it.
    session.session_.reset(raw_session);
    auto inputs = describe(raw_session, api().SessionGetInputCount, api().SessionGetInputName,
                           api().SessionGetInputTypeInfo);
    if (!inputs) return velnor::Error{inputs.error()};
    auto outputs = describe(raw_session, api().SessionGetOutputCount, api().SessionGetOutputName,
                            api().SessionGetOutputTypeInfo);
    if (!outputs) return velnor::Error{outputs.error()};
    session.inputs_ = std::move(inputs).value();
    session.outputs_ = std::move(outputs).value();
    return session;
}

Result<Outputs> Session::run(std::span<const Input> inputs, std::span<const std::string> output_names) const {
    if (!session_) return velnor::Error{"session is not loaded"};
    // The C API wants NUL-terminated names; a string_view need not be.
    std::vector<std::string> in_name_storage;
    std::vector<const char*> in_names;
    std::vector<const OrtValue*> in_values;
    in_name_storage.reserve(inputs.size());
    for (const Input& input : inputs) {
        if (!input.tensor.valid()) return velnor::Error{"input tensor is empty"};
        in_name_storage.emplace_back(input.name);
        in_names.push_back(in_name_storage.back().c_str());
        in_values.push_back(input.tensor.raw());
    }
    std::vector<const char*> out_names;
    out_names.reserve(output_names.size());
    for (const std::string& name : output_names) out_names.push_back(name.c_str());
    // Null slots let the runtime allocate each output itself.
    std::vector<OrtValue*> out_values(output_names.size(), nullptr);

    OrtStatus* status = api().Run(session_.get(), nullptr, in_names.data(), in_values.data(),
                                  in_values.size(), out_names.data(), out_names.size(), out_values.data());
    Outputs outputs;
    // Adopt whatever came back first, so nothing leaks on a failure.
    std::vector<Tensor> adopted;
    std::string adopt_error;
    // A null slot becomes an empty tensor, so the tensors stay aligned position by position with
    // the requested names.
    for (OrtValue* value : out_values) {
        if (!value) {
            adopted.emplace_back();
            continue;
        }
        auto tensor = Tensor::adopt(value);
        if (!tensor) {
            // Only the first adoption error is kept; later ones are dropped.
            if (adopt_error.empty()) adopt_error = tensor.error();
            adopted.emplace_back();
            continue;
        }
        adopted.push_back(std::move(tensor).value());
    }
    // The status is checked only after adoption. On failure the adopted tensors are destroyed on
    // return.
    if (auto s = check(status); !s) return velnor::Error{s.error()};
    if (!adopt_error.empty()) return velnor::Error{adopt_error};
    outputs.names_.assign(output_names.begin(), output_names.end());
    outputs.tensors_ = std::move(adopted);
    return outputs;
}

// This is a linear search. An output the run left null is skipped, so its name gives null. With
// duplicate names, the first valid match is returned.
const Tensor* Outputs::get(std::string_view name) const {
    for (size_t i = 0; i < names_.size(); ++i) {
        if (names_[i] == name && tensors_[i].valid()) return &tensors_[i];
    }
    return nullptr;
}

Tensor* Outputs::get(std::string_view name) {
    // The non-const overload reuses the const search; the cast is sound because this object itself
    // is not const.
    return const_cast<Tensor*>(static_cast<const Outputs*>(this)->get(name));
}

}  // namespace ort

namespace ort {

void Binding::Release::operator()(OrtIoBinding* b) const {
    api().ReleaseIoBinding(b);
}

Binding::~Binding() = default;

// The binding borrows the session pointer and does not own it.
Result<Binding> Binding::make(const Session& session) {
    if (!session.session_) return velnor::Error{"session is not loaded"};
    OrtIoBinding* raw = nullptr;
    if (auto s = check(api().CreateIoBinding(session.session_.get(), &raw)); !s)
        return velnor::Error{s.error()};
    Binding binding;
    binding.session_ = session.session_.get();
    binding.binding_.reset(raw);
    return binding;
}

Status Binding::bind_input(const std::string& name, const Tensor& tensor) {
    if (!binding_) return velnor::Error{"no binding"};
    if (!tensor.valid()) return velnor::Error{"input tensor is empty"};
    // Only the tensor's raw value is bound; the Tensor object is not copied.
    return check(api().BindInput(binding_.get(), name.c_str(), tensor.raw()));
}

Status Binding::bind_output(const std::string& name, const Tensor& tensor) {
    if (!binding_) return velnor::Error{"no binding"};
    if (!tensor.valid()) return velnor::Error{"output tensor is empty"};
    return check(api().BindOutput(binding_.get(), name.c_str(), tensor.raw()));
}

Status Binding::run() const {
    if (!binding_) return velnor::Error{"no binding"};
    // Runs with the runtime's run options as they are by default. Outputs are written into the
    // tensors bound earlier.
    return check(api().RunWithBinding(session_, nullptr, binding_.get()));
}

}  // namespace ort
