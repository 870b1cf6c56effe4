/*
 * Decides where a bundle's symbolic links lead by walking their paths part by part against the
 * real tree, and deletes the links that leave it. `link_stays_inside` keeps a queue of parts still
 * to walk and a stack of resolved parts below root. Each link met on the way has its own target
 * spliced into the front of the queue, as the system's path walk does.
 */
#include "cleanup/links.hpp"

#include <deque>
#include <string>
#include <system_error>
#include <vector>

namespace cleanup {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxLinksFollowed = 40;  // as the kernel's path walk

// Splits `path` into its named parts, dropping empty, "." and root parts, and puts them in order
// at the front or the back of the queue.
void push_parts(std::deque<std::string>& pending, const fs::path& path, bool front) {
    std::vector<std::string> parts;
    for (const auto& part : path) {
        const std::string text = part.string();
        if (!text.empty() && text != "." && text != "/") parts.push_back(text);
    }
    if (front) {
        pending.insert(pending.begin(), parts.begin(), parts.end());
    } else {
        pending.insert(pending.end(), parts.begin(), parts.end());
    }
}

fs::path joined(const fs::path& root, const std::vector<std::string>& at) {
    fs::path out = root;
    for (const auto& part : at) out /= part;
    return out;
}

}  // namespace

bool link_stays_inside(const fs::path& root, const fs::path& dir, const fs::path& target,
                       MissingParts missing) {
    if (target.empty() || target.is_absolute()) return false;
    std::deque<std::string> pending;
    push_parts(pending, dir, false);
    push_parts(pending, target, false);
    std::vector<std::string> at;  // where the walk stands, relative to root, links resolved
    // From this depth on the parts do not exist yet and are taken as named.
    std::size_t missing_from = std::string::npos;
    int followed = 0;
    while (!pending.empty()) {
        const std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == "..") {
            // A ".." at root depth would step above it.
            if (at.empty()) return false;
            at.pop_back();
            // Climbing back out of a stretch that does not exist yet resumes checking: with `at` =
            // [a, b] and b missing (missing_from 1), ".." leaves [a] and clears the mark.
            if (at.size() <= missing_from) missing_from = std::string::npos;
            continue;
        }
        at.push_back(part);
        if (missing_from != std::string::npos) continue;
        std::error_code ec;
        const fs::path here = joined(root, at);
        const auto status = fs::symlink_status(here, ec);
        if (ec || status.type() == fs::file_type::not_found) {
            if (missing == MissingParts::Refused) return false;
            missing_from = at.size() - 1;
            continue;
        }
        if (status.type() == fs::file_type::symlink) {
            if (++followed > kMaxLinksFollowed) return false;
            const fs::path next = fs::read_symlink(here, ec);
            if (ec || next.empty() || next.is_absolute()) return false;
            // The link's name is replaced by its target's parts, resolved from the link's own
            // directory; an absolute target never counts as inside.
            at.pop_back();
            push_parts(pending, next, true);
            continue;
        }
        // Only a directory has parts below it.
        if (!pending.empty() && status.type() != fs::file_type::directory) return false;
    }
    return true;
}

void remove_links_leaving(const fs::path& root) {
    // A link removed can leave another one that ran through it leading nowhere: again until none goes.
    for (bool removed = true; removed;) {
        removed = false;
        // Links are gathered first and removed after the walk, so the tree does not change under
        // the iterator.
        std::vector<fs::path> leaving;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            if (!it->is_symlink(ec) || ec) {
                ec.clear();
                continue;
            }
            const fs::path rel = it->path().lexically_relative(root);
            const fs::path target = fs::read_symlink(it->path(), ec);
            if (ec || !link_stays_inside(root, rel.parent_path(), target, MissingParts::Refused))
                leaving.push_back(it->path());
            ec.clear();
        }
        for (const auto& link : leaving) removed |= fs::remove(link, ec);
    }
}

}  // namespace cleanup
