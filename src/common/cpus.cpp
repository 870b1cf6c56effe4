/*
 * Works out how many CPUs the process can use: the affinity mask's count, lowered to the floor of
 * the tightest CFS quota found among its control groups, but never below one. cgroup_quota parses
 * the process's cgroup list and the mount table, maps each relevant hierarchy path to a directory
 * under the matching cgroup v1 cpu or cgroup v2 mount, and walks from there up to the mount's top
 * reading quota files, keeping the lowest ratio of quota to period. Unreadable or malformed quota
 * files count as no limit.
 */
#include "common/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/file_read.hpp"

namespace velnor::cpus {
namespace {

namespace fs = std::filesystem;

// Empty when it cannot be read.
std::string read_text(const fs::path& path) {
    // Reads at most 1 MiB; a missing or unreadable file yields an empty string, which parses as
    // one empty line and so as nothing.
    return velnor::read_regular_file(path, 1 << 20).bytes.value_or(std::string());
}

std::vector<std::string> split(std::string_view text, char by) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(by, start);
        // Empty parts are kept: "a,,b" gives "a", "", "b", and a trailing newline leaves an empty
        // last line.
        parts.emplace_back(text.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

bool has(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Mount points in mountinfo write a space, tab, line feed and backslash as octal escapes.
std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto octal = [&](std::size_t at) {
            return at < text.size() && text[at] >= '0' && text[at] <= '7';
        };
        // Each escape is a backslash and three octal digits, so "\040" becomes a space (4 × 8 =
        // 32).
        if (text[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out +=
                static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

struct Mount {
    std::string root;   // the part of the hierarchy mounted
    std::string point;  // where
    std::string type;
    std::vector<std::string> options;  // the super options (for cgroup v1, its controllers among them)
};

std::vector<Mount> cgroup_mounts(std::string_view mountinfo) {
    std::vector<Mount> mounts;
    for (const std::string& line : split(mountinfo, '\n')) {
        // The " - " separator splits the fixed fields from those after the variable list of
        // optional fields, so only the first five on the left are read and the optional ones are
        // ignored.
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream left(line.substr(0, dash));
        std::istringstream right(line.substr(dash + 3));
        std::string id, parent, device, root, point, type, source, options;
        // Lines with too few fields on either side are skipped.
        if (!(left >> id >> parent >> device >> root >> point) || !(right >> type >> source >> options))
            continue;
        if (type != "cgroup" && type != "cgroup2") continue;
        mounts.push_back({unescape(root), unescape(point), type, split(options, ',')});
    }
    return mounts;
}

// The group's directory: its path in the hierarchy, seen through the mount of that hierarchy's part.
fs::path group_dir(const Mount& mount, const std::string& path, const fs::path& root) {
    fs::path inner;
    // A mount of the hierarchy's root sees every group by its full path; a mount of a subtree such
    // as "/docker/abc" sees "/docker/abc/sub" as "sub".
    if (mount.root == "/") {
        inner = fs::path(path).relative_path();
    } else if (path == mount.root || path.starts_with(mount.root + "/")) {
        inner = fs::path(path.substr(mount.root.size())).relative_path();
    }  // else the group lies outside what is mounted: the mount's own top is the nearest we can see
    fs::path dir = root / fs::path(mount.point).relative_path();
    inner = inner.lexically_normal();
    // A path that normalises to nothing or climbs above the mount with ".." is clipped to the
    // mount's top.
    if (!inner.empty() && inner != "." && *inner.begin() != "..") dir /= inner;
    return dir;
}

std::optional<double> v1_quota(const fs::path& dir) {
    double quota = 0;
    double period = 0;
    if (!(std::istringstream(read_text(dir / "cpu.cfs_quota_us")) >> quota) ||
        !(std::istringstream(read_text(dir / "cpu.cfs_period_us")) >> period) || quota <= 0 || period <= 0) {
        return std::nullopt;
    }
    return quota / period;
}

std::optional<double> v2_quota(const fs::path& dir) {
    std::istringstream in(read_text(dir / "cpu.max"));
    std::string quota;
    double period = 0;
    // cpu.max holds "quota period": "max 100000" means unlimited, "50000 100000" gives 0.5.
    if (!(in >> quota >> period) || quota == "max" || period <= 0) return std::nullopt;
    double value = 0;
    if (!(std::istringstream(quota) >> value) || value <= 0) return std::nullopt;
    return value / period;
}

// The lowest quota from the group up to the top of its mount.
std::optional<double> lowest_along(fs::path dir, const fs::path& top,
                                   std::optional<double> (*quota_of)(const fs::path&)) {
    std::optional<double> lowest;
    for (;;) {
        if (const auto q = quota_of(dir); q && (!lowest || *q < *lowest)) lowest = q;
        // Stops at the mount's top, or at the file system root if the walk never meets it.
        if (dir == top || !dir.has_relative_path() || dir.parent_path() == dir) return lowest;
        dir = dir.parent_path();
    }
}

unsigned affinity_count() {
    // Tries masks for 1024, 2048 and so on up to 65536 CPUs; EINVAL means the kernel's mask is
    // larger than the buffer, so only that error moves on to a bigger one.
    for (int size = 1024; size <= (1 << 16); size *= 2) {
        cpu_set_t* set = CPU_ALLOC(size);
        if (set == nullptr) break;
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        const int got = sched_getaffinity(0, bytes, set);
        const int count = got == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (got == 0 && count > 0) return static_cast<unsigned>(count);
        if (got != 0 && errno != EINVAL) break;
    }
    // Reached when no attempt gave a positive count; hardware_concurrency may report 0, hence the
    // lower bound of one.
    return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace

std::optional<double> cgroup_quota(std::string_view proc_cgroup, std::string_view mountinfo,
                                   const fs::path& root) {
    const std::vector<Mount> mounts = cgroup_mounts(mountinfo);
    std::optional<double> lowest;
    const auto take = [&lowest](std::optional<double> q) {
        if (q && (!lowest || *q < *lowest)) lowest = q;
    };
    for (const std::string& line : split(proc_cgroup, '\n')) {
        const std::vector<std::string> fields = split(line, ':');
        if (fields.size() < 3) continue;
        // The path may itself hold colons.
        const std::string path = line.substr(fields[0].size() + fields[1].size() + 2);
        // The unified hierarchy appears as "0::path", with id 0 and no controllers.
        const bool unified = fields[0] == "0" && fields[1].empty();
        const bool cpu_v1 = has(split(fields[1], ','), "cpu");
        for (const Mount& mount : mounts) {
            const fs::path top = root / fs::path(mount.point).relative_path();
            if (unified && mount.type == "cgroup2") {
                take(lowest_along(group_dir(mount, path, root), top, v2_quota));
            } else if (cpu_v1 && mount.type == "cgroup" && has(mount.options, "cpu")) {
                take(lowest_along(group_dir(mount, path, root), top, v1_quota));
            }
        }
    }
    return lowest;
}

unsigned usable() {
    unsigned count = affinity_count();
    const auto quota = cgroup_quota(read_text("/proc/self/cgroup"), read_text("/proc/self/mountinfo"));
    // A fractional quota rounds down, and a quota under one CPU still leaves one: 1.5 gives 1, and
    // 0.5 gives 1 too.
    if (quota) count = std::min(count, std::max(1U, static_cast<unsigned>(std::floor(*quota))));
    return count;
}

}  // namespace velnor::cpus
