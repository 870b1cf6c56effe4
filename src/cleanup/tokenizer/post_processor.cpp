/*
 * Implements the post-processor stage, which rewrites the final id list, and make_post_processor,
 * which builds it from JSON by `type`. TemplateProcessing resolves each special token's ids at
 * load time. At processing time it only copies those fixed ids and the input ids into a new list,
 * in template order. A Sequence feeds each part the previous part's output.
 */
#include <map>
#include <memory>

#include "cleanup/tokenizer/components.hpp"

namespace cleanup::tokenizer {

namespace {

// The single-sequence template: special-token ids around the sequence "$A".
class TemplateProcessing final : public PostProcessor {
  public:
    // One template slot: either the input sequence or a fixed list of special-token ids.
    struct Item {
        bool is_sequence = false;
        std::vector<std::uint32_t> ids;  // the special token's ids
    };
    explicit TemplateProcessing(std::vector<Item> items) : items_(std::move(items)) {}
    std::vector<std::uint32_t> process(std::vector<std::uint32_t> ids) const override {
        std::vector<std::uint32_t> out;
        out.reserve(ids.size() + 4);
        for (const auto& item : items_) {
            // With items [{1}, sequence, {2}] and ids {7, 8}, the result is {1, 7, 8, 2}. A
            // sequence slot listed twice copies the ids twice.
            if (item.is_sequence)
                out.insert(out.end(), ids.begin(), ids.end());
            else
                out.insert(out.end(), item.ids.begin(), item.ids.end());
        }
        return out;
    }

  private:
    std::vector<Item> items_;
};

class NoChange final : public PostProcessor {
  public:
    std::vector<std::uint32_t> process(std::vector<std::uint32_t> ids) const override { return ids; }
};

class SequenceProcessor final : public PostProcessor {
  public:
    explicit SequenceProcessor(std::vector<std::unique_ptr<PostProcessor>> parts)
        : parts_(std::move(parts)) {}
    std::vector<std::uint32_t> process(std::vector<std::uint32_t> ids) const override {
        for (const auto& part : parts_) ids = part->process(std::move(ids));
        return ids;
    }

  private:
    std::vector<std::unique_ptr<PostProcessor>> parts_;
};

std::unique_ptr<PostProcessor> make_template(const Json& def) {
    const Json& specials = field(def, "special_tokens", "TemplateProcessing");
    if (!specials.is_object()) throw LoadError("TemplateProcessing: `special_tokens` is not an object");
    // Maps each special token name to its ids; std::less<> allows lookup by any string-like key.
    std::map<std::string, std::vector<std::uint32_t>, std::less<>> special_ids;
    for (const auto& [name, token] : specials.items()) {
        // Every entry of special_tokens must hold an `ids` list of unsigned numbers, and one name
        // may stand for several ids.
        const Json& ids = field(token, "ids", "TemplateProcessing");
        if (!ids.is_array()) throw LoadError("TemplateProcessing: ids of `" + name + "` are not a list");
        std::vector<std::uint32_t> list;
        for (const auto& id : ids) {
            if (!id.is_number_unsigned())
                throw LoadError("TemplateProcessing: ids of `" + name + "` are not token ids");
            list.push_back(id.get<std::uint32_t>());
        }
        special_ids.emplace(name, std::move(list));
    }
    const Json& single = field(def, "single", "TemplateProcessing");
    if (!single.is_array()) throw LoadError("TemplateProcessing: `single` is not a list");
    std::vector<TemplateProcessing::Item> items;
    for (const auto& piece : single) {
        // Each piece of `single` is keyed by Sequence or SpecialToken. Only sequence A is allowed,
        // because a single input is processed.
        if (const auto it = piece.find("Sequence"); it != piece.end()) {
            if (string_field(*it, "id", "TemplateProcessing") != "A")
                throw LoadError("TemplateProcessing: the single template may only use sequence A");
            items.push_back({true, {}});
        } else if (const auto sp = piece.find("SpecialToken"); sp != piece.end()) {
            const std::string name = string_field(*sp, "id", "TemplateProcessing");
            const auto found = special_ids.find(name);
            if (found == special_ids.end())
                throw LoadError("TemplateProcessing: special token `" + name + "` is not defined");
            // The ids are copied into the item, so special_ids is not needed once loading ends.
            items.push_back({false, found->second});
        } else {
            throw LoadError("TemplateProcessing: template piece is neither Sequence nor SpecialToken");
        }
    }
    return std::make_unique<TemplateProcessing>(std::move(items));
}

}  // namespace

std::unique_ptr<PostProcessor> make_post_processor(const Json& def) {
    // A null definition means there is no post-processing stage.
    if (def.is_null()) return nullptr;
    const std::string type = type_of(def, "post-processor");
    if (type == "TemplateProcessing") return make_template(def);
    // Byte-level post-processing only adjusts offsets, which this tokenizer does not report.
    if (type == "ByteLevel") return std::make_unique<NoChange>();
    if (type == "Sequence") {
        return std::make_unique<SequenceProcessor>(
            make_parts<PostProcessor>(def, "processors", make_post_processor));
    }
    throw LoadError("unknown post-processor type `" + type + "`");
}

}  // namespace cleanup::tokenizer
