// A value or an error text: the error form of everything outside the recogniser package.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace velnor {

// The error side of every Result; its text is moved into the Result that takes it.
struct Error {
    std::string text;
};

inline Error error(std::string text) {
    return Error{std::move(text)};
}

// Holds either a T (variant index 0) or an error text (index 1); the implicit constructors let a
// function return a plain T or an Error.
template <class T>
class [[nodiscard]] Result {
  public:
    // in_place_index keeps the two sides apart even when T is itself std::string.
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}   // NOLINT: implicit by design
    Result(Error e) : state_(std::in_place_index<1>, std::move(e.text)) {}  // NOLINT

    static Result ok(T value) { return Result(std::move(value)); }
    static Result err(std::string text) { return Result(Error{std::move(text)}); }

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    // assert checks only in debug builds; without it, std::get on an error throws
    // std::bad_variant_access.
    T& value() & {
        assert(has_value());
        return std::get<0>(state_);
    }
    const T& value() const& {
        assert(has_value());
        return std::get<0>(state_);
    }
    // Moves the value out of an rvalue Result, as in std::move(parsed).value().
    T&& value() && {
        assert(has_value());
        return std::get<0>(std::move(state_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const {
        assert(!has_value());
        return std::get<1>(state_);
    }

    // Copies the value when present; otherwise the fallback, taken by value, is moved out.
    T value_or(T fallback) const& { return has_value() ? value() : std::move(fallback); }

  private:
    std::variant<T, std::string> state_;
};

// Status form: a default-constructed Result<void> is a success, and failed_ alone marks an error.
template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error e) : error_(std::move(e.text)), failed_(true) {}  // NOLINT

    static Result ok() { return Result(); }
    static Result err(std::string text) { return Result(Error{std::move(text)}); }

    bool has_value() const { return !failed_; }
    explicit operator bool() const { return has_value(); }
    const std::string& error() const {
        assert(failed_);
        return error_;
    }

  private:
    std::string error_;
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace velnor
