// One transcription loop for everything cut into chunks: imported files and long dictations.
#include "import/import.hpp"

namespace importer {

// Each chunk is handed over as a copy of its sample range; non-empty results are joined with
// single spaces, and raw keeps the uncleaned transcriptions beside the cleaned ones.
ChunkedText transcribe_chunks(std::span<const float> samples, const ChunkList& chunks,
                              const std::function<std::string(std::vector<float>)>& transcribe,
                              const std::function<std::string(const std::string&)>& clean,
                              const std::function<void(std::size_t k, std::size_t n)>& progress) {
    ChunkedText joined;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        const auto [begin, end] = chunks[k];
        const auto first = samples.begin() + static_cast<std::ptrdiff_t>(begin);
        std::string text =
            transcribe(std::vector<float>(first, first + static_cast<std::ptrdiff_t>(end - begin)));
        // An empty transcription adds no separator, so a silent chunk leaves no doubled space;
        // without a clean function the text goes in as it is.
        if (!text.empty()) {
            std::string cleaned = clean ? clean(text) : text;
            if (!joined.text.empty()) {
                joined.text += ' ';
                joined.raw += ' ';
            }
            joined.text += cleaned;
            joined.raw += text;
        }
        // Progress is reported after every chunk, empty or not, counting from 1 up to the number
        // of chunks.
        if (progress) progress(k + 1, chunks.size());
    }
    return joined;
}

}  // namespace importer
