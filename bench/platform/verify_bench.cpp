// The update package's signature check in both forms on a large package: wall time and peak resident
// memory above idle, each run in a process of its own. The check reads the package in blocks, so its
// memory stays far below the package's size whichever the form.
//   updater_verify_bench [MiB]   prints "{form} verify: {s} s, peak+ {MB} MB, package {MB} MB"
#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/linux/updater/minisign.hpp"

namespace {

namespace fs = std::filesystem;
namespace minisign = platform::minisign;

long status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(key);
    while (std::getline(in, line)) {
        if (line.compare(0, n, key) == 0) return std::stol(line.substr(n + 1));
    }
    return 0;
}

// A package of random bytes, written in blocks.
void write_package(const fs::path& path, std::size_t mib) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 random(5);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    for (std::size_t i = 0; i < mib; ++i) {
        for (auto& word : block) word = random();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
}

// Signs as minisign does: the package itself (legacy) or its BLAKE2b-512 digest (prehashed), then the
// signature and trusted comment.
minisign::Signature sign(const fs::path& path, bool prehashed, const unsigned char* secret,
                         const minisign::PublicKey& key) {
    minisign::Signature sig;
    sig.prehashed = prehashed;
    sig.key_id = key.key_id;
    sig.trusted_comment = "velnor 0.2.17";
    const int fd = ::open(path.c_str(), O_RDONLY);
    const auto size = static_cast<std::size_t>(fs::file_size(path));
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    const auto* bytes = static_cast<const unsigned char*>(mapped);
    if (prehashed) {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, bytes, size, nullptr, 0);
        crypto_sign_detached(sig.signature.data(), nullptr, digest, sizeof digest, secret);
    } else {
        crypto_sign_detached(sig.signature.data(), nullptr, bytes, size, secret);
    }
    ::munmap(mapped, size);
    ::close(fd);
    std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    crypto_sign_detached(sig.global_signature.data(), nullptr, global.data(), global.size(), secret);
    return sig;
}

struct Run {
    bool ok = false;
    double seconds = 0;
    double peak_mb = 0;
};

// The check in a child process: "ok seconds idle_kb peak_kb" on a pipe.
Run check_in_child(const minisign::PublicKey& key, const minisign::Signature& sig, const fs::path& path) {
    int out[2];
    if (::pipe(out) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        std::ofstream("/proc/self/clear_refs") << "5";
        const long idle = status_kb("VmHWM:");
        const auto start = std::chrono::steady_clock::now();
        const bool ok = static_cast<bool>(minisign::verify_file(key, sig, path));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::string line = std::to_string(ok) + " " + std::to_string(seconds) + " " + std::to_string(idle) +
                                 " " + std::to_string(status_kb("VmHWM:")) + "\n";
        const ssize_t written = ::write(out[1], line.data(), line.size());
        ::_exit(written == static_cast<ssize_t>(line.size()) ? 0 : 1);
    }
    ::close(out[1]);
    char text[256] = {};
    const ssize_t n = ::read(out[0], text, sizeof text - 1);
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    Run run;
    int ok = 0;
    double idle = 0, peak = 0;
    if (n > 0 && std::sscanf(text, "%d %lf %lf %lf", &ok, &run.seconds, &idle, &peak) == 4) {
        run.ok = ok == 1;
        run.peak_mb = (peak - idle) / 1024.0;
    }
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
    if (sodium_init() < 0) return 1;
    const fs::path dir = fs::temp_directory_path() / ("velnor-verify-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path package = dir / "velnor";
    write_package(package, mib);
    minisign::PublicKey key;
    key.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
    unsigned char secret[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(key.key.data(), secret);
    int status = 0;
    for (const bool prehashed : {false, true}) {
        const Run run = check_in_child(key, sign(package, prehashed, secret, key), package);
        if (!run.ok) status = 1;
        std::printf("%s verify: %.3f s, peak+ %.2f MB, package %.1f MB%s\n", prehashed ? "prehashed" : "legacy",
                    run.seconds, run.peak_mb, static_cast<double>(mib) * 1.048576, run.ok ? "" : " (FAILED)");
    }
    fs::remove_all(dir);
    return status;
}
