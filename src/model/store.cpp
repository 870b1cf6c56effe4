/*
 * Holds the model catalog and the checks and deletions on a model directory, all keyed by each
 * file's local name and exact size. The ".part" suffix used here matches the one download writes,
 * so purge and remove_partials find its leftovers.
 */
#include "model/store.hpp"

#include <unistd.h>

#include <system_error>

#include "deployment.hpp"

namespace model {

// With the default catalog: 93,939 + 18,202,004 + 652,183,999 = 670,479,942 bytes.
std::uint64_t Catalog::total_size() const {
    std::uint64_t total = 0;
    for (const ModelFile& f : files) total += f.size;
    return total;
}

const Catalog& default_catalog() {
    // Built on the first call and shared by reference afterwards.
    static const Catalog catalog{
        {
            {"vocab.txt", "vocab.txt", 93'939},
            {"decoder_joint-model.onnx", "decoder_joint-model.int8.onnx", 18'202'004},
            {"encoder-model.onnx", "encoder-model.int8.onnx", 652'183'999},
        },
        velnor::deployment::kModelBaseUrl,
        velnor::deployment::kModelHubUrl,
        platform::http::download_stall_rule(),
    };
    return catalog;
}

// A catalog with no files counts as present. Any missing file or size mismatch, smaller or larger,
// returns false.
bool present(const std::filesystem::path& dir, const Catalog& catalog) {
    for (const ModelFile& f : catalog.files) {
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(dir / f.local_name, ec);
        if (ec || size != f.size) return false;
    }
    return true;
}

std::filesystem::path optimized_dir(const std::filesystem::path& dir) {
    return dir / "optimized";
}

// The optimized directory is removed recursively, along with any other files inside it.
void purge(const std::filesystem::path& dir, const Catalog& catalog) {
    for (const ModelFile& f : catalog.files) {
        ::unlink((dir / f.local_name).c_str());
        ::unlink((dir / (f.local_name + ".part")).c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(optimized_dir(dir), ec);
}

void remove_partials(const std::filesystem::path& dir, const Catalog& catalog) {
    for (const ModelFile& f : catalog.files) ::unlink((dir / (f.local_name + ".part")).c_str());
}

}  // namespace model
