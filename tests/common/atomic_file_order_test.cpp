// The order of the system calls that make an atomic write durable: the data is synced before the
// rename, and the directory after it. This program's own fsync and rename stand in front of the C
// library's, note each call and hand it on.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/atomic_file.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Records the fsync and rename calls made by velnor's atomic-write functions and checks that the
// data is synced, then renamed, then the directory is synced. The fsync and rename defined here
// take the place of the C library's in this program. Each finds the next definition with
// dlsym(RTLD_NEXT) and, while the shared Trace is on, appends one line per call before passing it
// on; an fsync of failing_sync's path answers EIO instead. traced resets the Trace, runs the given
// code and turns tracing off, so setup writes outside it go unrecorded. fsync names its file
// through /proc/self/fd and adds the size of regular files.
struct Trace {
    bool on = false;
    std::vector<std::string> calls;
    std::string failing_sync;  // an fsync of this path answers EIO
};

Trace& trace() {
    static Trace t;
    return t;
}

// readlink does not end the text with a null, so the returned length sizes the string; a failed
// lookup yields "?".
std::string path_of(int fd) {
    char target[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    return n < 0 ? "?" : std::string(target, static_cast<std::size_t>(n));
}

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
    // The next definition is looked up once, on the first call, and kept for later calls.
    static const auto real = next<int (*)(int)>("fsync");
    if (trace().on) {
        struct stat st {};
        ::fstat(fd, &st);
        const std::string path = path_of(fd);
        trace().calls.push_back("fsync " + path +
                                (S_ISREG(st.st_mode) ? " (" + std::to_string(st.st_size) + " bytes)" : ""));
        // The failing path returns EIO without reaching the real fsync.
        if (path == trace().failing_sync) {
            errno = EIO;
            return -1;
        }
    }
    return real(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    if (trace().on) trace().calls.push_back(std::string("rename ") + from + " -> " + to);
    return real(from, to);
}

namespace {

class AtomicWriteOrder : public ::testing::Test {
  protected:
    testsupport::TempDir scratch;
    // Canonical, so the directory matches the paths that /proc resolves in path_of.
    const fs::path dir = fs::canonical(scratch.path());

    std::vector<std::string> traced(const std::function<void()>& run, std::string failing_sync = {}) {
        // Starts a fresh record, optionally with a path whose fsync fails, and stops tracing once
        // run returns.
        trace() = Trace{true, {}, std::move(failing_sync)};
        run();
        trace().on = false;
        return trace().calls;
    }
};

TEST_F(AtomicWriteOrder, DataIsSyncedBeforeTheRenameAndTheDirectoryAfterIt) {
    const std::string d = dir.string();
    struct Case {
        const char* what;
        std::function<void()> write;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"the whole content",
         [&] { ASSERT_TRUE(velnor::write_atomic(dir / "clips.json", std::string_view("12345"))); },
         {"fsync " + d + "/clips.tmp (5 bytes)", "rename " + d + "/clips.tmp -> " + d + "/clips.json",
          "fsync " + d}},
        {"a sibling of the caller's naming",
         [&] {
             ASSERT_TRUE(
                 velnor::write_atomic(dir / "settings.json", dir / "settings.json.tmp.1.0", "{}", 0600));
         },
         {"fsync " + d + "/settings.json.tmp.1.0 (2 bytes)",
          "rename " + d + "/settings.json.tmp.1.0 -> " + d + "/settings.json", "fsync " + d}},
        {"piece by piece, a header written last",
         [&] {
             auto file = velnor::AtomicFile::create(dir / "r1.wav");
             ASSERT_TRUE(file);
             const std::uint8_t body[] = {1, 2, 3, 4, 5, 6};
             const std::uint8_t header[] = {9, 9};
             ASSERT_TRUE(file->write(body));
             // The header overwrites the first two bytes, so the synced file is still 6 bytes.
             ASSERT_TRUE(file->write_at(0, header));
             ASSERT_TRUE(file->commit());
         },
         {"fsync " + d + "/r1.tmp (6 bytes)", "rename " + d + "/r1.tmp -> " + d + "/r1.wav", "fsync " + d}},
        {"a file written and synced before",
         [&] {
             ASSERT_TRUE(velnor::write_atomic(dir / "model.part", std::string_view("x")));
             // Drops the calls of the earlier write, leaving only rename_durably's: no data sync,
             // just the rename and the directory sync.
             trace().calls.clear();
             ASSERT_TRUE(velnor::rename_durably(dir / "model.part", dir / "model.onnx"));
         },
         {"rename " + d + "/model.part -> " + d + "/model.onnx", "fsync " + d}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(traced(c.write), c.calls);
    }
}

TEST_F(AtomicWriteOrder, FailedDataSyncRenamesNothing) {
    ASSERT_TRUE(velnor::write_atomic(dir / "clips.json", std::string_view("old")));
    velnor::Status written;
    const auto calls =
        traced([&] { written = velnor::write_atomic(dir / "clips.json", std::string_view("new")); },
               (dir / "clips.tmp").string());
    ASSERT_FALSE(written);
    // The message is the C library's text for EIO.
    EXPECT_EQ(written.error(), "Input/output error");
    // After the failed data sync nothing further is called: no rename and no directory sync.
    EXPECT_EQ(calls, std::vector<std::string>{"fsync " + (dir / "clips.tmp").string() + " (3 bytes)"});
    EXPECT_EQ(testsupport::read_bytes(dir / "clips.json"), "old");
    // The old content survives, and no temporary file is left behind.
    EXPECT_FALSE(fs::exists(dir / "clips.tmp"));
}

}  // namespace
