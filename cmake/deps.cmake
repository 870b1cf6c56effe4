# Where scripts/deps keeps what it brings from outside Debian (ONNX Runtime, and Node.js when the
# machine's is too old).
include_guard(GLOBAL)
if(DEFINED ENV{VELNOR_DEPS_DIR})
  set(VELNOR_DEPS_ROOT "$ENV{VELNOR_DEPS_DIR}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(VELNOR_DEPS_ROOT "$ENV{XDG_CACHE_HOME}/velnor-deps")
else()
  set(VELNOR_DEPS_ROOT "$ENV{HOME}/.cache/velnor-deps")
endif()
