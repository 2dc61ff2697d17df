/*
 * Builds error chains out of shared nodes that are filled in once and then only read, so copying
 * an Error shares its node. The empty value has no node, and each accessor substitutes a default
 * for it. Identity tests walk from the outermost error through its causes.
 */
#include "internal/base/error.h"

#include <cerrno>
#include <cstring>

namespace vardel {

namespace {

const std::string& EmptyString() {
  static const std::string empty;
  return empty;
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  // The text is copied into the returned string here, before buf goes out of scope.
  return text;
}

}  // namespace

Error Error::New(std::string message, ErrorKind kind, int code) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->kind = kind;
  node->code = code;
  return Error(std::move(node));
}

// The wrapper keeps kind kOther and code 0; the cause's identity is reached only through the
// chain.
Error Error::Wrap(std::string message, Error cause) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->cause = std::move(cause);
  return Error(std::move(node));
}

Error Error::FromErrno(std::string_view what, int err) {
  std::string text(what);
  text.append(": ").append(ErrnoText(err));
  ErrorKind kind = ErrorKind::kOther;
  if (err == ENOENT) kind = ErrorKind::kNotFound;
  if (err == ECANCELED) kind = ErrorKind::kCancelled;
  return New(std::move(text), kind, err);
}

Error Error::Cancelled() {
  static const Error& e = *new Error(New("operation cancelled", ErrorKind::kCancelled));  // never destroyed
  return e;
}

Error Error::ConnectionClosed() {
  static const Error& e = *new Error(New("connection closed", ErrorKind::kConnectionClosed));  // never destroyed
  return e;
}

const std::string& Error::Message() const noexcept {
  return node_ ? node_->message : EmptyString();
}

ErrorKind Error::Kind() const noexcept { return node_ ? node_->kind : ErrorKind::kOther; }

int Error::Code() const noexcept { return node_ ? node_->code : 0; }

const Error& Error::Cause() const noexcept {
  static const Error none;
  return node_ ? node_->cause : none;
}

const Error* Error::Find(ErrorKind kind) const noexcept {
  // The walk stops at the empty cause that ends every chain. For a wrapped ENOENT, Find(kNotFound)
  // passes the kOther wrapper and returns its cause. The pointer may be this itself, so it must
  // not outlive this Error.
  for (const Error* e = this; e->node_; e = &e->node_->cause) {
    if (e->node_->kind == kind) return e;
  }
  return nullptr;
}

bool Error::Is(ErrorKind kind) const noexcept { return Find(kind) != nullptr; }

}  // namespace vardel
