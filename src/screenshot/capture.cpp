/*
 * Takes a whole-screen PNG by running an external capture tool and reading back the file it
 * writes. capture gets a unique temporary path from next_temp_path and has the command build an
 * argument list for it. It runs that list through run_tool, then reads the file into memory and
 * removes it. The temporary name joins the process id, the wall-clock nanoseconds and a sequence
 * number shared through tmp_png::SEQ.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>

#include "common/paths.hpp"
#include "screenshot/screenshot.hpp"

extern char** environ;

namespace screenshot {
namespace {

__extension__ using u128 = unsigned __int128;

std::string exit_status_text(int status) {
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
    return "status: " + std::to_string(status);
}

// Runs argv without a shell and waits; the error texts follow the capture tool's wording.
velnor::Status run_tool(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp searches PATH for argv[0]; a nonzero rc is itself the error number, not errno.
    int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (rc != 0) return velnor::Error{"screencapture: " + velnor::paths::system_error_text(rc)};
    int status = 0;
    // Retries waitpid when a signal interrupts it, so the child is reaped and its status read.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return velnor::Error{"screencapture: " + velnor::paths::system_error_text(errno)};
    }
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        return velnor::Error{"screencapture exited with " + exit_status_text(status)};
    }
    return {};
}

}  // namespace

std::vector<std::string> root_window_command(const std::filesystem::path& path) {
    return {"import", "-silent", "-window", "root", "png:" + path.string()};
}

std::filesystem::path next_temp_path() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    u128 nanos =
        since_epoch.count() < 0
            ? 0
            : static_cast<u128>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    uint64_t number = tmp_png::SEQ.fetch_add(1);
    std::string digits;
    // Digits are built by hand because std::to_string has no overload for unsigned __int128: for
    // 1234 the loop prepends 4, 3, 2 and then 1.
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(nanos % 10)));
        nanos /= 10;
    } while (nanos > 0);
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    // Falls back to /tmp when the system cannot name a temporary directory.
    if (ec) dir = "/tmp";
    return dir / ("velnor-screen-" + std::to_string(::getpid()) + "-" + digits + "-" +
                  std::to_string(number) + ".png");
}

velnor::Result<std::vector<uint8_t>> capture(const CaptureCommand& command) {
    std::filesystem::path path = next_temp_path();
    if (auto ran = run_tool(command(path)); !ran) return velnor::Error{ran.error()};
    std::ifstream in(path, std::ios::binary);
    if (!in) return velnor::Error{"read screenshot: " + velnor::paths::system_error_text(errno)};
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return velnor::Error{"read screenshot: " + velnor::paths::system_error_text(errno)};
    in.close();
    std::error_code ignored;
    // Removal errors are ignored, because the bytes have already been read.
    std::filesystem::remove(path, ignored);
    if (bytes.empty()) return velnor::Error{"screenshot was empty"};
    return bytes;
}

}  // namespace screenshot
