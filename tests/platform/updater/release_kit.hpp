// Release material made the way a release is made: keys and signatures from the minisign tool, and a
// manifest pointing at a package on the test's HTTP server.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/linux/updater/manifest.hpp"
#include "platform/linux/updater/minisign.hpp"
#include "support/temp_dir.hpp"

namespace updatetest {

// Runs a program with its output discarded; its exit status, or -1.
inline int run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string base64(const std::string& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        unsigned v = 0;
        for (std::size_t k = 0; k < 3; ++k)
            v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; ++k) out.push_back(k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=');
    }
    return out;
}

// A key pair in `dir` named `name`.pub / `name`.sec.
struct KeyPair {
    std::filesystem::path pub, sec;
    // The configured form: Base64 of the public-key file.
    std::string configured() const { return base64(testsupport::read_bytes(pub)); }
};

inline KeyPair make_key(const std::filesystem::path& dir, const std::string& name) {
    KeyPair key{dir / (name + ".pub"), dir / (name + ".sec")};
    const int status = run({"minisign", "-G", "-W", "-f", "-p", key.pub.string(), "-s", key.sec.string()});
    if (status != 0) throw std::runtime_error("minisign -G failed");
    return key;
}

// The signature file's text for `file`; `legacy` makes the plain (not prehashed) form. The trusted comment
// names the version the signature vouches for, as a release's does.
inline std::string sign(const KeyPair& key, const std::filesystem::path& file, bool legacy = false,
                        const std::string& trusted = "velnor 0.2.17") {
    const std::filesystem::path sig = file.string() + (legacy ? ".legacy.minisig" : ".minisig");
    std::vector<std::string> argv{"minisign", "-S",         "-s", key.sec.string(), "-m", file.string(),
                                  "-x",       sig.string(), "-t", trusted};
    if (legacy) argv.insert(argv.begin() + 2, "-l");
    if (run(argv) != 0) throw std::runtime_error("minisign -S failed");
    return testsupport::read_bytes(sig);
}

inline std::string manifest(const std::string& version, const std::string& url,
                            const std::string& signature_file) {
    return R"({"version": ")" + version +
           R"(", "notes": "Fixes.", "pub_date": "2026-12-01T00:00:00Z", "platforms": {")" +
           platform::manifest::platform_key() + R"(": {"url": ")" + url + R"(", "signature": ")" +
           base64(signature_file) + R"("}, "other-os": {"url": "x", "signature": "y"}}})";
}

}  // namespace updatetest
