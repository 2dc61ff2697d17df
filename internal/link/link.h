// Event links: a URL parser after RFC 3986 and the check that decides which
// links may be handed to the desktop's URL opener.
//
// Hand-written because the URL parsers in Debian (libcurl's curl_url and
// uriparser) each break several of the rules below: they accept malformed
// percent-escapes or a missing "//", reject a host part that is only a port,
// or reject raw UTF-8 and blanks in paths.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vardel::link {

// The longest link, in bytes, that Check lets through.
inline constexpr std::size_t kMaxLinkBytes = 2048;

// The parts of a URL reference. Text is kept as written (no decoding), except
// that the scheme is lower-cased.
struct URL {
  std::string scheme;      // empty when the reference has none
  bool has_authority = false;  // "//" follows the scheme (or starts the reference)
  bool has_userinfo = false;
  std::string userinfo;    // without the "@"
  std::string host;        // a name, an address, or an IPv6 literal with its brackets
  bool has_port = false;
  std::string port;        // digits only (possibly none), without the ":"
  std::string path;
  bool has_query = false;
  std::string query;       // without the "?"
  bool has_fragment = false;
  std::string fragment;    // without the "#"

  // host, then ":" and the port when there is one.
  std::string HostPort() const;
};

// Parses a URL reference. The fragment starts at the first "#", the query at
// the first "?" before it; the scheme is the text before the first ":" when it
// starts with a letter and holds only letters, digits, "+", "-" and "."; "//"
// after it starts the authority, which runs to the next "/" and holds an
// optional user part (up to the last "@"), the host and an optional ":" port.
//
// Fails on ASCII control characters (bytes below 0x20 and 0x7F) anywhere, on a
// reference that begins with ":", on malformed percent-escapes in the user
// part, host, path or fragment, on characters that a host cannot hold (space
// and "<>\^`{|}), on a port that is not all digits, and on an IPv6 literal
// without its closing "]". The query is kept verbatim and its percent-escapes
// are not examined: servers put text such as "100%" into queries, and the
// query is passed on, never decoded, here. Blanks and raw UTF-8 are accepted
// in the path, query and fragment, and raw UTF-8 in the host.
//
// Error texts have the form: parse "<url quoted>": <reason>.
Result<URL> ParseURL(std::string_view raw);

// Succeeds for an absolute http or https link (scheme in any letter case,
// "//" and a non-empty host part) of at most kMaxLinkBytes bytes; otherwise
// fails with "url is N bytes, over the 2048-byte limit" (tested first) or
// "invalid url <link quoted>: want an absolute http:// or https:// URL".
Error Check(std::string_view link);

}  // namespace vardel::link
