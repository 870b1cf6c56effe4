// A file system of a few pages for the tests of a full disk: a tmpfs of its own mounted on a fresh
// directory, unmounted again at the end. Mounting needs root; a test without it is skipped by its caller.
#pragma once

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace testsupport {

class SmallDisk {
  public:
    // `size` as tmpfs takes it ("1m", "300k").
    SmallDisk(const std::filesystem::path& where, const std::string& size) : path_(where) {
        std::filesystem::create_directories(path_);
        mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    ~SmallDisk() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }

    bool mounted() const { return mounted_; }
    const std::filesystem::path& path() const { return path_; }

    std::uint64_t free_bytes() const {
        struct statvfs fs {};
        if (::statvfs(path_.c_str(), &fs) != 0) return 0;
        return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    }

    // Read-only from now on, what is on it kept.
    bool make_read_only() const {
        return ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

  private:
    std::filesystem::path path_;
    bool mounted_ = false;
};

}  // namespace testsupport
