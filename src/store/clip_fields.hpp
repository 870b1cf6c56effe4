// The fields of the clip record as JSON: their keys, their order and their types, in one table that the
// writers of both forms and the reader walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "store/clips.hpp"

namespace store::clip_fields {

// How the writers spell an optional text that is absent; the reader takes a missing key and null alike.
enum class Absent { left_out, null };

template <class T>
struct Field {
    std::string_view key;
    T ClipRecord::*member;
    Absent absent = Absent::left_out;  // for optional texts only
};

// In the order every form writes them. The first is always written (its key has no separator before it).
inline constexpr std::tuple kFields{
    Field<std::string>{"id", &ClipRecord::id},
    Field<std::string>{"text", &ClipRecord::text},
    Field<std::optional<std::string>>{"raw", &ClipRecord::raw, Absent::left_out},
    Field<bool>{"empty", &ClipRecord::empty},
    Field<std::optional<std::string>>{"app", &ClipRecord::app, Absent::null},
    Field<bool>{"hasAudio", &ClipRecord::has_audio},
    Field<std::string>{"dur", &ClipRecord::dur},
    Field<std::uint64_t>{"createdAt", &ClipRecord::created_at},
};

inline constexpr std::size_t kCount = std::tuple_size_v<decltype(kFields)>;

// Calls `visit(index, field)` for each field in order.
template <class Visit>
void for_each(Visit&& visit) {
    std::apply(
        [&](const auto&... field) {
            std::size_t index = 0;
            (visit(index++, field), ...);
        },
        kFields);
}

// Calls `visit(field)` in order while it answers true; true when every call did.
template <class Visit>
bool all_of(Visit&& visit) {
    return std::apply([&](const auto&... field) { return (visit(field) && ...); }, kFields);
}

}  // namespace store::clip_fields
