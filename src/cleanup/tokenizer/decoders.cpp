/*
 * Implements the decoder stage, which turns the token strings of decoded ids back into text
 * pieces, and make_decoder, which builds one from its JSON definition by the `type` name. Each
 * decoder takes the whole token list and returns a new list. Metaspace, Replace and Strip keep one
 * string per token, while ByteFallback, Fuse and ByteLevel merge tokens and can shorten the list.
 * A Sequence passes the list through its parts in order, so each later part sees the output of the
 * earlier ones.
 */
#include <memory>

#include "cleanup/tokenizer/byte_level.hpp"
#include "cleanup/tokenizer/components.hpp"
#include "cleanup/tokenizer/split.hpp"
#include "common/text.hpp"

namespace cleanup::tokenizer {

namespace {

class SequenceDecoder final : public Decoder {
  public:
    explicit SequenceDecoder(std::vector<std::unique_ptr<Decoder>> parts) : parts_(std::move(parts)) {}
    std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
        for (const auto& part : parts_) tokens = part->decode_chain(std::move(tokens));
        return tokens;
    }

  private:
    std::vector<std::unique_ptr<Decoder>> parts_;
};

class MetaspaceDecoder final : public Decoder {
  public:
    MetaspaceDecoder(char32_t replacement, bool strip_first)
        : replacement_(replacement), strip_first_(strip_first) {}
    // Each replacement character becomes a space, except in the first token when strip_first_ is
    // set, where every one is dropped. With U+2581 and strip_first_ set, ["▁Hi", "▁you"] becomes
    // ["Hi", " you"].
    std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            std::string out;
            const std::string& token = tokens[i];
            for (std::size_t pos = 0; pos < token.size();) {
                const std::size_t start = pos;
                // next decodes one character and moves pos past it, so start..pos is the raw UTF-8
                // of that character, copied unchanged.
                if (velnor::text::next(token, pos) == replacement_) {
                    if (!(i == 0 && strip_first_)) out.push_back(' ');
                } else {
                    out.append(token, start, pos - start);
                }
            }
            tokens[i] = std::move(out);
        }
        return tokens;
    }

  private:
    char32_t replacement_;
    bool strip_first_;
};

class ReplaceDecoder final : public Decoder {
  public:
    ReplaceDecoder(Pattern pattern, std::string content)
        : pattern_(std::move(pattern)), content_(std::move(content)) {}
    std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
        for (auto& token : tokens) token = pattern_.replace_all(token, content_);
        return tokens;
    }

  private:
    Pattern pattern_;
    std::string content_;
};

class ByteFallbackDecoder final : public Decoder {
  public:
    // Runs of consecutive <0xHH> tokens are collected as raw bytes. A run that forms valid UTF-8
    // becomes a single token; otherwise each byte token becomes one U+FFFD. For example,
    // ["<0xFF>", "a"] gives [U+FFFD, "a"].
    std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
        std::vector<std::string> out;
        std::string bytes;
        std::size_t byte_tokens = 0;
        auto flush = [&] {
            if (byte_tokens == 0) return;
            if (velnor::text::is_valid_utf8(bytes)) {
                out.push_back(bytes);
            } else {
                for (std::size_t i = 0; i < byte_tokens; ++i) out.emplace_back("\xEF\xBF\xBD");
            }
            bytes.clear();
            byte_tokens = 0;
        };
        for (auto& token : tokens) {
            if (const auto byte = parse_byte(token)) {
                bytes.push_back(static_cast<char>(*byte));
                ++byte_tokens;
                continue;
            }
            // Flushing before each normal token keeps byte runs and other tokens in their original
            // order; the flush after the loop catches a run at the end.
            flush();
            out.push_back(std::move(token));
        }
        flush();
        return out;
    }

  private:
    static std::optional<unsigned> parse_byte(std::string_view token) {
        // Accepts exactly six characters: "<0x", two hex digits of either case, and ">". For
        // example, "<0x4a>" gives 74.
        if (token.size() != 6 || token.substr(0, 3) != "<0x" || token[5] != '>') return std::nullopt;
        unsigned value = 0;
        for (char c : token.substr(3, 2)) {
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= static_cast<unsigned>(c - '0');
            else if (c >= 'A' && c <= 'F')
                value |= static_cast<unsigned>(c - 'A' + 10);
            else if (c >= 'a' && c <= 'f')
                value |= static_cast<unsigned>(c - 'a' + 10);
            else
                return std::nullopt;
        }
        return value;
    }
};

class FuseDecoder final : public Decoder {
  public:
    std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
        std::string joined;
        for (const auto& t : tokens) joined += t;
        // Always returns one token, even for empty input, where that token is the empty string.
        return {joined};
    }
};

class StripDecoder final : public Decoder {
  public:
    StripDecoder(char32_t content, std::size_t start, std::size_t stop)
        : content_(content), start_(start), stop_(stop) {}
    std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
        for (auto& token : tokens) {
            const auto chars = velnor::text::decode(token);
            std::size_t begin = 0;
            while (begin < start_ && begin < chars.size() && chars[begin] == content_) ++begin;
            std::size_t end = chars.size();
            while (chars.size() - end < stop_ && end > begin && chars[end - 1] == content_) --end;
            std::string out;
            for (std::size_t i = begin; i < end; ++i) velnor::text::append_utf8(out, chars[i]);
            token = std::move(out);
        }
        return tokens;
    }

  private:
    char32_t content_;
    std::size_t start_;
    std::size_t stop_;
};

class ByteLevelDecoder final : public Decoder {
  public:
    // All tokens are joined into one byte string before the UTF-8 check, because a multi-byte
    // character can be split across tokens.
    std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
        std::string bytes;
        for (const auto& token : tokens) {
            std::string mapped;
            bool all = true;
            for (std::size_t pos = 0; pos < token.size();) {
                const auto b = byte_level::char_to_byte(velnor::text::next(token, pos));
                if (!b) {
                    all = false;
                    break;
                }
                mapped.push_back(static_cast<char>(*b));
            }
            // A token with any character outside the byte map is kept as its own UTF-8 bytes
            // rather than partly mapped.
            bytes += all ? mapped : token;
        }
        return {velnor::text::lossy(bytes)};
    }
};

std::size_t count_field(const Json& def, std::string_view key, std::string_view component) {
    const Json& value = field(def, key, component);
    // is_number_unsigned rejects negative and fractional values, so start and stop are whole
    // non-negative counts.
    if (!value.is_number_unsigned())
        throw LoadError(std::string(component) + ": `" + std::string(key) + "` is not a count");
    return value.get<std::size_t>();
}

bool metaspace_strips_first(const Json& def) {
    // An explicit prepend_scheme wins over add_prefix_space. "always" and "first" drop the
    // replacement characters of the first token on decode, while "never" turns them into spaces.
    if (const auto it = def.find("prepend_scheme"); it != def.end() && !it->is_null()) {
        if (!it->is_string()) throw LoadError("Metaspace: `prepend_scheme` is not a string");
        const std::string name = it->get<std::string>();
        if (name != "always" && name != "first" && name != "never")
            throw LoadError("Metaspace: unknown prepend scheme `" + name + "`");
        return name != "never";
    }
    // Without a scheme, add_prefix_space decides, and an absent or null value counts as true.
    return bool_field(def, "add_prefix_space", "Metaspace", true);
}

}  // namespace

std::unique_ptr<Decoder> make_decoder(const Json& def) {
    if (def.is_null()) return nullptr;
    const std::string type = type_of(def, "decoder");
    if (type == "Sequence") {
        // Each list item is built by make_decoder again, so sequences may nest; make_parts leaves
        // out null items.
        return std::make_unique<SequenceDecoder>(make_parts<Decoder>(def, "decoders", make_decoder));
    }
    if (type == "Metaspace")
        return std::make_unique<MetaspaceDecoder>(char_field(def, "replacement", type, U'\u2581'),
                                                  metaspace_strips_first(def));
    if (type == "Replace")
        return std::make_unique<ReplaceDecoder>(Pattern::parse(def, type),
                                                string_field(def, "content", type));
    if (type == "ByteFallback") return std::make_unique<ByteFallbackDecoder>();
    if (type == "Fuse") return std::make_unique<FuseDecoder>();
    // start and stop are required counts, while content defaults to a space.
    if (type == "Strip")
        return std::make_unique<StripDecoder>(char_field(def, "content", type, U' '),
                                              count_field(def, "start", type),
                                              count_field(def, "stop", type));
    if (type == "ByteLevel") return std::make_unique<ByteLevelDecoder>();
    throw LoadError("unknown decoder type `" + type + "`");
}

}  // namespace cleanup::tokenizer
