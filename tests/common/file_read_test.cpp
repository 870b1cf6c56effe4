/*
 * Checks read_regular_file with a 64-byte bound. Each kind of entry is made at one path in a fresh
 * directory, and the bytes, failure kind and error text are compared. A second test reads a file
 * with no permission bits from a thread that, when running as root, first drops its file-system
 * identity.
 */
#include "common/file_read.hpp"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using velnor::ReadFailure;

// Binary mode keeps the bytes as given, and the temporary stream closes at the end of the
// statement, so the file is complete before any read.
void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Whatever stands at the path, the read answers at once: a FIFO without a writer, a device behind a
// link and a socket are not files to read, and nothing bigger than the bound is taken.
TEST(ReadRegularFile, TakesOnlyRegularFilesWithinTheBound) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::optional<std::string> bytes;
        // This is compared only when no bytes are expected; cases that read successfully set
        // Missing, which is never checked.
        ReadFailure failure;
    };
    const Case cases[] = {
        {"regular file", [](const fs::path& p) { write(p, "{\"a\":1}"); }, "{\"a\":1}", ReadFailure::Missing},
        {"empty file", [](const fs::path& p) { write(p, ""); }, "", ReadFailure::Missing},
        {"at the bound", [](const fs::path& p) { write(p, std::string(64, 'x')); }, std::string(64, 'x'),
         ReadFailure::Missing},
        {"link to a regular file",
         [](const fs::path& p) {
             // The target is written before the link, so the link resolves to a regular file that
             // is read through it.
             write(p.string() + ".target", "linked");
             fs::create_symlink(p.string() + ".target", p);
         },
         "linked", ReadFailure::Missing},
        {"nothing there", [](const fs::path&) {}, std::nullopt, ReadFailure::Missing},
        {"one byte over", [](const fs::path& p) { write(p, std::string(65, 'x')); }, std::nullopt,
         ReadFailure::TooLarge},
        {"sparse gigabyte",
         [](const fs::path& p) {
             write(p, "");
             // Resizing an empty file gives a sparse file whose size, 1 << 30 = 1073741824 bytes,
             // is far past 64 while it takes almost no disk.
             fs::resize_file(p, std::uintmax_t{1} << 30);
         },
         std::nullopt, ReadFailure::TooLarge},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }, std::nullopt,
         ReadFailure::NotRegular},
        {"FIFO without a writer", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         std::nullopt, ReadFailure::NotRegular},
        {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, std::nullopt,
         ReadFailure::NotRegular},
        {"link to /dev/urandom", [](const fs::path& p) { fs::create_symlink("/dev/urandom", p); },
         std::nullopt, ReadFailure::NotRegular},
        {"socket",
         [](const fs::path& p) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             // The zeroed address and the copy length one short of sun_path keep the path
             // NUL-terminated, and after close the socket's entry stays at the path.
             std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
             ::close(fd);
         },
         std::nullopt, ReadFailure::NotRegular},
        {"dangling link", [](const fs::path& p) { fs::create_symlink("/nonexistent/velnor", p); },
         std::nullopt, ReadFailure::Missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const fs::path path = dir.path() / "file";
        c.make(path);
        const velnor::FileRead read = velnor::read_regular_file(path, 64);
        EXPECT_EQ(read.bytes, c.bytes);
        if (!c.bytes) {
            EXPECT_EQ(read.failure, c.failure);
        }
        if (c.failure == ReadFailure::TooLarge) {
            EXPECT_EQ(read.error, "larger than 64 bytes");
        }
    }
}

TEST(ReadRegularFile, AnUnreadableFileFailsWithTheSystemText) {
    testsupport::TempDir dir;
    const fs::path path = dir.path() / "locked";
    write(path, "x");
    fs::permissions(path, fs::perms::none);
    velnor::FileRead read;
    // Root ignores permission bits; a thread whose file-system identity is "nobody" does not.
    std::thread reader([&] {
        if (::geteuid() == 0) ::setfsuid(65534);
        // Only this thread's file-system identity changes, so the main thread keeps root's for
        // later tests.
        read = velnor::read_regular_file(path, 64);
    });
    // The join orders the thread's write of read before the checks below.
    reader.join();
    EXPECT_FALSE(read.bytes);
    EXPECT_EQ(read.failure, ReadFailure::Failed);
    EXPECT_EQ(read.error, "Permission denied");
}

}  // namespace
