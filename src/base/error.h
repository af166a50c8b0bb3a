// Errors as values. Every component boundary returns `Status` or `Result<T>`;
// nothing is thrown across one. The message is the exact text that callers,
// logs and the engine see; each layer that adds context prefixes it once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace sms {

// Kinds a caller may act on. Everything without a more specific kind is kOther.
enum class ErrorKind {
  kOther,
  kNil,          // a missing key or field ("redis: nil")
  kTimeout,      // a deadline passed
  kCanceled,     // the caller's context was cancelled
  kIO,           // the connection failed or broke
  kClosed,       // the client was closed
  kReply,        // the peer answered with an error
  kNotFound,     // the peer says the thing does not exist
  kInvalid,      // the caller's input was refused before anything was sent
  kUnavailable,  // the peer cannot serve now (an HTTP 5xx answer, work held by another attempt)
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const noexcept { return message_; }
  ErrorKind kind() const noexcept { return kind_; }
  bool Is(ErrorKind kind) const noexcept { return kind_ == kind; }

  // The same error with `prefix` written before its text; the kind is kept.
  Error Wrap(std::string_view prefix) const { return Error(std::string(prefix) + message_, kind_); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  ErrorKind kind_;
};

// The outcome of an operation that yields nothing: ok, or an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const { return *error_; }
  const std::string& message() const {
    static const std::string kEmpty;
    return error_ ? error_->message() : kEmpty;
  }

 private:
  std::optional<Error> error_;
};

inline Status OkStatus() { return Status(); }

// A value or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return data_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(data_); }
  Status status() const { return ok() ? Status() : Status(error()); }

 private:
  std::variant<T, Error> data_;
};

}  // namespace sms
