// The error of a response that did not succeed, and how it is read from the
// response's status and body.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/reader.h"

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
// and the reason phrase). Reads the body only as far as that value needs, and
// never more than kMaxErrorBody bytes.
Error decodeError(int status_code, std::string_view status_text, Reader& body);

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
