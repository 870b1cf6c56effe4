// The recogniser package's own error: a kind plus a text.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tdtkit::error {

// One kind per source of failure; each kind selects its prefix in error::prefix.
enum class Kind { Io, Ort, Audio, Model, Tokenizer, Config };

class Error {
  public:
    Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    // Named constructors, one per kind, so callers write Error::config(text) instead of naming the
    // kind.
    static Error io(std::string m) { return {Kind::Io, std::move(m)}; }
    static Error ort(std::string m) { return {Kind::Ort, std::move(m)}; }
    static Error audio(std::string m) { return {Kind::Audio, std::move(m)}; }
    static Error model(std::string m) { return {Kind::Model, std::move(m)}; }
    static Error tokenizer(std::string m) { return {Kind::Tokenizer, std::move(m)}; }
    static Error config(std::string m) { return {Kind::Config, std::move(m)}; }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    // The kind's prefix followed by the text, e.g. "Config error: vocab.txt not found in /m".
    std::string display() const;

  private:
    Kind kind_;
    std::string message_;
};

std::string_view prefix(Kind kind);

}  // namespace tdtkit::error

namespace tdtkit {

using error::Error;

// A value or an Error; the package's functions never throw.
template <typename T>
class Result {
  public:
    // Implicit, so a function returning Result<T> can return either a T or an Error directly.
    Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
    Result(Error e) : v_(std::move(e)) {}      // NOLINT(google-explicit-constructor)

    // Variant index 0 holds the value and index 1 the Error.
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    // On a failed result std::get throws std::bad_variant_access, so check ok() before taking the
    // value.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    // The rvalue overloads let std::move(result).value() move the value out rather than copy it.
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    const Error& error() const { return std::get<1>(v_); }
    // Moves the error out, so a failure can be passed up as a Result of another type; the stored
    // Error is left moved-from.
    Error&& take_error() { return std::get<1>(std::move(v_)); }

  private:
    std::variant<T, Error> v_;
};

template <>
class Result<void> {
  public:
    Result() = default;
    // Only this constructor sets failed_, so a default-constructed Result<void> means success.
    Result(Error e) : e_(std::move(e)), failed_(true) {}  // NOLINT(google-explicit-constructor)

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return e_; }
    Error&& take_error() { return std::move(e_); }

  private:
    // A placeholder, because Error has no default constructor; it is read only when failed_ is
    // set.
    Error e_{error::Kind::Model, {}};
    bool failed_ = false;
};

}  // namespace tdtkit
