// Keeping aside a stored file that its reader refuses, before anything can replace it: the one rule
// of the settings store, the clip history and the recording journals. A backup is never replaced:
// each one holds something of its own.
#pragma once

#include <filesystem>
#include <string>

namespace velnor {

enum class Aside {
    Move,  // the file leaves its place, so that its reader does not take it again
    Copy,  // the file stays where it is; its reader's next save replaces it
};

struct AsideRule {
    Aside how = Aside::Move;
    // How many names a backup may take: "<file>.corrupt", then "<file>.corrupt.1", ...
    unsigned names = 1;
    // For a copy: the bytes the reader took, kept instead of what now lies at the path. Without them
    // the file itself is kept, by a hard link where the file system has them (no bytes copied, whatever
    // the size).
    const std::string* bytes = nullptr;
};

struct KeptAside {
    enum class Outcome {
        Kept,        // at `backup`
        NoFreeName,  // every name holds an earlier backup; the file is left as it is
        Failed,      // `error` in the system's words; the file is left as it is
    };
    Outcome outcome = Outcome::Failed;
    std::filesystem::path backup;
    std::string error;
};

KeptAside keep_aside(const std::filesystem::path& file, const AsideRule& rule);

}  // namespace velnor
