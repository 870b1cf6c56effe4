// The speech and cleanup engines behind the seams the import and the recovery use.
#include "cleanup/cleanup.hpp"
#include "import/import.hpp"
#include "transcribe/transcribe.hpp"

namespace importer {

store::SpeechAccess speech_access(std::shared_ptr<transcribe::Engine> engine) {
    return {[engine] { return engine->state(); },
            [engine](std::vector<float> samples) { return engine->transcribe(std::move(samples)); }};
}

std::function<std::string(const std::string&)> cleanup_access(
    std::shared_ptr<cleanup::CleanupEngine> engine) {
    return [engine](const std::string& text) { return engine->maybe_clean(text); };
}

}  // namespace importer
