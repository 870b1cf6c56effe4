/*
 * Unpacks a gzip tar stream, read through a caller's callback, into a target directory, keeping
 * every entry inside it. Each header is checked against the entry count and the per-file and total
 * byte limits before its data is written. Names that are absolute, climb with "..", or pass
 * through a symlinked directory are skipped rather than failing. Regular files are written block
 * by block with holes kept, hard links are made only to regular files already unpacked, and
 * symlinks only when link_stays_inside accepts the target. The first error stops the unpack and
 * leaves what was already written.
 */
#include "cleanup/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <system_error>

#include "cleanup/links.hpp"
#include "common/excerpt.hpp"
#include "common/paths.hpp"
#include "common/unique_fd.hpp"
#include "common/write_all.hpp"

namespace cleanup {

namespace fs = std::filesystem;

namespace {

constexpr size_t kReadBuffer = 32 * 1024;

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

struct Source {
    const ReadFn* read;
    // The same buffer is handed to libarchive on every read, so each block stays valid only until
    // the next callback.
    char buffer[kReadBuffer];
};

la_ssize_t read_callback(archive* a, void* client, const void** block) {
    auto* source = static_cast<Source*>(client);
    auto got = (*source->read)(source->buffer, sizeof source->buffer);
    if (!got) {
        // The reader's error text becomes the archive's error, so the header or data call that
        // asked for more bytes reports it.
        archive_set_error(a, EIO, "%s", got.error().c_str());
        return -1;
    }
    *block = source->buffer;
    // A read of zero bytes tells libarchive the stream has ended.
    return static_cast<la_ssize_t>(*got);
}

// The entry's path as a relative path without "." parts, or none when it is absolute or climbs up.
std::optional<fs::path> safe_relative(const char* name) {
    if (name == nullptr || *name == '\0') return std::nullopt;
    const fs::path path(name);
    if (path.is_absolute()) return std::nullopt;
    fs::path out;
    for (const auto& part : path) {
        // Climbing is refused anywhere in the name, even in a/../b, which would stay inside.
        if (part == "..") return std::nullopt;
        // A trailing slash, as in "dir/", yields an empty last part, which is skipped here.
        if (part == "." || part.empty()) continue;
        out /= part;
    }
    // A name made only of "." parts, such as "./", leaves nothing to unpack.
    if (out.empty()) return std::nullopt;
    return out;
}

// True when every existing ancestor of `rel` below `root` is a real directory (no link to follow).
bool no_links_on_the_way(const fs::path& root, const fs::path& rel) {
    fs::path at = root;
    for (auto it = rel.begin(); it != rel.end(); ++it) {
        // The last part is the entry itself; the caller replaces it or refuses to follow it.
        if (std::next(it) == rel.end()) break;
        at /= *it;
        std::error_code ec;
        const auto st = fs::symlink_status(at, ec);
        // Once one part is missing, none below it exist, and create_directories will make all of
        // them real directories.
        if (ec || st.type() == fs::file_type::not_found) return true;  // created below, as a directory
        // A symlink, even one to a directory, or a file in the way rejects the entry.
        if (st.type() != fs::file_type::directory) return false;
    }
    return true;
}

velnor::Status remove_existing(const fs::path& path) {
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    // Only a non-directory is removed, so a link at the path is replaced rather than followed; a
    // directory stays, and the create that follows fails on it.
    if (ec || st.type() == fs::file_type::not_found) return {};
    if (st.type() == fs::file_type::directory) return {};
    if (!fs::remove(path, ec) && ec) return velnor::error(path.string() + ": " + ec.message());
    return {};
}

std::string larger_than(std::string_view name, std::uint64_t bound) {
    return "archive entry " + velnor::excerpt(name) + " is larger than " + std::to_string(bound) + " bytes";
}

// Writes the entry's data, holes included, never past `cap` bytes: a sparse entry's map can place data
// beyond the size its header gave. The file ends at the `declared` size when the header gave one: a
// sparse entry's data may stop well before its end, or the entry may be all hole.
velnor::Status write_file(archive* a, const fs::path& path, mode_t mode, std::string_view name,
                          std::uint64_t cap, std::optional<std::uint64_t> declared) {
    if (auto removed = remove_existing(path); !removed) return removed;
    const velnor::UniqueFd file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file) return velnor::error(path.string() + ": " + velnor::paths::system_error_text(errno));
    const int fd = file.get();
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    la_int64_t written = 0;
    for (;;) {
        const int rc = archive_read_data_block(a, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return velnor::error(archive_error_string(a));
        // Example: with cap 100, a block at offset 96 of size 8 reaches 104 and is refused before
        // any of its bytes are written.
        if (offset < 0 || static_cast<std::uint64_t>(offset) + size > cap)
            return velnor::error(larger_than(name, cap));
        // A gap between blocks is a hole: seeking over it leaves it unwritten, and it reads back
        // as zeros.
        if (offset != written && ::lseek(fd, offset, SEEK_SET) < 0)
            return velnor::error(path.string() + ": " + velnor::paths::system_error_text(errno));
        if (auto w = velnor::write_all(fd, std::span(static_cast<const std::uint8_t*>(block), size)); !w)
            return velnor::error(path.string() + ": " + w.error());
        written = offset + static_cast<la_int64_t>(size);
    }
    // With a declared size this also extends over a trailing hole: declared 4096 with data only in
    // the first 512 bytes gives a 4096-byte file.
    if (::ftruncate(fd, declared ? static_cast<off_t>(*declared) : written) != 0)
        return velnor::error(path.string() + ": " + velnor::paths::system_error_text(errno));
    return {};
}

}  // namespace

velnor::Status unpack_tgz(const ReadFn& read, const fs::path& target, const UnpackLimits& limits) {
    std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
    if (!a) return velnor::error("cannot create an archive reader");
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    auto source = std::make_unique<Source>();
    source->read = &read;
    if (archive_read_open(a.get(), source.get(), nullptr, read_callback, nullptr) != ARCHIVE_OK)
        return velnor::error(archive_error_string(a.get()));
    std::uint64_t entries = 0;
    std::uint64_t total = 0;  // every regular file at its full size
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return velnor::error(archive_error_string(a.get()));
        if (++entries > limits.max_entries)
            return velnor::error("archive has more than " + std::to_string(limits.max_entries) + " entries");
        const char* name = archive_entry_pathname(entry);
        const std::string_view shown = name ? name : "";
        const auto rel = safe_relative(name);
        // Skipped entries still count toward max_entries.
        if (!rel || !no_links_on_the_way(target, *rel)) continue;
        const fs::path path = target / *rel;
        std::error_code ec;
        if (const char* hard = archive_entry_hardlink(entry)) {
            const auto source_rel = safe_relative(hard);
            if (!source_rel || !no_links_on_the_way(target, *source_rel)) continue;
            const fs::path from = target / *source_rel;
            // The source must be a regular file already unpacked; a link to a missing file, a
            // directory or a symlink is dropped.
            if (fs::symlink_status(from, ec).type() != fs::file_type::regular) continue;
            fs::create_directories(path.parent_path(), ec);
            if (auto removed = remove_existing(path); !removed) return removed;
            fs::create_hard_link(from, path, ec);
            if (ec) return velnor::error(path.string() + ": " + ec.message());
            continue;
        }
        switch (archive_entry_filetype(entry)) {
            case AE_IFDIR: {
                // A symlink at a directory's path is left alone, and the entry is skipped so
                // nothing is created through it.
                if (fs::symlink_status(path, ec).type() == fs::file_type::symlink) continue;
                fs::create_directories(path, ec);
                if (ec) return velnor::error(path.string() + ": " + ec.message());
                break;
            }
            case AE_IFREG: {
                // A sparse entry counts at its full size: its holes read back as bytes.
                std::optional<std::uint64_t> declared;
                if (archive_entry_size_is_set(entry)) {
                    const la_int64_t size = archive_entry_size(entry);
                    if (size < 0 || static_cast<std::uint64_t>(size) > limits.max_file_bytes)
                        return velnor::error(larger_than(shown, limits.max_file_bytes));
                    declared = static_cast<std::uint64_t>(size);
                }
                // Without a header size, the entry may grow to max_file_bytes, and that whole
                // allowance is charged to the total.
                const std::uint64_t bound = declared.value_or(limits.max_file_bytes);
                // Written as a subtraction so the sum cannot overflow: with max_total_bytes 1000,
                // total 900 and bound 150, 150 > 100 is refused.
                if (bound > limits.max_total_bytes - std::min(total, limits.max_total_bytes))
                    return velnor::error("archive unpacks to more than " +
                                         std::to_string(limits.max_total_bytes) + " bytes");
                total += bound;
                fs::create_directories(path.parent_path(), ec);
                if (ec) return velnor::error(path.parent_path().string() + ": " + ec.message());
                // Only permission bits are kept, so setuid and sticky bits are dropped; owner read
                // and write are always added.
                const auto mode = static_cast<mode_t>((archive_entry_perm(entry) & 0777) | 0600);
                if (auto written = write_file(a.get(), path, mode, shown, bound, declared); !written)
                    return written;
                break;
            }
            case AE_IFLNK: {
                const char* link = archive_entry_symlink(entry);
                if (link == nullptr ||
                    !link_stays_inside(target, rel->parent_path(), link, MissingParts::Named))
                    continue;
                fs::create_directories(path.parent_path(), ec);
                if (auto removed = remove_existing(path); !removed) return removed;
                fs::create_symlink(link, path, ec);
                if (ec) return velnor::error(path.string() + ": " + ec.message());
                break;
            }
            default:
                break;  // devices, pipes and sockets have no place in a bundle
        }
    }
    return {};
}

}  // namespace cleanup
