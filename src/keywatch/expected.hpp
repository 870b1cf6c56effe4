/*
 * Holds either a value or an Error, so that each fallible call of the package returns one object
 * the caller has to check. The [[nodiscard]] attribute flags any call whose result is dropped.
 */
#pragma once
// A value or the package's Error.

#include <optional>
#include <utility>
#include <variant>

#include "keywatch/error.hpp"

namespace keywatch {

template <typename T>
class [[nodiscard]] Expected {
  public:
    Expected(T value) : state_(std::move(value)) {}
    Expected(Error error) : state_(std::move(error)) {}

    // The value is alternative 0. Calling value() or error() on the wrong alternative throws
    // std::bad_variant_access.
    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& value() { return std::get<0>(state_); }
    const T& value() const { return std::get<0>(state_); }
    const Error& error() const { return std::get<1>(state_); }

  private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Expected<void> {
  public:
    Expected() = default;
    Expected(Error error) : error_(std::move(error)) {}

    // A default-constructed Expected<void> means success. error() dereferences the optional, so it
    // is valid only when has_value() is false.
    bool has_value() const { return !error_; }
    explicit operator bool() const { return has_value(); }
    const Error& error() const { return *error_; }

  private:
    std::optional<Error> error_;
};

}  // namespace keywatch
