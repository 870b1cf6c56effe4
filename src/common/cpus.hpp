// How many CPUs this process may use: its affinity, lowered by the CPU quota of its control groups.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace velnor::cpus {

// The CPUs of the process's affinity mask, at most as many as the quota of its control groups (cgroup
// v1 "cpu.cfs_quota_us" over "cpu.cfs_period_us", v2 "cpu.max", the lowest along the path to the root)
// allows in whole CPUs; at least 1. Read afresh at every call.
unsigned usable();

// The CPU quota in CPUs (fractional) that the control groups named by `proc_cgroup` (the text of
// /proc/self/cgroup) and mounted as `mountinfo` (the text of /proc/self/mountinfo) set, with the mount
// points taken under `root`; none when no group limits the CPU time or nothing can be read.
std::optional<double> cgroup_quota(std::string_view proc_cgroup, std::string_view mountinfo,
                                   const std::filesystem::path& root = "/");

}  // namespace velnor::cpus
