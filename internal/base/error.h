// Error values shared by every module.
//
// Operations report failure by returning an Error (or a Result<T> holding one);
// nothing throws across module boundaries. An Error is a message that may wrap
// an underlying Error. Callers test for a few well-known identities through any
// depth of wrapping with Is(): a cancellation, a missing file, a connection
// that is already closed, an HTTP status and an error already logged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vardel {

enum class ErrorKind : std::uint8_t {
  kOther,
  kCancelled,         // the operation was given up before it ended
  kNotFound,          // a file (or other named thing) does not exist
  kConnectionClosed,  // the connection was already closed
  kStatus,            // an HTTP response that did not succeed; Code() is the status
  kReported,          // already written to the log: whoever ends the program prints nothing more
};

class Error {
 public:
  // The empty value: no error.
  Error() = default;

  // A new error with its own text and identity.
  static Error New(std::string message, ErrorKind kind = ErrorKind::kOther, int code = 0);
  // A new error whose complete text is `message` and which wraps `cause`.
  // The usual shape is Wrap("doing x: " + cause.Message(), cause); see Wrapf.
  static Error Wrap(std::string message, Error cause);
  // An error from a failed system call: "<what>: <strerror(err)>", with the
  // identity that errno implies (ENOENT is kNotFound).
  static Error FromErrno(std::string_view what, int err);

  // Shared sentinels, recognisable by kind.
  static Error Cancelled();
  static Error ConnectionClosed();

  explicit operator bool() const noexcept { return node_ != nullptr; }

  // The full text; empty for the empty value.
  const std::string& Message() const noexcept;
  // This error's own identity (not the wrapped one's).
  ErrorKind Kind() const noexcept;
  // A number that belongs to the identity: the errno of a system error, the
  // status code of a status error; 0 otherwise.
  int Code() const noexcept;
  // The wrapped error, or the empty value.
  const Error& Cause() const noexcept;

  // True when this error or any error it wraps has the given identity.
  bool Is(ErrorKind kind) const noexcept;
  // The first error in the chain with the given identity, if any.
  const Error* Find(ErrorKind kind) const noexcept;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

struct Error::Node {
  std::string message;
  ErrorKind kind = ErrorKind::kOther;
  int code = 0;
  Error cause;
};

// "prefix" followed by the cause's text, wrapping the cause: the %w form of
// messages such as "connecting to agent stream: %w".
inline Error Wrapf(std::string_view prefix, const Error& cause, std::string_view suffix = {}) {
  std::string text;
  text.reserve(prefix.size() + cause.Message().size() + suffix.size());
  text.append(prefix).append(cause.Message()).append(suffix);
  return Error::Wrap(std::move(text), cause);
}

// Either a value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  // The error; the empty value when ok().
  const Error& error() const noexcept {
    static const Error none;
    return ok() ? none : std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

}  // namespace vardel
