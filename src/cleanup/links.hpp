// Where the symbolic links of an unpacked bundle lead, judged by following them as the system would.
#pragma once

#include <filesystem>

namespace cleanup {

enum class MissingParts {
    Named,    // a part that does not exist (yet) is taken as named: the unpack may still make it
    Refused,  // every part must exist: a finished bundle has no use for a dangling link
};

// Whether a link in `root`/`dir` (`dir` relative to root) with the text `target` leads to a place inside
// `root` without ever passing above it, following the links already there (at most 40).
bool link_stays_inside(const std::filesystem::path& root, const std::filesystem::path& dir,
                       const std::filesystem::path& target, MissingParts missing);

// Removes every link below `root` that leaves it or leads nowhere. Later entries of an archive can
// change what an earlier link leads to, so the finished tree is judged once more as a whole.
void remove_links_leaving(const std::filesystem::path& root);

}  // namespace cleanup
