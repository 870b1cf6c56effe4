#include "tdt/optimized.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#else
#include <sys/auxv.h>
#endif

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <system_error>

#include "common/file_read.hpp"
#include "common/paths.hpp"
#include "common/unique_fd.hpp"
#include "common/write_all.hpp"
#include "tdt/unicode.hpp"

namespace tdtkit::optimized {
namespace {

namespace fs = std::filesystem;

constexpr const char* kModel = "model.onnx";
constexpr const char* kStamp = "stamp";
constexpr const char* kPlain = "plain.onnx";  // the first step's graph, removed once the copy is made
constexpr std::string_view kMaking = ".making-";

std::string hex(std::uint64_t value, int digits) {
    std::string out(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4)
        out[static_cast<std::size_t>(i)] = "0123456789abcdef"[value & 15];
    return out;
}

// The instruction sets the kernels choose their code and their repacked layouts by.
std::string processor_identity() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(0, &a, &b, &c, &d)) return "x86 without cpuid";
    const unsigned highest = a;
    std::string vendor;
    for (unsigned reg : {b, d, c}) {
        for (int i = 0; i < 4; ++i) vendor += static_cast<char>((reg >> (8 * i)) & 0xFF);
    }
    std::string text = "x86 " + vendor;
    __get_cpuid(1, &a, &b, &c, &d);  // b holds the core's own number: left out
    text += " 1:" + hex(a, 8) + "." + hex(c, 8) + "." + hex(d, 8);
    const bool os_saves_state = (c >> 27) & 1;
    if (highest >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        text += " 7:" + hex(b, 8) + "." + hex(c, 8) + "." + hex(d, 8);
        __cpuid_count(7, 1, a, b, c, d);
        text += " 7.1:" + hex(a, 8);
    }
    if (os_saves_state) {
        unsigned low = 0, high = 0;
        __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        text += " xcr0:" + hex((static_cast<std::uint64_t>(high) << 32) | low, 16);
    }
    return text;
#else
    return "hwcap " + hex(getauxval(AT_HWCAP), 16) + "." + hex(getauxval(AT_HWCAP2), 16);
#endif
}

std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t h = 14695981039346656037ULL;
    for (unsigned char ch : text) {
        h ^= ch;
        h *= 1099511628211ULL;
    }
    return h;
}

// Empty when it cannot be read.
std::string read_text(const fs::path& path) {
    return velnor::read_regular_file(path, 1 << 16).bytes.value_or(std::string());
}

std::string errno_text() {
    return velnor::paths::system_error_text(errno);
}

// Synced, then out of the page cache: pages the runtime wrote piece by piece read back slower through a
// mapping than pages the kernel reads in for it, by a third on the machines measured.
velnor::Status sync_and_drop(const fs::path& path) {
    velnor::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return velnor::error(path.filename().string() + ": " + errno_text());
    if (auto s = velnor::paths::full_sync(fd.get()); !s)
        return velnor::error(path.filename().string() + ": " + s.error());
    (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
    return fd.close();
}

velnor::Status write_synced(const fs::path& path, const std::string& text) {
    velnor::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return velnor::error(errno_text());
    if (auto s = velnor::write_all(fd.get(), text); !s) return s;
    if (auto s = velnor::paths::full_sync(fd.get()); !s) return s;
    return fd.close();
}

// Making a copy writes the first step's graph and weights, then the copy, about three times the model
// file; the disk keeps room for other things besides.
constexpr std::uintmax_t kSpareBytes = 256ULL << 20;

velnor::Status room_for(const fs::path& store, std::uintmax_t model_bytes) {
    struct statvfs fs_info {};
    if (::statvfs(store.c_str(), &fs_info) != 0) return velnor::error(errno_text());
    const std::uintmax_t free_bytes = static_cast<std::uintmax_t>(fs_info.f_bavail) * fs_info.f_frsize;
    const std::uintmax_t needed = 3 * model_bytes + kSpareBytes;
    if (free_bytes < needed) {
        return velnor::error("not enough free space: " + std::to_string(free_bytes >> 20) + " MiB free, " +
                             std::to_string(needed >> 20) + " MiB needed");
    }
    return {};
}

fs::path making_dir(const fs::path& store) {
    static std::atomic<unsigned> counter{0};
    return store / (std::string(kMaking) + std::to_string(::getpid()) + "-" + std::to_string(counter++));
}

// A directory another process left while making a copy, that process being gone.
bool abandoned(const std::string& name) {
    if (!name.starts_with(kMaking)) return false;
    const std::string rest = name.substr(kMaking.size());
    const long pid = std::strtol(rest.c_str(), nullptr, 10);
    if (pid <= 0) return true;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Copies of the same model file made for other stamps, and what dead makers left.
void remove_stale(const fs::path& store, const fs::path& model_file, const std::string& keep) {
    const std::string prefix = model_file.filename().string() + ".";
    std::error_code ec;
    for (fs::directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const bool other_copy = name != keep && name.starts_with(prefix) && name.size() == prefix.size() + 16;
        if (other_copy || abandoned(name)) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    }
}

velnor::Result<ort::Session> open_copy(const fs::path& entry, const std::string& stamp,
                                       const ort::SessionOptions& options) {
    if (read_text(entry / kStamp) != stamp) return velnor::error("the copy was made for another file");
    return ort::Session::from_file(entry / kModel, options);
}

velnor::Status make_copy(const fs::path& model_file, const fs::path& store, const fs::path& entry,
                         const std::string& stamp, const ort::SessionOptions& options) {
    std::error_code ec;
    fs::create_directories(store, ec);
    if (ec) return velnor::error(ec.message());
    const std::uintmax_t size = fs::file_size(model_file, ec);
    if (ec) return velnor::error(ec.message());
    if (auto s = room_for(store, size); !s) return s;
    const fs::path making = making_dir(store);
    fs::remove_all(making, ec);
    if (!fs::create_directory(making, ec))
        return velnor::error(ec ? ec.message() : "cannot make " + making.string());
    // Saved at the extended level at most: the layout level's rewrites, which depend on the processor,
    // are made again by each session built from the copy.
    ort::SessionOptions saving = options;
    if (!saving.graph_optimization || *saving.graph_optimization > ort::GraphOpt::Extended) {
        saving.graph_optimization = ort::GraphOpt::Extended;
    }
    const auto made = [&]() -> velnor::Status {
        // The weights as stored: the optimized graph without a second, repacked set in memory.
        ort::SessionOptions plain = saving;
        plain.prepack_weights = false;
        plain.save_optimized_to = making / kPlain;
        plain.save_prepacked_weights = false;
        if (auto s = ort::Session::from_file(model_file, plain); !s) return velnor::error(s.error());
        // That graph, its weights mapped from the first step's file, repacked and written beside them.
        ort::SessionOptions packed = saving;
        packed.prepack_weights = true;
        packed.save_optimized_to = making / kModel;
        packed.save_prepacked_weights = true;
        if (auto s = ort::Session::from_file(making / kPlain, packed); !s) return velnor::error(s.error());
        std::error_code removed;
        fs::remove(making / kPlain, removed);
        fs::remove(making / (std::string(kPlain) + ".data"), removed);
        for (const fs::path& written : {making / kModel, making / (std::string(kModel) + ".data")}) {
            std::error_code absent;
            if (written != making / kModel && !fs::exists(written, absent)) continue;  // no weight of 1 KiB
            if (auto s = sync_and_drop(written); !s) return s;
        }
        if (auto s = write_synced(making / kStamp, stamp); !s) return s;
        return velnor::paths::sync_dir(making);
    }();
#if defined(__GLIBC__)
    // The two sessions' weights went back to the allocator; give its free pages back to the system.
    malloc_trim(0);
#endif
    if (!made) {
        fs::remove_all(making, ec);
        return made;
    }
    if (::rename(making.c_str(), entry.c_str()) != 0) {
        const int why = errno;
        fs::remove_all(making, ec);
        // Another process put the same copy in place first.
        if ((why == EEXIST || why == ENOTEMPTY) && read_text(entry / kStamp) == stamp) return {};
        return velnor::error(velnor::paths::system_error_text(why));
    }
    (void)velnor::paths::sync_dir(store);
    return {};
}

std::string shown(const fs::path& path) {
    return unicode::to_valid_utf8(path.native());
}

}  // namespace

std::string stamp(const fs::path& model_file, const ort::SessionOptions& options) {
    struct stat info {};
    const bool known = ::stat(model_file.c_str(), &info) == 0;  // links followed
    std::ostringstream out;
    out << "copy 1\n"
        << "file " << model_file.filename().string() << "\n"
        << "size " << (known ? static_cast<long long>(info.st_size) : -1) << "\n"
        << "modified " << (known ? static_cast<long long>(info.st_mtim.tv_sec) : -1) << "."
        << (known ? static_cast<long long>(info.st_mtim.tv_nsec) : 0) << "\n"
        << "inode " << (known ? static_cast<unsigned long long>(info.st_dev) : 0) << ":"
        << (known ? static_cast<unsigned long long>(info.st_ino) : 0) << "\n"
        << "runtime " << ort::runtime_version() << "\n"
        << "processor " << processor_identity() << "\n"
        << "optimization "
        << (options.graph_optimization ? static_cast<int>(*options.graph_optimization) : -1) << "\n";
    return out.str();
}

std::string entry_name(const fs::path& model_file, const std::string& stamp) {
    return model_file.filename().string() + "." + hex(fnv1a(stamp), 16);
}

Result<Opened> open_session(const fs::path& model_file, const fs::path& store,
                            const ort::SessionOptions& options) {
    const std::string text = stamp(model_file, options);
    const std::string name = entry_name(model_file, text);
    const fs::path entry = store / name;
    std::string why;
    std::error_code ec;
    if (fs::exists(entry, ec)) {
        velnor::Result<ort::Session> session = open_copy(entry, text, options);
        if (session) {
            remove_stale(store, model_file, name);
            return Opened{std::move(session).value(), std::nullopt};
        }
        // Damaged, or made for another file under a name that happens to match: made again.
        fs::remove_all(entry, ec);
    }
    if (velnor::Status made = make_copy(model_file, store, entry, text, options); !made) {
        why = made.error();
    } else if (velnor::Result<ort::Session> session = open_copy(entry, text, options); !session) {
        why = session.error();
        fs::remove_all(entry, ec);
    } else {
        remove_stale(store, model_file, name);
        return Opened{std::move(session).value(), std::nullopt};
    }
    ::rmdir(store.c_str());  // only when nothing is in it
    velnor::Result<ort::Session> direct = ort::Session::from_file(model_file, options);
    if (!direct) return Error::ort(direct.error());
    return Opened{std::move(direct).value(), "could not keep an optimized copy of " +
                                                 model_file.filename().string() + " in " + shown(store) +
                                                 " (" + why + "); built from the file itself"};
}

}  // namespace tdtkit::optimized
