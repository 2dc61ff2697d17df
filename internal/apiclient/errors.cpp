/*
 * Turns an unsuccessful HTTP response into one Error that carries the status code and a readable
 * message. Body bytes go through ErrorBody::Add, which tracks just enough JSON structure to tell
 * when the first value is complete, and Decode then hands the gathered text to decodeError. That
 * prefers the server's own explanation and otherwise uses the status text it was passed. The
 * status text helpers build that fallback, either from an HTTP/1.x status line or from the code
 * alone.
 */
#include "internal/apiclient/errors.h"

#include <algorithm>
#include <utility>

#include "internal/api/api.h"

namespace vardel::apiclient {

Error StatusError(int status_code, std::string message) {
  std::string text = "server returned ";
  text.append(std::to_string(status_code)).append(": ").append(message);
  return Error::New(std::move(text), ErrorKind::kStatus, status_code);
}

Error decodeError(int status_code, std::string_view status_text, std::string_view body) {
  // A body cut at the bound inside its object is no complete JSON, so a decoding failure is not
  // reported itself but leads to the fallback below. With status 404, {"error":"no agent"} gives
  // "server returned 404: no agent", and {"error":""} gives "server returned 404: 404 Not Found".
  Result<api::ErrorResponse> decoded = api::DecodeErrorResponse(body.substr(0, kMaxErrorBody));
  if (decoded.ok() && !decoded->Error.empty()) {
    return StatusError(status_code, std::move(decoded->Error));
  }
  return StatusError(status_code, std::string(status_text));
}

bool ErrorBody::Add(std::string_view bytes) {
  if (Complete()) return true;
  // Complete() was false, so text_ is below the bound and this subtraction cannot wrap around.
  bytes = bytes.substr(0, kMaxErrorBody - text_.size());
  // The whole piece is kept, even bytes after the closing brace; the scan only decides when to
  // stop gathering. Its state lives in members, so a value may be split between calls at any byte.
  text_.append(bytes);
  for (char c : bytes) {
    switch (scan_) {
      case Scan::kStart:
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') break;
        scan_ = c == '{' ? Scan::kObject : Scan::kDone;
        // Counts the opening brace just read; after a first byte other than '{' the depth is not
        // used again.
        depth_ = 1;
        break;
      case Scan::kObject:
        if (c == '"') {
          scan_ = Scan::kString;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if ((c == '}' || c == ']') && --depth_ == 0) {
          scan_ = Scan::kDone;
        }
        break;
      case Scan::kString:
        // Brackets inside a string must not count, and an escaped quote must not end it.
        if (c == '\\') scan_ = Scan::kEscape;
        if (c == '"') scan_ = Scan::kObject;
        break;
      case Scan::kEscape:
        scan_ = Scan::kString;
        break;
      case Scan::kDone:
        return true;
    }
  }
  return Complete();
}

Error ErrorBody::Decode(int status_code, std::string_view status_text) const {
  return decodeError(status_code, status_text, text_);
}

// The views point at string literals, so they stay valid for the whole run.
std::string_view reasonPhrase(int status_code) {
  switch (status_code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string statusTextFromLine(std::string_view line) {
  // LF goes first, since the CR is last only once the LF is gone.
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::size_t blank = line.find(' ');
  // A line without a blank has no status text.
  if (blank == std::string_view::npos) return {};
  line.remove_prefix(blank + 1);
  while (line.starts_with(' ')) line.remove_prefix(1);
  return std::string(line);
}

std::string standardStatusText(int status_code) {
  std::string text = std::to_string(status_code);
  text.push_back(' ');
  // A code without a phrase keeps the blank: 599 gives "599 ".
  text.append(reasonPhrase(status_code));
  return text;
}

}  // namespace vardel::apiclient
