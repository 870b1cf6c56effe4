/*
 * Implements the normalizer stage, which rewrites input text before it is split, and
 * make_normalizer, which builds one from its JSON definition by the `type` name. Each normalizer
 * takes the whole string and returns a new one. A Sequence applies its parts in list order, each
 * to the previous result. The per-character normalizers go through map_chars, which walks UTF-8
 * text one character at a time and leaves the output bytes to a callback.
 */
#include <memory>

#include "cleanup/tokenizer/components.hpp"
#include "cleanup/tokenizer/precompiled.hpp"
#include "cleanup/tokenizer/split.hpp"
#include "cleanup/tokenizer/unicode.hpp"
#include "common/text.hpp"

namespace cleanup::tokenizer {

namespace {

class SequenceNormalizer final : public Normalizer {
  public:
    explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> parts) : parts_(std::move(parts)) {}
    std::string normalize(std::string text) const override {
        for (const auto& part : parts_) text = part->normalize(std::move(text));
        return text;
    }

  private:
    std::vector<std::unique_ptr<Normalizer>> parts_;
};

class FormNormalizer final : public Normalizer {
  public:
    explicit FormNormalizer(unicode::Form form) : form_(form) {}
    std::string normalize(std::string text) const override { return unicode::normalize(text, form_); }

  private:
    unicode::Form form_;
};

// Rewrites the text one character at a time; `map` appends the replacement of one character.
template <class Map>
std::string map_chars(const std::string& text, Map map) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t c = velnor::text::next(text, pos);
        // The callback gets both the decoded character and its raw bytes, so it can copy a
        // character through without re-encoding it.
        map(c, std::string_view(text).substr(start, pos - start), out);
    }
    return out;
}

class LowercaseNormalizer final : public Normalizer {
  public:
    std::string normalize(std::string text) const override {
        // Character by character, without context rules.
        return map_chars(text, [](char32_t c, std::string_view raw, std::string& out) {
            // ASCII letters shift by 32 directly, so 'A' (65) becomes 'a' (97), and other ASCII is
            // copied. A decoded U+FFFD keeps its raw bytes instead of going through lower_char;
            // every other character is replaced by lower_char's output.
            if (c < 0x80)
                out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
            else if (c == 0xFFFD)
                out.append(raw);
            else
                out.append(unicode::lower_char(c));
        });
    }
};

class StripNormalizer final : public Normalizer {
  public:
    StripNormalizer(bool left, bool right) : left_(left), right_(right) {}
    std::string normalize(std::string text) const override {
        std::string_view view = text;
        // Each side is trimmed only when its flag is set; trim_start and trim_end decide what
        // counts as space.
        if (left_) view = velnor::text::trim_start(view);
        if (right_) view = velnor::text::trim_end(view);
        return std::string(view);
    }

  private:
    bool left_;
    bool right_;
};

class StripAccentsNormalizer final : public Normalizer {
  public:
    std::string normalize(std::string text) const override {
        return map_chars(text, [](char32_t c, std::string_view raw, std::string& out) {
            // Characters for which is_mark holds are dropped; all others are copied as they were.
            if (!unicode::is_mark(c)) out.append(raw);
        });
    }
};

class ReplaceNormalizer final : public Normalizer {
  public:
    ReplaceNormalizer(Pattern pattern, std::string content)
        : pattern_(std::move(pattern)), content_(std::move(content)) {}
    std::string normalize(std::string text) const override { return pattern_.replace_all(text, content_); }

  private:
    Pattern pattern_;
    std::string content_;
};

class PrependNormalizer final : public Normalizer {
  public:
    explicit PrependNormalizer(std::string prefix) : prefix_(std::move(prefix)) {}
    // Empty text stays empty, so the prefix is never the whole output.
    std::string normalize(std::string text) const override { return text.empty() ? text : prefix_ + text; }

  private:
    std::string prefix_;
};

class PrecompiledNormalizer final : public Normalizer {
  public:
    explicit PrecompiledNormalizer(CharsMap map) : map_(std::move(map)) {}
    std::string normalize(std::string text) const override { return map_.normalize(text); }

  private:
    CharsMap map_;
};

}  // namespace

std::unique_ptr<Normalizer> make_normalizer(const Json& def) {
    if (def.is_null()) return nullptr;
    const std::string type = type_of(def, "normalizer");
    // Nested entries are built by make_normalizer itself, so sequences can contain sequences, and
    // null entries are skipped.
    if (type == "Sequence") {
        return std::make_unique<SequenceNormalizer>(
            make_parts<Normalizer>(def, "normalizers", make_normalizer));
    }
    if (type == "NFC") return std::make_unique<FormNormalizer>(unicode::Form::nfc);
    if (type == "NFD") return std::make_unique<FormNormalizer>(unicode::Form::nfd);
    if (type == "NFKC") return std::make_unique<FormNormalizer>(unicode::Form::nfkc);
    if (type == "NFKD") return std::make_unique<FormNormalizer>(unicode::Form::nfkd);
    if (type == "Lowercase") return std::make_unique<LowercaseNormalizer>();
    // Both sides default to being stripped when their flags are absent or null.
    if (type == "Strip")
        return std::make_unique<StripNormalizer>(bool_field(def, "strip_left", type, true),
                                                 bool_field(def, "strip_right", type, true));
    if (type == "StripAccents") return std::make_unique<StripAccentsNormalizer>();
    if (type == "Replace") {
        return std::make_unique<ReplaceNormalizer>(Pattern::parse(def, type),
                                                   string_field(def, "content", type));
    }
    // prepend has no fallback, so a missing or null value throws.
    if (type == "Prepend") return std::make_unique<PrependNormalizer>(string_field(def, "prepend", type));
    if (type == "Precompiled") {
        // The key must exist. A null map, or one whose base64 decodes to no bytes, gives an empty
        // Sequence, which returns text unchanged.
        const Json& map = field(def, "precompiled_charsmap", type);
        if (map.is_null())
            return std::make_unique<SequenceNormalizer>(std::vector<std::unique_ptr<Normalizer>>{});
        if (!map.is_string()) throw LoadError("Precompiled: `precompiled_charsmap` is not a string");
        const std::string blob = base64_decode(map.get<std::string>());
        if (blob.empty())
            return std::make_unique<SequenceNormalizer>(std::vector<std::unique_ptr<Normalizer>>{});
        return std::make_unique<PrecompiledNormalizer>(CharsMap(blob));
    }
    throw LoadError("unknown normalizer type `" + type + "`");
}

}  // namespace cleanup::tokenizer
