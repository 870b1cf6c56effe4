# ONNX Runtime, unpacked by scripts/deps outside the source tree.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/deps.cmake)
set(VELNOR_ORT_DIR "" CACHE PATH "ONNX Runtime directory (include/ and lib/)")
if(NOT VELNOR_ORT_DIR)
  set(VELNOR_ORT_DIR "${VELNOR_DEPS_ROOT}/onnxruntime-1.24.3" CACHE PATH "" FORCE)
endif()
if(NOT EXISTS "${VELNOR_ORT_DIR}/include/onnxruntime_c_api.h")
  message(FATAL_ERROR "ONNX Runtime not found in ${VELNOR_ORT_DIR}: run scripts/deps")
endif()
add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${VELNOR_ORT_DIR}/lib/libonnxruntime.so.1"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${VELNOR_ORT_DIR}/include")
# Installed programs find the library beside them; build-tree programs through the build rpath.
set(CMAKE_INSTALL_RPATH "$ORIGIN:$ORIGIN/../lib")
