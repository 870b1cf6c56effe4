// The program in a memory control group of the test's own, with every process it starts: it loads a
// large model and a dictation is transcribed and typed into another client, the model given little more
// than its files. Its first start reads the model files whole once to make its optimized copies; a later
// start maps the weights from the copies, pages the kernel drops and reads again under the limit. A
// program holding the weights in memory of its own (1.2 times the files here, under the sanitizer) is
// ended by the kernel while loading under the later start's limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/process/child.hpp"
#include "support/control_group.hpp"
// After the project headers: the X11 headers it brings define macros such as Status.
#include "app/process/app_fixture.hpp"
#include "support/wait.hpp"
#include "support/x11/x11_test_support.hpp"

namespace {

using namespace apptest;

const char* const kOnnxFiles[] = {"encoder-model.onnx", "decoder_joint-model.onnx"};

std::string limit_file(const testsupport::ControlGroup& g) {
    return g.v2() ? "memory.max" : "memory.limit_in_bytes";
}

std::uintmax_t group_peak(const testsupport::ControlGroup& g) {
    return std::stoull(g.read(g.v2() ? "memory.peak" : "memory.max_usage_in_bytes"));
}

// Out of the page cache, so that the program's reading it again is charged to its group.
void drop_cached(const fs::path& path) {
    if (fs::is_directory(path)) {
        for (const auto& e : fs::directory_iterator(path)) drop_cached(e.path());
        return;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

class MemoryLimit : public AppProcess {
  protected:
    // The program, started in `group` by a shell that enters it and then becomes the program.
    std::unique_ptr<apptest::Child> launch_in(const testsupport::ControlGroup& group) {
        return std::make_unique<apptest::Child>(
            "/bin/sh",
            std::vector<std::string>{"-c", "echo $$ > \"$1\" && exec \"$2\" --start-minimized", "sh",
                                     (group.dir() / "cgroup.procs").string(), VELNOR_TEST_APP},
            env_);
    }

    // Starts the program in `group`, waits for the model, dictates and waits for typed text.
    void dictate_typed(const testsupport::ControlGroup& group, const fs::path& tone,
                       const std::string& what) {
        const auto entry = typing_target();
        ASSERT_TRUE(entry->wait_line([](const std::string& l) { return l == "ready"; }, kLimit)) << what;
        auto app = launch_in(group);
        const auto kills = [&] {
            return group.field(group.v2() ? "memory.events" : "memory.oom_control", "oom_kill");
        };
        // Making the copies of a large model under the sanitizer takes minutes; a program the kernel
        // ended says nothing more.
        ASSERT_TRUE(testsupport::wait_until(
            [&] { return count_reports(*app, "index", "model") > 0 || !app->running(); }, 15min, 50ms))
            << what << "\n"
            << output(*app);
        ASSERT_EQ(report(*app, "index", "model", 1s), Json("ready"))
            << what << ": out-of-memory kills in the group: " << kills().value_or(-1) << "\n"
            << output(*app);
        apptest::Child player("/usr/bin/paplay", {tone.string()}, {});
        x11test::FakeInput keys;
        ASSERT_TRUE(keys.ok());
        ASSERT_NO_FATAL_FAILURE(dictate_heard(*app, keys, 1s));
        EXPECT_TRUE(entry->wait_line(
            [](const std::string& l) { return l.size() > 5 && l.starts_with("text "); }, 5min))
            << what << ": out-of-memory kills in the group: " << kills().value_or(-1) << "\n"
            << output(*app);
        EXPECT_TRUE(app->running()) << what << "\n" << output(*app);
        EXPECT_EQ(kills().value_or(0), 0) << what;
    }
};

TEST_F(MemoryLimit, TheModelLoadsAndADictationIsTypedUnderTheLimit) {
    const fs::path tone = make_tone();
    // The sanitizer's quarantine keeps what was freed, a few hundred MiB, for its checks; not here.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env_["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=0";
    // The program's own needs: its peak with the small generated model, in a group without a limit.
    std::uintmax_t own = 0;
    {
        auto made = testsupport::ControlGroup::make("memory");
        if (auto* why = std::get_if<std::string>(&made))
            GTEST_SKIP() << "no memory control group of our own: " << *why;
        const auto& group = *std::get<std::unique_ptr<testsupport::ControlGroup>>(made);
        ASSERT_NO_FATAL_FAILURE(dictate_typed(group, tone, "the small generated model, no limit"));
        own = group_peak(group);
    }

    const fs::path model = root_ / "model";
    fs::create_directories(model);
    std::uintmax_t onnx_bytes = 0;
    const fs::path fixture = fs::path(VELNOR_FIXTURE_DIR) / "parakeet_small";
    for (const char* name : {"vocab.txt", "encoder-model.onnx", "decoder_joint-model.onnx"})
        fs::create_symlink(fixture / name, model / name);
    for (const char* name : kOnnxFiles) onnx_bytes += fs::file_size(fixture / name);
    env_["VELNOR_MODEL_DIR"] = model.string();

    struct Case {
        const char* what;
        double limit_per_file_byte;  // over the program's own peak with the small model
    };
    const Case cases[] = {
        // About what 1 GiB leaves the published files (639 MiB) beside the release program's own peak.
        {"the first start, its optimized copies made under the limit", 1.2},
        {"a later start, from the copies the first made", 0.6},
    };
    for (const auto& [what, limit_per_file_byte] : cases) {
        const auto limit =
            own + static_cast<std::uintmax_t>(limit_per_file_byte * static_cast<double>(onnx_bytes));
        auto made = testsupport::ControlGroup::make("memory");
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<testsupport::ControlGroup>>(made));
        const auto& group = *std::get<std::unique_ptr<testsupport::ControlGroup>>(made);
        ASSERT_TRUE(group.write(limit_file(group), std::to_string(limit)));
        if (!group.v2())
            group.write("memory.memsw.limit_in_bytes", std::to_string(limit));  // where swap counts
        for (const char* name : kOnnxFiles) drop_cached(fixture / name);
        if (fs::exists(model / "optimized")) drop_cached(model / "optimized");
        SCOPED_TRACE(std::string(what) + ": the limit " + std::to_string(limit >> 20) +
                     " MiB, the program's own " + std::to_string(own >> 20) + " MiB, the model files " +
                     std::to_string(onnx_bytes >> 20) + " MiB");
        ASSERT_NO_FATAL_FAILURE(dictate_typed(group, tone, what));
    }
}

}  // namespace
