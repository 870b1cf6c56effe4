// The speech engine in a memory control group of the test's own: a process of its own (this test program
// again) loads the model and transcribes, under a limit the model's files and the sanitizer's own needs
// leave little room in. Built from the files themselves the model holds about 1.4 times their size in
// memory of its own, which the limits below do not give: the kernel would end that process. Built from
// its optimized copies it holds little more than its buffers; the weights are pages of the copies' file,
// which the kernel reads in, and drops again, as the limit requires.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/process/child.hpp"
#include "support/control_group.hpp"
#include "support/generated_model.hpp"
#include "support/temp_dir.hpp"
#include "transcribe/transcribe.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kGroupVariable = "VELNOR_TEST_MEMORY_GROUP";
constexpr const char* kModelVariable = "VELNOR_TEST_MEMORY_MODEL";
const fs::path kSmallModel = fs::path(VELNOR_FIXTURE_DIR) / "parakeet_small";
const char* const kFiles[] = {"vocab.txt", "decoder_joint-model.onnx", "encoder-model.onnx"};

model::Catalog catalog_of(const fs::path& dir) {
    model::Catalog catalog;
    for (const char* name : kFiles) catalog.files.push_back({name, name, fs::file_size(dir / name)});
    return catalog;
}

// The process in the group: enters it, loads and transcribes.
void run_in_group(const fs::path& group, const fs::path& model_dir) {
    {
        std::ofstream procs(group / "cgroup.procs");
        procs << ::getpid() << std::flush;
        ASSERT_TRUE(procs) << "could not enter " << group;
    }
    transcribe::Engine engine(catalog_of(model_dir));
    engine.load(model_dir, false, {});
    ASSERT_EQ(engine.state(), transcribe::ModelState::Ready);
    const std::string text = engine.transcribe(testsupport::repeated_speech(5 * 16000));
    EXPECT_FALSE(text.empty());
    std::printf("transcribed: %s\n", text.substr(0, 40).c_str());
    std::fflush(stdout);
}

// Out of the page cache, so that whoever reads them next has their pages counted.
void drop_cached(const fs::path& dir) {
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

TEST(MemoryLimit, TheModelLoadsAndTranscribesInLittleMoreThanItsFiles) {
    if (const char* group = std::getenv(kGroupVariable)) {
        run_in_group(group, std::getenv(kModelVariable));
        return;
    }
    struct Case {
        const char* what;
        bool copies_made_before;
        double limit_per_file_byte;  // besides 64 MiB for the runtime, the recogniser and the test program
    };
    const Case cases[] = {
        {"a later start, the optimized copies there", true, 0.75},
        {"the first start, the optimized copies made under the limit", false, 1.5},
    };
    for (const Case& c : cases) {
        auto made = testsupport::ControlGroup::make("memory");
        if (auto* why = std::get_if<std::string>(&made))
            GTEST_SKIP() << "no memory control group of our own: " << *why;
        const auto& group = *std::get<std::unique_ptr<testsupport::ControlGroup>>(made);

        testsupport::TempDir temp;
        const fs::path model_dir = temp / "model";
        fs::create_directories(model_dir);
        std::uintmax_t onnx_bytes = 0;
        for (const char* name : kFiles) {
            fs::copy_file(kSmallModel / name, model_dir / name);
            if (fs::path(name).extension() == ".onnx") onnx_bytes += fs::file_size(model_dir / name);
        }
        if (c.copies_made_before) {
            transcribe::Engine engine(catalog_of(model_dir));
            engine.load(model_dir, false, {});
            ASSERT_EQ(engine.state(), transcribe::ModelState::Ready) << c.what;
        }
        drop_cached(model_dir);
        const auto limit =
            static_cast<std::uintmax_t>(static_cast<double>(onnx_bytes) * c.limit_per_file_byte) +
            (64ULL << 20);
        ASSERT_TRUE(group.write(group.v2() ? "memory.max" : "memory.limit_in_bytes", std::to_string(limit)));
        if (!group.v2())
            group.write("memory.memsw.limit_in_bytes", std::to_string(limit));  // where swap counts

        // The sanitizer's quarantine keeps what was freed, a few hundred MiB, for its checks; not here.
        const char* asan = std::getenv("ASAN_OPTIONS");
        apptest::Child child("/proc/self/exe", {"--gtest_filter=MemoryLimit.*"},
                             {{kGroupVariable, group.dir().string()},
                              {kModelVariable, model_dir.string()},
                              {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=0"}});
        const auto code = child.wait_exit(600s);
        std::string output;
        for (const std::string& line : child.lines()) output += line + "\n";
        const auto kills = group.field(group.v2() ? "memory.events" : "memory.oom_control", "oom_kill");
        ASSERT_TRUE(code.has_value()) << c.what << ": still running after ten minutes\n" << output;
        EXPECT_EQ(*code, 0) << c.what << ": out-of-memory kills in the group: " << kills.value_or(-1)
                            << ", the limit " << (limit >> 20) << " MiB for " << (onnx_bytes >> 20)
                            << " MiB of model files\n"
                            << output;
        EXPECT_NE(output.find("transcribed: "), std::string::npos) << c.what << "\n" << output;
    }
}

}  // namespace
