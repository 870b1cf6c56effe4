// Reading a stored file whole, safely: only a regular file is read, opening never waits (a FIFO or a
// device in the file's place answers at once), and no more than a bound is taken.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace velnor {

enum class ReadFailure {
    Missing,     // nothing at the path
    NotRegular,  // a directory, FIFO, socket or device (also behind a symbolic link)
    TooLarge,    // a regular file over the bound
    Failed,      // a regular file, or one that could not even be looked at, that did not read
};

struct FileRead {
    std::optional<std::string> bytes;  // the whole content, when it was read
    ReadFailure failure = ReadFailure::Missing;
    std::string error;  // the system's words for Failed and TooLarge
};

FileRead read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// Why a read gave no bytes, in words: "No such file or directory", "not a regular file", or the system's
// words (or "larger than N bytes").
std::string failure_text(const FileRead& read);

}  // namespace velnor
