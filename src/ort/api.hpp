// Internal: the runtime's function table and status handling.
#pragma once

#include <onnxruntime_c_api.h>

#include <string>

#include "common/result.hpp"
#include "ort/ort.hpp"

namespace ort::detail {

// The 1.24 runtime serves API version 24; the newer header's table is a superset of it.
inline constexpr uint32_t kApiVersion = 24;

const OrtApi& api();    // only once ensure_environment() succeeded
OrtEnv* environment();  // null when it could not be made; ensure_environment() reports why
const std::string& version_text();  // the loaded library's version, empty when none was loaded

ElementType element_type_from_onnx(ONNXTensorElementDataType type);

// Converts a runtime status into an error text (and releases it).
velnor::Status check(OrtStatus* status);

}  // namespace ort::detail
