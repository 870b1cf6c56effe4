/*
 * Locates the two ONNX model files in a model directory. Each finder tries a fixed list of names
 * in order and returns the first path whose status can be read. After that, the encoder finder
 * scans the directory for any valid UTF-8 name that starts with "encoder" and ends in ".onnx",
 * while the decoder finder returns a config error.
 */
#include <array>
#include <string_view>
#include <system_error>

#include "tdt/model_tdt.hpp"
#include "tdt/unicode.hpp"

namespace tdtkit::model_tdt {
// A path counts when its status can be read without an error code; the file type is not checked.
bool metadata_readable(const std::filesystem::path& p) {
    std::error_code ec;
    (void)std::filesystem::status(p, ec);
    return !ec;
}

Result<std::filesystem::path> find_encoder(const std::filesystem::path& directory) {
    constexpr std::array<std::string_view, 3> kNames = {"encoder-model.onnx", "encoder.onnx",
                                                        "encoder-model.int8.onnx"};
    for (const std::string_view name : kNames) {
        if (std::filesystem::path p = directory / name; metadata_readable(p)) return p;
    }
    std::error_code ec;
    std::filesystem::directory_iterator it(directory, ec);
    // A directory that cannot be opened, or a failed step, sets ec and ends the scan instead of
    // throwing.
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().native();
        // Names that are not valid UTF-8 are skipped; among several matches, the one returned
        // depends on the directory's iteration order.
        if (!unicode::is_valid_utf8(name)) continue;
        if (name.starts_with("encoder") && name.ends_with(".onnx")) return it->path();
    }
    // The path is made valid UTF-8 before it goes into the message.
    return Error::config("No encoder model found in " + unicode::to_valid_utf8(directory.native()));
}

Result<std::filesystem::path> find_decoder_joint(const std::filesystem::path& directory) {
    constexpr std::array<std::string_view, 4> kNames = {"decoder_joint-model.onnx",
                                                        "decoder_joint-model.int8.onnx", "decoder_joint.onnx",
                                                        "decoder-model.onnx"};
    for (const std::string_view name : kNames) {
        if (std::filesystem::path p = directory / name; metadata_readable(p)) return p;
    }
    return Error::config("No decoder_joint model found in " + unicode::to_valid_utf8(directory.native()));
}

}  // namespace tdtkit::model_tdt
