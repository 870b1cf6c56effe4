/*
 * Checks the CPU count in two ways. cgroup_quota gets text in the form of /proc/<pid>/cgroup and
 * mountinfo, with every file read under a temporary root. It must give the tightest quota in CPUs
 * along the group's path, or none when no limit is set or readable. usable() is asked in forked
 * children that first narrow their affinity mask or join a real control group, so the test process
 * keeps its own CPUs and group.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/cpus.hpp"
#include "support/control_group.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::write_file;

// In these mountinfo lines the fourth field is the mount's root within the hierarchy and the fifth
// is its mount point. The words after " - " give the type and options, and a v1 mount lists its
// controllers there.
constexpr const char* kV1Mounts =
    "30 25 0:26 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid - cgroup cgroup rw,cpu,cpuacct\n"
    "31 25 0:27 / /sys/fs/cgroup/memory rw,nosuid - cgroup cgroup rw,memory\n";
constexpr const char* kV2Mounts = "29 25 0:25 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";

// The quota a made-up hierarchy under a temporary root gives.
TEST(CpuQuota, ReadFromTheGroupsAlongThePath) {
    struct Case {
        const char* what;
        const char* cgroup;
        const char* mounts;
        std::vector<std::pair<std::string, std::string>> files;  // under the root
        std::optional<double> quota;
    };
    const std::string v1 = "sys/fs/cgroup/cpu,cpuacct";
    // Worked cases: 150000 over 100000 is 1.5. Under "/a/b" the group's 4.0 and the parent's 0.5
    // give 0.5. A mount rooted at "/docker/abc" maps that group to the mount point itself. With
    // both hierarchies, 3.0 and 1.2 give 1.2. A group named only under the memory controller is
    // not read for CPU.
    const std::vector<Case> cases = {
        {"v1 without a limit",
         "4:cpu,cpuacct:/app\n",
         kV1Mounts,
         {{v1 + "/app/cpu.cfs_quota_us", "-1\n"}, {v1 + "/app/cpu.cfs_period_us", "100000\n"}},
         std::nullopt},
        {"v1, one and a half CPUs",
         "4:cpu,cpuacct:/app\n",
         kV1Mounts,
         {{v1 + "/app/cpu.cfs_quota_us", "150000\n"}, {v1 + "/app/cpu.cfs_period_us", "100000\n"}},
         1.5},
        {"v1, a parent's lower limit holds",
         "4:cpu,cpuacct:/a/b\n",
         kV1Mounts,
         {{v1 + "/a/b/cpu.cfs_quota_us", "400000"},
          {v1 + "/a/b/cpu.cfs_period_us", "100000"},
          {v1 + "/a/cpu.cfs_quota_us", "50000"},
          {v1 + "/a/cpu.cfs_period_us", "100000"},
          {v1 + "/cpu.cfs_quota_us", "-1"},
          {v1 + "/cpu.cfs_period_us", "100000"}},
         0.5},
        {"v1, only the memory controller names the group",
         "4:memory:/app\n",
         kV1Mounts,
         {{v1 + "/app/cpu.cfs_quota_us", "100000"}, {v1 + "/app/cpu.cfs_period_us", "100000"}},
         std::nullopt},
        {"v2 without a limit",
         "0::/user.slice/app\n",
         kV2Mounts,
         {{"sys/fs/cgroup/user.slice/app/cpu.max", "max 100000\n"}},
         std::nullopt},
        {"v2, two CPUs above the group",
         "0::/user.slice/app\n",
         kV2Mounts,
         {{"sys/fs/cgroup/user.slice/app/cpu.max", "max 100000\n"},
          {"sys/fs/cgroup/user.slice/cpu.max", "200000 100000\n"}},
         2.0},
        {"v2, garbage and a zero period read as no limit",
         "0::/app\n",
         kV2Mounts,
         {{"sys/fs/cgroup/app/cpu.max", "lots\n"}, {"sys/fs/cgroup/cpu.max", "100000 0\n"}},
         std::nullopt},
        {"v2 in a container: the mount's own root is the group",
         "0::/\n",
         kV2Mounts,
         {{"sys/fs/cgroup/cpu.max", "300000 100000\n"}},
         3.0},
        {"v1 mounted from inside the hierarchy",
         "4:cpu,cpuacct:/docker/abc\n",
         "30 25 0:26 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu,cpuacct\n",
         {{"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "250000"},
          {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000"}},
         2.5},
        {"a mount point with a space, written escaped",
         "0::/app\n",
         "29 25 0:25 / /run/my\\040groups rw - cgroup2 cgroup2 rw\n",
         {{"run/my groups/app/cpu.max", "100000 100000\n"}},
         1.0},
        {"both hierarchies: the lower one",
         "4:cpu,cpuacct:/app\n0::/app\n",
         "30 25 0:26 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
         "29 25 0:25 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
         {{v1 + "/app/cpu.cfs_quota_us", "300000"},
          {v1 + "/app/cpu.cfs_period_us", "100000"},
          {"sys/fs/cgroup/unified/app/cpu.max", "120000 100000"}},
         1.2},
        {"no files at all", "0::/app\n", kV2Mounts, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        // A fresh root per case keeps one case's files from answering another.
        testsupport::TempDir root;
        for (const auto& [path, text] : c.files) write_file(root.path() / path, text);
        const std::optional<double> quota = velnor::cpus::cgroup_quota(c.cgroup, c.mounts, root.path());
        ASSERT_EQ(quota.has_value(), c.quota.has_value()) << c.what;
        if (quota) {
            // The tolerance absorbs the rounding of quota over period, since 1.2 has no exact
            // binary form.
            EXPECT_NEAR(*quota, *c.quota, 1e-9) << c.what;
        }
    }
}

// What usable() answers in a child process that `prepare` set up first; -1 when it could not.
int usable_in_child(const std::function<bool()>& prepare) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // 255 marks a failed setup, and the answer is capped at 254, so the two can never meet in
        // the 8-bit exit status.
        if (!prepare()) ::_exit(255);
        ::_exit(static_cast<int>(std::min(velnor::cpus::usable(), 254U)));
    }
    int status = 0;
    // A failed fork or wait, an abnormal exit and a failed setup all give -1, which matches no
    // expected count.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 255)
        return -1;
    return WEXITSTATUS(status);
}

std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    // The scan stops at CPU_SETSIZE, the capacity of the fixed-size set handed to
    // sched_getaffinity.
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (CPU_ISSET(i, &set)) cpus.push_back(i);
    }
    return cpus;
}

TEST(UsableCpus, FollowTheAffinityMask) {
    const std::vector<int> cpus = allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    EXPECT_GE(velnor::cpus::usable(), 1U);
    EXPECT_LE(velnor::cpus::usable(), cpus.size());
    // One and two CPUs are tried only when that many are allowed, and the child pins itself to the
    // first n of them before asking.
    for (std::size_t n : {std::size_t{1}, std::size_t{2}}) {
        if (n > cpus.size()) continue;
        const int got = usable_in_child([&] {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (std::size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &set);
            return ::sched_setaffinity(0, sizeof set, &set) == 0;
        });
        EXPECT_EQ(got, static_cast<int>(n)) << "affinity of " << n << " CPUs";
    }
}

// A real CPU quota on a group of the test's own: one and a half CPUs' worth of time gives one thread,
// whatever the affinity allows.
TEST(UsableCpus, FollowTheQuotaOfTheProcesssGroup) {
    // The test is skipped, not failed, when no writable CPU group can be made; the variant holds
    // either the reason or the group.
    auto made = testsupport::ControlGroup::make("cpu");
    if (auto* why = std::get_if<std::string>(&made))
        GTEST_SKIP() << "no CPU control group of our own: " << *why;
    const auto& group = *std::get<std::unique_ptr<testsupport::ControlGroup>>(made);
    // v2 takes "quota period" in the one cpu.max file, and v1 takes period and quota in two files;
    // either way the quota is 150000 over 100000.
    const bool limited =
        group.v2() ? group.write("cpu.max", "150000 100000")
                   : group.write("cpu.cfs_period_us", "100000") && group.write("cpu.cfs_quota_us", "150000");
    ASSERT_TRUE(limited) << "the quota was refused in " << group.dir();
    // Only the child joins the group, so the quota never throttles the test process.
    EXPECT_EQ(usable_in_child([&] { return group.enter(); }), 1);
    // Lifting the limit ("max" on v2, -1 on v1) must bring the child's count back to the parent's
    // own.
    ASSERT_TRUE(group.v2() ? group.write("cpu.max", "max 100000") : group.write("cpu.cfs_quota_us", "-1"));
    EXPECT_EQ(usable_in_child([&] { return group.enter(); }), static_cast<int>(velnor::cpus::usable()));
}

}  // namespace
