#include "common/keep_aside.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/paths.hpp"
#include "common/unique_fd.hpp"
#include "common/write_all.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;

fs::path backup_name(const fs::path& file, unsigned n) {
    fs::path backup = file;
    backup += n == 0 ? std::string(".corrupt") : ".corrupt." + std::to_string(n);
    return backup;
}

// Each of these answers 0, or the errno of the failure; EEXIST when `backup` is taken.

int move_to(const fs::path& file, const fs::path& backup) {
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the no-replace rename.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(backup, ec))) return EEXIST;
    return ::rename(file.c_str(), backup.c_str()) == 0 ? 0 : errno;
}

int write_to(const fs::path& backup, const std::string& bytes) {
    UniqueFd fd(::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) return errno;
    Status done = write_all(fd.get(), bytes);
    if (done) done = fd.close();
    if (done) return 0;
    const int failure = errno != 0 ? errno : EIO;
    // A backup cut short would take the name from a whole one later.
    (void)::unlink(backup.c_str());
    return failure;
}

int link_to(const fs::path& file, const fs::path& backup) {
    if (::link(file.c_str(), backup.c_str()) == 0) return 0;
    if (errno == EEXIST) return EEXIST;
    // A file system without hard links: a copy, removed again when cut short.
    std::error_code ec;
    if (fs::copy_file(file, backup, fs::copy_options::none, ec)) return 0;
    if (ec == std::errc::file_exists) return EEXIST;
    std::error_code ignored;
    fs::remove(backup, ignored);
    return ec.value();
}

int place(const fs::path& file, const fs::path& backup, const AsideRule& rule) {
    if (rule.how == Aside::Move) return move_to(file, backup);
    return rule.bytes ? write_to(backup, *rule.bytes) : link_to(file, backup);
}

}  // namespace

KeptAside keep_aside(const fs::path& file, const AsideRule& rule) {
    for (unsigned n = 0; n < rule.names; ++n) {
        fs::path backup = backup_name(file, n);
        const int failure = place(file, backup, rule);
        if (failure == 0) return {KeptAside::Outcome::Kept, std::move(backup), {}};
        if (failure != EEXIST) return {KeptAside::Outcome::Failed, {}, paths::system_error_text(failure)};
    }
    return {KeptAside::Outcome::NoFreeName, {}, {}};
}

}  // namespace velnor
