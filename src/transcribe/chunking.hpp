// Long audio in chunks of about a minute, cut in the middle of the quietest 10 ms near each minute mark,
// and its transcription chunk by chunk while the audio is still arriving. Imports, recoveries and
// dictations all go through here, a short recording being one chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio/rate.hpp"

namespace transcribe {

// Sample ranges [start, end) that touch end to end and cover all samples.
using ChunkList = std::vector<std::pair<std::size_t, std::size_t>>;

// The cuts over the whole audio at once: after about a minute each, in the middle of the quietest
// 10 ms window between 55 s and 65 s past the chunk's start (ending one window before the end of the
// audio). Up to 65 s is one chunk.
ChunkList chunk_bounds(std::span<const float> samples, std::uint32_t rate);

// The same cuts, to the sample, over audio that arrives in blocks of any size. A chunk is handed on
// as soon as the audio that places its cut has arrived, 65 s and one window past its start, so no more
// than that is ever held; the rest at the end.
class Chunker {
  public:
    using Sink = std::function<void(std::vector<float> chunk)>;

    explicit Chunker(std::uint32_t rate);

    void push(std::span<const float> block, const Sink& sink);
    // The audio has ended: hands on the chunks still held (an empty audio is one empty chunk).
    void finish(const Sink& sink);

    // Samples pushed so far.
    std::uint64_t pushed() const { return pushed_; }

  private:
    void cut_held(const Sink& sink);

    std::uint32_t rate_;
    std::vector<float> held_;  // from the start of the chunk being gathered
    std::uint64_t pushed_ = 0;
};

// The texts of a chunked transcription: each chunk's cleaned text, and its transcript, joined.
struct ChunkedText {
    std::string text;
    std::string raw;
};

// Audio pushed block by block, transcribed chunk by chunk as the chunker hands the chunks on. A chunk
// that transcribes to nothing adds nothing; otherwise its text (cleaned, when a cleaner is given) is
// appended to `text` and its transcript to `raw`, each after one space unless the text so far is empty.
class ChunkedTranscription {
  public:
    struct Steps {
        std::function<std::string(std::vector<float>)> transcribe;
        // One chunk's transcript cleaned; none leaves the transcripts as they are.
        std::function<std::string(const std::string&)> clean;
        // Whether a chunk cut before the end may be transcribed at once; none means always. One that may
        // not is held until finish (a dictation begun while the model loads).
        std::function<bool()> ready;
        // After chunk k (from 1), also when it added nothing.
        std::function<void(std::size_t k)> done;
    };

    explicit ChunkedTranscription(Steps steps, std::uint32_t rate = audio::target_rate);

    void push(std::span<const float> block);
    // Transcribes the chunks held and the rest, and answers the joined texts.
    ChunkedText finish();

    std::uint64_t samples() const { return chunker_.pushed(); }

  private:
    void transcribe_waiting();
    void transcribe_one(std::vector<float> chunk);

    Steps steps_;
    Chunker chunker_;
    std::vector<std::vector<float>> waiting_;
    ChunkedText joined_;
    std::size_t chunks_ = 0;
};

}  // namespace transcribe
