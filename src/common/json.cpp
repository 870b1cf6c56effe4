/*
 * Parses JSON through a SAX builder that assembles the value on a stack of pointers to open
 * containers. When asked, it refuses a key repeated within one object, and it refuses any
 * container past kMaxJsonDepth. Each callback that returns false stops the library's parse, and
 * the first reason given is kept as the error text. One template serves both the ordered and the
 * unordered value types, and to_compact writes one line, replacing bytes that are not UTF-8.
 */
#include "common/json.hpp"

#include <set>
#include <utility>
#include <vector>

namespace velnor {
namespace {

// Builds the value event by event on the library's iterative reader: nothing recurses while reading,
// and a document nested too deeply stops at its first level too many.
template <class J>
class Builder final : public nlohmann::json_sax<J> {
    using Base = nlohmann::json_sax<J>;

  public:
    explicit Builder(DuplicateKeys duplicates) : duplicates_(duplicates) {}

    J root;
    std::string error;

    bool null() override { return put(J(nullptr)) != nullptr; }
    bool boolean(bool value) override { return put(J(value)) != nullptr; }
    bool number_integer(typename Base::number_integer_t value) override { return put(J(value)) != nullptr; }
    bool number_unsigned(typename Base::number_unsigned_t value) override { return put(J(value)) != nullptr; }
    bool number_float(typename Base::number_float_t value, const typename Base::string_t&) override {
        return put(J(value)) != nullptr;
    }
    bool string(typename Base::string_t& value) override { return put(J(std::move(value))) != nullptr; }
    bool binary(typename Base::binary_t& value) override {
        return put(J::binary(std::move(value))) != nullptr;
    }

    // keys_ gets an entry only once the object has really opened, so the pop in end_object pairs
    // with it.
    bool start_object(std::size_t) override {
        if (!open(J::object())) return false;
        keys_.emplace_back();
        return true;
    }
    bool end_object() override {
        keys_.pop_back();
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open(J::array()); }
    bool end_array() override {
        open_.pop_back();
        return true;
    }
    bool key(typename Base::string_t& key) override {
        // Each open object has its own key set, so the same key in sibling or nested objects is
        // allowed.
        if (duplicates_ == DuplicateKeys::Refused && !keys_.back().insert(key).second) {
            return fail("duplicate key `" + key + "`");
        }
        // operator[] creates the member, or with LastWins finds the earlier one, and the next
        // put() writes the value into that slot.
        slot_ = &(*open_.back())[key];
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        return fail(json_error_text(ex));
    }

  private:
    // Keeps only the first reason and returns false, which stops the parse.
    bool fail(std::string text) {
        if (error.empty()) error = std::move(text);
        return false;
    }

    // Where the value goes: the root, the end of the open array, or the slot of the last key. The
    // containers on the stack get nothing else while a child is open, so their addresses hold.
    J* put(J value) {
        if (open_.empty()) {
            root = std::move(value);
            return &root;
        }
        J& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        *slot_ = std::move(value);
        return slot_;
    }

    bool open(J container) {
        // The check comes before the push: 256 nested containers parse, and the 257th stops with
        // the depth text.
        if (open_.size() >= kMaxJsonDepth) return fail(json_too_deep_text());
        // The container is placed in its parent first; its address there then becomes the new top
        // of the stack.
        open_.push_back(put(std::move(container)));
        return true;
    }

    DuplicateKeys duplicates_;
    std::vector<J*> open_;
    std::vector<std::set<std::string>> keys_;  // one per open object
    J* slot_ = nullptr;
};

template <class J>
Result<J> parse_document(std::string_view text, DuplicateKeys duplicates) {
    Builder<J> builder(duplicates);
    // Strict mode makes anything but white space after the value a parse error.
    const bool ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                 /*strict=*/true);
    // The generic text is used only when no callback recorded a reason.
    if (!ok) return Error{builder.error.empty() ? std::string("not a JSON document") : builder.error};
    return std::move(builder.root);
}

}  // namespace

std::string json_too_deep_text() {
    return "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

std::string json_error_text(const nlohmann::detail::exception& error) {
    std::string what = error.what();
    // rfind at position 0 tests for the prefix: "[json.exception.x] text" becomes "text", and
    // other messages pass through unchanged.
    if (const auto close = what.find("] ");
        what.rfind("[json.exception.", 0) == 0 && close != std::string::npos) {
        what.erase(0, close + 2);
    }
    return what;
}

Result<Json> parse_json(std::string_view text, DuplicateKeys duplicates) {
    return parse_document<Json>(text, duplicates);
}

Result<nlohmann::json> parse_json_unordered(std::string_view text, DuplicateKeys duplicates) {
    return parse_document<nlohmann::json>(text, duplicates);
}

std::optional<Json> parse_json_strict(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed) return std::nullopt;
    return std::move(parsed).value();
}

std::string to_compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velnor
