/*
 * Chooses the model kind named by `type`, or infers it when `type` is absent, and hands the
 * definition to the Unigram or BPE builder.
 */
#include "cleanup/tokenizer/components.hpp"

namespace cleanup::tokenizer {

std::unique_ptr<Model> make_unigram(const Json& def);
std::unique_ptr<Model> make_bpe(const Json& def);

std::unique_ptr<Model> make_model(const Json& def) {
    if (!def.is_object()) throw LoadError("model definition is not an object");
    std::string type;
    if (const auto it = def.find("type"); it != def.end() && it->is_string()) {
        type = it->get<std::string>();
    } else if (def.contains("merges")) {
        type = "BPE";  // older definitions leave the model type implicit
    } else if (const auto vocab = def.find("vocab"); vocab != def.end() && vocab->is_array()) {
        type = "Unigram";
    } else {
        throw LoadError("model definition has no `type`");
    }
    if (type == "Unigram") return make_unigram(def);
    if (type == "BPE") return make_bpe(def);
    throw LoadError("unknown model type `" + type + "`");
}

}  // namespace cleanup::tokenizer
