/*
 * Fills ONNX Runtime session options from a ModelConfig: layout-level graph optimisation, the
 * requested intra-op threads or else the usable CPUs capped at kMaxIntraThreads, the inter-op
 * threads, and finally an optional hook that may change the options or fail.
 */
#include "tdt/execution.hpp"

#include <algorithm>
#include <climits>

#include "common/cpus.hpp"

namespace tdtkit::execution {
namespace {

int thread_count(std::uint64_t n) {
    // Counts above INT_MAX are clamped so the narrowing cast to int cannot overflow.
    return static_cast<int>(std::min<std::uint64_t>(n, INT_MAX));
}

}  // namespace

std::uint64_t automatic_intra_threads() {
    return std::min<std::uint64_t>(kMaxIntraThreads, velnor::cpus::usable());
}

Result<ort::SessionOptions> ModelConfig::apply_to_session_builder(ort::SessionOptions builder) const {
    builder.graph_optimization = ort::GraphOpt::Layout;
    builder.intra_op_threads = thread_count(intra_threads.value_or(automatic_intra_threads()));
    builder.inter_op_threads = thread_count(inter_threads);
    // The hook runs last, so it sees and may override every setting above; an empty pointer or an
    // empty function is skipped.
    if (session_hook && *session_hook) return (*session_hook)(std::move(builder));
    return builder;
}

}  // namespace tdtkit::execution
