// Several loads making the same optimized copies at once, as two processes over one model directory
// may: each gets a working recogniser, one copy of each file stays and nothing of the making is left.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fixture_files.hpp"
#include "support/temp_dir.hpp"
#include "tdt/parakeet_tdt.hpp"

namespace {

namespace fs = std::filesystem;

TEST(OptimizedCopies, LoadsMakingTheSameCopiesAtOnceEachGetOne) {
    testsupport::TempDir temp;
    const fs::path dir = temp / "model";
    fs::create_directories(dir);
    for (const char* name : {"vocab.txt", "encoder-model.onnx", "decoder_joint-model.onnx"}) {
        fs::copy_file(tdt_test::fixture("model") / name, dir / name);
    }
    tdtkit::execution::ModelConfig config;
    // All four loads share one store, so they race to make the same two copies.
    config.optimized_dir = dir / "optimized";
    // One intra-op thread per session keeps four loads from starting too many threads.
    config.intra_threads = 1;
    constexpr int kLoads = 4;
    std::vector<std::string> texts(kLoads);
    std::vector<std::string> errors(kLoads);
    {
        // jthread joins in its destructor, so leaving this block waits for every load to finish.
        std::vector<std::jthread> loads;
        for (int i = 0; i < kLoads; ++i) {
            // Each load writes only its own slot of texts and errors, so the threads need no lock.
            loads.emplace_back([&, i] {
                auto tdt = tdtkit::parakeet_tdt::ParakeetTDT::from_pretrained(dir, config);
                if (!tdt.ok()) {
                    errors[i] = tdt.error().display();
                    return;
                }
                // A load note means a load fell back to the plain files, which counts as a failure
                // here.
                if (!tdt->load_notes().empty()) errors[i] = tdt->load_notes().front();
                auto r = tdt->transcribe_samples(std::vector<float>(8000, 0.1F), 16000, 1, std::nullopt);
                texts[i] = r.ok() ? r->text : r.error().display();
            });
        }
    }
    for (int i = 0; i < kLoads; ++i) {
        EXPECT_EQ(errors[i], "") << "load " << i;
        // Every load must give the same text as the first one, whether it made its copies or
        // reused another load's.
        EXPECT_EQ(texts[i], texts[0]) << "load " << i;
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "optimized"))
        names.push_back(e.path().filename().string());
    ASSERT_EQ(names.size(), 2U) << names.front();
    // No ".making-" directory may remain: after the race each file has one finished copy and
    // nothing else.
    for (const std::string& name : names) EXPECT_NE(name.rfind(".making-", 0), 0U) << name;
}

}  // namespace
