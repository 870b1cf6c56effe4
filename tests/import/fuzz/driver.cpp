// Runs a libFuzzer-style target without libFuzzer (the default compiler has none): every seed as it is,
// then random mutations of the seeds until the time budget is spent. Deterministic for a given --seed.
//   <target> [--seconds N] [--seed S] [--max-len B] seed-file-or-dir...
// Without arguments the seeds and the budget come from VELNOR_FUZZ_SEEDS and VELNOR_FUZZ_SECONDS.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Resolved at link time by whichever target is linked with this driver, such as the decode target;
// every input, seeds and mutations alike, goes through this one call.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

// Walks directories recursively so a seed directory may hold subfolders; each regular file's whole
// content becomes one seed, an empty file giving an empty seed.
void add_seed(const std::filesystem::path& p, std::vector<Bytes>& seeds) {
    if (std::filesystem::is_directory(p)) {
        for (const auto& e : std::filesystem::directory_iterator(p)) add_seed(e.path(), seeds);
        return;
    }
    std::ifstream in(p, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Starts from a copy of one seed picked by rng and applies 1 to 8 random edits to it, so the
// chosen seeds themselves never change between rounds.
Bytes mutate(const std::vector<Bytes>& seeds, std::mt19937_64& rng, std::size_t max_len) {
    Bytes b = seeds[rng() % seeds.size()];
    const int rounds = 1 + static_cast<int>(rng() % 8);
    for (int r = 0; r < rounds; ++r) {
        switch (rng() % 6) {
            case 0:  // flip bits
                if (!b.empty()) b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                break;
            case 1:  // random byte
                if (!b.empty()) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
                break;
            case 2:  // truncate
                // The new size is below the old one, so a one-byte input always truncates to
                // empty.
                if (!b.empty()) b.resize(rng() % b.size());
                break;
            case 3: {  // insert a run
                // An empty input takes its run at position 0; otherwise any position from the
                // front to just past the end, so a run can also be appended.
                const std::size_t at = b.empty() ? 0 : rng() % (b.size() + 1);
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), 1 + rng() % 16,
                         static_cast<std::uint8_t>(rng()));
                break;
            }
            case 4:  // erase a run
                if (b.size() > 1) {
                    const std::size_t at = rng() % b.size();
                    // The run is 1 to 64 bytes, clipped so it never reaches past the end: at 10 in
                    // a 12-byte input removes at most 2.
                    const std::size_t len = std::min<std::size_t>(1 + rng() % 64, b.size() - at);
                    b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                            b.begin() + static_cast<std::ptrdiff_t>(at + len));
                }
                break;
            default: {  // splice with another seed
                const Bytes& other = seeds[rng() % seeds.size()];
                if (!other.empty() && !b.empty()) {
                    // Keeps the prefix before at and appends the tail of the other seed from from,
                    // so the result mixes the structure of two seeds.
                    const std::size_t at = rng() % b.size();
                    const std::size_t from = rng() % other.size();
                    b.resize(at);
                    b.insert(b.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
                }
                break;
            }
        }
    }
    // The cap is applied after all rounds, so inserts and splices can grow the input beyond
    // max_len in between.
    if (b.size() > max_len) b.resize(max_len);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    std::uint64_t seed = 1;
    std::size_t max_len = 64 * 1024;
    std::vector<Bytes> seeds;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A flag without a following value falls through to the last branch and is read as a seed
        // path.
        if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (arg == "--seed" && i + 1 < argc) {
            seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--max-len" && i + 1 < argc) {
            max_len = std::strtoull(argv[++i], nullptr, 10);
        } else {
            add_seed(arg, seeds);
        }
    }
    // The environment is consulted only when no argument at all was given, so any argument
    // disables both variables.
    if (argc == 1) {
        if (const char* dir = std::getenv("VELNOR_FUZZ_SEEDS")) add_seed(dir, seeds);
        if (const char* s = std::getenv("VELNOR_FUZZ_SECONDS")) seconds = std::atof(s);
    }
    // One empty seed keeps the modulo by seeds.size() in mutate from dividing by zero and still
    // runs the target on empty input.
    if (seeds.empty()) seeds.emplace_back();
    for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());

    std::mt19937_64 rng(seed);
    // The budget is a double, so fractional seconds work; an unparseable value gives 0 and only
    // the unmutated seeds run.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::size_t runs = 0;
    while (std::chrono::steady_clock::now() < end) {
        const Bytes input = mutate(seeds, rng, max_len);
        LLVMFuzzerTestOneInput(input.data(), input.size());
        ++runs;
    }
    std::printf("fuzz: %zu seeds, %zu mutated inputs, seed %llu\n", seeds.size(), runs,
                static_cast<unsigned long long>(seed));
    return 0;
}
