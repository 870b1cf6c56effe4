// The speech-model store: the three model files, their presence check, download and purge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/http.hpp"

namespace model {

struct ModelFile {
    std::string local_name;   // name in the model directory
    std::string remote_name;  // name at the public model hub
    std::uint64_t size = 0;   // exact size in bytes
};

// What to fetch and from where. The application uses default_catalog(); tests bring their own
// files and loopback bases.
struct Catalog {
    std::vector<ModelFile> files;  // also the download order
    std::string maker_base;        // the maker's model host, files by local name
    std::string hub_base;          // the model hub repository's download base, files by remote name
    // When an attempt counts as stalled, besides the per-read time-out.
    platform::http::StallRule stall;

    std::uint64_t total_size() const;
};

// The Parakeet TDT 0.6B v3 int8 files with the bases fixed at build time.
const Catalog& default_catalog();

// Every file exists (links followed) with exactly its size.
bool present(const std::filesystem::path& dir, const Catalog& catalog = default_catalog());

// Where the recogniser keeps what it derives from the model files in `dir` (optimized copies).
std::filesystem::path optimized_dir(const std::filesystem::path& dir);

// Deletes every model file, its ".part" file and everything derived from them; failures are ignored.
void purge(const std::filesystem::path& dir, const Catalog& catalog = default_catalog());

// Deletes the ".part" files an interrupted download left; failures are ignored.
void remove_partials(const std::filesystem::path& dir, const Catalog& catalog = default_catalog());

// Fetches whatever is missing, calling on_progress(fraction of all bytes) on this thread at every
// change of the whole percentage. No file grows past its size: a longer body fails its attempt, as does
// a stall. Returns the error text on failure: for a file neither source served, "download {name}: "
// and each source's last reason, the maker's and the hub's, separated by "; ".
velnor::Status download(const std::filesystem::path& dir, const std::function<void(double)>& on_progress,
                        const Catalog& catalog = default_catalog());

}  // namespace model
