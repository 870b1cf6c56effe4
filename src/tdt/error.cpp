/*
 * Maps each error kind to the text prefix that Error::display puts before the message.
 */
#include "tdt/error.hpp"

namespace tdtkit::error {

std::string_view prefix(Kind kind) {
    switch (kind) {
        case Kind::Io:
            return "IO error: ";
        case Kind::Ort:
            return "ONNX Runtime error: ";
        case Kind::Audio:
            return "Audio processing error: ";
        case Kind::Model:
            return "Model error: ";
        case Kind::Tokenizer:
            return "Tokenizer error: ";
        case Kind::Config:
            return "Config error: ";
    }
    // Reached only for a Kind value outside the enumerators, which gets an empty prefix.
    return "";
}

std::string Error::display() const {
    std::string out(prefix(kind_));
    out += message_;
    return out;
}

}  // namespace tdtkit::error
