// Event links: a URL parser after RFC 3986 and the check that decides which
// links may be handed to the desktop's URL opener.
//
// Hand-written because the URL parsers in Debian (libcurl's curl_url and
// uriparser) each break several of the rules below: they accept malformed
// percent-escapes or a missing "//", reject a host part that is only a port,
// or reject raw UTF-8 and blanks in paths.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vardel::link {

// The parts of a URL reference. Text is kept as written (no decoding), except
// that the scheme is lower-cased.
struct URL {
  std::string scheme;      // empty when the reference has none
  bool has_authority = false;  // "//" follows the scheme (or starts the reference)
  bool has_userinfo = false;
  std::string userinfo;    // without the "@"
  std::string host;        // a name, an address, or an IPv6 literal with its brackets
  bool has_port = false;
  std::string port;        // digits only, without the ":"
  std::string path;
  bool has_query = false;
  std::string query;       // without the "?"
  bool has_fragment = false;
  std::string fragment;    // without the "#"

  // host, then ":" and the port when there is one.
  std::string HostPort() const;
};

// Parses a URL reference. Fails on ASCII control characters anywhere, on a
// reference that begins with ":", on malformed percent-escapes, on characters
// that a host cannot hold, and on a port that is not all digits.
Result<URL> ParseURL(std::string_view raw);

// Succeeds for an absolute http or https link of at most 2048 bytes with a
// non-empty host part; otherwise fails with the reason.
Error Check(std::string_view link);

}  // namespace vardel::link
