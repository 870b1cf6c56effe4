/*
 * Wraps ONNX Runtime values as typed tensors. A tensor is made in one of three ways: copied from a
 * span into memory the runtime allocates (f32, i32, i64 and zeros, all through make), laid over a
 * caller's float buffer (f32_over), or adopted from a value the runtime returned (adopt). Each
 * tensor keeps its OrtValue in value_, whose deleter releases it, along with its element type and
 * shape. The readers check the stored type and give an empty span on a type mismatch, an empty
 * tensor or a failed data lookup. Otherwise the span's length is the element count of the shape.
 */
#include <cstring>
#include <functional>
#include <numeric>

#include "ort/api.hpp"
#include "ort/ort.hpp"

namespace ort {

using detail::api;
using detail::check;

// Gives a short label for logs. Other, and any value outside the listed cases, falls through to
// "other".
std::string_view element_type_name(ElementType type) {
    switch (type) {
        case ElementType::Float:
            return "f32";
        case ElementType::Int32:
            return "i32";
        case ElementType::Int64:
            return "i64";
        case ElementType::Other:
            break;
    }
    return "other";
}

namespace {

// Multiplies the dimensions into an element count and counts a negative dimension as zero. An
// empty shape gives 1, so a rank-0 tensor holds one element. Example: {2, 3} gives 6 and {4, -1}
// gives 0.
size_t count_of(const std::vector<int64_t>& shape) {
    size_t count = 1;
    for (int64_t d : shape) count *= d < 0 ? 0 : static_cast<size_t>(d);
    return count;
}

}  // namespace

// Maps only the three supported ONNX element types. Everything else becomes Other, which the typed
// readers refuse.
ElementType detail::element_type_from_onnx(ONNXTensorElementDataType type) {
    switch (type) {
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
            return ElementType::Float;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
            return ElementType::Int32;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
            return ElementType::Int64;
        default:
            return ElementType::Other;
    }
}

// This is the deleter for value_, so every path that drops a Tensor releases the OrtValue,
// including early error returns.
void Tensor::Release::operator()(OrtValue* v) const {
    api().ReleaseValue(v);
}

Tensor::~Tensor() = default;

// A tensor without a value reports zero elements, whatever shape_ holds.
size_t Tensor::element_count() const {
    return valid() ? count_of(shape_) : 0;
}

// Shared builder for the copying constructors. Callers have already checked that the data's
// element count matches the shape, so bytes fills the runtime's buffer exactly.
Result<Tensor> Tensor::make(std::vector<int64_t> shape, const void* data, size_t bytes, int onnx_type,
                            ElementType type) {
    // Fails before any runtime call when ensure_environment reports an error.
    if (auto env = ensure_environment(); !env) return velnor::Error{env.error()};
    // Negative dimensions are rejected here because count_of would quietly count them as zero.
    for (int64_t d : shape) {
        if (d < 0) return velnor::Error{"negative tensor dimension"};
    }
    OrtAllocator* allocator = nullptr;
    if (auto s = check(api().GetAllocatorWithDefaultOptions(&allocator)); !s) return velnor::Error{s.error()};
    OrtValue* value = nullptr;
    if (auto s =
            check(api().CreateTensorAsOrtValue(allocator, shape.data(), shape.size(),
                                               static_cast<ONNXTensorElementDataType>(onnx_type), &value));
        !s) {
        return velnor::Error{s.error()};
    }
    // The value goes into the tensor before its data is fetched, so a failing GetTensorMutableData
    // still releases it through the deleter.
    Tensor tensor;
    tensor.value_.reset(value);
    tensor.type_ = type;
    tensor.shape_ = std::move(shape);
    // Zero bytes means an empty tensor whose source pointer may be null, so the copy is skipped.
    if (bytes > 0) {
        void* dst = nullptr;
        if (auto s = check(api().GetTensorMutableData(value, &dst)); !s) return velnor::Error{s.error()};
        std::memcpy(dst, data, bytes);
    }
    return tensor;
}

// Compares element counts, not bytes. Shape {2, 3} needs exactly six elements, so a span of five
// is rejected.
template <class T>
static bool size_matches(const std::vector<int64_t>& shape, std::span<const T> data) {
    return count_of(shape) == data.size();
}

Result<Tensor> Tensor::f32(std::vector<int64_t> shape, std::span<const float> data) {
    if (!size_matches(shape, data)) return velnor::Error{"tensor data does not match its shape"};
    return make(std::move(shape), data.data(), data.size_bytes(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                ElementType::Float);
}

Result<Tensor> Tensor::i32(std::vector<int64_t> shape, std::span<const int32_t> data) {
    if (!size_matches(shape, data)) return velnor::Error{"tensor data does not match its shape"};
    return make(std::move(shape), data.data(), data.size_bytes(), ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32,
                ElementType::Int32);
}

Result<Tensor> Tensor::i64(std::vector<int64_t> shape, std::span<const int64_t> data) {
    if (!size_matches(shape, data)) return velnor::Error{"tensor data does not match its shape"};
    return make(std::move(shape), data.data(), data.size_bytes(), ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64,
                ElementType::Int64);
}

// Lays the tensor over the caller's buffer instead of copying it. ONNX Runtime uses that memory in
// place, so the buffer must outlive the tensor, and writes through either one show in the other.
Result<Tensor> Tensor::f32_over(std::vector<int64_t> shape, std::span<float> data) {
    if (auto env = ensure_environment(); !env) return velnor::Error{env.error()};
    if (!size_matches(shape, std::span<const float>(data))) {
        return velnor::Error{"tensor data does not match its shape"};
    }
    OrtMemoryInfo* info = nullptr;
    if (auto s = check(api().CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &info)); !s) {
        return velnor::Error{s.error()};
    }
    // Releases the memory info on every return, since it is needed only while the value is
    // created.
    std::unique_ptr<OrtMemoryInfo, void (*)(OrtMemoryInfo*)> owned_info(
        info, [](OrtMemoryInfo* i) { api().ReleaseMemoryInfo(i); });
    OrtValue* value = nullptr;
    if (auto s = check(api().CreateTensorWithDataAsOrtValue(info, data.data(), data.size_bytes(),
                                                            shape.data(), shape.size(),
                                                            ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &value));
        !s) {
        return velnor::Error{s.error()};
    }
    Tensor tensor;
    tensor.value_.reset(value);
    tensor.type_ = ElementType::Float;
    tensor.shape_ = std::move(shape);
    return tensor;
}

// Builds a zero-filled vector of count elements and passes it through the matching copying
// constructor, so the shape checks stay in one place. Example: Int32 with {3} makes three zeros,
// 12 bytes. With a negative dimension, count is 0, the size check passes and make then rejects the
// shape.
Result<Tensor> Tensor::zeros(ElementType type, std::vector<int64_t> shape) {
    const size_t count = count_of(shape);
    switch (type) {
        case ElementType::Float:
            return f32(std::move(shape), std::vector<float>(count, 0.0F));
        case ElementType::Int32:
            return i32(std::move(shape), std::vector<int32_t>(count, 0));
        case ElementType::Int64:
            return i64(std::move(shape), std::vector<int64_t>(count, 0));
        case ElementType::Other:
            break;
    }
    return velnor::Error{"tensors of this element type cannot be made"};
}

// Takes ownership of a value the runtime returned, then reads its element type and dimensions.
// Ownership comes first so the value is released on every error return. Element types outside the
// supported three are stored as Other, so the typed readers give empty spans.
Result<Tensor> Tensor::adopt(OrtValue* value) {
    Tensor tensor;
    tensor.value_.reset(value);
    int is_tensor = 0;
    if (auto s = check(api().IsTensor(value, &is_tensor)); !s) return velnor::Error{s.error()};
    if (!is_tensor) return velnor::Error{"output is not a tensor"};
    OrtTensorTypeAndShapeInfo* info = nullptr;
    if (auto s = check(api().GetTensorTypeAndShape(value, &info)); !s) return velnor::Error{s.error()};
    // Releases the type-and-shape info on every return path.
    std::unique_ptr<OrtTensorTypeAndShapeInfo, void (*)(OrtTensorTypeAndShapeInfo*)> owned(
        info, [](OrtTensorTypeAndShapeInfo* i) { api().ReleaseTensorTypeAndShapeInfo(i); });
    ONNXTensorElementDataType type{};
    size_t rank = 0;
    if (auto s = check(api().GetTensorElementType(info, &type)); !s) return velnor::Error{s.error()};
    if (auto s = check(api().GetDimensionsCount(info, &rank)); !s) return velnor::Error{s.error()};
    // Sized from the reported rank so that GetDimensions writes rank values straight into the
    // tensor's own shape.
    tensor.shape_.resize(rank);
    if (auto s = check(api().GetDimensions(info, tensor.shape_.data(), rank)); !s)
        return velnor::Error{s.error()};
    tensor.type_ = detail::element_type_from_onnx(type);
    return tensor;
}

// Returns null for a tensor with no value or no elements, and when the runtime lookup fails.
// Callers then build an empty span instead of touching memory.
const void* Tensor::data_ptr() const {
    if (!valid() || element_count() == 0) return nullptr;
    void* data = nullptr;
    if (!check(api().GetTensorMutableData(value_.get(), &data))) return nullptr;
    return data;
}

// Empty when the element type is not Float or no data is available. Otherwise the span covers
// element_count floats.
std::span<const float> Tensor::f32_data() const {
    if (type_ != ElementType::Float) return {};
    auto* p = static_cast<const float*>(data_ptr());
    return p ? std::span<const float>(p, element_count()) : std::span<const float>();
}

// Mutable view of the same memory, under the same type and emptiness rules as the const reader.
std::span<float> Tensor::f32_data() {
    if (type_ != ElementType::Float) return {};
    auto* p = const_cast<float*>(static_cast<const float*>(data_ptr()));
    return p ? std::span<float>(p, element_count()) : std::span<float>();
}

// Same rules as f32_data, for Int32 tensors.
std::span<const int32_t> Tensor::i32_data() const {
    if (type_ != ElementType::Int32) return {};
    auto* p = static_cast<const int32_t*>(data_ptr());
    return p ? std::span<const int32_t>(p, element_count()) : std::span<const int32_t>();
}

std::span<int32_t> Tensor::i32_data() {
    if (type_ != ElementType::Int32) return {};
    auto* p = const_cast<int32_t*>(static_cast<const int32_t*>(data_ptr()));
    return p ? std::span<int32_t>(p, element_count()) : std::span<int32_t>();
}

// Same rules as f32_data, for Int64 tensors.
std::span<const int64_t> Tensor::i64_data() const {
    if (type_ != ElementType::Int64) return {};
    auto* p = static_cast<const int64_t*>(data_ptr());
    return p ? std::span<const int64_t>(p, element_count()) : std::span<const int64_t>();
}

}  // namespace ort
