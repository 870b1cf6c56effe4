#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>

#include "ort/api.hpp"
#include "ort/ort.hpp"

namespace ort {
namespace detail {
namespace {

OrtLoggingLevel level_from_environment() {
    const char* value = std::getenv("ORT_LOG");
    if (!value) return ORT_LOGGING_LEVEL_WARNING;
    std::string text(value);
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    if (text == "verbose" || text == "trace" || text == "0") return ORT_LOGGING_LEVEL_VERBOSE;
    if (text == "info" || text == "debug" || text == "1") return ORT_LOGGING_LEVEL_INFO;
    if (text == "error" || text == "3") return ORT_LOGGING_LEVEL_ERROR;
    if (text == "fatal" || text == "4") return ORT_LOGGING_LEVEL_FATAL;
    return ORT_LOGGING_LEVEL_WARNING;
}

struct Environment {
    OrtEnv* env = nullptr;
    std::string error;
};

Environment& shared_environment() {
    // Made once and kept for the life of the process: sessions may outlive any owner we could name.
    static Environment environment = [] {
        Environment made;
        const OrtApiBase* base = OrtGetApiBase();
        const OrtApi* table = base ? base->GetApi(kApiVersion) : nullptr;
        if (!table) {
            made.error = "the runtime does not provide API version 24";
            return made;
        }
        OrtStatus* status = table->CreateEnv(level_from_environment(), "velnor", &made.env);
        if (status) {
            made.error = table->GetErrorMessage(status);
            table->ReleaseStatus(status);
            made.env = nullptr;
        }
        return made;
    }();
    return environment;
}

}  // namespace

const OrtApi& api() {
    static const OrtApi* table = OrtGetApiBase()->GetApi(kApiVersion);
    return *table;
}

OrtEnv* environment() {
    return shared_environment().env;
}

velnor::Status check(OrtStatus* status) {
    if (!status) return {};
    std::string message = api().GetErrorMessage(status);
    api().ReleaseStatus(status);
    return velnor::Error{std::move(message)};
}

}  // namespace detail

Status ensure_environment() {
    auto& env = detail::shared_environment();
    if (!env.env) return velnor::Error{env.error};
    return {};
}

}  // namespace ort
