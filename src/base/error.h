// Errors as values. Every component boundary returns `Status` or `Result<T>`;
// nothing is thrown across one. The message is the exact text that callers,
// logs and the engine see; each layer that adds context prefixes it once.
#pragma once

#include <cstdint>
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

// How far a request got before it failed, as the code that made the request
// saw it. Whether a request may be made again depends on it: one the peer
// never saw can be; one it may have read cannot, unless it is idempotent.
enum class Reach : std::uint8_t {
  kUnknown,    // not a request's failure
  kNotSent,    // nothing of it left: no connection, no name, no TLS session, nothing written
  kMaybeSent,  // it was written, in part or whole, and no whole answer came back
  kAnswered,   // the peer answered it (an HTTP or gRPC status, a refusal with its own code)
};

// Where a job's failure comes from, in the classes an operator tells apart:
// the job's own data, a store (Redis or MongoDB), a platform service, a
// script, the engine.
enum class Origin : std::uint8_t { kJobData, kStore, kPlatform, kScript, kEngine };

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const noexcept { return message_; }
  ErrorKind kind() const noexcept { return kind_; }
  bool Is(ErrorKind kind) const noexcept { return kind_ == kind; }

  // Set by the code that made the request, when the failure is a request's.
  Reach reach() const noexcept { return reach_; }
  // The peer's status when it answered: an HTTP status or a gRPC status code; 0 when none.
  int status() const noexcept { return status_; }
  // The peer's own name for its answer, as it spelt it: the provider's Code
  // ("isv.BUSINESS_LIMIT_CONTROL"), a gRPC status code's name ("NotFound").
  const std::string& peer_code() const noexcept { return peer_code_; }
  // Set by the step nearest the cause; nullopt until one did.
  std::optional<Origin> origin() const noexcept { return origin_; }

  // The same error with `prefix` written before its text; everything else is kept.
  Error Wrap(std::string_view prefix) const {
    Error wrapped(*this);
    wrapped.message_.insert(0, prefix);
    return wrapped;
  }

  // The same error with how far its request got and, when answered, the
  // peer's status and code.
  Error Reached(Reach reach, int status = 0, std::string peer_code = {}) && {
    reach_ = reach;
    status_ = status;
    peer_code_ = std::move(peer_code);
    return std::move(*this);
  }
  // The same error attributed to `origin`, unless a step nearer the cause
  // attributed it already: the layers an error returns through add only what
  // the step below did not say.
  Error From(Origin origin) && {
    if (!origin_) origin_ = origin;
    return std::move(*this);
  }
  Error From(Origin origin) const& { return Error(*this).From(origin); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  ErrorKind kind_;
  Reach reach_ = Reach::kUnknown;
  int status_ = 0;
  std::string peer_code_;
  std::optional<Origin> origin_;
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
