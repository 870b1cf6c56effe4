#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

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

struct Runtime {
    const OrtApi* api = nullptr;
    std::string version;
    std::string error;
};

constexpr const char* kLibrary = "libonnxruntime.so.1";

// Where the library is looked for, in order: beside the program or in ../lib (installed), where the
// build found it, then the loader's own search. The program's run path is not used: dlopen called
// through a sanitizer's interceptor does not see it.
std::vector<std::string> library_candidates() {
    std::vector<std::string> out;
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        out.push_back((self.parent_path() / kLibrary).string());
        out.push_back((self.parent_path().parent_path() / "lib" / kLibrary).string());
    }
    out.emplace_back(VELNOR_ORT_LIBRARY);
    out.emplace_back(kLibrary);
    return out;
}

// The library is loaded on first use rather than with the program: a start needs none of it before
// the speech model loads on its own thread, and its dynamic linking is tens of milliseconds.
const Runtime& runtime() {
    static const Runtime loaded = [] {
        Runtime made;
        void* library = nullptr;
        std::string why;
        for (const auto& candidate : library_candidates()) {
            std::error_code ec;
            if (candidate.find('/') != std::string::npos && !std::filesystem::exists(candidate, ec)) continue;
            library = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (library) break;
            const char* error = dlerror();
            why = error ? error : "unknown error";
        }
        if (!library) {
            made.error =
                "cannot load ONNX Runtime: " + (why.empty() ? std::string(kLibrary) + " not found" : why);
            return made;
        }
        const auto get_base = reinterpret_cast<decltype(&OrtGetApiBase)>(dlsym(library, "OrtGetApiBase"));
        const OrtApiBase* base = get_base ? get_base() : nullptr;
        made.api = base ? base->GetApi(kApiVersion) : nullptr;
        if (base) made.version = base->GetVersionString();
        if (!made.api) made.error = "the runtime does not provide API version 24";
        return made;
    }();
    return loaded;
}

struct Environment {
    OrtEnv* env = nullptr;
    std::string error;
};

Environment& shared_environment() {
    // Made once and kept for the life of the process: sessions may outlive any owner we could name.
    static Environment environment = [] {
        Environment made;
        const OrtApi* table = runtime().api;
        if (!table) {
            made.error = runtime().error;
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
    return *runtime().api;
}

OrtEnv* environment() {
    return shared_environment().env;
}

const std::string& version_text() {
    return runtime().version;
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
