// Optimized copies of model files (module tdtkit::optimized).
//
// A copy holds the graph as the runtime optimizes it on this processor and its weights both as stored
// and as the kernels repack them, in a file of its own. A session built from a copy repacks nothing and
// copies nothing: it maps the repacked weights from that file, so they cost the process no memory of its
// own, load faster, and under memory pressure are pages the kernel can drop and read again instead of
// ending the process. Making one takes two sessions, one after the other, neither holding the weights
// twice: the graph optimized with the weights as they are, then that graph with the weights repacked.
//
// A copy is made for a model file as it is on disk (name, size, modification time, inode), one runtime
// version, this processor's instruction sets and the graph optimization level: any change makes a new one
// in the directory of copies, which replaces the old. Copies are made in a directory of their own and
// put in place with a rename, so a copy is either whole or absent, and processes making the same copy at
// once each end up with the one that got there first.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "ort/ort.hpp"
#include "tdt/error.hpp"

namespace tdtkit::optimized {

struct Opened {
    ort::Session session;
    // Why the session was built from the model file itself, when it was (its copy could not be made
    // or opened); none when it comes from the copy.
    std::optional<std::string> note;
};

// A session for `model_file` with `options`, from its copy in `store`, which is made first when there is
// none for the file as it is now. Without a usable copy the session is built from the model file itself;
// a model file the runtime refuses gives the runtime's error, as building from it would.
Result<Opened> open_session(const std::filesystem::path& model_file, const std::filesystem::path& store,
                            const ort::SessionOptions& options);

// What a copy of `model_file` is made for, as text; copies are told apart by it.
std::string stamp(const std::filesystem::path& model_file, const ort::SessionOptions& options);

// The name of the directory in `store` that holds the copy made for `stamp`.
std::string entry_name(const std::filesystem::path& model_file, const std::string& stamp);

}  // namespace tdtkit::optimized
