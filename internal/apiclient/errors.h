// The error of a response that did not succeed, and how it is read from the
// response's status and body.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vardel::apiclient {

// "server returned <code>: <message>", of kind ErrorKind::kStatus with Code()
// the status code.
Error StatusError(int status_code, std::string message);

// How much of an error body decodeError reads at most: enough for any
// explanation a server gives, and a bound on what a hostile server can make
// the agent read.
inline constexpr std::size_t kMaxErrorBody = 64 << 10;

// The status error for a response: the "error" text of the error body's
// first JSON value when it is not empty, else status_text (the code, a blank
// and the reason phrase). Looks at no more than kMaxErrorBody bytes.
Error decodeError(int status_code, std::string_view status_text, std::string_view body);

// The body of a response that did not succeed, gathered as it arrives until
// decodeError has all it would read: the whole first JSON value, or
// kMaxErrorBody bytes. A server that sends {"error":"x"} and keeps the
// response open does not hold the answer up.
class ErrorBody {
 public:
  // Adds bytes of the body; true once no more are needed.
  bool Add(std::string_view bytes);
  bool Complete() const { return scan_ == Scan::kDone || text_.size() >= kMaxErrorBody; }
  // decodeError over the bytes gathered, as if the body ended there.
  Error Decode(int status_code, std::string_view status_text) const;

 private:
  // Where the first value stands. Only an object can carry an "error" text,
  // so a body that starts with anything else is complete at once; an
  // object is complete at the brace that closes it. A malformed object
  // that never closes is gathered to the bound or to the body's end; the
  // decoder then fails on it as it would on the whole body.
  enum class Scan { kStart, kObject, kString, kEscape, kDone };
  Scan scan_ = Scan::kStart;
  int depth_ = 0;  // of the brackets and braces open in the object
  std::string text_;
};

// The standard reason phrase of a status code ("Not Found" for 404); empty
// for a code without one.
std::string_view reasonPhrase(int status_code);

// The status text of a response: everything after the first blank of an
// HTTP/1.x status line (its line end removed, leading blanks trimmed), e.g.
// "404 Not Found" for "HTTP/1.1 404 Not Found\r\n".
std::string statusTextFromLine(std::string_view status_line);

// The status text for a protocol without reason phrases (HTTP/2): the code, a
// blank and the standard phrase.
std::string standardStatusText(int status_code);

}  // namespace vardel::apiclient
