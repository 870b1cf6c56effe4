// Tokenizer encode against the reference implementation, whitelist construction per chunk, the next-token
// choice over a 32k vocabulary with and without the whitelist, and one cleaner step.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>

#include "cleanup/cleanup.hpp"

namespace {

const std::string kFixtures = std::string(VELNOR_FIXTURE_DIR);
const std::string kCorpus = std::string(VELNOR_SOURCE_DIR) + "/tests/cleanup/tokenizer_corpus.jsonl";

// Reads one JSON string literal per line and skips empty lines; if the file cannot be opened, the
// result is an empty vector.
std::vector<std::string> corpus() {
    std::ifstream in(kCorpus);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(nlohmann::json::parse(line).get<std::string>());
    return out;
}

// A failed load is thrown as a runtime_error carrying the loader's error text.
cleanup::tokenizer::Tokenizer load_tokenizer(const std::string& name) {
    auto tok = cleanup::tokenizer::Tokenizer::from_file(kFixtures + "/cleanup_tokenizers/" + name + ".json");
    if (!tok) throw std::runtime_error(tok.error());
    return std::move(tok).value();
}

// Totals the token counts, so DoNotOptimize has a value that depends on every encoding.
size_t encode_pass(const cleanup::tokenizer::Tokenizer& tok, const std::vector<std::string>& texts) {
    size_t n = 0;
    for (const auto& t : texts) n += tok.encode(t, true)->size();
    return n;
}

// Nanoseconds of one reference pass over the corpus, timed by Node itself.
double reference_pass_ns(const std::string& definition) {
    const std::string script = std::string(VELNOR_SOURCE_DIR) + "/bench/cleanup/reference_encode.mjs";
    // The Node executable, the script, the tokenizer definition and the corpus path are each
    // wrapped in single quotes for the shell, followed by 200.
    const std::string command =
        "'" VELNOR_NODE "' '" + script + "' '" + definition + "' '" + kCorpus + "' 200";
    // The deleter closes the pipe with pclose on every return path.
    struct Close {
        void operator()(FILE* f) const { pclose(f); }
    };
    std::unique_ptr<FILE, Close> pipe(popen(command.c_str(), "r"));
    char buf[64] = {};
    // A failed popen or an empty first line yields 0, which BM_EncodeCorpus treats as the
    // reference not having run. Otherwise the first line, up to 63 characters, is parsed as
    // nanoseconds.
    if (!pipe || fgets(buf, sizeof buf, pipe.get()) == nullptr) return 0;
    return std::atof(buf);
}

// Our encode over the corpus; the counter ref_ratio is the reference's time per pass over ours.
void BM_EncodeCorpus(benchmark::State& state, const char* name) {
    const auto tok = load_tokenizer(name);
    const auto texts = corpus();
    size_t bytes = 0;
    for (const auto& t : texts) bytes += t.size();
    // The whole loop is timed by hand so that ours_ns is the mean wall time of one pass, in the
    // same unit as the reference; for example, 2 s over 400 passes gives 5,000,000 ns.
    const auto start = std::chrono::steady_clock::now();
    size_t passes = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(encode_pass(tok, texts));
        ++passes;
    }
    const double ours_ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(passes);
    state.SetBytesProcessed(static_cast<int64_t>(bytes * passes));
    // The reference runs only after the timed loop, so its Node process never overlaps our timing.
    const double ref_ns = reference_pass_ns(kFixtures + "/cleanup_tokenizers/" + name + ".json");
    // Written as a negation so that zero, negative and NaN values all skip.
    if (!(ref_ns > 0)) {
        state.SkipWithError("the reference tokenizer did not run");
        return;
    }
    state.counters["ns_per_pass"] = ours_ns;
    state.counters["ref_ns_per_pass"] = ref_ns;
    // Above 1 means ours is faster; for example, a 6 ms reference over 3 ms of ours gives 2.
    state.counters["ref_ratio"] = ref_ns / ours_ns;
}
BENCHMARK_CAPTURE(BM_EncodeCorpus, unigram_t5, "unigram_t5");
BENCHMARK_CAPTURE(BM_EncodeCorpus, bpe_llama, "bpe_llama");
BENCHMARK_CAPTURE(BM_EncodeCorpus, bytelevel_bpe, "bytelevel_bpe");

// Joins corpus texts with spaces until the text passes 600 bytes, then copies bytes up to the
// 500th UTF-8 character, counting each byte that is not a continuation byte (10xxxxxx) as a new
// character.
std::string chunk_500() {
    std::string text;
    for (const auto& t : corpus()) {
        if (text.size() > 600) break;
        text += t + " ";
    }
    std::string out;
    size_t chars = 0;
    for (size_t i = 0; i < text.size() && chars < 500; ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++chars;
        out.push_back(text[i]);
    }
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    return out;
}

// Whitelist of one 500-character chunk; `encodes` is the same chunk's one encoding, for the ratio.
void BM_WhitelistPerChunk(benchmark::State& state) {
    const auto tok = load_tokenizer("unigram_t5");
    const std::string chunk = chunk_500();
    // Encodes the chunk with the same "clean: " prefix that BM_EncodeOneChunk times, then widens
    // the ids to int64_t for build_whitelist.
    const auto ids = tok.encode("clean: " + chunk, true);
    const std::vector<int64_t> wide(ids->begin(), ids->end());
    for (auto _ : state) benchmark::DoNotOptimize(cleanup::build_whitelist(tok, chunk, wide, 2, 1));
}
BENCHMARK(BM_WhitelistPerChunk);

void BM_EncodeOneChunk(benchmark::State& state) {
    const auto tok = load_tokenizer("unigram_t5");
    const std::string chunk = chunk_500();
    for (auto _ : state) benchmark::DoNotOptimize(tok.encode("clean: " + chunk, true));
}
BENCHMARK(BM_EncodeOneChunk);

void BM_NextToken(benchmark::State& state) {
    const bool masked = state.range(0) != 0;
    // A fixed seed gives the same scores on every run, so the masked and unmasked variants see
    // identical data.
    std::mt19937 rng(7);
    std::normal_distribution<float> dist;
    std::vector<float> scores(32000);
    for (auto& s : scores) s = dist(rng);
    std::vector<int64_t> whitelist;
    // Ids 1, 98, 195 and on up to 31,914 make 330 entries.
    for (int64_t id = 1; id < 32000; id += 97) whitelist.push_back(id);  // ~330 ids, as a chunk gives
    const std::vector<int64_t> copy(whitelist.begin(), whitelist.begin() + 60);
    for (auto _ : state)
        benchmark::DoNotOptimize(cleanup::next_token(scores, copy, masked ? &whitelist : nullptr, 2.5F));
}
BENCHMARK(BM_NextToken)->Arg(0)->Arg(1);

void BM_CleanOne(benchmark::State& state) {
    // A bundle that fails to load is thrown as a runtime_error carrying the loader's error text.
    auto cleaner = cleanup::Cleaner::load(kFixtures + "/cleanup_bundles/copy");
    if (!cleaner) throw std::runtime_error(cleaner.error());
    const std::string text = "hello one two three, the end one two three and hello world one two three.";
    for (auto _ : state) benchmark::DoNotOptimize(cleaner->clean_one(text));
}
BENCHMARK(BM_CleanOne);

}  // namespace

BENCHMARK_MAIN();
